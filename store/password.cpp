/*
 * Converts account passwords between plain and stored text, checks them against the configured
 * policy, generates new ones and decides what a display may show. CryptStoredPassword drives the
 * conversion: RunCipher encrypts or decrypts and Base64 carries the bytes as text behind a marker.
 * The key text, the key schedule and the initial vector are shared module state under lock 0,
 * derived on first use and again after a key change. A value decrypts correctly only under the key
 * that encrypted it, so SetStoredPasswordKey belongs before the first conversion.
 */
#include "store/password.h"

// Blowfish comes from libcrypto's low-level functions, deprecated in
// OpenSSL 3 but needing no provider.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "core/codecs.h"
#include "core/state.h"
#include "platform/codepage.h"
#include "store/config.h"
#include "store/iplists.h"
#include "store/locks.h"
#include "store/setting_numbers.h"

namespace store {

const char kDefaultStoredPasswordKey[] =
    "yy62mz^MK8?GB_DBC7K+h~Dns2$MwcVMKRTxVL86@le.@Uhu#Wqbj3_h_fB";
static_assert(sizeof(kDefaultStoredPasswordKey) == 60, "the key has 59 characters");

namespace {

constexpr size_t kKeyLength = 59;
// Byte offsets into the account record, used by GetDisplayedPassword; they must follow the
// record's layout.
constexpr size_t kAccountTypeOffset = 0;
constexpr size_t kPasswordOffset = 772;
constexpr size_t kAdminFlag1Offset = 1022;
constexpr size_t kAdminFlag2Offset = 1284;


// GeneratePassword draws from this set; PasswordMeetsPolicy counts more widely, taking anything
// but letters and digits.
constexpr char kOtherCharacters[] = "~!@#$%&*-_:?.";

// While keyed is false, key and initialVector do not match keyText and must not be used before
// KeyCipher has run.
struct PasswordState {
  std::string keyText = kDefaultStoredPasswordKey;
  bool keyed = false;
  BF_KEY key{};
  unsigned char initialVector[8] = {};
};

PasswordState& State() { return core::ModuleState<PasswordState>(); }

// Under lock 0.
void KeyCipher(PasswordState& st) {
  if (st.keyed) return;
  BF_set_key(&st.key, static_cast<int>(st.keyText.size()),
             reinterpret_cast<const unsigned char*>(st.keyText.data()));
  // The initial vector is a block of 0xFF bytes encrypted under the key itself, so it follows from
  // the key and is not kept with the stored values.
  unsigned char block[8];
  std::memset(block, 0xFF, sizeof block);
  BF_ecb_encrypt(block, st.initialVector, &st.key, BF_ENCRYPT);
  st.keyed = true;
}

// One pass of the cipher from its initial state; the length is kept.
std::string RunCipher(std::string_view in, bool encrypt) {
  GlobalLockGuard lock(0);
  PasswordState& st = State();
  KeyCipher(st);
  std::string out(in.size(), '\0');
  if (in.empty()) return out;
  // The cipher call advances iv and num. Working on a copy starts each call from the same state;
  // otherwise a result would depend on the calls before it.
  unsigned char iv[8];
  std::memcpy(iv, st.initialVector, sizeof iv);
  int num = 0;
  BF_cfb64_encrypt(reinterpret_cast<const unsigned char*>(in.data()),
                   reinterpret_cast<unsigned char*>(out.data()), static_cast<long>(in.size()),
                   &st.key, iv, &num, encrypt ? BF_ENCRYPT : BF_DECRYPT);
  return out;
}

// A uniform random number below n (n > 0) from the cryptographic source.
uint32_t RandomBelow(uint32_t n) {
  // Draws at or above the largest multiple of n are repeated, since a plain remainder would favour
  // low results. For n = 10 the limit is 4294967290, so the top six values are drawn again.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      throw std::runtime_error("no random source");
    }
    if (v < limit) return v % n;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOtherCharacter(char c) {
  // strchr also finds the terminator, so '\0' has to be ruled out first.
  return c != '\0' && std::strchr(kOtherCharacters, c) != nullptr;
}

}  // namespace

bool SetStoredPasswordKey(std::string_view key) {
  if (key.size() != kKeyLength) return false;
  for (char c : key) {
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) return false;
  }
  GlobalLockGuard lock(0);
  PasswordState& st = State();
  st.keyText = std::string(key);
  // Makes the next KeyCipher derive schedule and vector anew. Values already stored are not
  // converted.
  st.keyed = false;
  return true;
}

std::string StoredPasswordKey() {
  GlobalLockGuard lock(0);
  return State().keyText;
}

// Optional warm-up: RunCipher derives the key itself when needed.
bool InitPasswordCipher() {
  GlobalLockGuard lock(0);
  KeyCipher(State());
  return true;
}

bool IsStoredPasswordForm(std::string_view value) {
  return value.size() > 2 && value[0] == '~' && value[1] == '#';
}

// Works in place. True also covers a value that needed no change; on false the password is left as
// it was.
bool CryptStoredPassword(std::string& password, bool encrypt) {
  try {
    if (encrypt) {
      // With encryption switched off a plain password stays plain, unless it looks like the stored
      // form: it is then encrypted anyway, or reading it back would try to decrypt it. A value
      // already stored would be wrapped a second time, so pass plain text.
      if (!ConfigFlag(setting::kEncryptPasswords) && !IsStoredPasswordForm(password)) return true;
      // The stored form must fit the field whole: cut cipher text would
      // decrypt to another password.
      if (password.size() > kMaxEncryptedPasswordLength) return false;
      std::string stored = kStoredPasswordMarker + core::Base64Encode(RunCipher(password, true));
      if (stored.size() > kPasswordFieldLength) return false;
      password = std::move(stored);
      return true;
    }
    if (!IsStoredPasswordForm(password)) return true;
    std::string plain = RunCipher(core::Base64Decode(std::string_view(password).substr(3)), false);
    if (plain.size() > kPasswordFieldLength) plain.resize(kPasswordFieldLength);
    password = std::move(plain);
    return true;
  } catch (...) {  // the cipher's random source may fail
    return false;
  }
}

bool PasswordMeetsPolicy(std::string_view password, std::string_view name,
                         std::string_view aliases) {
  // Compares the whole password, ignoring case, with the name up to "@": for "john@site", "JOHN"
  // is refused and "john1" passes this test.
  if (ConfigFlag(setting::kPasswordPolicyNamePartOnly)) {
    std::string_view n = name;
    if (size_t at = n.find('@'); at != std::string_view::npos) n = n.substr(0, at);
    const std::string lowerPassword = platform::AnsiLowerCase(password);
    if (lowerPassword == platform::AnsiLowerCase(n)) return false;
    if (ListsIntersect(lowerPassword, platform::AnsiLowerCase(aliases), false)) return false;
  }
  const int64_t minLength = ConfigInt(setting::kPasswordPolicyMinLength);
  const int64_t minDigits = ConfigInt(setting::kPasswordPolicyDigits);
  const int64_t minOther = ConfigInt(setting::kPasswordPolicyOtherChars);
  // A minimum length of zero or less, or below the digits wanted (length 4, digits 5), turns off
  // the length and character rules; the name test above still counts.
  if (minLength <= 0 || minLength < minDigits) return true;
  if (static_cast<int64_t>(password.size()) < minLength) return false;
  int64_t digits = 0, other = 0;
  for (char c : platform::AnsiUpperCase(password)) {
    if (IsDigit(c)) {
      ++digits;
    } else if (!(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z')) {
      ++other;
    }
  }
  if (digits < minDigits) return false;
  if (minOther > 0 && other < minOther) return false;
  return true;
}

std::string GeneratePassword() {
  int64_t n = ConfigInt(setting::kPasswordPolicyMinLength);
  if (n == 0) n = 8;
  if (n > 63) n = 63;
  const size_t length = static_cast<size_t>(n);
  std::string s(length, 'A');
  for (char& c : s) c = static_cast<char>('A' + RandomBelow(26));

  const size_t wantDigits = static_cast<size_t>(ConfigInt(setting::kPasswordPolicyDigits));
  // Only a hit on a non-digit counts as placed, so the digits land on distinct positions. The
  // bound by length ends the loop once every position is a digit.
  for (size_t placed = 0; placed < wantDigits && placed < length;) {
    char digit = static_cast<char>('0' + RandomBelow(10));
    size_t pos = RandomBelow(static_cast<uint32_t>(length));
    if (!IsDigit(s[pos])) {
      s[pos] = digit;
      ++placed;
    }
  }

  // Other characters go where letters are while any are left, so the digits
  // just placed stay; only when no letter is left may a digit give way.
  const size_t wantOther = static_cast<size_t>(ConfigInt(setting::kPasswordPolicyOtherChars));
  const size_t otherCount = sizeof(kOtherCharacters) - 1;
  for (size_t placed = 0; placed < wantOther && placed < length;) {
    char c = kOtherCharacters[RandomBelow(static_cast<uint32_t>(otherCount))];
    size_t pos = RandomBelow(static_cast<uint32_t>(length));
    if (IsOtherCharacter(s[pos])) continue;
    if (IsDigit(s[pos])) {
      bool letterLeft = false;
      for (char x : s) letterLeft = letterLeft || (x >= 'A' && x <= 'Z');
      // Draws again while a letter remains. With length 8, 8 digits and 2 others wanted, no letter
      // is left, so two digits give way and 6 remain.
      if (letterLeft) continue;
    }
    s[pos] = c;
    ++placed;
  }
  // Lower-casing comes last because the search for remaining letters above looks for A to Z.
  return platform::AnsiLowerCase(s);
}

std::string GetDisplayedPassword(const platform::RecordView& record) {
  // Tested before the hiding settings, so a record with a nonzero type gives an empty text, not
  // "*".
  if (record.U8(kAccountTypeOffset) != 0) return "";
  if (ConfigFlag(setting::kHidePasswords)) return "*";
  if (!ConfigFlag(setting::kShowAdminPasswords) &&
      (record.U8(kAdminFlag1Offset) != 0 || record.U8(kAdminFlag2Offset) != 0)) {
    return "*";
  }
  return record.Text(kPasswordOffset, kPasswordFieldLength);
}

}  // namespace store

#pragma GCC diagnostic pop
