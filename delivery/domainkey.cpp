/*
 * Decides whether an outgoing message gets a DomainKeys signature and obtains the signed copy
 * through a hook. SignForDomainKeys takes the sender's domain from the headers, looks it up in the
 * domain list, reads that domain's key file with LoadDomainKey and passes the key on. Each early
 * return leaves signedFile empty.
 */
#include "delivery/domainkey.h"

#include "core/address.h"
#include "core/mime.h"
#include "core/strings.h"
#include "delivery/hooks.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/config.h"
#include "store/domains.h"

namespace delivery {

namespace {

constexpr size_t kShortString = 255;

std::string Short(std::string s) {
  if (s.size() > kShortString) s.resize(kShortString);
  return s;
}

}  // namespace

bool LoadDomainKey(std::string_view fileName, TDomainKey& key) {
  key = TDomainKey();
  core::TMessageReader f;
  if (!f.Open(fileName)) return false;
  // a read error ends the reading; what was read stays
  std::string line;
  // A short file leaves the remaining fields at the defaults set by the reset above. With two
  // lines PrivateKey stays empty, and SignForDomainKeys then does not sign.
  for (int n = 1; n <= 5 && f.ReadLine(line); ++n) {
    switch (n) {
      case 1: key.Enabled = static_cast<uint8_t>(core::StrToNum(line) & 0xFF); break;
      case 2: key.Selector = Short(line); break;
      case 3: key.SigningDomain = Short(line); break;
      case 4: key.Canonicalization = static_cast<uint8_t>(core::StrToNum(line) & 0xFF); break;
      default: key.PrivateKey = line; break;
    }
  }
  return true;
}

bool SignForDomainKeys(const TSMTPConnection& context, std::string& signedFile) {
  signedFile.clear();
  std::string address = core::GetFileHeader(context.MessageFile, "Sender:");
  if (address.empty()) address = core::GetFileHeader(context.MessageFile, "From:");
  if (address.empty()) return false;
  std::string domain = core::GetAddressDomain(core::NormalizeAddress(address, true, true));
  if (domain.empty()) return false;
  // The folder is the domain list's own name for the domain, never the
  // header's text.
  const int32_t index = store::LookupDomainIndex(domain);
  if (index < 0) return false;
  const std::string listName = store::GetDomainNameByIndex(index);
  // The name becomes part of a file path, so separators and ".." are refused to stay below the
  // config folder.
  if (listName.empty() || listName.find_first_of("\\/") != std::string::npos ||
      listName.find("..") != std::string::npos)
    return false;
  TDomainKey key;
  if (!LoadDomainKey(store::ConfigFolder() + listName + "\\domainkey.dat", key)) return false;
  if (key.Enabled == 0 || key.PrivateKey.empty()) return false;
  // Replaced only after the key file is loaded: the sender's domain chooses the folder,
  // SigningDomain only the name given to the signer.
  if (!key.SigningDomain.empty()) domain = key.SigningDomain;
  if (!Hooks().signDomainKey) return false;
  std::string out = Hooks().signDomainKey(context.MessageFile, key.Selector, domain, true, "",
                                          key.Canonicalization, 0, key.PrivateKey);
  if (out.empty()) return false;
  signedFile = out;
  return true;
}

}  // namespace delivery
