// Punycode against the samples of RFC 3492 section 7.1 and, for random
// labels, against Python's built-in punycode codec; the IDN name forms.
#include "core/idn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "platform/codepage.h"
#include "platform/process.h"
#include "testsupport/tempdir.h"

namespace core {
namespace {

// Only ASCII letters change ('A' is 65, 65 + 32 = 97 is 'a'). Bytes above 0x7F stay as they are,
// so UTF-8 sequences can be passed through without damage.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The punycode field is the bare encoded label without the "xn--" prefix, because the label
// functions are tested here and not the whole-name forms. The id is used only to mark a failure.
struct Sample {
  const char* id;
  const char16_t* unicode;
  const char* punycode;
};

// RFC 3492 section 7.1, (A) to (S).
const Sample kSamples[] = {
    {"(A)", u"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F", "egbpdaj6bu4bxfgehfvwxn"},
    {"(B)", u"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
    {"(C)", u"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb"},
    {"(D)", u"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
    {"(E)", u"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8\u05D9\u05DD\u05E2\u05D1\u05E8\u05D9\u05EA", "4dbcagdahymbxekheh6e0a7fei0b"},
    {"(F)", u"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F\u094B\u0902\u0928\u0939\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948\u0902", "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
    {"(G)", u"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A\u3044\u306E\u304B", "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
    {"(H)", u"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574\uD55C\uB2E4\uBA74\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C", "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
    {"(I)", u"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432\u043E\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438", "b1abfaaepdrnnbgefbaDotcwatmq2g4l"},
    {"(J)", u"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol", "PorqunopuedensimplementehablarenEspaol-fmd56a"},
    {"(K)", u"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t", "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
    {"(L)", u"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
    {"(M)", u"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {"(N)", u"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240", "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {"(O)", u"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
    {"(P)", u"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
    {"(Q)", u"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
    {"(R)", u"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
    {"(S)", u"-> $1.00 <-", "-> $1.00 <--"},
};

TEST(IdnTest, Rfc3492SamplesBothWays) {
  for (const auto& s : kSamples) {
    SCOPED_TRACE(s.id);
    const std::u16string label = s.unicode;
    // Letters compare without regard to case: the samples keep the case of
    // their basic letters, the encoder writes digits in lower case.
    EXPECT_EQ(Lower(PunycodeEncodeLabel(label)), Lower(s.punycode));
    // Both sides become UTF-8 because Lower works on bytes. Folding case is harmless to the digits
    // too: the capital D in sample (I) has the same digit value as d.
    EXPECT_EQ(Lower(platform::Utf16ToUtf8(PunycodeDecodeLabel(s.punycode))),
              Lower(platform::Utf16ToUtf8(label)));
  }
}

TEST(IdnTest, RandomLabelsAgreeWithPythonsCodec) {
  // The seed is fixed so that a failing label comes up again on the next run.
  std::mt19937 gen(20261217);
  // A kind of 0, one chance in four, picks a printable ASCII character other than the blank; the
  // rest come from 0x80 to 0xFFFF. That range includes surrogates, so a label need not be valid
  // UTF-16.
  std::uniform_int_distribution<int> length(1, 24), kind(0, 3), basic(0x21, 0x7E),
      bmp(0x80, 0xFFFF);
  std::vector<std::u16string> labels;
  std::ostringstream input;
  for (int i = 0; i < 400; ++i) {
    std::u16string label;
    const int n = length(gen);
    for (int j = 0; j < n; ++j) label += static_cast<char16_t>(kind(gen) == 0 ? basic(gen) : bmp(gen));
    labels.push_back(label);
    // One label makes one line of hexadecimal code units. The cast makes the stream print a
    // number, and a length of at least 1 means that no line is empty.
    for (char16_t c : label) input << std::hex << static_cast<int>(c) << ' ';
    input << '\n';
  }
  testsupport::TempDir dir;
  dir.write("labels.txt", input.str());
  const char* src = std::getenv("MA_SOURCE_DIR");
  // Without MA_SOURCE_DIR the script is looked for below the current directory, so the test then
  // has to be started from the source root.
  const std::string script = std::string(src ? src : ".") + "/core/tests/punycode_ref.py";
  platform::CaptureOptions opts;
  opts.captureStderr = false;
  opts.timeoutMs = 60000;
  auto run = platform::RunAndCapture("/usr/bin/python3 \"" + script + "\" \"" +
                                     dir.file("labels.txt") + "\"", opts);
  ASSERT_TRUE(run.exited) << run.output;
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::istringstream lines(run.output);
  std::string expected;
  // Labels and output lines are paired purely by position. A missing line therefore stops the test
  // at once instead of letting later labels be compared with the wrong text.
  for (const auto& label : labels) {
    ASSERT_TRUE(std::getline(lines, expected));
    // Each UTF-16 unit is handed over as a code point of its own, matching the units written to
    // the input file; surrogates are not joined.
    std::vector<uint32_t> points(label.begin(), label.end());
    std::string encoded;
    size_t maxOut = 1000;
    ASSERT_EQ(PunycodeEncode(points, encoded, maxOut), kPunycodeSuccess);
    // Here the comparison is exact, unlike for the RFC samples, so the encoder's lower-case digits
    // must match those of the codec.
    EXPECT_EQ(encoded, expected);
    EXPECT_EQ(PunycodeDecodeLabel(expected), label) << expected;
  }
}

TEST(IdnTest, StatusCodesAndLimits) {
  std::string out;
  std::vector<uint32_t> points;
  // The limit is passed as a variable and set again before each call, so no check depends on what
  // an earlier call left in it.
  size_t max = 10;
  EXPECT_EQ(PunycodeEncode({}, out, max), kPunycodeEmptyInput);
  max = 10;
  EXPECT_EQ(PunycodeDecode("", max, points), kPunycodeEmptyInput);
  // Three basic letters, the delimiter and at least one digit need five characters or more, so a
  // limit of 3 cannot hold them.
  max = 3;
  EXPECT_EQ(PunycodeEncode({0xE4, 'a', 'b', 'c'}, out, max), kPunycodeBigOutput);
  max = 10;
  EXPECT_EQ(PunycodeDecode("a\xE4-bc", max, points), kPunycodeBadInput);  // non-basic before "-"
  max = 10;
  EXPECT_EQ(PunycodeDecode("abc-!", max, points), kPunycodeBadInput);
  // With no delimiter, all eleven characters are digits of value 35. That is above every
  // threshold, so the number does not end: the weights run 1, 35, 1225, 12250 and then tenfold,
  // and the sum passes 32 bits at the eighth digit. The limit of 100 is ample, so overflow is the
  // expected status.
  max = 100;
  EXPECT_EQ(PunycodeDecode("99999999999", max, points), kPunycodeOverflow);
  // A label made only of non-basic characters has no delimiter.
  const std::u16string wide = u"\u00E4\u00F6\u00FC";
  const std::string enc = PunycodeEncodeLabel(wide);
  EXPECT_EQ(enc.find('-'), std::string::npos);
  EXPECT_EQ(PunycodeDecodeLabel(enc), wide);
  // Values 0 to 25 are letters and 26 to 35 are the figures 0 to 9; the flag selects upper case.
  EXPECT_EQ(PunycodeEncodeDigit(0, false), 'a');
  EXPECT_EQ(PunycodeEncodeDigit(25, true), 'Z');
  EXPECT_EQ(PunycodeEncodeDigit(26, false), '0');
  EXPECT_EQ(PunycodeDecodeDigit('9'), 35u);
  EXPECT_EQ(PunycodeDecodeDigit('B'), 1u);
  // 36 is the base itself, one above the highest digit, and so marks a character that is no digit.
  EXPECT_EQ(PunycodeDecodeDigit('-'), 36u);
}

TEST(IdnTest, WholeNames) {
  // Plain names pass unchanged, letter case included.
  EXPECT_EQ(IDNToUnicode("Mail.Example.COM"), u"Mail.Example.COM");
  EXPECT_EQ(UnicodeToIDN(u"Mail.Example.COM"), "Mail.Example.COM");
  // A plain first label stays as written; the encoded one is converted.
  EXPECT_EQ(UnicodeToIDN(u"Mail.b\u00FCcher.de."), "Mail.xn--bcher-kva.de.");
  // In "bcher-kva" the digits k, v, a give 10 + 21 * 35 = 745. With six places, 745 / 6 is 124,
  // remainder 1, so character 128 + 124 = 0xFC goes in at index 1.
  EXPECT_EQ(IDNToUnicode("Mail.xn--bcher-kva.de."), u"Mail.b\u00FCcher.de.");
  // The prefix in upper case is not the mark of an encoded label.
  EXPECT_EQ(IDNToUnicode("XN--bcher-kva.de"), u"XN--bcher-kva.de");
  // A first label that is passed over must not stop the conversion of the labels after it.
  EXPECT_EQ(IDNToUnicode("XN--bcher-kva.xn--bcher-kva"), u"XN--bcher-kva.b\u00FCcher");
  // A label that cannot be decoded becomes empty; the others convert.
  EXPECT_EQ(IDNToUnicode("xn--a\xE4-bc.de"), u".de");
}

}  // namespace
}  // namespace core
