// The DomainKeys signing data of outgoing mail: domainkey.dat, which domain
// signs, and the signed copy beside an unchanged context. Signatures are
// made by the anti-spam DomainKeys code through the delivery hook, as the
// library wires it, and checked by its verifier.
#include "delivery/domainkey.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "antispam/domainkeys.h"
#include "core/mime.h"
#include "delivery/hooks.h"
#include "delivery/tests/fixture.h"
#include "platform/fs.h"
#include "store/config.h"
#include "testsupport/installation.h"
#include "testsupport/slapd.h"
#include "testsupport/tempdir.h"

namespace {

using delivery::TDomainKey;

// What one call of the signing hook was given. It lets a test check the chosen selector, domain
// and canonicalization apart from the signed file that comes out.
struct SignCall {
  std::string selector, domain;
  uint8_t canon = 0;
  bool dotStuffed = false;
};

// The signer and the verifier are the real ones. Just the name lookup is replaced: records_
// answers it, so a test must enter a public key there before a signature can verify.
class DomainKeySigningTest : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  // One key pair serves the whole suite. The private half goes into domainkey.dat and the public
  // half into the p= tag, so both must come from the same run. Failed openssl runs stop here with
  // their output.
  static void SetUpTestSuite() {
    testsupport::TempDir keys;
    std::string out;
    const std::string pem = keys.file("k.pem"), pub = keys.file("k.pub");
    ASSERT_EQ(0, testsupport::RunProgram({"openssl", "genrsa", "-traditional", "-out", pem, "1024"}, out)) << out;
    ASSERT_EQ(0, testsupport::RunProgram({"openssl", "rsa", "-in", pem, "-pubout", "-out", pub}, out)) << out;
    // Turns a PEM text into one line of base64: lines that begin with five dashes are dropped and
    // the rest are joined. domainkey.dat has a single line for the key, so a key left with its
    // line breaks would be cut at the first one. A last line without LF is still taken before the
    // loop ends.
    auto bare = [](const std::string& text) {
      std::string b;
      size_t pos = 0;
      while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        std::string line = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        if (line.rfind("-----", 0) != 0) b += line;
        if (lf == std::string::npos) break;
        pos = lf + 1;
      }
      return b;
    };
    privBare_ = bare(keys.read("k.pem"));
    pubBare_ = bare(keys.read("k.pub"));
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    // The call is recorded before the signer runs, so an attempt that produces nothing still
    // counts. RefusalsLeaveEverythingAsItWas relies on this to tell a refusal before the hook from
    // one inside the signer. Just the text in out is handed back.
    delivery::Hooks().signDomainKey = [this](const std::string& file, const std::string& selector,
                                             const std::string& domain, bool dotStuffed,
                                             const std::string& headerList, uint8_t canon,
                                             uint8_t preHashed, const std::string& key) {
      calls_.push_back({selector, domain, canon, dotStuffed});
      std::string out;
      antispam::SignDomainKey(file, selector, domain, out, dotStuffed, headerList, canon,
                              preHashed, key);
      return out;
    };
    // Takes the place of a DNS query. An unknown name gives an empty answer, and a found record
    // gets a line end added.
    antispam::SetDomainKeyLookup([this](const std::string& name) {
      auto it = records_.find(name);
      return it == records_.end() ? std::string() : it->second + "\r\n";
    });
  }
  void TearDown() override { TearDownInstallation(); }

  // domainkey.dat of a domain folder below the configuration folder.
  void KeyFile(const std::string& domain, const std::string& text) {
    // The trailing backslash matters, because the file name is appended to this string directly.
    const std::string folder = store::ConfigFolder() + domain + "\\";
    ASSERT_TRUE(platform::CreateFolders(folder));
    ASSERT_TRUE(platform::WriteFileAtomic(folder + "domainkey.dat", text));
  }
  // Builds the five lines in file order: switch, selector, signing domain, canonicalization, key.
  // An empty third line means the sender's own domain signs. It needs privBare_, so it works after
  // SetUpTestSuite has run.
  std::string Enabled(const std::string& selector = "sel", const std::string& signing = "",
                      const std::string& canon = "0") {
    return "1\r\n" + selector + "\r\n" + signing + "\r\n" + canon + "\r\n" + privBare_ + "\r\n";
  }

  // Static because SetUpTestSuite fills them once, while googletest builds a new fixture object
  // for each test.
  static inline std::string privBare_, pubBare_;
  // Grows over a whole test, so table-driven tests clear it before each case.
  std::vector<SignCall> calls_;
  // Maps the full lookup name, such as one._domainkey.one.test, to the record text without its
  // line end.
  std::map<std::string, std::string> records_;
};

TEST_F(DomainKeySigningTest, LoadDomainKeyReadsTheFiveLines) {
  struct Case {
    const char* name;
    std::string text;
    // The initializers below follow the order of the lines in the file: switch, selector, signing
    // domain, canonicalization, key.
    TDomainKey want;
  };
  // Both $10 and 0x1 are read as hexadecimal, giving 16 and 1. Numbers keep one byte: 257 is 256 +
  // 1 and leaves 1, 258 leaves 2. Lines that are absent give zero or an empty string, and a sixth
  // line does not reach the key.
  const Case cases[] = {
      {"all lines", "1\r\nsel\r\nsign.test\r\n1\r\nKEY\r\n", {1, "sel", "sign.test", 1, "KEY"}},
      {"only the switch", "1", {1, "", "", 0, ""}},
      {"bare LF, hexadecimal numbers", "$10\nsel\n\n0x1\nKEY\nignored\n", {16, "sel", "", 1, "KEY"}},
      {"low 8 bits of the numbers", "257\r\ns\r\n\r\n258\r\n", {1, "s", "", 2, ""}},
      {"digits up to the first other character", "12ab\r\n", {12, "", "", 0, ""}},
      {"off", "0\r\nsel\r\n\r\n0\r\nKEY\r\n", {0, "sel", "", 0, "KEY"}},
      {"empty file", "", {0, "", "", 0, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("dk.dat", c.text);
    TDomainKey k;
    // Shows that the loader clears the record before it reads. The cases without a second line
    // would otherwise still hold this value.
    k.Selector = "stale";
    ASSERT_TRUE(delivery::LoadDomainKey(dir.winPath() + "dk.dat", k));
    EXPECT_EQ(c.want.Enabled, k.Enabled);
    EXPECT_EQ(c.want.Selector, k.Selector);
    EXPECT_EQ(c.want.SigningDomain, k.SigningDomain);
    EXPECT_EQ(c.want.Canonicalization, k.Canonicalization);
    EXPECT_EQ(c.want.PrivateKey, k.PrivateKey);
  }
  // Long selectors are cut to 255; the key line is kept whole.
  dir.write("dk.dat", "1\r\n" + std::string(300, 's') + "\r\n\r\n0\r\n" + std::string(2000, 'K'));
  TDomainKey k;
  // The key line has no line end here and is still read to its last character.
  ASSERT_TRUE(delivery::LoadDomainKey(dir.winPath() + "dk.dat", k));
  EXPECT_EQ(255u, k.Selector.size());
  EXPECT_EQ(2000u, k.PrivateKey.size());
  // A file that cannot be opened: false, the record cleared.
  k.Selector = "x";
  EXPECT_FALSE(delivery::LoadDomainKey(dir.winPath() + "none.dat", k));
  EXPECT_EQ("", k.Selector);
}

// Who signs, and with what; the context is never changed.
TEST_F(DomainKeySigningTest, SignsForTheSendersLocalDomain) {
  // one.test leaves the third line empty and signs as itself, while two.test names another domain
  // and canonicalization 1.
  KeyFile("one.test", Enabled("one"));
  KeyFile("two.test", Enabled("two", "mail.sign.test", "1"));
  // The name is selector, "._domainkey." and signing domain. No record is entered for
  // mail.sign.test, so signatures made for two.test are not verified below.
  records_["one._domainkey.one.test"] = "k=rsa; p=" + pubBare_;

  struct Case {
    const char* name;
    std::string headers;
    bool signs;
    std::string selector, domain;
    uint8_t canon;
  };
  const Case cases[] = {
      {"From: of a local domain", "From: Joe <joe@one.test>\r\n", true, "one", "one.test", 0},
      {"domain in another letter case", "From: Joe <joe@ONE.Test>\r\n", true, "one", "one.test", 0},
      {"Sender: before From:", "From: a@remote.test\r\nSender: list@one.test\r\n", true, "one",
       "one.test", 0},
      {"Sender: of a foreign domain", "From: a@one.test\r\nSender: list@remote.test\r\n", false,
       "", "", 0},
      {"line 3 signs as another domain", "From: b@two.test\r\n", true, "two", "mail.sign.test", 1},
      {"no sender header", "To: a@one.test\r\n", false, "", "", 0},
      {"foreign domain", "From: x@remote.test\r\n", false, "", "", 0},
      {"comment in the address", "From: joe(at home)@one.test\r\n", true, "one", "one.test", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    // The body is in spool form, with a leading dot doubled, which is why the hook is expected to
    // get dotStuffed as true.
    const std::string bytes = c.headers + "Subject: hi\r\n\r\nBody\r\n..dotted\r\n";
    const std::string file = Spool(bytes);
    // A signed case leaves its copy behind under this name, and the next unsigned case would then
    // fail the check that no copy exists.
    platform::DeleteFile(file + ".tmp");
    delivery::TSMTPConnection ctx = Context(file);
    // A refusal must empty this value, not merely leave it alone.
    std::string signedFile = "stale";
    const bool ok = delivery::SignForDomainKeys(ctx, signedFile);
    EXPECT_EQ(c.signs, ok);
    EXPECT_EQ(file, ctx.MessageFile);         // the context is left alone
    EXPECT_EQ(bytes, dir.read("spool/msg.tmp"));  // and so is its file
    if (!c.signs) {
      EXPECT_EQ("", signedFile);
      EXPECT_FALSE(dir.exists("spool/msg.tmp.tmp"));
      continue;
    }
    EXPECT_EQ(file + ".tmp", signedFile);
    ASSERT_EQ(1u, calls_.size());
    EXPECT_EQ(c.selector, calls_[0].selector);
    EXPECT_EQ(c.domain, calls_[0].domain);
    EXPECT_EQ(c.canon, calls_[0].canon);
    EXPECT_TRUE(calls_[0].dotStuffed);
    const std::string value = core::GetFileHeader(signedFile, "DomainKey-Signature:");
    EXPECT_NE(value.find("d=" + c.domain + ";"), std::string::npos) << value;
    if (c.domain == "one.test") {
      EXPECT_EQ(antispam::kDKVerified, antispam::VerifyDomainKey(signedFile, value, true));
    }
  }
}

TEST_F(DomainKeySigningTest, RefusalsLeaveEverythingAsItWas) {
  const std::string bytes = "From: joe@one.test\r\n\r\nBody\r\n";
  struct Case {
    const char* name;
    std::string keyFile;  // "-" for none
    // How often the hook is expected to run: 0 when the refusal comes before it, 1 when the signer
    // was reached but gave no signature.
    size_t calls;
  };
  const Case cases[] = {
      {"no domainkey.dat", "-", 0},
      {"switched off", "0\r\nsel\r\n\r\n0\r\n" + privBare_ + "\r\n", 0},
      {"only the first line", "1\r\n", 0},
      {"a key that cannot be read", "1\r\nsel\r\n\r\n0\r\nnot-a-key\r\n", 1},
      // A canonicalization other than 0 or 1 reaches the signer, which signs
      // nothing (and logs it).
      {"canonicalization 2", "1\r\nsel\r\n\r\n2\r\n" + privBare_ + "\r\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    // Removes the file of the previous case, so that "-" really runs without one.
    platform::DeleteFile(store::ConfigFolder() + "one.test\\domainkey.dat");
    if (c.keyFile != "-") KeyFile("one.test", c.keyFile);
    const std::string file = Spool(bytes);
    delivery::TSMTPConnection ctx = Context(file);
    std::string signedFile;
    EXPECT_FALSE(delivery::SignForDomainKeys(ctx, signedFile));
    EXPECT_EQ("", signedFile);
    EXPECT_EQ(file, ctx.MessageFile);
    EXPECT_EQ(bytes, dir.read("spool/msg.tmp"));
    EXPECT_FALSE(dir.exists("spool/msg.tmp.tmp"));
    EXPECT_EQ(c.calls, calls_.size());
    if (!calls_.empty()) {
      // The name is a char pointer, so it is wrapped in a string to compare the text and not the
      // address. The value 2 must arrive at the hook unchanged.
      EXPECT_EQ(c.name == std::string("canonicalization 2") ? 2 : 0, calls_[0].canon);
    }
  }
  // Without the signing hook nothing is signed.
  KeyFile("one.test", Enabled());
  // A valid key file is in place at this point, so the empty hook is the one reason left to
  // refuse.
  delivery::Hooks().signDomainKey = nullptr;
  delivery::TSMTPConnection ctx = Context(Spool(bytes));
  std::string signedFile;
  EXPECT_FALSE(delivery::SignForDomainKeys(ctx, signedFile));
}

// The folder comes from the domain list's own name; a name that could step
// out of the configuration folder reads nothing.
TEST_F(DomainKeySigningTest, ListNamesThatLeaveTheFolderReadNothing) {
  ASSERT_NO_FATAL_FAILURE(testsupport::AddStoreDomain(dir, "up..test"));
  // Rules out the other reason for a refusal: the domain is local and gets a working key file
  // below, so what stops the signing is the double dot in its name.
  ASSERT_TRUE(store::IsLocalDomain("up..test"));
  KeyFile("up..test", Enabled("up"));
  const std::string bytes = "From: joe@up..test\r\n\r\nBody\r\n";
  delivery::TSMTPConnection ctx = Context(Spool(bytes));
  std::string signedFile;
  EXPECT_FALSE(delivery::SignForDomainKeys(ctx, signedFile));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(bytes, dir.read("spool/msg.tmp"));
}

// Two children of one parent (relayed domains, list batches) share the
// message file: each signs its own copy and the parent's file stays.
TEST_F(DomainKeySigningTest, ChildrenSharingTheFileEachGetASignedCopy) {
  KeyFile("one.test", Enabled("one"));
  records_["one._domainkey.one.test"] = "k=rsa; p=" + pubBare_;
  const std::string bytes = "From: joe@one.test\r\nSubject: s\r\n\r\nBody\r\n";
  delivery::TSMTPConnection parent = Context(Spool(bytes));
  for (int i = 0; i < 2; ++i) {
    delivery::TSMTPConnection child = delivery::MakeChildContext(parent);
    std::string signedFile;
    ASSERT_TRUE(delivery::SignForDomainKeys(child, signedFile));
    EXPECT_EQ(parent.MessageFile, child.MessageFile);
    const std::string text = dir.read("spool/msg.tmp.tmp");
    // One signature, never a signature over a signed copy.
    EXPECT_EQ(text.find("DomainKey-Signature:"), text.rfind("DomainKey-Signature:"));
    EXPECT_EQ(antispam::kDKVerified,
              antispam::VerifyDomainKey(signedFile, core::GetFileHeader(signedFile, "DomainKey-Signature:"), true));
    platform::DeleteFile(signedFile);  // the hand-off deletes it once written
  }
  EXPECT_EQ(bytes, dir.read("spool/msg.tmp"));
}

}  // namespace
