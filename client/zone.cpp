/*
 * Keeps one zone string behind a mutex and builds a date line from it and the clock.
 * RefreshZoneText computes the text before taking the lock, so readers wait only for a move, and
 * CachedZoneText copies it out under the same lock. ClientDateNow uses its own zone text when the
 * cache is empty and doesn't store it.
 */
#include "client/zone.h"

#include <mutex>

#include "core/address.h"
#include "core/state.h"
#include "platform/datetime.h"

namespace client {

namespace {
struct ZoneState {
  std::mutex mu;
  std::string text;
};
ZoneState& Zone() { return core::ModuleState<ZoneState>(); }
}  // namespace

void RefreshZoneText() {
  std::string text = core::GetTimeZoneText();
  ZoneState& z = Zone();
  std::lock_guard<std::mutex> l(z.mu);
  z.text = std::move(text);
}

std::string CachedZoneText() {
  ZoneState& z = Zone();
  std::lock_guard<std::mutex> l(z.mu);
  return z.text;
}

std::string ClientDateNow() {
  const platform::DateTime now = platform::Now();
  core::TSystemTime t;
  int y, mo, d, h, mi, s, ms;
  platform::DecodeDate(now, y, mo, d);
  platform::DecodeTime(now, h, mi, s, ms);
  t.wYear = static_cast<uint16_t>(y);
  t.wMonth = static_cast<uint16_t>(mo);
  t.wDay = static_cast<uint16_t>(d);
  // DayOfWeek's result is lowered by one, so a 1 becomes 0 here.
  t.wDayOfWeek = static_cast<uint16_t>(platform::DayOfWeek(now) - 1);
  t.wHour = static_cast<uint16_t>(h);
  t.wMinute = static_cast<uint16_t>(mi);
  t.wSecond = static_cast<uint16_t>(s);
  t.wMilliseconds = static_cast<uint16_t>(ms);
  std::string zone = CachedZoneText();
  if (zone.empty()) zone = core::GetTimeZoneText();
  return core::FormatRFC822Date(t, false, zone);
}

}  // namespace client
