// The earlier build's service commands. The channel, the command sender and
// the statistics calls are core's (core/servicecmd.h); the earlier service
// table (core::kEarlierServiceTable, data of core::kEarlierProfile) names
// the services, so pipe names and windows follow the earlier build.
#pragma once
#include <cstdint>

namespace earlier {

// Command 1280 (parameters 0, 0) posted to the SMTP, POP3, control,
// groupware and instant-messaging services in that order. Always 0.
int32_t UpdateConfiguration();

}  // namespace earlier
