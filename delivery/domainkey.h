// DomainKeys signing data of outgoing mail: which domain signs, its
// domainkey.dat, and the signed copy of the message. The signature itself is
// made by the anti-spam subsystem through the hook `signDomainKey`.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/context.h"

namespace delivery {

// One domainkey.dat: five lines, each read whole.
struct TDomainKey {
  uint8_t Enabled = 0;           // line 1, a number; 0 = off
  std::string Selector;          // line 2, the s= value (at most 255)
  std::string SigningDomain;     // line 3, "" = the sender's domain (at most 255)
  uint8_t Canonicalization = 0;  // line 4: 0 nofws, 1 simple
  std::string PrivateKey;        // line 5, the RSA private key as one line
};

// Clears key and reads the file. False only when it cannot be opened; a read
// error later keeps what was read and still answers true.
bool LoadDomainKey(std::string_view fileName, TDomainKey& key);

// Signs the message of the context when the sender's domain (Sender:, else
// From:) is local and its domainkey.dat (in the folder named as the domain
// list names that domain) switches signing on. True with signedFile set to
// the signed copy (MessageFile + ".tmp"); the context and its message file
// are left as they are: the caller writes from the copy and deletes it.
bool SignForDomainKeys(const TSMTPConnection& context, std::string& signedFile);

}  // namespace delivery
