#include "earlier/storeops.h"

#include "core/folders.h"
#include "earlier/helpers.h"
#include "store/config.h"
#include "store/folders.h"

namespace earlier {

namespace {

// Setting 70: the local server address comes from setting 39.
constexpr size_t kLocalAddressFromList = 1474;
// Address patterns of groups.dat hold at most this many characters.
constexpr size_t kPatternMax = 255;

bool MaskThenCompare(std::string_view text, std::string_view mask) {
  std::string value(text);
  ApplyWildcardMask(value, kPatternMax, mask);
  return value == mask;
}

bool EarlierIPMatch(std::string_view ip, std::string_view pattern) {
  return MatchIPPattern(ip, pattern);
}

const store::ListMatchers kMatchers{&EarlierIPMatch, &MaskThenCompare};

}  // namespace

const store::ListMatchers& EarlierListMatchers() { return kMatchers; }

bool IsIPInList(std::string_view ip, std::string_view list, bool useFile,
                std::string_view fileName) {
  return store::IsIPInList(kMatchers, ip, list, useFile, fileName);
}

bool IsInGroup(std::string_view value, std::string_view group, std::string_view ip,
               bool keepCase, bool substringMode, bool fileMode) {
  return store::IsInGroup(kMatchers, value, group, ip, /*searchLimit=*/0, keepCase,
                          substringMode, fileMode);
}

std::string ResolveRelativePath(std::string_view path) {
  if (path.empty()) return std::string();
  // The system's absolute-path rule: a path of this platform begins with
  // one separator, which the earlier helper's rule would not take.
  if (core::IsAbsolutePath(path)) return std::string(path);
  return store::ConfigFolder() + std::string(path);
}

std::string MakeUniqueFileName(std::string_view folder, std::string_view extension) {
  return store::MakeUniqueFileName(folder, extension, /*noCreate=*/false,
                                   store::UniqueCounterForm::AtLeastFourDigits);
}

void SplitAddress(std::string_view address, std::string& alias, std::string& domain) {
  store::SplitAddress(address, alias, domain, /*keepDomainCase=*/true);
}

std::string GetLocalServerAddress() {
  if (store::ConfigByteAt(kLocalAddressFromList) == 0) return "localhost";
  return store::GetLocalServerAddress();
}

std::string GetMailboxFolder(std::string_view mailboxPath, bool withSubfolder,
                             std::string_view subfolder) {
  return store::GetMailboxFolder(mailboxPath, withSubfolder, subfolder,
                                 /*keepDelimiters=*/true);
}

}  // namespace earlier
