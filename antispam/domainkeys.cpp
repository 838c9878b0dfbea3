/*
 * Signs messages with RSA over a SHA-1 digest and checks such signatures against a key published
 * in DNS. Both directions meet in CanonicalizeText, which reduces a message to the exact bytes
 * that are hashed, and in DomainKeyBlock, which pads the digest, so a change to either must suit
 * signer and verifier alike. Signing loads the private key, canonicalizes, pads, applies the raw
 * RSA operation and puts the resulting header on a copy of the message. Verifying reads the tags,
 * ties the sender to the signing domain, fetches the key record and recomputes the block. The one
 * piece of shared state is the replaceable key lookup, guarded by a mutex.
 */
#include "antispam/domainkeys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <vector>

#include "core/address.h"
#include "core/codecs.h"
#include "core/digest.h"
#include "core/dns.h"
#include "core/resolver.h"
#include "core/mime.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "store/logwriter.h"

namespace antispam {

namespace {

constexpr uint8_t kAntispamLog = 9;
// Applied in DomainKeyCheck before the exponentiation, to bound its cost. Both ends are accepted,
// so the smallest modulus that passes has 64 bytes.
constexpr int kMinModulusBits = 512;
constexpr int kMaxModulusBits = 8192;

// Bn holds public values here (modulus, exponent, signature, block), so it frees without wiping.
// KeyParam, which also reads private parts, uses BN_clear_free instead.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// BN_num_bytes counts no leading zero bytes, which gives TRSAKey its minimal big-endian form. Zero
// and null both become an empty string.
std::string BnBytes(const BIGNUM* b) {
  if (b == nullptr) return std::string();
  std::string s(static_cast<size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
  return s;
}

// The result is null when libcrypto cannot allocate, so callers test it before use.
Bn BytesBn(std::string_view s) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()),
                      static_cast<int>(s.size()), nullptr));
}

// With b null on entry, libcrypto allocates the number and the caller must free it. A parameter
// the key does not have gives an empty string, not an error.
std::string KeyParam(EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &b) != 1) return std::string();
  std::string s = BnBytes(b);
  BN_clear_free(b);
  return s;
}

// The Base64 body of the PEM block with the label, or the whole text when
// bare keys are allowed and there is no block; false when nothing is to be
// read.
bool PemBody(std::string_view text, std::string_view label, bool allowBare, std::string& body) {
  const std::string begin = "BEGIN " + std::string(label);
  const std::string end = "END " + std::string(label);
  size_t b = text.find(begin);
  size_t e = b == std::string_view::npos ? b : text.find(end, b + begin.size());
  if (b == std::string_view::npos || e == std::string_view::npos) {
    if (!allowBare) return false;
    body = core::Trim(text);
  } else {
    // The body runs from the end of the BEGIN line to the last line break before END, which leaves
    // out the dashes on both marker lines. A block written on one line has no such span and yields
    // an empty body, which LoadRSAKey refuses.
    size_t from = text.find('\n', b);
    if (from == std::string_view::npos || from > e) from = e;
    size_t to = text.rfind('\n', e);
    if (to == std::string_view::npos || to < from) to = from;
    body = core::Trim(text.substr(from, to - from));
  }
  // Line breaks are removed before decoding; other characters go to the decoder as they are.
  std::string clean;
  clean.reserve(body.size());
  for (char c : body)
    if (c != '\r' && c != '\n') clean.push_back(c);
  body = core::Base64Decode(clean);
  return true;
}

bool ReadSource(std::string_view source, bool isText, std::string& text) {
  if (isText) {
    text.assign(source);
    return true;
  }
  return platform::ReadWholeFile(source, text);
}

// Rounds the modulus down to whole 8-byte words and states it in bits: 128 bytes give 16 * 64 =
// 1024, 100 bytes give 12 * 64 = 768. DomainKeyCheck divides by 8 again for its shorter block
// length.
void FillSize(TRSAKey& key) {
  key.size = static_cast<int32_t>(key.n.size() / 8 * 64);
}

bool StartsNoCase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  return platform::AsciiLowerCase(line.substr(0, prefix.size())) ==
         platform::AsciiLowerCase(prefix);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string StripBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (!IsBlank(c)) out.push_back(c);
  return out;
}

// Shared by SetDomainKeyLookup and LookupKey; mu must be held for every access to lookup.
struct LookupState {
  std::mutex mu;
  DomainKeyLookup lookup;
};

// Returns the TXT records of the name as one text. A name without records, a failed query and an
// exception all give "", so VerifyDomainKey reports each of them as kDKNoKey.
std::string LookupKey(const std::string& name) {
  auto& s = core::ModuleState<LookupState>();
  DomainKeyLookup f;
  {
    // The function is copied under the lock and called after it is released, so a slow lookup does
    // not block other threads and a hook may itself call SetDomainKeyLookup.
    std::lock_guard<std::mutex> l(s.mu);
    f = s.lookup;
  }
  try {
    if (f) return f(name);
    // The resolver of the anti-spam lookups (core/resolver.h) with the
    // configuration load's servers.
    std::unique_ptr<core::TResolver> r = core::NewConfiguredResolver();
    std::string out;
    std::vector<std::string> texts;
    if (r && r->Resolve(name, core::kDnsTXT, texts) == core::DnsOutcome::kAnswers)
      for (const std::string& t : texts) out += t + "\r\n";
    return out;
  } catch (...) {  // the lookup hook and the resolver
    return std::string();
  }
}

// The DER DigestInfo prefix of SHA-1: SEQUENCE(SEQUENCE(OID 1.3.14.3.2.26,
// NULL), OCTET STRING(20 bytes)).
const unsigned char kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                     0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// The local part of a bare address against a g= value: "*" stands for any
// run of characters (as far as the first "*"; the rest is compared whole).
bool GranularityCovers(std::string_view g, std::string_view local) {
  size_t star = g.find('*');
  if (star == std::string_view::npos) return g == local;
  std::string_view begins = g.substr(0, star);
  std::string_view ends = g.substr(star + 1);
  // Keeps the two parts from overlapping in a short name: "ab*ba" needs at least four characters,
  // so "aba" is refused although it both begins with "ab" and ends with "ba".
  if (local.size() < begins.size() + ends.size()) return false;
  return local.substr(0, begins.size()) == begins &&
         local.substr(local.size() - ends.size()) == ends;
}

}  // namespace

// Also drops this key's share of the libcrypto object, which is freed with the last copy of the
// key that holds it.
void TRSAKey::Clear() { *this = TRSAKey(); }

namespace {

// Reads the DER of the PEM block (or bare text) with the parser given and
// fills the key's numbers; private keys also get their private parts.
bool LoadRSAKey(std::string_view source, TRSAKey& key, bool isText, bool allowBare,
                bool isPrivate) {
  key.Clear();
  std::string text;
  if (!ReadSource(source, isText, text)) return false;
  std::string der;
  if (!PemBody(text, isPrivate ? "RSA PRIVATE KEY" : "PUBLIC KEY", allowBare, der) ||
      der.empty())
    return false;
  // The d2i functions advance the pointer they are given, so a separate p is passed and der keeps
  // its start for the wipe below.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = isPrivate
                    ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()))
                    : d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  // Comes before the null check so that the decoded key bytes are wiped after a failed parse as
  // well.
  OPENSSL_cleanse(der.data(), der.size());
  if (k == nullptr) return false;
  // Ownership passes to key at once; from here on key.Clear() is enough to free the object on
  // failure.
  key.pkey.reset(k, EVP_PKEY_free);
  // d2i_PUBKEY accepts other key types too. For those n stays empty, and the test below clears the
  // key and fails.
  if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA) {
    key.n = KeyParam(k, OSSL_PKEY_PARAM_RSA_N);
    key.e = KeyParam(k, OSSL_PKEY_PARAM_RSA_E);
  }
  if (key.n.empty()) {
    key.Clear();
    return false;
  }
  if (isPrivate) {
    key.d = KeyParam(k, OSSL_PKEY_PARAM_RSA_D);
    key.p = KeyParam(k, OSSL_PKEY_PARAM_RSA_FACTOR1);
    key.q = KeyParam(k, OSSL_PKEY_PARAM_RSA_FACTOR2);
    key.dP = KeyParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    key.dQ = KeyParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    key.qInv = KeyParam(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  }
  FillSize(key);
  return true;
}

}  // namespace

bool LoadRSAPrivateKey(std::string_view source, TRSAKey& key, bool isText, bool allowBare) {
  return LoadRSAKey(source, key, isText, allowBare, true);
}

bool LoadRSAPublicKey(std::string_view source, TRSAKey& key, bool isText, bool allowBare) {
  return LoadRSAKey(source, key, isText, allowBare, false);
}

// Builds the hashed text in steps: split into lines, find the header fields, choose and order
// them, then write header, an empty line and body in the given mode. The line views point into
// message, which must outlive the call.
std::string CanonicalizeText(std::string_view message, DomainKeyCanon mode, bool verifying,
                             bool dotStuffed, std::string_view headerList) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t lf = message.find('\n', pos);
    std::string_view line =
        message.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    // Lines may end in LF or CR LF; both give the same canonical text, since CR LF is put back
    // when the lines are joined.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  // The header ends at the first empty line, or at the end of the message when there is none. A
  // line holding just blanks is not empty and counts as a continuation.
  size_t headerEnd = 0;
  while (headerEnd < lines.size() && !lines[headerEnd].empty()) ++headerEnd;
  auto isCont = [&](size_t i) { return !lines[i].empty() && IsBlank(lines[i][0]); };

  size_t headerStart = 0;
  if (verifying) {
    // Without a signature header no header line is taken. With one, the fields above it and the
    // signature itself are skipped, because they were not there when the message was signed.
    headerStart = headerEnd;
    for (size_t i = 0; i < headerEnd; ++i) {
      if (StartsNoCase(lines[i], "DomainKey-Signature:")) {
        size_t j = i + 1;
        while (j < headerEnd && isCont(j)) ++j;
        headerStart = j;
        break;
      }
    }
  }

  // The header fields after headerStart: their lower-case names (the
  // text before the colon, blanks before it allowed) and lines.
  struct Field {
    std::string name;
    size_t first, last;  // lines [first, last)
  };
  std::vector<Field> fields;
  for (size_t i = headerStart; i < headerEnd; ++i) {
    // Continuation lines already belong to the field before them. One at the very start of the
    // header has no such field and becomes a nameless field of its own.
    if (isCont(i) && !fields.empty()) continue;
    size_t j = i + 1;
    while (j < headerEnd && isCont(j)) ++j;
    const std::string_view line = lines[i];
    // "Subject : x" gives "subject". A line without a colon after its first word keeps an empty
    // name: it is included when every header is signed but cannot be chosen by a list.
    const size_t nameEnd = line.find_first_of(" \t:");
    size_t colon = nameEnd;
    while (colon < line.size() && IsBlank(line[colon])) ++colon;
    std::string name;
    if (nameEnd != std::string_view::npos && nameEnd > 0 && colon < line.size() &&
        line[colon] == ':')
      name = platform::AsciiLowerCase(line.substr(0, nameEnd));
    fields.push_back({std::move(name), i, j});
  }

  std::vector<std::string> names;
  // The bound is <= so that a list ending in ":" still gets a last, empty entry, which is dropped.
  // A list with nothing but empty entries therefore selects every header.
  for (size_t from = 0; from <= headerList.size();) {
    const size_t colon = headerList.find(':', from);
    std::string name = platform::AsciiLowerCase(core::Trim(headerList.substr(
        from, colon == std::string_view::npos ? std::string_view::npos : colon - from)));
    if (!name.empty()) names.push_back(std::move(name));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }

  std::vector<size_t> chosen;  // indexes into fields, in signing order
  if (names.empty()) {
    for (size_t f = 0; f < fields.size(); ++f) chosen.push_back(f);
  } else {
    // Taken from the list's end: a name listed again takes its last field
    // not yet taken; at its first place in the list it takes every field of
    // that name still left, in message order.
    std::map<std::string, std::vector<size_t>> byName;
    std::map<std::string, int> counts;
    for (size_t f = 0; f < fields.size(); ++f)
      if (!fields[f].name.empty()) byName[fields[f].name].push_back(f);
    for (const std::string& n : names) ++counts[n];
    std::vector<std::vector<size_t>> groups;  // built from the end
    // With the list "from:received:received" and Received fields A, B, C in message order, the
    // last entry takes C and the one before it takes A and B. The groups are then read backwards,
    // giving From, A, B, C. A listed name the message lacks adds an empty group.
    for (size_t k = names.size(); k-- > 0;) {
      std::vector<size_t>& left = byName[names[k]];
      if (--counts[names[k]] > 0) {
        if (!left.empty()) {
          groups.push_back({left.back()});
          left.pop_back();
        }
      } else {
        groups.push_back(left);
        left.clear();
      }
    }
    for (size_t g = groups.size(); g-- > 0;)
      chosen.insert(chosen.end(), groups[g].begin(), groups[g].end());
  }
  std::vector<std::string_view> head;
  for (size_t f : chosen)
    for (size_t i = fields[f].first; i < fields[f].last; ++i) head.push_back(lines[i]);

  std::vector<std::string> out;
  out.reserve(head.size() + lines.size() - headerEnd + 1);
  for (std::string_view h : head) {
    if (mode == kCanonNoFWS) {
      // In nofws mode a folded field becomes one line: its continuations are joined to the line
      // before, with their blanks removed. Simple mode keeps the folding.
      if (!h.empty() && IsBlank(h[0]) && !out.empty())
        out.back() += StripBlanks(h);
      else
        out.push_back(StripBlanks(h));
    } else {
      out.emplace_back(h);
    }
  }
  // The empty line between header and body. It is added even for a message without a body and then
  // disappears with the trailing line breaks.
  out.emplace_back();
  for (size_t i = headerEnd + 1; i < lines.size(); ++i) {
    std::string_view b = lines[i];
    // Undoes SMTP dot-stuffing, so ".." is hashed as "."; the message must be hashed as it was
    // before transfer.
    if (dotStuffed && !b.empty() && b[0] == '.') b.remove_prefix(1);
    out.push_back(mode == kCanonNoFWS ? StripBlanks(b) : std::string(b));
  }

  // Trailing empty lines are dropped and exactly one CR LF ends the text, so empty lines added at
  // the end in transit do not break a signature. In nofws mode lines of blanks have become empty
  // by now and go too. An empty message gives a lone CR LF.
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) text += "\r\n";
    text += out[i];
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  text += "\r\n";
  return text;
}

// Reads the whole file into memory; out is left as it was when reading fails.
bool CanonicalizeMessage(std::string_view messageFile, DomainKeyCanon mode, bool verifying,
                         bool dotStuffed, std::string_view headerList, std::string& out) {
  std::string message;
  if (!platform::ReadWholeFile(messageFile, message)) return false;
  out = CanonicalizeText(message, mode, verifying, dotStuffed, headerList);
  return true;
}

std::string DomainKeyBlock(std::string_view sha1Digest, size_t k) {
  // The prefix has 15 bytes and the digest 20, so tLen is 35 and k must be at least 46, which
  // leaves the minimum of eight 0xff bytes. For k = 128 the block is 01, 90 bytes of ff, 00 and
  // the 35 bytes: 127 in all.
  const size_t tLen = sizeof(kSha1Prefix) + sha1Digest.size();
  if (sha1Digest.size() != 20 || k < tLen + 11) return std::string();
  std::string block;
  block.reserve(k - 1);
  block.push_back('\x01');
  block.append(k - 3 - tLen, '\xff');
  block.push_back('\0');
  block.append(reinterpret_cast<const char*>(kSha1Prefix), sizeof(kSha1Prefix));
  block.append(sha1Digest);
  return block;
}

bool DomainKeyCheck(const TRSAKey& publicKey, std::string_view signature,
                    std::string_view sha1Digest) {
  if (publicKey.n.empty() || publicKey.e.empty() || signature.empty()) return false;
  Bn n = BytesBn(publicKey.n), e = BytesBn(publicKey.e), s = BytesBn(signature);
  Bn m(BN_new());
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!n || !e || !s || !m || !ctx || BN_is_zero(n.get())) return false;
  // Keys from DNS are untrusted: a modulus outside 512-8192 bits or an
  // exponent above 2^32 (which would cost seconds per check) is refused.
  const int nBits = BN_num_bits(n.get());
  if (nBits < kMinModulusBits || nBits > kMaxModulusBits) return false;
  // 2^32 does not fit a 32-bit word, so it is built by shifting. An exponent equal to the limit
  // still passes.
  Bn limit(BN_new());
  if (!limit || BN_set_word(limit.get(), 1) != 1 || BN_lshift(limit.get(), limit.get(), 32) != 1 ||
      BN_cmp(e.get(), limit.get()) > 0)
    return false;
  // s and s + n give the same result modulo n; refusing values from n upward leaves one accepted
  // number per signature.
  if (BN_cmp(s.get(), n.get()) >= 0) return false;
  if (BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx.get()) != 1) return false;
  // The block of the modulus length, and the shorter one of the size rule
  // (modulus bytes / 8 * 8) that earlier signatures of this system used.
  const size_t sizes[2] = {static_cast<size_t>(publicKey.size / 8), publicKey.n.size()};
  for (size_t k : sizes) {
    std::string block = DomainKeyBlock(sha1Digest, k);
    if (block.empty()) continue;
    Bn want = BytesBn(block);
    if (want && BN_cmp(want.get(), m.get()) == 0) return true;
  }
  return false;
}

std::string MakeDomainKeySignature(std::string_view messageFile, std::string_view selector,
                                   std::string_view domain, bool dotStuffed,
                                   std::string_view headerList, uint8_t canonicalization,
                                   uint8_t preHashed, std::string_view privateKey) {
  if (privateKey.empty()) return std::string();
  // Must come before the cast to DomainKeyCanon below, which would accept any byte.
  if (canonicalization > kCanonSimple) {
    store::WriteLog(0, kAntispamLog, "DomainKeys",
                    "DomainKeys: canonicalization " + std::to_string(canonicalization) +
                        " for domain " + std::string(domain) + " is neither 0 nor 1; not signed",
                    1);
    return std::string();
  }
  // Nothing in the system hands over a digest of its own; such a call signs
  // nothing rather than a text it cannot check.
  if (preHashed != 0) return std::string();
  TRSAKey key;
  if (!LoadRSAPrivateKey(privateKey, key, true, true) || !key.pkey) return std::string();
  std::string canon;
  // verifying is false, so every header now in the file can be covered; the new signature goes
  // above them, where the verifier starts reading.
  if (!CanonicalizeMessage(messageFile, static_cast<DomainKeyCanon>(canonicalization), false,
                           dotStuffed, headerList, canon))
    return std::string();
  // The block fills the modulus (RFC 3447): keys whose modulus is no whole
  // number of 8-byte words sign as every verifier expects.
  std::string block = DomainKeyBlock(core::SHA1String(canon, false), key.n.size());
  // Empty when the modulus has fewer than 46 bytes.
  if (block.empty()) return std::string();
  // Raw RSA over the block, left-padded to the modulus length.
  std::string in(key.n.size() - block.size(), '\0');
  in += block;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
  // No digest is set on the context, so libcrypto signs the bytes as given. RSA_NO_PADDING
  // requires input of exactly the modulus length, hence the zero byte in front.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
    return std::string();
  size_t outLen = 0;
  const auto* inData = reinterpret_cast<const unsigned char*>(in.data());
  // The first call, without a buffer, asks for the size needed; the second writes the signature
  // and sets outLen to its real length.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &outLen, inData, in.size()) != 1) return std::string();
  std::string sig(outLen, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &outLen, inData,
                    in.size()) != 1)
    return std::string();
  sig.resize(outLen);

  std::string value = "a=rsa-sha1; s=" + std::string(selector) + "; d=" + std::string(domain) +
                      "; c=" + (canonicalization == kCanonNoFWS ? "nofws" : "simple") +
                      "; q=dns; ";
  // h= is left out for an empty list, which VerifyDomainKey reads as every header after the
  // signature. b= goes on a folded line of its own.
  if (!headerList.empty()) value += "h=" + std::string(headerList) + ";";
  value += "\r\n   b=" + core::Base64Encode(sig);
  return value;
}

void SignDomainKey(std::string_view messageFile, std::string_view selector,
                   std::string_view domain, std::string& signedFile, bool dotStuffed,
                   std::string_view headerList, uint8_t canonicalization, uint8_t preHashed,
                   std::string_view privateKey) {
  signedFile.clear();
  std::string value = MakeDomainKeySignature(messageFile, selector, domain, dotStuffed,
                                             headerList, canonicalization, preHashed, privateKey);
  if (value.empty()) return;
  std::string out;
  if (!core::AddMessageHeader(messageFile, "DomainKey-Signature: ", value,
                              std::string(messageFile) + ".tmp", true, out)) {
    // A failed write may already have named its output file; it is removed so that no partial copy
    // stays behind.
    if (!out.empty()) platform::DeleteFile(out);
    return;
  }
  signedFile = out;
}

// The first failing test decides the result, so the order matters: c= is tested before s= and d=,
// and those before b=. The DNS query comes after the tests that need just the message.
uint8_t VerifyDomainKey(std::string_view messageFile, std::string_view signatureValue,
                        bool dotStuffed) {
  if (core::Trim(signatureValue).empty()) return kDKNoSignature;
  // The selector keeps its case; d= and c= are lower-cased for the comparisons below.
  const std::string s = core::GetHeaderParam("s", signatureValue, ';', true);
  const std::string d =
      platform::AnsiLowerCase(core::GetHeaderParam("d", signatureValue, ';', true));
  std::string b = core::GetHeaderParam("b", signatureValue, ';', true);
  const std::string c =
      platform::AnsiLowerCase(core::GetHeaderParam("c", signatureValue, ';', true));
  const std::string h = core::GetHeaderParam("h", signatureValue, ';', true);
  // Any c= value other than "nofws" is treated as simple.
  const DomainKeyCanon mode = c == "nofws" ? kCanonNoFWS : kCanonSimple;
  if (c.empty()) return kDKNoCanon;
  if (s.empty() || d.empty()) return kDKNoSelector;
  if (b.empty()) return kDKNoSignature;
  // The signature may have been folded or spaced in transit, so blanks are removed before
  // decoding.
  b = StripBlanks(b);

  // A Sender header takes precedence over From; From is used when Sender is missing or blank.
  std::string sender = core::GetFileHeader(messageFile, "Sender:");
  if (core::Trim(sender).empty()) sender = core::GetFileHeader(messageFile, "From:");
  sender = platform::AnsiLowerCase(core::NormalizeAddress(sender, true, true));
  const size_t at = sender.find('@');
  const std::string senderDomain = at == std::string::npos ? std::string() : sender.substr(at + 1);
  if (senderDomain.empty()) return kDKNoSender;
  // d= covers its own domain and those below it. With d=example.com, "mail.example.com" passes
  // because a "." stands before the suffix, while "badexample.com" has a "d" there and is a
  // mismatch.
  if (senderDomain != d &&
      !(senderDomain.size() > d.size() + 1 &&
        senderDomain.compare(senderDomain.size() - d.size(), d.size(), d) == 0 &&
        senderDomain[senderDomain.size() - d.size() - 1] == '.'))
    return kDKDomainMismatch;

  const std::string record = LookupKey(s + "._domainkey." + d);
  if (record.empty()) return kDKNoKey;
  const std::string p = core::GetHeaderParam("p", record, ';', true);
  const std::string g = platform::AnsiLowerCase(
      core::NormalizeAddress(core::GetHeaderParam("g", record, ';', true), true, true));
  const std::string t = platform::AnsiLowerCase(core::GetHeaderParam("t", record, ';', true));
  // A record without g= covers every sender. As this comes before the test of p=, a revoked key
  // whose g= does not match reports kDKGranularity.
  if (!g.empty() && !GranularityCovers(g, sender.substr(0, at))) return kDKGranularity;
  if (p.empty()) return kDKRevoked;
  // Set just for t= being exactly "y". It affects the last step alone: the results returned above
  // stay as they are for a testing key.
  const bool testing = t == "y";

  bool ok = false;
  std::string canon;
  TRSAKey key;
  // The header list is the signature's own h= tag. An unreadable message file or key leaves ok
  // false and so counts as a bad signature.
  if (CanonicalizeMessage(messageFile, mode, true, dotStuffed, h, canon) &&
      LoadRSAPublicKey(p, key, true, true))
    ok = DomainKeyCheck(key, core::Base64Decode(b), core::SHA1String(canon, false));
  return ok || testing ? kDKVerified : kDKBadSignature;
}

// Takes effect for lookups that start afterwards; one already running keeps the copy it took.
void SetDomainKeyLookup(DomainKeyLookup lookup) {
  auto& s = core::ModuleState<LookupState>();
  std::lock_guard<std::mutex> l(s.mu);
  s.lookup = std::move(lookup);
}

}  // namespace antispam
