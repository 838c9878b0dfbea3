// Stored passwords of accounts and the password policy.
//
// In memory every account password is plain. In users.cfg it is kept as
// typed, or, when password encryption (setting 205) is on, in the stored
// form: "~#1" followed by the Base64 text of the Blowfish cipher text of the
// password. Any value longer than 2 characters that begins with "~#" is read
// as a stored form; its Base64 text starts at the fourth character.
//
// Cipher: Blowfish keyed with the stored-password key (a setting, below),
// 64-bit cipher feedback, initial vector = the cipher of eight 0xFF bytes.
// The cipher text is as long as the password, so the stored form of a
// password of n characters is 3 + 4 * ceil(n / 3) characters long. Every
// password is processed from the initial state. All use of the one cipher
// holds global lock 0 (re-entered when the account store already holds it).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/record.h"

namespace store {

// The password field of the account record holds at most 127 characters.
constexpr size_t kPasswordFieldLength = 127;
// The longest password whose stored form still fits the field.
constexpr size_t kMaxEncryptedPasswordLength = 93;
// The marker of the stored form.
inline constexpr char kStoredPasswordMarker[] = "~#1";

// ---- The stored-password key (a setting) ----
// The key every program that reads or writes users.cfg uses; the default
// is the value the system has always used.
extern const char kDefaultStoredPasswordKey[];  // 59 printable characters
// Sets the key: exactly 59 printable characters (codes 32 to 126); anything
// else is refused (false) and the key stays as it was. The cipher is keyed
// again on its next use.
bool SetStoredPasswordKey(std::string_view key);
std::string StoredPasswordKey();

// ---- The cipher ----
// Creates and keys the cipher when it does not exist yet; always true.
bool InitPasswordCipher();

// Whether the value is taken as a stored form (longer than 2 characters,
// starting with "~#").
bool IsStoredPasswordForm(std::string_view value);

// Encrypt mode: turns the plain password into its stored form when
// encryption (setting 205) is on. With encryption off the value stays as
// typed, except a plain password that would itself be read as a stored
// form ("~#..."), which is stored encrypted so that it reads back as typed.
// A password too long for its stored form to fit the field (more than
// kMaxEncryptedPasswordLength characters) is refused: false, the value
// unchanged, and the caller must not store it. Cipher text is never cut.
//
// Decrypt mode (whatever setting 205 says): a stored form is turned back
// into the plain password; any other value stays as it is (true). A cipher
// error leaves the value unchanged (false).
bool CryptStoredPassword(std::string& password, bool encrypt);

// ---- Policy ----
// The policy settings: 156 minimum length, 157 minimum digits, 247 minimum
// other characters, 183 the password may not repeat the name or an alias.
// Whether the policy is on at all (setting 155) is the caller's test.
bool PasswordMeetsPolicy(std::string_view password, std::string_view name,
                         std::string_view aliases);

// A random password that follows the policy's counts: the minimum length
// (8 when it is 0, at most 63) of lower-case letters, with the minimum
// number of digits and of other characters ("~!@#$%&*-_:?.") placed at
// random positions. Drawn from the cryptographic random source.
std::string GeneratePassword();

// The password as an administration client sees it: empty for any account
// that is not a user (type byte at offset 0 not 0); "*" when passwords are
// hidden (setting 248), or when administrator passwords are not shown
// (setting 249 off) and either administrator flag (offsets 1022, 1284) is
// set; else the plain password at offset 772.
std::string GetDisplayedPassword(const platform::RecordView& record);

}  // namespace store
