// The earlier build's service commands. The channel, the command sender and
// the statistics calls are core's (core/servicecmd.h); the earlier service
// table (core::kEarlierServiceTable, data of core::kEarlierProfile) names
// the services, so pipe names and windows follow the earlier build.
#pragma once
#include <cstdint>

namespace earlier {

// Command 1280 (parameters 0, 0) posted to the SMTP, POP3, control,
// groupware and instant-messaging services in that order. 0 when every
// running service took it (also when none runs); -1 when a step failed
// (the command could not be written to a running service, or the step
// raised). A failed step does not keep the others from being told.
int32_t UpdateConfiguration();

}  // namespace earlier
