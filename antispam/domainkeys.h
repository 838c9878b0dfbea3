// DomainKeys (RFC 4870): the "DomainKey-Signature" header, RSA with SHA-1.
//
// Keys are read from PEM text (PKCS#1 RSA private key, SubjectPublicKeyInfo
// public key) or from bare Base64 (as in a DNS key record); DER and the RSA
// arithmetic go through libcrypto. Key data from DNS is untrusted: whatever
// it holds, reading stays inside its buffer and a key that cannot be read
// makes a failed verification.
//
// The key record of a signature is looked up through the core's caching DNS
// resolver; tests put a table in its place (SetDomainKeyLookup).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace antispam {

// An RSA key: each number big-endian, without leading zero bytes; a cleared
// key has every number empty and size 0. size is the modulus length in bytes,
// divided by 8 with the remainder dropped, times 64.
struct TRSAKey {
  std::string n, e, d, p, q, dP, dQ, qInv;
  int32_t size = 0;
  std::shared_ptr<EVP_PKEY> pkey;  // libcrypto's form of the same key
  void Clear();
};

// Source is the key text, or a file name when isText is false. The PEM
// block with the label "RSA PRIVATE KEY" (private) or "PUBLIC KEY" (public)
// is used; without one the whole text when allowBare is set. True when the
// modulus was read.
bool LoadRSAPrivateKey(std::string_view source, TRSAKey& key, bool isText, bool allowBare);
bool LoadRSAPublicKey(std::string_view source, TRSAKey& key, bool isText, bool allowBare);

enum DomainKeyCanon : uint8_t { kCanonNoFWS = 0, kCanonSimple = 1 };

// The canonical text of a message file. verifying: only the header lines
// after the "DomainKey-Signature:" header count. headerList: names separated
// by ":" (the h= tag), empty for every header. dotStuffed: a "." at the
// start of a body line is removed once. False when the file cannot be read.
bool CanonicalizeMessage(std::string_view messageFile, DomainKeyCanon mode, bool verifying,
                         bool dotStuffed, std::string_view headerList, std::string& out);
// The same over message bytes in memory.
std::string CanonicalizeText(std::string_view message, DomainKeyCanon mode, bool verifying,
                             bool dotStuffed, std::string_view headerList);

// Signs the message: writes "<message file>.tmp" with the DomainKey-Signature
// header at the top and answers its name in signedFile; signedFile is empty
// when nothing was signed (no key, a key that cannot be read, a key too small
// for the block, a canonicalization other than 0 or 1). The message file is
// not changed.
void SignDomainKey(std::string_view messageFile, std::string_view selector,
                   std::string_view domain, std::string& signedFile, bool dotStuffed,
                   std::string_view headerList, uint8_t canonicalization, uint8_t preHashed,
                   std::string_view privateKey);

// The header value SignDomainKey writes, or "" when it would sign nothing.
std::string MakeDomainKeySignature(std::string_view messageFile, std::string_view selector,
                                   std::string_view domain, bool dotStuffed,
                                   std::string_view headerList, uint8_t canonicalization,
                                   uint8_t preHashed, std::string_view privateKey);

// Verification results.
enum DomainKeyResult : uint8_t {
  kDKVerified = 0,      // also a failed check with a key in testing mode
  kDKBadSignature = 1,  // signed, the signature does not verify
  kDKNoCanon = 2,       // no c= tag
  kDKNoSignature = 3,   // no header value, or no b= tag
  kDKNoSelector = 4,    // no s= or no d= tag
  kDKNoSender = 5,      // no sender address with a domain
  kDKDomainMismatch = 6,  // the sender's domain is not covered by d=
  kDKNoKey = 7,         // no key record found
  kDKRevoked = 8,       // the key record has no p= tag
  kDKGranularity = 9,   // the key's g= does not cover the sender
};

// signatureValue is the value of the message's DomainKey-Signature header.
uint8_t VerifyDomainKey(std::string_view messageFile, std::string_view signatureValue,
                        bool dotStuffed);

// RSA steps on a digest, exposed for the checks of the padding: the
// EMSA-PKCS1-v1_5 block (without its leading zero byte) of a SHA-1 digest for
// a key of k bytes, "" when k is too small.
std::string DomainKeyBlock(std::string_view sha1Digest, size_t k);
// True when the Base64-decoded signature is the exact encoding of the digest
// under the public key (s < n, the whole block compared).
bool DomainKeyCheck(const TRSAKey& publicKey, std::string_view signature,
                    std::string_view sha1Digest);

// ---- Key lookup seam ----
// The TXT records of a name, each answer followed by CR LF; "" when none.
using DomainKeyLookup = std::function<std::string(const std::string& name)>;
// Installs a lookup in place of the DNS resolver (tests answer from a
// table). An empty function, the default, asks the core's caching resolver
// (core/dns.h, set up by the configuration load).
void SetDomainKeyLookup(DomainKeyLookup lookup);

}  // namespace antispam
