/*
 * Looks up and updates the host's variables in place, treating names and values as two parallel
 * arrays that share one slot number. Reading and writing both frame the name first and find it by
 * a linear scan; a write that finds nothing appends a slot and raises the count. Texts are bounded
 * by the slot width in both directions, so a slot without a terminating zero is still read within
 * its width.
 */
#include "installer/instvars.h"

#include <algorithm>
#include <cstring>

namespace installer {

namespace {

std::string Framed(const std::string& name) {
  return "%" + name.substr(0, kVariableNameMax) + "%";
}

// The zero-terminated text of a slot, never read past its width.
std::string SlotText(const char* slot, uint32_t width) {
  if (!slot || width == 0) return "";
  const void* end = std::memchr(slot, 0, width);
  const size_t n = end ? static_cast<size_t>(static_cast<const char*>(end) - slot) : width;
  return std::string(slot, n);
}

// The width must not be 0, or width - 1 would wrap around; SetInstallerVariable checks both widths
// before it calls this. A width of 6 keeps five characters and the zero.
void WriteSlot(char* slot, uint32_t width, const std::string& text) {
  const size_t n = std::min<size_t>(text.size(), width - 1);
  std::memcpy(slot, text.data(), n);
  slot[n] = 0;
}

// The slot index of "%name%", or -1. Only slots the table really has count.
int64_t FindSlot(const INSTALLER_VARIABLES& block, const std::string& framed) {
  if (!block.names || block.nameWidth == 0) return -1;
  const uint32_t used = std::min(block.count, block.maxCount);
  for (uint32_t i = 0; i < used; ++i) {
    if (SlotText(block.names + static_cast<size_t>(i) * block.nameWidth, block.nameWidth) == framed)
      return i;
  }
  return -1;
}

}  // namespace

std::string LoadResourceString(int id) {
  struct Resource {
    int id;
    const char* text;
  };
  static constexpr Resource kStrings[] = {
      {kResError, "M_ERROR"},
      {kResSetting, "M_ZRX_SETTING"},
      {kResBuffer, "M_ZRX_BUFFER"},
  };
  for (const Resource& r : kStrings)
    if (r.id == id) return std::string(r.text).substr(0, 259);
  return "";
}

std::string GetInstallerVariable(const INSTALLER_VARIABLES& block, const std::string& name) {
  const int64_t slot = FindSlot(block, Framed(name));
  // A missing variable and an empty one give the same answer, so a caller cannot tell them apart.
  if (slot < 0 || !block.values || block.valueWidth == 0) return "";
  return SlotText(block.values + static_cast<size_t>(slot) * block.valueWidth, block.valueWidth)
      .substr(0, kVariableValueMax);
}

bool SetInstallerVariable(INSTALLER_VARIABLES& block, const std::string& name,
                          const std::string& value) {
  if (!block.names || !block.values || block.nameWidth == 0 || block.valueWidth == 0) return false;
  const std::string framed = Framed(name);
  int64_t slot = FindSlot(block, framed);
  if (slot < 0) {
    if (block.count >= block.maxCount) return false;  // the table is full
    slot = block.count;
    WriteSlot(block.names + static_cast<size_t>(slot) * block.nameWidth, block.nameWidth, framed);
    ++block.count;
  }
  WriteSlot(block.values + static_cast<size_t>(slot) * block.valueWidth, block.valueWidth, value);
  return true;
}

}  // namespace installer
