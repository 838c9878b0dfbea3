// The tarpit: client addresses, each with the time until which it stays
// listed, kept in this library's list and in `tarpit.dat` of the
// configuration folder (64-byte records, no header: the address as a
// length byte and at most 55 characters, then the expiry as an IEEE 754
// double, days since 1899-12-30).
//
// Several processes share the file. Every change runs under global lock 3
// and the file's cross-process lock: the list is first brought up to what
// the file holds (another writer's entries and expiries), then changed,
// and the file is replaced whole with the live entries, so it never holds
// more records than live entries and no writer drops another's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/datetime.h"

namespace delivery {

constexpr size_t kTarpitRecordSize = 64;
constexpr size_t kTarpitAddressMax = 55;
constexpr size_t kTarpitExpiryOffset = 56;

struct TarpitEntry {
  std::string address;
  platform::DateTime expiry = 0;
};

// <configuration folder>tarpit.dat
std::string TarpitFileName();

// Puts the address into the tarpit for minutes (0: setting 29) and writes
// the file; true when it was written. False, and nothing done, for an empty
// address or while the tarpit switch (setting 307) is set.
bool TarpitAddress(const std::string& address, int32_t minutes);

// Writes the live entries to the file and drops the expired ones from the
// list; false when the file could not be written.
bool SaveTarpitFile();

// The entries of this library's list, in list order.
std::vector<TarpitEntry> TarpitEntries();

}  // namespace delivery
