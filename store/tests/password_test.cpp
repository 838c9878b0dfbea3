// Stored passwords, the password policy, the generator and the displayed
// password.
#include "store/password.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/accountrecord.h"
#include "core/state.h"
#include "store/config.h"
#include "store/locks.h"

namespace {

constexpr int kEncrypt = 205;

class PasswordTest : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetLibraryState(); }
  void TearDown() override { core::ResetLibraryState(); }

  static void Policy(int minLength, int minDigits, int minOther, bool nameCheck) {
    store::SetConfigInt(156, minLength);
    store::SetConfigInt(157, minDigits);
    store::SetConfigInt(247, minOther);
    store::SetConfigInt(183, nameCheck ? 1 : 0);
  }
};

std::string Encrypted(std::string s) {
  EXPECT_TRUE(store::CryptStoredPassword(s, true));
  return s;
}
std::string Decrypted(std::string s) {
  EXPECT_TRUE(store::CryptStoredPassword(s, false));
  return s;
}

// ---- The stored form ----

TEST_F(PasswordTest, StoredFormRoundTripsEveryLengthThatFits) {
  store::SetConfigInt(kEncrypt, 1);
  std::string high;
  for (int c = 128; c < 221; ++c) high += static_cast<char>(c);
  const std::vector<std::string> passwords = {
      "", "a", "secret", "1234567", "12345678", "123456789", "pass word;with@odd=chars",
      std::string(93, 'x'), high, std::string("\0\x01zero", 6), "~#looks stored"};
  for (const std::string& plain : passwords) {
    SCOPED_TRACE(plain);
    const std::string stored = Encrypted(plain);
    EXPECT_EQ(stored.rfind("~#1", 0), 0u);
    EXPECT_EQ(stored.size(), 3 + 4 * ((plain.size() + 2) / 3));
    EXPECT_LE(stored.size(), store::kPasswordFieldLength);
    if (!plain.empty()) {
      EXPECT_EQ(stored.find(plain), std::string::npos);
    }
    EXPECT_EQ(Decrypted(stored), plain);
  }
}

// users.cfg is shared with other programs: the stored form of a password
// under the default key must never change.
TEST_F(PasswordTest, StoredFormUnderTheDefaultKeyIsStable) {
  store::SetConfigInt(kEncrypt, 1);
  const std::string stored = Encrypted("Secret-42");
  EXPECT_EQ(stored, Encrypted("Secret-42"));  // every password from the initial state
  EXPECT_EQ(stored, "~#1wWCVkoP/5hRh");
  EXPECT_EQ(Decrypted("~#1wWCVkoP/5hRh"), "Secret-42");
  // Characters outside the Base64 alphabet are skipped; the third marker
  // character is not read.
  EXPECT_EQ(Decrypted("~#9wWCV\r\nkoP/5 hRh=="), "Secret-42");
}

TEST_F(PasswordTest, KeyIsASettingOfFiftyNinePrintableCharacters) {
  EXPECT_EQ(store::StoredPasswordKey(), store::kDefaultStoredPasswordKey);
  EXPECT_EQ(store::StoredPasswordKey().size(), 59u);
  store::SetConfigInt(kEncrypt, 1);
  const std::string underDefault = Encrypted("Secret-42");

  for (const std::string& bad : {std::string(58, 'k'), std::string(60, 'k'),
                                 std::string(58, 'k') + "\t", std::string(58, 'k') + "\xE9"}) {
    EXPECT_FALSE(store::SetStoredPasswordKey(bad));
  }
  EXPECT_EQ(store::StoredPasswordKey(), store::kDefaultStoredPasswordKey);

  const std::string other(59, 'k');
  ASSERT_TRUE(store::SetStoredPasswordKey(other));
  const std::string underOther = Encrypted("Secret-42");
  EXPECT_NE(underOther, underDefault);
  EXPECT_EQ(Decrypted(underOther), "Secret-42");
  ASSERT_TRUE(store::SetStoredPasswordKey(store::kDefaultStoredPasswordKey));
  EXPECT_EQ(Encrypted("Secret-42"), underDefault);
}

// A password whose stored form would not fit the 127-character field is
// refused whole instead of being stored cut (and read back as another
// password).
TEST_F(PasswordTest, PasswordTooLongForItsStoredFormIsRefused) {
  store::SetConfigInt(kEncrypt, 1);
  for (size_t n : {94u, 100u, 127u}) {
    std::string pw(n, 'p');
    EXPECT_FALSE(store::CryptStoredPassword(pw, true)) << n;
    EXPECT_EQ(pw, std::string(n, 'p'));
  }
  // Without encryption the field holds it as typed.
  store::SetConfigInt(kEncrypt, 0);
  std::string pw(127, 'p');
  EXPECT_TRUE(store::CryptStoredPassword(pw, true));
  EXPECT_EQ(pw, std::string(127, 'p'));
}

TEST_F(PasswordTest, EncryptionOffStoresAsTypedButStillReadsStoredForms) {
  store::SetConfigInt(kEncrypt, 1);
  const std::string stored = Encrypted("hidden");
  store::SetConfigInt(kEncrypt, 0);
  EXPECT_EQ(Encrypted("plain"), "plain");
  EXPECT_EQ(Decrypted(stored), "hidden");
  // Values that are not stored forms stay as they are.
  for (const std::string v : {"", "~", "~#", "#~abc", "plain"}) EXPECT_EQ(Decrypted(v), v);
  // A typed password that looks like a stored form is stored encrypted, so
  // that it reads back as typed.
  const std::string tricky = Encrypted("~#1abc");
  EXPECT_NE(tricky, "~#1abc");
  EXPECT_EQ(Decrypted(tricky), "~#1abc");
}

TEST_F(PasswordTest, CipherReentersLockZeroAndServesManyThreads) {
  store::SetConfigInt(kEncrypt, 1);
  EXPECT_TRUE(store::InitPasswordCipher());
  {
    store::GlobalLockGuard held(0);  // as the account store holds it while writing
    EXPECT_EQ(Decrypted(Encrypted("inside")), "inside");
  }
  std::vector<std::future<bool>> runs;
  for (int t = 0; t < 4; ++t) {
    runs.push_back(std::async(std::launch::async, [t] {
      bool ok = true;
      for (int i = 0; i < 200; ++i) {
        std::string plain = "user" + std::to_string(t) + "-" + std::to_string(i);
        std::string v = plain;
        ok = ok && store::CryptStoredPassword(v, true) && v != plain &&
             store::CryptStoredPassword(v, false) && v == plain;
      }
      return ok;
    }));
  }
  for (auto& r : runs) EXPECT_TRUE(r.get());
}

// ---- Policy ----

struct PolicyCase {
  int minLength, minDigits, minOther;
  bool nameCheck;
  const char* password;
  const char* name;
  const char* aliases;
  bool accepted;
};

TEST_F(PasswordTest, PolicyCases) {
  const PolicyCase cases[] = {
      {6, 2, 1, false, "abc12!", "", "", true},
      {6, 2, 1, false, "abcd12", "", "", false},       // no other character
      {6, 2, 1, false, "abcx1!", "", "", false},       // one digit
      {6, 2, 1, false, "ab12!", "", "", false},        // too short
      {6, 0, 1, false, "abcde\xE9", "", "", true},     // above 127 counts as other
      {6, 2, 0, false, "abcd12", "", "", true},        // no other characters asked
      {4, 6, 0, false, "a", "", "", true},             // length below digits: not applied
      {0, 2, 2, false, "a", "", "", true},             // no length: not applied
      {0, 0, 0, true, "John", "john", "", false},
      {0, 0, 0, true, "JOHN", "john@example.com", "", false},
      {0, 0, 0, true, "example.com", "john@example.com", "", true},
      {0, 0, 0, true, "Johnny", "x", "jo;JOHNNY;j.doe", false},
      {0, 0, 0, true, "other", "john", "jo;johnny", true},
      {0, 0, 0, false, "john", "john", "john", true},  // name check off
      {6, 1, 0, true, "johnny1", "johnny1", "", false},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(std::string(c.password) + " / " + c.name + " / " + c.aliases);
    Policy(c.minLength, c.minDigits, c.minOther, c.nameCheck);
    EXPECT_EQ(store::PasswordMeetsPolicy(c.password, c.name, c.aliases), c.accepted);
  }
}

// ---- Generator ----

bool IsLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

TEST_F(PasswordTest, GeneratorWithoutPolicyGivesEightLowerCaseLetters) {
  Policy(0, 0, 0, false);
  for (int i = 0; i < 50; ++i) {
    const std::string pw = store::GeneratePassword();
    ASSERT_EQ(pw.size(), 8u);
    for (char c : pw) EXPECT_TRUE(IsLowerLetter(c)) << pw;
  }
}

// Every generated password meets the policy it was made for, many times
// over (other characters must not take the places of the digits).
TEST_F(PasswordTest, GeneratedPasswordsMeetThePolicy) {
  struct Case {
    int minLength, minDigits, minOther;
    size_t length;
  };
  const Case cases[] = {{8, 2, 2, 8}, {6, 3, 3, 6}, {10, 0, 4, 10}, {4, 4, 0, 4},
                        {5, 1, 4, 5}, {70, 5, 5, 63}};
  const std::string others = "~!@#$%&*-_:?.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minLength);
    Policy(c.minLength, c.minDigits, c.minOther, false);
    for (int i = 0; i < 300; ++i) {
      const std::string pw = store::GeneratePassword();
      ASSERT_EQ(pw.size(), c.length);
      size_t digits = 0, other = 0;
      for (char ch : pw) {
        if (IsDigit(ch)) {
          ++digits;
        } else if (others.find(ch) != std::string::npos) {
          ++other;
        } else {
          ASSERT_TRUE(IsLowerLetter(ch)) << pw;
        }
      }
      ASSERT_GE(digits, static_cast<size_t>(c.minDigits)) << pw;
      ASSERT_GE(other, static_cast<size_t>(c.minOther)) << pw;
      if (c.minLength <= 63) {
        ASSERT_TRUE(store::PasswordMeetsPolicy(pw, "", "")) << pw;
      }
    }
  }
}

// ---- Displayed password ----

TEST_F(PasswordTest, DisplayedPassword) {
  struct Case {
    uint8_t type, admin1, admin2;
    bool hide, showAdmins;
    const char* shown;
  };
  const Case cases[] = {
      {0, 0, 0, false, false, "pw"}, {1, 0, 0, false, false, ""}, {5, 0, 0, false, true, ""},
      {0, 0, 0, true, true, "*"},    {0, 1, 0, false, false, "*"}, {0, 0, 1, false, false, "*"},
      {0, 1, 1, false, true, "pw"},
  };
  for (const Case& c : cases) {
    platform::Record rec(core::kUserRecordSize);
    rec.SetU8(0, c.type);
    rec.SetText(772, 127, "pw");
    rec.SetU8(1022, c.admin1);
    rec.SetU8(1284, c.admin2);
    store::SetConfigInt(248, c.hide);
    store::SetConfigInt(249, c.showAdmins);
    EXPECT_EQ(store::GetDisplayedPassword(rec), c.shown)
        << int(c.type) << int(c.admin1) << int(c.admin2) << c.hide << c.showAdmins;
  }
}

}  // namespace
