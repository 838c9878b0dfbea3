// The client library's cached zone text for the Date header: '+hhmm' or
// '-hhmm', empty at load, recomputed by RefreshZoneText.
#pragma once
#include <string>

namespace client {

void RefreshZoneText();
std::string CachedZoneText();
// The current local time in the client's RFC 822 form with the cached zone
// (computed for this call when the cache is empty).
std::string ClientDateNow();

}  // namespace client
