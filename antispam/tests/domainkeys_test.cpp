// DomainKeys: key reading, canonical text, signing, verification codes, the
// exact padding check, and both directions against Mail::DKIM (Debian's
// libmail-dkim-perl) with the key records served by dnsmasq.
#include "antispam/domainkeys.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "core/address.h"
#include "core/codecs.h"
#include "core/digest.h"
#include "core/dns.h"
#include "core/mime.h"
#include "core/state.h"
#include "platform/fs.h"
#include "store/logwriter.h"
#include "testsupport/dnspeer.h"
#include "testsupport/slapd.h"
#include "testsupport/tempdir.h"

namespace {

using antispam::TRSAKey;
using testsupport::TempDir;

// One key pair in each form the loaders accept: a file on disk, PEM text, and the same Base64 with
// the armour lines and line breaks taken out. The path points into the temporary folder that Keys
// owns, so the file can be handed to other programs for as long as the tests run.
struct KeyFiles {
  std::string privFile;  // PKCS#1 PEM
  std::string privPem, pubPem, privBare, pubBare;
};

// Walks the text line by line, drops lines that start with five dashes and joins the rest without
// line breaks. Empty lines vanish as well, since they add nothing to the result.
std::string Bare(const std::string& pem) {
  std::string out;
  size_t pos = 0;
  while (pos < pem.size()) {
    size_t lf = pem.find('\n', pos);
    std::string line = pem.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    if (line.rfind("-----", 0) != 0) out += line;
    // Needed for a text whose last line has no LF: npos + 1 wraps round to 0, so without this
    // break the loop would start again at the beginning and never end.
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return out;
}

// Binary mode keeps CRLF intact, which the byte-for-byte comparisons rely on. A file that cannot
// be opened reads as an empty string, so callers notice it only through their own expectations.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Replaces the whole file. The stream is flushed and closed on return, so the file can be read or
// verified at once.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

// Keys made once by `openssl genrsa` for the whole program.
class Keys {
 public:
  // The first call runs openssl for every key; later calls only look them up. The references stay
  // valid because the map is filled once, in the constructor. A name that was not made there
  // throws std::out_of_range.
  static const KeyFiles& Get(const std::string& which) {
    static Keys k;
    return k.keys_.at(which);
  }

 private:
  // Uses EXPECT rather than ASSERT because the fatal form returns from the function, which a
  // constructor does not allow. A failed openssl run therefore shows up as a test failure while
  // construction carries on.
  Keys() {
    // The empty argument marks the place of the output path, which Make fills in. The option
    // -traditional asks for the PKCS#1 form, whose label Make then checks.
    Make("1024", {"openssl", "genrsa", "-traditional", "-out", "", "1024"});
    // Neither 1100 nor 2000 is a multiple of 64, and 1100 is no multiple of 8 either: its modulus
    // takes 138 bytes with only four bits used in the first one. OddSizedKeysSignFullBlocks
    // depends on these two sizes.
    for (const char* bits : {"2048", "4096", "1100", "2000"})
      Make(bits, {"openssl", "genrsa", "-traditional", "-out", "", bits});
    // Exponent 3, the case of the signature forgery.
    std::string out;
    // The public exponent is set through genpkey, which writes PKCS#8. The key is therefore
    // converted to PKCS#1 in a second step, so that it looks like the others.
    const std::string pk8 = dir_.file("e3.pk8");
    EXPECT_EQ(0, testsupport::RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                          "rsa_keygen_bits:1024", "-pkeyopt",
                                          "rsa_keygen_pubexp:3", "-out", pk8},
                                         out))
        << out;
    Make("e3", {"openssl", "rsa", "-traditional", "-in", pk8, "-out", ""});
  }
  // Takes the arguments by value because it puts the output path into them. After the command has
  // written the private key, a second openssl run derives the public half, and both are stored in
  // all their forms under the name.
  void Make(const std::string& name, std::vector<std::string> args) {
    KeyFiles k;
    k.privFile = dir_.file(name + ".pem");
    for (auto& a : args)
      if (a.empty()) a = k.privFile;
    std::string out;
    EXPECT_EQ(0, testsupport::RunProgram(args, out)) << out;
    const std::string pub = dir_.file(name + ".pub");
    EXPECT_EQ(0, testsupport::RunProgram(
                     {"openssl", "rsa", "-in", k.privFile, "-pubout", "-out", pub}, out))
        << out;
    k.privPem = ReadFile(k.privFile);
    k.pubPem = ReadFile(pub);
    // PKCS#8 output would carry the label "BEGIN PRIVATE KEY" without "RSA", so this catches an
    // openssl that does not honour -traditional.
    EXPECT_NE(k.privPem.find("BEGIN RSA PRIVATE KEY"), std::string::npos) << name;
    k.privBare = Bare(k.privPem);
    k.pubBare = Bare(k.pubPem);
    keys_[name] = k;
  }
  // Holds the key files for the life of the static object; the interoperability test passes their
  // paths to the Perl script.
  TempDir dir_;
  std::map<std::string, KeyFiles> keys_;
};

// Every test starts with a clean library and a key table it fills.
class DomainKeysTest : public ::testing::Test {
 protected:
  // The lookup captures this fixture and finds names by exact match. A record that was published
  // ends in CRLF, while an unknown name gives an empty string, which verification reports as
  // having no key. Tests that want real DNS replace the lookup with nullptr.
  void SetUp() override {
    core::ResetLibraryState();
    antispam::SetDomainKeyLookup([this](const std::string& name) {
      auto it = records_.find(name);
      return it == records_.end() ? std::string() : it->second + "\r\n";
    });
  }
  void TearDown() override { core::ResetLibraryState(); }

  std::string Write(const std::string& name, const std::string& text) {
    tmp_.write(name, text);
    return tmp_.file(name);
  }
  // Publishing a name again replaces its record, which lets a test verify one signed file against
  // several keys in turn.
  void Publish(const std::string& name, const std::string& record) { records_[name] = record; }
  // Signs the text and answers the signed file ("" when nothing was signed).
  std::string Sign(const std::string& text, const std::string& key, uint8_t canon = 0,
                   const std::string& domain = "example.com", const std::string& h = "") {
    // The name is fixed, so a second call in the same test overwrites both this message and its
    // signed copy. A path kept from an earlier call then leads to the newer content.
    const std::string file = Write("msg.eml", text);
    std::string signedFile;
    antispam::SignDomainKey(file, "sel", domain, signedFile, false, h, canon, 0, key);
    return signedFile;
  }
  // Takes the signature from the file itself. Tests that need another signature value over the
  // same text call VerifyDomainKey directly, since it receives the value separately from the file.
  uint8_t VerifyFile(const std::string& file) {
    return antispam::VerifyDomainKey(file, core::GetFileHeader(file, "DomainKey-Signature:"),
                                     false);
  }

  TempDir tmp_;
  std::map<std::string, std::string> records_;
};

// Made so that the two modes differ and the edge rules come into play: a double blank and a folded
// line in the subject, a body line starting with two dots, and empty lines at the end that the
// canonical text leaves out.
const char kMessage[] =
    "From: Joe Sender <joe@example.com>\r\n"
    "To: Ann <ann@example.org>\r\n"
    "Subject: Lunch  on\r\n"
    "\tFriday\r\n"
    "\r\n"
    "Shall we meet at noon?\r\n"
    "..a line that was dot-stuffed\r\n"
    "\r\n"
    "\r\n";

// ---- Keys ----

TEST_F(DomainKeysTest, ReadsKeysFromPemBareBase64AndFiles) {
  for (const char* bits : {"1024", "2048"}) {
    SCOPED_TRACE(bits);
    const KeyFiles& k = Keys::Get(bits);
    const int32_t size = std::atoi(bits);
    TRSAKey priv, pub;
    ASSERT_TRUE(antispam::LoadRSAPrivateKey(k.privPem, priv, true, false));
    EXPECT_EQ(size, priv.size);
    // DER puts a zero byte in front of an integer whose top bit is set, so a 1024-bit modulus is
    // stored as 129 bytes. The loader must drop that byte: 1024 / 8 = 128.
    EXPECT_EQ(static_cast<size_t>(size / 8), priv.n.size());
    EXPECT_FALSE(priv.d.empty());
    EXPECT_FALSE(priv.qInv.empty());
    // The explicit length is needed because the value contains a zero byte; built from the literal
    // alone the string would end after the first byte. The three bytes are 65537.
    EXPECT_EQ(std::string("\x01\x00\x01", 3), priv.e);
    ASSERT_TRUE(antispam::LoadRSAPublicKey(k.pubPem, pub, true, false));
    EXPECT_EQ(priv.n, pub.n);
    EXPECT_EQ(priv.e, pub.e);
    EXPECT_TRUE(pub.d.empty());

    // Bare Base64 only where allowed; files by name.
    EXPECT_TRUE(antispam::LoadRSAPrivateKey(k.privBare, priv, true, true));
    EXPECT_FALSE(antispam::LoadRSAPrivateKey(k.privBare, priv, true, false));
    // The key object was filled by the successful load just before, so this shows that a refused
    // load empties it and leaves no old numbers behind.
    EXPECT_EQ(0, priv.size);
    EXPECT_TRUE(priv.n.empty());
    EXPECT_TRUE(antispam::LoadRSAPublicKey(k.pubBare, pub, true, true));
    EXPECT_EQ(size, pub.size);
    EXPECT_TRUE(antispam::LoadRSAPrivateKey(k.privFile, priv, false, false));
    // Bare Base64 is allowed here, yet a file name that leads nowhere must not be taken as key
    // text itself.
    EXPECT_FALSE(antispam::LoadRSAPrivateKey(k.privFile + ".missing", priv, false, true));
    // The PEM labels are not interchangeable.
    EXPECT_FALSE(antispam::LoadRSAPublicKey(k.privPem, pub, true, false));
    EXPECT_FALSE(antispam::LoadRSAPrivateKey(k.pubPem, priv, true, false));
  }
}

// Key data from DNS is untrusted: nothing of it is read past its end (the
// sanitizers watch), and none of it makes a key.
TEST_F(DomainKeysTest, MalformedKeyDataReadsNoKey) {
  const std::string good = Keys::Get("1024").pubBare;
  const std::string der = core::Base64Decode(good);
  // In a 1024-bit public key the outer sequence starts 30 81 9F, one length byte for 159 bytes of
  // content. Turning 81 into 84 makes the next four bytes, 9F 30 0D 06, the length: more than two
  // thousand million bytes in a buffer of 162.
  std::string longLength = der;
  longLength[1] = '\x84';  // a length of four bytes, far beyond the buffer
  std::string bigInner = der;
  bigInner[bigInner.size() / 2] = '\x30';
  // The order matters, because the verification loop below picks entries by index; add new cases
  // at the end. Among the lengths that lie, 30 82 FF FF announces 65535 bytes where a single one
  // follows, and 30 80 is the indefinite form with nothing behind it.
  const std::string cases[] = {
      "",
      "!!!!",
      "====",
      "A",
      good.substr(0, good.size() / 2),
      good.substr(0, 12),
      core::Base64Encode(der.substr(0, der.size() - 1)),
      core::Base64Encode(longLength),
      core::Base64Encode(std::string("\x30\x80", 2)),
      core::Base64Encode(std::string("\x30\x82\xff\xff\x30", 5)),
      core::Base64Encode(std::string(300, '\xff')),
      core::Base64Encode(Keys::Get("1024").privBare),
      Keys::Get("1024").privBare,  // a private key where a public one belongs
  };
  for (const std::string& p : cases) {
    SCOPED_TRACE(p.substr(0, 40));
    TRSAKey key;
    EXPECT_FALSE(antispam::LoadRSAPublicKey(p, key, true, true));
    EXPECT_TRUE(key.n.empty());
    EXPECT_EQ(0, key.size);
    // This one entry is a well-formed private key, so only the public loader has to refuse it.
    if (p != Keys::Get("1024").privBare) {
      EXPECT_FALSE(antispam::LoadRSAPrivateKey(p, key, true, true));
    }
  }
  // Through verification: a key that cannot be read is a failed check.
  const std::string signedFile = Sign(kMessage, Keys::Get("1024").privPem);
  ASSERT_FALSE(signedFile.empty());
  // One case each of text that is not Base64, a key cut in half, an impossible length and plain
  // garbage. An empty p= is not among them, because that has a verdict of its own, kDKRevoked.
  for (const std::string& p : {cases[1], cases[4], cases[7], cases[10]}) {
    Publish("sel._domainkey.example.com", "k=rsa; p=" + p);
    EXPECT_EQ(antispam::kDKBadSignature, VerifyFile(signedFile));
  }
}

// ---- Canonical text ----

struct CanonCase {
  const char* name;
  const char* message;
  antispam::DomainKeyCanon mode;
  // When set, only headers below the DomainKey-Signature line count, since whatever stands above
  // it was added after signing.
  bool verifying;
  // When set, a body line loses one leading dot, as in SMTP transfer: "..x" becomes ".x" and ".y"
  // becomes "y".
  bool dotStuffed;
  // Header names separated by colons. An empty list takes all headers; otherwise the output
  // follows the order of the list, matches names without regard to case, and skips names that do
  // not occur.
  const char* headerList;
  const char* want;
};

// The table fixes how the steps follow each other. In nofws blanks go first, so a body line of
// only blanks turns into an empty line; then empty lines at the end are dropped: "x y", "", "  ",
// tab leaves just "xy". Empty lines between text stay. Line ends come out as CRLF whatever went
// in, and a last line without one gets it, but a message without a body gains no separator line.
TEST_F(DomainKeysTest, CanonicalText) {
  using antispam::kCanonNoFWS;
  using antispam::kCanonSimple;
  const CanonCase cases[] = {
      {"folded header, nofws", "Subject: Lunch  on\r\n\tFriday next\r\nTo: a@b\r\n\r\nx\r\n",
       kCanonNoFWS, false, false, "", "Subject:LunchonFridaynext\r\nTo:a@b\r\n\r\nx\r\n"},
      {"folded header, simple", "Subject: Lunch  on\r\n\tFriday\r\n\r\nx\r\n", kCanonSimple,
       false, false, "", "Subject: Lunch  on\r\n\tFriday\r\n\r\nx\r\n"},
      {"trailing empty lines, simple", "A: 1\r\n\r\nx\r\n\r\n\r\n\r\n", kCanonSimple, false,
       false, "", "A: 1\r\n\r\nx\r\n"},
      {"trailing empty lines, nofws", "A: 1\r\n\r\nx y\r\n\r\n  \r\n\t\r\n", kCanonNoFWS, false,
       false, "", "A:1\r\n\r\nxy\r\n"},
      {"no trailing line break", "A: 1\r\n\r\nx", kCanonSimple, false, false, "",
       "A: 1\r\n\r\nx\r\n"},
      {"inner empty lines stay", "A: 1\r\n\r\nx\r\n\r\n \r\ny\r\n", kCanonNoFWS, false, false, "",
       "A:1\r\n\r\nx\r\n\r\n\r\ny\r\n"},
      {"dot-stuffed body", "A: 1\r\n\r\n..x\r\n.y\r\nz.\r\n", kCanonSimple, false, true, "",
       "A: 1\r\n\r\n.x\r\ny\r\nz.\r\n"},
      {"dots kept without stuffing", "A: 1\r\n\r\n..x\r\n.y\r\n", kCanonSimple, false, false, "",
       "A: 1\r\n\r\n..x\r\n.y\r\n"},
      {"bare LF", "A: 1\nB:  2\n\tmore\n\nx\ny\n\n", kCanonSimple, false, false, "",
       "A: 1\r\nB:  2\r\n\tmore\r\n\r\nx\r\ny\r\n"},
      {"bare LF, nofws", "A: 1\nB:  2\n\tmore\n\nx z\ny\n\n", kCanonNoFWS, false, false, "",
       "A:1\r\nB:2more\r\n\r\nxz\r\ny\r\n"},
      {"verifying skips the signature and what is above it",
       "Received: by x\r\nDomainKey-Signature: a=rsa-sha1;\r\n  b=abc\r\nFrom: f@g\r\n\r\nbody\r\n",
       kCanonSimple, true, false, "", "From: f@g\r\n\r\nbody\r\n"},
      {"signing takes every header",
       "Received: by x\r\nDomainKey-Signature: a=rsa-sha1;\r\n  b=abc\r\nFrom: f@g\r\n\r\nbody\r\n",
       kCanonSimple, false, false, "",
       "Received: by x\r\nDomainKey-Signature: a=rsa-sha1;\r\n  b=abc\r\nFrom: f@g\r\n\r\nbody\r\n"},
      {"header list in its own order",
       "Subject: s\r\nFrom: f@g\r\n  (folded)\r\nTo: t\r\nX-Other: o\r\n\r\nb\r\n", kCanonSimple,
       false, false, "from:subject:missing",
       "From: f@g\r\n  (folded)\r\nSubject: s\r\n\r\nb\r\n"},
      {"header list, every header of a name, after the signature when verifying",
       "To: above\r\nDomainKey-Signature: x\r\nTo: one\r\nSubject: s\r\nto: two\r\n\r\nb\r\n",
       kCanonNoFWS, true, false, "to", "To:one\r\nto:two\r\n\r\nb\r\n"},
      {"no body", "A: 1\r\nB: 2\r\n", kCanonSimple, false, false, "", "A: 1\r\nB: 2\r\n"},
  };
  for (const CanonCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, antispam::CanonicalizeText(c.message, c.mode, c.verifying, c.dotStuffed,
                                                 c.headerList));
  }
  // From a file the same text; a missing file is no text.
  std::string out;
  // The mode and flags repeat those of the first table row, whose expected text is compared below;
  // change the two together.
  ASSERT_TRUE(antispam::CanonicalizeMessage(Write("c.eml", cases[0].message), kCanonNoFWS,
                                            false, false, "", out));
  EXPECT_EQ(cases[0].want, out);
  EXPECT_FALSE(antispam::CanonicalizeMessage(tmp_.file("none.eml"), kCanonNoFWS, false, false,
                                             "", out));
}

// ---- Signing ----

TEST_F(DomainKeysTest, SignsACopyWithTheHeaderOnTop) {
  const std::string file = Write("msg.eml", kMessage);
  std::string signedFile;
  antispam::SignDomainKey(file, "sel", "example.com", signedFile, false, "", 0, 0,
                          Keys::Get("1024").privPem);
  // Signing writes to the path of the message plus ".tmp". Other tests look for that name to see
  // that nothing was written.
  ASSERT_EQ(file + ".tmp", signedFile);
  EXPECT_EQ(kMessage, tmp_.read("msg.eml"));  // the message itself is unchanged
  const std::string text = ReadFile(signedFile);
  const std::string head =
      "DomainKey-Signature: a=rsa-sha1; s=sel; d=example.com; c=nofws; q=dns;\r\n   b=";
  // Stops the test here if the start differs, because the positions worked out below count on
  // exactly this layout.
  ASSERT_EQ(head, text.substr(0, head.size()));
  // One folded header line, then the message as it was.
  const size_t second = text.find("\r\n") + 2;
  // The b= value fills one line, 172 Base64 characters for the 128 signature bytes of this key, so
  // the original message begins after the second CRLF.
  const size_t third = text.find("\r\n", second) + 2;
  EXPECT_EQ("   b=", text.substr(second, 5));
  EXPECT_EQ(kMessage, text.substr(third));

  // The value itself as built: "q=dns; " then the line break and three
  // spaces; with a header list "h=...;" in between.
  const std::string value = antispam::MakeDomainKeySignature(
      file, "sel", "example.com", false, "from:to", 1, 0, Keys::Get("1024").privPem);
  // Comparing the position with 0 makes this a prefix check; the signature after b= is left open.
  EXPECT_EQ(0u, value.find("a=rsa-sha1; s=sel; d=example.com; c=simple; q=dns; h=from:to;\r\n   b="));
  // The signature is deterministic: the same text and key give the same b=.
  EXPECT_EQ(value, antispam::MakeDomainKeySignature(file, "sel", "example.com", false,
                                                    "from:to", 1, 0,
                                                    Keys::Get("1024").privBare));
}

TEST_F(DomainKeysTest, SignsNothingWithoutAUsableKeyOrMode) {
  // Logging into a folder of the test, to see what is written.
  store::UpdateLogSettings([&](store::LogSettings& ls) {
    // The settings take a path in Windows notation, and winPath already ends in a separator. The
    // scan further down looks for the same folder in the notation of the host, with a forward
    // slash.
    ls.logsFolder = tmp_.winPath() + "logs\\";
    ls.levels[9] = 3;
  });
  platform::CreateFolders(tmp_.winPath() + "logs\\antispam\\");

  const std::string key = Keys::Get("1024").privPem;
  EXPECT_EQ("", Sign(kMessage, ""));
  EXPECT_EQ("", Sign(kMessage, "not a key"));
  EXPECT_EQ("", Sign(kMessage, Keys::Get("1024").pubPem));
  EXPECT_FALSE(tmp_.exists("msg.eml.tmp"));
  // Only 0 (nofws) and 1 (simple) are modes. The values tried are the first one beyond them, one
  // further on and the largest a byte can hold. The key is a good one, so the mode alone is the
  // reason for the refusal.
  for (uint8_t canon : {2, 7, 255}) {
    SCOPED_TRACE(canon);
    EXPECT_EQ("", Sign(kMessage, key, canon));
    EXPECT_FALSE(tmp_.exists("msg.eml.tmp"));
  }
  // A digest handed in instead of a text: nothing passes one, nothing is signed.
  std::string signedFile;
  antispam::SignDomainKey(Write("msg.eml", kMessage), "sel", "example.com", signedFile, false,
                          "", 0, 1, key);
  EXPECT_EQ("", signedFile);
  // A missing message signs nothing.
  antispam::SignDomainKey(tmp_.file("none.eml"), "sel", "example.com", signedFile, false, "", 0,
                          0, key);
  EXPECT_EQ("", signedFile);

  // Log lines are held in buffers, so they have to be written out before the files are searched.
  store::FlushLogBuffers();
  std::string logs;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path()))
    if (e.is_regular_file() && e.path().string().find("/logs") != std::string::npos)
      logs += ReadFile(e.path().string());
  EXPECT_NE(logs.find("canonicalization 2"), std::string::npos) << logs;
  EXPECT_NE(logs.find("canonicalization 255"), std::string::npos) << logs;
  // The private key never appears in a log line.
  EXPECT_EQ(logs.find(Keys::Get("1024").privBare.substr(0, 40)), std::string::npos);
  // The 40 characters searched for above fit within the first 64-character line of a PEM text, so
  // they would be found in either form of the key. This line looks for the PEM label as well.
  EXPECT_EQ(logs.find("PRIVATE"), std::string::npos);
}

// ---- Verification ----

TEST_F(DomainKeysTest, SignedMessagesVerifyInBothModesAndKeySizes) {
  for (const char* bits : {"1024", "2048"}) {
    for (uint8_t canon : {0, 1}) {
      for (const char* h : {"", "from:subject:to"}) {
        SCOPED_TRACE(std::string(bits) + " canon " + std::to_string(canon) + " h=" + h);
        const KeyFiles& k = Keys::Get(bits);
        Publish("sel._domainkey.example.com", "k=rsa; p=" + k.pubBare);
        // The mode also selects the form of the key, PEM for nofws and bare Base64 for simple, so
        // both forms go through signing and verification.
        const std::string signedFile = Sign(kMessage, canon ? k.privBare : k.privPem, canon,
                                            "example.com", h);
        ASSERT_FALSE(signedFile.empty());
        EXPECT_EQ(antispam::kDKVerified, VerifyFile(signedFile));
        // A changed body no longer verifies; in nofws added blanks do not count.
        std::string text = ReadFile(signedFile);
        // The text searched for is five characters long, which is why each replacement resumes at
        // + 5. Both changes start from the genuine signed text held in memory, so the second does
        // not build on the first.
        const size_t at = text.find("noon?");
        WriteFile(signedFile, text.substr(0, at) + "n oon?" + text.substr(at + 5));
        // "n oon?" becomes "noon?" again once nofws removes blanks, so the digest stays the same.
        // In simple mode the blank counts and the check fails.
        EXPECT_EQ(canon == 0 ? antispam::kDKVerified : antispam::kDKBadSignature,
                  VerifyFile(signedFile));
        WriteFile(signedFile, text.substr(0, at) + "noon!" + text.substr(at + 5));
        EXPECT_EQ(antispam::kDKBadSignature, VerifyFile(signedFile));
      }
    }
  }
}

// One row of the table below: how to build the message, which signature value to present, what DNS
// answers, and the code that must come back.
struct VerifyCase {
  const char* name;
  std::string from;    // the From: line's address
  std::string sender;  // a Sender: line when not empty
  std::string value;   // "" uses the genuine signature; "-" an empty value
  std::string record;  // "" publishes nothing; "KEY" is replaced by the key
  bool changeBody;
  // Written as a plain number so that the table pins the numeric values as well as the conditions,
  // for example 0 for verified and 7 for no key record.
  uint8_t want;
};

// Each row breaks one thing, except where it shows which check comes first: a record with both a
// g= that does not fit and an empty p= gives 9, not 8. The domain has to match d= at a label
// boundary, so a subdomain passes while a longer name that merely ends in the same letters gives
// 6. With t=y a failed signature counts as verified.
TEST_F(DomainKeysTest, EveryVerificationCode) {
  const KeyFiles& k = Keys::Get("1024");
  const std::string rec = "k=rsa; p=KEY";
  const VerifyCase cases[] = {
      {"verified", "joe@example.com", "", "", rec, false, 0},
      {"verified, sender in a subdomain of d", "joe@mail.example.com", "", "", rec, false, 0},
      {"Sender: counts before From:", "x@elsewhere.org", "joe@example.com", "", rec, false, 0},
      {"changed body", "joe@example.com", "", "", rec, true, 1},
      {"changed body, key in testing mode", "joe@example.com", "", "", rec + "; t=y", true, 0},
      {"changed body, t=n", "joe@example.com", "", "", rec + "; t=n", true, 1},
      {"no c=", "joe@example.com", "", "a=rsa-sha1; s=sel; d=example.com; q=dns; b=AAAA", rec,
       false, 2},
      {"empty value", "joe@example.com", "", "-", rec, false, 3},
      {"no b=", "joe@example.com", "", "a=rsa-sha1; s=sel; d=example.com; c=simple", rec, false,
       3},
      {"no s=", "joe@example.com", "", "a=rsa-sha1; d=example.com; c=simple; b=AAAA", rec, false,
       4},
      {"no d=", "joe@example.com", "", "a=rsa-sha1; s=sel; c=simple; b=AAAA", rec, false, 4},
      {"no sender domain", "joe", "", "", rec, false, 5},
      {"domain only begins with d", "joe@example.com.evil.org", "", "", rec, false, 6},
      {"Sender: of another domain", "joe@example.com", "joe@other.org", "", rec, false, 6},
      {"domain ends with d but not at a label", "joe@badexample.com", "", "", rec, false, 6},
      {"no key record", "joe@example.com", "", "", "", false, 7},
      {"revoked key", "joe@example.com", "", "", "k=rsa; p=", false, 8},
      {"g= names another local part", "joe@example.com", "", "", rec + "; g=ann", false, 9},
      {"g= prefix that does not fit", "joe@example.com", "", "", rec + "; g=ann*", false, 9},
      {"g= the sender's local part", "joe@example.com", "", "", rec + "; g=joe", false, 0},
      {"g= wildcard prefix", "joe@example.com", "", "", rec + "; g=jo*", false, 0},
      {"g= wildcard suffix", "joe@example.com", "", "", rec + "; g=*e", false, 0},
      {"g= only a wildcard", "joe@example.com", "", "", rec + "; g=*", false, 0},
      {"g= checked before p=", "joe@example.com", "", "", "k=rsa; g=ann; p=", false, 9},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the row that expects no key record would be answered with the record of the
    // row before it.
    records_.clear();
    std::string msg = (c.sender.empty() ? "" : "Sender: <" + c.sender + ">\r\n") + "From: <" +
                      c.from + ">\r\nSubject: test\r\n\r\nThe body.\r\n";
    // The message is signed genuinely even for rows that replace the signature value, so the file
    // always has a signed form to work on.
    const std::string signedFile = Sign(msg, k.privPem);
    ASSERT_FALSE(signedFile.empty());
    if (c.changeBody) {
      std::string text = ReadFile(signedFile);
      // Removes the final ".\r\n", three bytes, and puts "?\r\n" in its place. The change must be
      // a visible character, because the default nofws mode would ignore a blank.
      WriteFile(signedFile, text.substr(0, text.size() - 3) + "?\r\n");
    }
    if (!c.record.empty()) {
      std::string r = c.record;
      const size_t at = r.find("KEY");
      // A record without the placeholder must be left alone: replace with a position of npos would
      // throw.
      if (at != std::string::npos) r.replace(at, 3, k.pubBare);
      Publish("sel._domainkey.example.com", r);
    }
    std::string value = core::GetFileHeader(signedFile, "DomainKey-Signature:");
    if (c.value == "-")
      value.clear();
    else if (!c.value.empty())
      value = c.value;
    EXPECT_EQ(c.want, antispam::VerifyDomainKey(signedFile, value, false));
  }
}

// The tags of the signature header example of RFC 4870 are read; its b= is
// no signature over a published key.
TEST_F(DomainKeysTest, ReadsTheTagsOfTheRfcExample) {
  const std::string file = Write(
      "rfc.eml",
      "DomainKey-Signature: a=rsa-sha1; s=brisbane; d=example.net;\r\n"
      "  c=simple; q=dns;\r\n"
      "  b=dzdVyOfAKCdLXdJOc9G2q8LoXSlEniSbav+yuU4zGeeruD00lszZVoG4ZHRNiYzR;\r\n"
      "Received: from dsl-10.2.3.4.football.example.com  [10.2.3.4]\r\n"
      "        by submitserver.example.com with SUBMISSION;\r\n"
      "        Fri, 11 Jul 2003 21:01:54 -0700 (PDT)\r\n"
      "From: \"Joe SixPack\" <joe@football.example.net>\r\n"
      "To: \"Suzie Q\" <suzie@shopping.example.net>\r\n"
      "Subject: Is dinner ready?\r\n"
      "Date: Fri, 11 Jul 2003 21:00:37 -0700 (PDT)\r\n"
      "Message-ID: <20030712040037.46341.5F8J@football.example.com>\r\n"
      "\r\n"
      "Hi.\r\n\r\nWe lost the game. Are you hungry yet?\r\n\r\nJoe.\r\n");
  // Sender in a subdomain of d, the key record name from s= and d=.
  EXPECT_EQ(antispam::kDKNoKey, VerifyFile(file));
  // The 64 characters of b= decode to 48 bytes, whereas this key has a modulus of 128 bytes, so
  // the example can only fail against it.
  Publish("brisbane._domainkey.example.net", "k=rsa; p=" + Keys::Get("1024").pubBare);
  EXPECT_EQ(antispam::kDKBadSignature, VerifyFile(file));
  // The same key with t=y now in front: the position of the tag does not matter, and the failed
  // signature is reported as verified because the domain is only testing.
  Publish("brisbane._domainkey.example.net", "t=y; k=rsa; p=" + Keys::Get("1024").pubBare);
  EXPECT_EQ(antispam::kDKVerified, VerifyFile(file));
}

// ---- The padding check ----

// Integer cube root, rounded up.
BIGNUM* CubeRootUp(const BIGNUM* x, BN_CTX* ctx) {
  BIGNUM* lo = BN_new();
  BIGNUM* hi = BN_new();
  BIGNUM* mid = BN_new();
  BIGNUM* cube = BN_new();
  BN_zero(lo);
  BN_one(hi);
  // The upper bound must have a cube above x. With 1009 bits, as for the 127-byte targets below,
  // 1009 / 3 is 336, so hi is 2^338 and its cube 2^1014, well above x.
  BN_lshift(hi, hi, BN_num_bits(x) / 3 + 2);
  // The answer stays within [lo, hi] throughout. For x = 10 the search starts with 0 and 8: mid 4
  // gives 64, so hi = 4; mid 2 gives 8, so lo = 3; mid 3 gives 27, so hi = 3 and the loop ends
  // with 3.
  while (BN_cmp(lo, hi) < 0) {  // smallest m with m^3 >= x in [lo, hi]
    BN_add(mid, lo, hi);
    BN_rshift1(mid, mid);
    BN_sqr(cube, mid, ctx);
    BN_mul(cube, cube, mid, ctx);
    if (BN_cmp(cube, x) >= 0) {
      BN_copy(hi, mid);
    } else {
      // The cube of mid is too small, so the answer is at least mid + 1. Storing mid itself would
      // stall the loop as soon as lo and hi are neighbours.
      BN_add_word(mid, 1);
      BN_copy(lo, mid);
    }
  }
  // The fourth number, lo, is the result and passes to the caller, who has to free it.
  BN_free(hi);
  BN_free(mid);
  BN_free(cube);
  return lo;
}

// Gives the shortest big-endian form without leading zero bytes; the number zero becomes an empty
// string. Blocks are compared in this form, so the leading zero of the RSA padding does not appear
// in them.
std::string BnToBytes(const BIGNUM* b) {
  std::string s(static_cast<size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
  return s;
}

// Raw RSA with the private key of the e=3 pair: s = block^d mod n.
std::string RawSign(const TRSAKey& key, const std::string& block) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* m = BN_bin2bn(reinterpret_cast<const unsigned char*>(block.data()),
                        static_cast<int>(block.size()), nullptr);
  BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(key.n.data()),
                        static_cast<int>(key.n.size()), nullptr);
  BIGNUM* d = BN_bin2bn(reinterpret_cast<const unsigned char*>(key.d.data()),
                        static_cast<int>(key.d.size()), nullptr);
  BIGNUM* s = BN_new();
  // Nothing here depends on the exponent being private. A key whose d holds the public exponent
  // opens a signature instead of making one, which OddSizedKeysSignFullBlocks makes use of. The
  // block must be smaller than n, or the result stands for its remainder.
  BN_mod_exp(s, m, d, n, ctx);
  std::string out = BnToBytes(s);
  BN_free(m);
  BN_free(n);
  BN_free(d);
  BN_free(s);
  BN_CTX_free(ctx);
  return out;
}

TEST_F(DomainKeysTest, OnlyTheExactPaddingVerifies) {
  TRSAKey priv, pub;
  ASSERT_TRUE(antispam::LoadRSAPrivateKey(Keys::Get("e3").privPem, priv, true, false));
  ASSERT_TRUE(antispam::LoadRSAPublicKey(Keys::Get("e3").pubBare, pub, true, true));
  ASSERT_EQ(std::string("\x03", 1), pub.e);
  const std::string digest = core::SHA1String("the canonical text\r\n", false);
  const std::string good = antispam::DomainKeyBlock(digest, 128);
  // The full block has 128 bytes, and its leading zero is left out. The rest is 01, then 90 bytes
  // of FF, then 00, then the 35 bytes of the DigestInfo: 1 + 90 + 1 + 35 = 127.
  ASSERT_EQ(127u, good.size());
  // The DigestInfo for SHA-1: 15 bytes of fixed header followed by the 20-byte digest.
  const std::string info = good.substr(good.size() - 35);
  const std::string genuine = RawSign(priv, good);
  EXPECT_TRUE(antispam::DomainKeyCheck(pub, genuine, digest));
  EXPECT_FALSE(antispam::DomainKeyCheck(pub, genuine, core::SHA1String("other", false)));

  // Blocks the private key signs but that are not the exact encoding: each
  // starts 0x01 0xFF and holds a DigestInfo with the right digest after the
  // first zero byte.
  std::string wrongOid = good;
  // Offset 8 lies within the object identifier, which takes up bytes 6 to 10 of the DigestInfo.
  // The digest itself stays correct, so only a comparison of the header notices the change.
  wrongOid[good.size() - 35 + 8] ^= 0x01;
  // All blocks are 127 bytes long, so the length does not give them away. The third, for instance,
  // is 40 + 1 + 51 + 35 bytes, and the last one gives up an FF to make room for its extra byte at
  // the end.
  const std::string blocks[] = {
      std::string("\x01\xff\x00", 3) + info + std::string(127 - 3 - 35, 'G'),  // short padding
      std::string(good.size() - 35 - 2, '\x01') + std::string("\xff\x00", 2) + info,
      good.substr(0, 40) + std::string("\x00", 1) + std::string(good.size() - 41 - 35, 'x') + info,
      wrongOid,
      "\x01" + good.substr(2) + std::string("\x00", 1),  // a byte after the digest
  };
  for (const std::string& b : blocks) {
    ASSERT_EQ(0x01, b[0]);
    // Because the real private key signs the block, raising the result to e yields exactly this
    // block again. The refusal therefore comes from its layout and not from failed arithmetic.
    EXPECT_FALSE(antispam::DomainKeyCheck(pub, RawSign(priv, b), digest));
  }

  // s >= n: the genuine signature plus the modulus is refused.
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(genuine.data()),
                        static_cast<int>(genuine.size()), nullptr);
  BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(pub.n.data()),
                        static_cast<int>(pub.n.size()), nullptr);
  // Adding n does not change the result modulo n, so s + n opens to the genuine block too. Only a
  // comparison of the signature with the modulus can refuse it, and the same comparison covers s =
  // n below.
  BN_add(s, s, n);
  EXPECT_FALSE(antispam::DomainKeyCheck(pub, BnToBytes(s), digest));
  EXPECT_FALSE(antispam::DomainKeyCheck(pub, pub.n, digest));
  BN_free(s);
  BN_free(n);

  // The forgery without the private key (Bleichenbacher 2006): the cube
  // root of 01 FF 00 DigestInfo followed by garbage has a cube that starts
  // with exactly those bytes.
  BN_CTX* ctx = BN_CTX_new();
  // The prefix takes 3 + 35 = 38 of the 127 bytes, which leaves 89 bytes, or 712 bits, at the end
  // that may hold anything.
  const std::string prefix = std::string("\x01\xff\x00", 3) + info;
  std::string target = prefix + std::string(127 - prefix.size(), '\0');
  BIGNUM* t = BN_bin2bn(reinterpret_cast<const unsigned char*>(target.data()),
                        static_cast<int>(target.size()), nullptr);
  // Rounding up matters: the cube is then at or just above the target and only disturbs the free
  // bytes, whereas a smaller root would give a cube below the target and change the prefix.
  // Neighbouring cubes lie about 2^674 apart here, far less than the 2^712 of room.
  BIGNUM* forged = CubeRootUp(t, ctx);
  BIGNUM* cube = BN_new();
  BN_sqr(cube, forged, ctx);
  BN_mul(cube, cube, forged, ctx);
  const std::string cubeBytes = BnToBytes(cube);
  // With 127 bytes the cube is below the 128-byte modulus, so cubing modulo n gives this very
  // number and the block that the check sees starts with the prefix.
  ASSERT_EQ(127u, cubeBytes.size());
  ASSERT_EQ(prefix, cubeBytes.substr(0, prefix.size()));  // a lax check would take it
  EXPECT_FALSE(antispam::DomainKeyCheck(pub, BnToBytes(forged), digest));
  BN_free(t);
  BN_free(forged);
  BN_free(cube);
  BN_CTX_free(ctx);

  // Through a whole message: the forged b= fails with code 1.
  const std::string msg = "From: <joe@example.com>\r\nSubject: x\r\n\r\nPay now.\r\n";
  const std::string file = Write("forged.eml", msg);
  std::string canon;
  // The mode has to match the c=simple of the values below, and the text is taken as for
  // verification, so that d2 is the digest VerifyDomainKey works out by itself.
  ASSERT_TRUE(antispam::CanonicalizeMessage(file, antispam::kCanonSimple, true, false, "", canon));
  const std::string d2 = core::SHA1String(canon, false);
  const std::string prefix2 =
      std::string("\x01\xff\x00", 3) + antispam::DomainKeyBlock(d2, 128).substr(127 - 35);
  // The context and the numbers used above have been freed; the same variables now receive new
  // ones, which are freed again further down.
  ctx = BN_CTX_new();
  target = prefix2 + std::string(127 - prefix2.size(), '\0');
  t = BN_bin2bn(reinterpret_cast<const unsigned char*>(target.data()),
                static_cast<int>(target.size()), nullptr);
  forged = CubeRootUp(t, ctx);
  const std::string value = "a=rsa-sha1; s=sel; d=example.com; c=simple; q=dns; b=" +
                            core::Base64Encode(BnToBytes(forged));
  BN_free(t);
  BN_free(forged);
  BN_CTX_free(ctx);
  Publish("sel._domainkey.example.com", "k=rsa; p=" + Keys::Get("e3").pubBare);
  EXPECT_EQ(antispam::kDKBadSignature, antispam::VerifyDomainKey(file, value, false));
  // ... while the genuine signature of the same text verifies.
  const std::string real = "a=rsa-sha1; s=sel; d=example.com; c=simple; q=dns; b=" +
                           core::Base64Encode(RawSign(priv, antispam::DomainKeyBlock(d2, 128)));
  EXPECT_EQ(antispam::kDKVerified, antispam::VerifyDomainKey(file, real, false));
}

// Keys from DNS outside the limits are refused even under a genuine
// signature: exponents above 2^32 (each check would cost seconds) and
// moduli outside 512-8192 bits.
TEST_F(DomainKeysTest, KeysOutsideTheLimitsAreRefused) {
  TRSAKey priv;
  ASSERT_TRUE(antispam::LoadRSAPrivateKey(Keys::Get("1024").privPem, priv, true, false));
  BN_CTX* ctx = BN_CTX_new();
  auto bn = [](const std::string& b) {
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()),
                     nullptr);
  };
  // With p and q at hand, phi = (p - 1)(q - 1) gives the private exponent that belongs to any
  // usable public one. That allows genuine signatures under exponents openssl did not choose.
  BIGNUM* p1 = bn(priv.p);
  BIGNUM* q1 = bn(priv.q);
  BN_sub_word(p1, 1);
  BN_sub_word(q1, 1);
  BIGNUM* phi = BN_new();
  BN_mul(phi, p1, q1, ctx);
  const std::string digest = core::SHA1String("the canonical text\r\n", false);
  const std::string block = antispam::DomainKeyBlock(digest, priv.n.size());
  // The first exponent from `start` on (stepping by `step`) that has an
  // inverse; checks a genuine signature under it.
  auto check = [&](BIGNUM* start, long step) {
    BIGNUM* d = BN_new();
    // BN_mod_inverse returns null when the exponent shares a factor with phi. Since phi is even,
    // an even exponent never has an inverse, so the steps of 2 from an odd start skip only useless
    // candidates. The number passed in is changed and ends as the exponent actually used.
    while (BN_mod_inverse(d, start, phi, ctx) == nullptr) {
      if (step > 0) BN_add_word(start, static_cast<BN_ULONG>(step));
      else BN_sub_word(start, static_cast<BN_ULONG>(-step));
    }
    // Only d is exchanged; the other private parts still belong to the old exponent. That does no
    // harm because RawSign uses nothing but n and d.
    TRSAKey signer = priv;
    signer.d = BnToBytes(d);
    TRSAKey pub;
    pub.n = priv.n;
    pub.e = BnToBytes(start);
    pub.size = priv.size;
    BN_free(d);
    return antispam::DomainKeyCheck(pub, RawSign(signer, block), digest);
  };
  BIGNUM* e = BN_new();
  // 2^32 - 1 is odd, and stepping down keeps the exponent under the limit. The next case starts at
  // 2^32 + 1 and steps up, so the two stand on either side of it.
  BN_set_word(e, (static_cast<BN_ULONG>(1) << 32) - 1);
  EXPECT_TRUE(check(e, -2)) << "an exponent below 2^32";
  BN_set_word(e, (static_cast<BN_ULONG>(1) << 32) + 1);
  EXPECT_FALSE(check(e, 2)) << "an exponent just above 2^32";
  // The top bit is forced to one, so the number really has 2048 bits, and the lowest bit as well,
  // so that it is odd.
  BN_rand(e, 2048, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  EXPECT_FALSE(check(e, 2)) << "a 2048-bit exponent";
  BN_free(e);
  BN_free(phi);
  BN_free(p1);
  BN_free(q1);
  BN_CTX_free(ctx);

  // A modulus under 512 bits: refused, whatever the signature.
  TRSAKey small;
  // The 63 bytes of n make 504 bits and the size field says 448; both are under 512. The signature
  // tried below is smaller than n, so it is not refused for being out of range.
  small.n = std::string(63, '\xff');
  small.e = std::string("\x01\x00\x01", 3);
  small.size = 448;
  EXPECT_FALSE(antispam::DomainKeyCheck(small, std::string(63, '\x01'), digest));
}

// Keys whose modulus is no whole number of 8-byte words sign full-length
// blocks, which the exact check of the block verifies.
TEST_F(DomainKeysTest, OddSizedKeysSignFullBlocks) {
  // 1100 bits are 17 words of 8 bytes and 12 bits more; 2000 bits are 31 words and 2 bytes more.
  // The block has to be built from the length in bytes, 138 and 250.
  for (const char* bits : {"1100", "2000"}) {
    SCOPED_TRACE(bits);
    const KeyFiles& k = Keys::Get(bits);
    TRSAKey pub;
    ASSERT_TRUE(antispam::LoadRSAPublicKey(k.pubBare, pub, true, true));
    Publish("sel._domainkey.example.com", "k=rsa; p=" + k.pubBare);
    const std::string signedFile = Sign(kMessage, k.privPem);
    ASSERT_FALSE(signedFile.empty());
    EXPECT_EQ(antispam::kDKVerified, VerifyFile(signedFile));
    // The signature, opened with the public key, is the block of the
    // modulus length.
    const std::string b = core::GetHeaderParam(
        "b", core::GetFileHeader(signedFile, "DomainKey-Signature:"), ';', true);
    std::string bare;
    // A header value may contain blanks and line breaks from folding; they are no part of the
    // Base64 and are removed before decoding.
    for (char c : b)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') bare.push_back(c);
    std::string canon;
    // Must use nofws, the default mode of Sign, and start below the signature header, or the
    // digest would not be that of the signed text.
    ASSERT_TRUE(antispam::CanonicalizeMessage(signedFile, antispam::kCanonNoFWS, true, false, "",
                                              canon));
    TRSAKey opener = pub;
    opener.d = pub.e;
    EXPECT_EQ(RawSign(opener, core::Base64Decode(bare)),
              antispam::DomainKeyBlock(core::SHA1String(canon, false), pub.n.size()));
  }
}

// ---- Against Mail::DKIM ----

// dnsmasq options serving TXT records, split into strings of at most 255
// bytes (the reader joins them again).
std::vector<std::string> TxtOptions(const std::vector<std::pair<std::string, std::string>>& txt) {
  // The options separate the strings of a record with commas, so the text itself must not contain
  // one. A 2048-bit key gives 9 + 392 = 401 characters, which become strings of 255 and 146.
  std::vector<std::string> options;
  for (const auto& [name, text] : txt) {
    std::string arg = "--txt-record=" + name;
    for (size_t i = 0; i < text.size(); i += 255) arg += "," + text.substr(i, 255);
    options.push_back(arg);
  }
  return options;
}

std::string SourceDir() {
  // Leads to the Perl helper script; without the variable the tests have to be started from the
  // source folder.
  const char* s = std::getenv("MA_SOURCE_DIR");
  return s ? s : ".";
}

// The messages of Python's email tests, and a few of our own.
std::vector<std::pair<std::string, std::string>> InteropMessages() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* dir : {"/usr/lib/python3.11/test/test_email/data"}) {
    // A folder that does not exist is skipped here without an error. The interoperability test
    // notices, because the four messages added below are fewer than the ten it asks for.
    if (!std::filesystem::is_directory(dir)) continue;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind("msg_", 0) == 0) names.push_back(e.path().string());
    // The order of a directory listing is unspecified, and the position of a message decides which
    // keys it is signed with. Sorting keeps the jobs the same from run to run.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out.emplace_back(n, ReadFile(n));
  }
  out.emplace_back("folded", std::string(kMessage));
  out.emplace_back("sender", "Sender: list-owner@lists.example.org\r\n"
                             "From: Someone <someone@example.net>\r\n"
                             "To: all@lists.example.org\r\n"
                             "Subject: tabs\tand   spaces\r\n  folded again\r\n"
                             "\r\n"
                             "\tindented line\r\n.leading dot\r\ntrailing blanks  \r\n"
                             "\r\n \r\n\r\n");
  // Header names written with blanks before the colon, and names that
  // occur twice (h= lists below name them twice as well).
  out.emplace_back("spaced", "From: Joe <joe@spaced.example.com>\r\n"
                             "Subject : blanks before the colon\r\n"
                             "To: a@example.org\r\n"
                             "Received: from one\r\n"
                             "To : b@example.org\r\n"
                             "Received: from two\r\n"
                             "\r\n"
                             "Body.\r\n");
  // Comes to about 47 KB, with a double blank in each body line so that the two modes give
  // different texts.
  std::string big = "From: bulk@big.example.com\r\nSubject: big\r\nTo: x@y.example\r\n\r\n";
  for (int i = 0; i < 2000; ++i) big += "line " + std::to_string(i) + " of  the body\r\n";
  out.emplace_back("big", big);
  return out;
}

// Works in three stages: sign each message here and collect job lines, let one run of the Perl
// script verify, sign and canonicalize them all, then compare file by file. The comparison is made
// first with the key table and then once more with the records from dnsmasq.
TEST_F(DomainKeysTest, AgreesWithMailDKIMBothWays) {
  const auto messages = InteropMessages();
  ASSERT_GE(messages.size(), 10u) << "Python's email test messages are missing";
  const char* keyNames[] = {"1024", "2048", "4096", "1100", "2000"};
  const int keyCount = 5;
  const char* methods[] = {"nofws", "simple"};
  const char* lists[] = {"", "from:sender:subject:to", "to:from:sender:received:subject:to:received"};
  const int listCount = 3;

  // The fields msg, ours, theirs, canon and verdict are paths, not contents. The last three are
  // written by the Perl script.
  struct Job {
    std::string label, msg, domain, method, h, ours, theirs, canon, verdict;
    int key;
  };
  std::vector<Job> jobs;
  std::set<std::string> domains;
  std::string jobText;
  int index = 0;
  for (const auto& [name, text] : messages) {
    // Follows the rule of the verifier: the Sender: line counts before From:, and its domain
    // becomes d=.
    std::string sender = core::GetHeaderValue("", "Sender:", 0, {}, text);
    if (sender.empty()) sender = core::GetHeaderValue("", "From:", 0, {}, text);
    const std::string domain = core::GetAddressDomain(sender);
    // Mail without a sender domain cannot be signed for one.
    if (domain.empty() || domain.find_first_of(" ,;<>\"") != std::string::npos) continue;
    const std::string msgFile = Write("m" + std::to_string(index) + ".eml", text);
    // A set, because several messages share a domain and each key record should be served once per
    // domain.
    domains.insert(domain);
    for (int m = 0; m < 2; ++m) {
      for (int l = 0; l < listCount; ++l) {
        Job j;
        // Shifts the key with the message, the mode and the header list instead of trying all five
        // for each. Message 0 gets keys 0, 1, 2 in nofws and 1, 2, 3 in simple, message 1 starts
        // one further on; five messages in a row cover every combination.
        j.key = (index + m + l) % keyCount;
        j.label = name + " " + methods[m] + " " + keyNames[j.key] + " h=" + lists[l];
        j.msg = msgFile;
        j.domain = domain;
        j.method = methods[m];
        j.h = lists[l];
        const std::string base = tmp_.file("j" + std::to_string(jobs.size()));
        j.theirs = base + ".theirs";
        j.canon = base + ".canon";
        j.verdict = base + ".verdict";
        // Ours: signed here, verified by Mail::DKIM.
        const std::string copy = base + ".eml";
        // Each job signs a copy of its own, because the signed file takes its name from the
        // message and jobs of the same message would otherwise overwrite each other.
        WriteFile(copy, text);
        std::string signedFile;
        const KeyFiles& k = Keys::Get(keyNames[j.key]);
        antispam::SignDomainKey(copy, std::string("s") + keyNames[j.key], domain, signedFile,
                                false, j.h, static_cast<uint8_t>(m), 0,
                                j.key % 2 ? k.privBare : k.privPem);
        EXPECT_FALSE(signedFile.empty()) << j.label;
        j.ours = signedFile;
        const std::string sel = std::string("s") + keyNames[j.key];
        // The job lines are split at tabs; the dash stands for an empty header list so that the
        // field is not blank.
        const std::string hs = j.h.empty() ? "-" : j.h;
        // A verify line names the signed file and the place for the verdict. The sign and canon
        // lines carry the same seven fields and differ only in the output file.
        jobText += "verify\t" + signedFile + "\t" + j.verdict + "\n";
        jobText += "sign\t" + k.privFile + "\t" + sel + "\t" + domain + "\t" + j.method + "\t" +
                   hs + "\t" + msgFile + "\t" + j.theirs + "\n";
        jobText += "canon\t" + k.privFile + "\t" + sel + "\t" + domain + "\t" + j.method + "\t" +
                   hs + "\t" + msgFile + "\t" + j.canon + "\n";
        jobs.push_back(j);
      }
    }
    // Messages skipped for want of a usable domain do not get here, so the check after the loop
    // counts those really used.
    ++index;
  }
  ASSERT_GE(index, 10);

  std::vector<std::pair<std::string, std::string>> txt;
  for (const std::string& d : domains) {
    for (const char* bits : keyNames) {
      const std::string rec = "k=rsa; p=" + Keys::Get(bits).pubBare;
      txt.emplace_back(std::string("s") + bits + "._domainkey." + d, rec);
      // The same record goes into the table for the first comparison and into the dnsmasq options
      // for the Perl script and the second one.
      Publish(std::string("s") + bits + "._domainkey." + d, rec);
    }
  }
  testsupport::DnsPeer dns;
  // Has to run before the Perl script starts, which is given the port to fetch the key records for
  // our signatures.
  ASSERT_TRUE(dns.StartDnsmasq(TxtOptions(txt), "")) << dns.error();

  const std::string jobFile = Write("jobs.txt", jobText);
  std::string out;
  const int rc = testsupport::RunProgram(
      {"/usr/bin/perl", SourceDir() + "/antispam/tests/dk_mail_dkim.pl", jobFile,
       std::to_string(dns.port())},
      out);
  ASSERT_EQ(0, rc) << out;

  for (const Job& j : jobs) {
    SCOPED_TRACE(j.label);
    // Mail::DKIM verifies ours.
    EXPECT_EQ(0u, ReadFile(j.verdict).find("pass\n")) << ReadFile(j.verdict);
    // We verify Mail::DKIM's.
    const std::string value = core::GetFileHeader(j.theirs, "DomainKey-Signature:");
    ASSERT_FALSE(value.empty());
    EXPECT_EQ(antispam::kDKVerified, antispam::VerifyDomainKey(j.theirs, value, false));
    // The same canonical text, hence the same signature.
    std::string canon;
    ASSERT_TRUE(antispam::CanonicalizeMessage(
        j.msg, j.method == "nofws" ? antispam::kCanonNoFWS : antispam::kCanonSimple, false, false,
        j.h, canon));
    EXPECT_EQ(ReadFile(j.canon), canon);
    // Takes out the blanks and line breaks of folding, so that only the signature is compared and
    // not how each side lays out its header.
    auto sigOf = [](const std::string& v) {
      std::string b;
      for (char c : core::GetHeaderParam("b", v, ';', true))
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b.push_back(c);
      return b;
    };
    EXPECT_EQ(sigOf(value), sigOf(core::GetFileHeader(j.ours, "DomainKey-Signature:")));
  }

  // The same verdicts with the key records from dnsmasq (2048- and
  // 4096-bit keys span several strings and more than 512 bytes).
  core::ConfigureDNSResolver(dns.server(), 2, 1, true, 256);
  // From here on records_ is no longer asked. A 4096-bit record has 9 + 736 = 745 characters in
  // three strings, so the verdicts below also depend on their being joined in the right order.
  antispam::SetDomainKeyLookup(nullptr);
  for (const Job& j : jobs) {
    SCOPED_TRACE(j.label + " through dnsmasq");
    EXPECT_EQ(antispam::kDKVerified,
              antispam::VerifyDomainKey(j.theirs, core::GetFileHeader(j.theirs, "DomainKey-Signature:"),
                                        false));
    EXPECT_EQ(antispam::kDKVerified,
              antispam::VerifyDomainKey(j.ours, core::GetFileHeader(j.ours, "DomainKey-Signature:"),
                                        false));
  }
}

// Without a table the key record comes from the core's resolver, here
// pointed at dnsmasq on loopback.
TEST_F(DomainKeysTest, KeyRecordThroughTheResolver) {
  // Tells three answers of a real server apart: a record with a key, a record whose p= is empty,
  // and a name that has no record.
  const KeyFiles& k = Keys::Get("1024");
  testsupport::DnsPeer dns;
  ASSERT_TRUE(dns.StartDnsmasq(
      TxtOptions({{"sel._domainkey.example.com", "k=rsa; p=" + k.pubBare},
                  {"revoked._domainkey.example.com", "k=rsa; p="}}),
      ""))
      << dns.error();
  core::ConfigureDNSResolver(dns.server(), 2, 2, true, 128);
  antispam::SetDomainKeyLookup(nullptr);
  const std::string signedFile = Sign(kMessage, k.privPem);
  ASSERT_FALSE(signedFile.empty());
  EXPECT_EQ(antispam::kDKVerified, VerifyFile(signedFile));
  std::string value = core::GetFileHeader(signedFile, "DomainKey-Signature:");
  const size_t at = value.find("s=sel;");
  ASSERT_NE(std::string::npos, at);
  // The selector is not protected by the signature check at this point: the key record is looked
  // up first, so exchanging s= is enough to reach the other records with the same signed file.
  EXPECT_EQ(antispam::kDKRevoked,
            antispam::VerifyDomainKey(signedFile, value.replace(at, 6, "s=revoked;"), false));
  // Read again because replace changed the string in place. The position found before still fits,
  // as the header in the file is the same.
  value = core::GetFileHeader(signedFile, "DomainKey-Signature:");
  EXPECT_EQ(antispam::kDKNoKey,
            antispam::VerifyDomainKey(signedFile, value.replace(at, 6, "s=absent;"), false));
}

}  // namespace
