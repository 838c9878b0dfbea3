/*
 * Completes a record that is too short from its stored copy.
 */
#include "store/recordtail.h"

#include "platform/fs.h"

namespace store {

void KeepStoredTail(const std::string& file, std::string& bytes, size_t fullLength) {
  if (bytes.size() >= fullLength) return;
  std::string stored;
  if (!platform::TryReadWholeFile(file, stored).ok()) return;
  if (stored.size() > fullLength) stored.resize(fullLength);
  // With 100 new bytes, 140 stored and a fullLength of 120, stored bytes 100 to 119 are added.
  if (stored.size() > bytes.size()) bytes.append(stored, bytes.size(), std::string::npos);
}

}  // namespace store
