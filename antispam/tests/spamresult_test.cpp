// The reason text of anti-spam results.
#include "antispam/spamresult.h"

#include <gtest/gtest.h>

namespace {

using antispam::GetSpamReasonText;

// Each case compares the whole text for one set of reason bits, so names, number formats, commas
// and order are checked together. A bypass value alone prints nothing; it needs reason bit 0x200.
TEST(SpamReasonText, NamesDetailsAndOrder) {
  delivery::TSMTPConnection c;
  c.SpamScore = 1234;          // 12.34
  c.SpamProbability = 8512;    // 85.12 %
  c.SpamTests = 0x0D2A;        // body 2A, charset 0D
  struct Case {
    uint16_t reasons;
    uint32_t bypass;
    std::string want;
  } cases[] = {
      {0, 0x20, ""},
      {0x1, 0, "SpamAssassin=12.34"},
      {0x2, 0, "Bayes=85.12"},
      {0x4, 0, "Body=2A"},
      {0x8, 0, "Charset=0D"},
      {0x10, 0, "StaticFilter"},
      {0x20, 0, "ContentFilter"},
      {0x40, 0, "AntiSpam"},
      {0x80, 0, "BW"},
      {0x100, 0, "AntiVirus"},
      {0x400, 0, "Hash"},
      {0x200, 0x20, "Bypass=20"},
      {0x200, 0x100, "Bypass=0100"},  // an even number of digits
      {0x200, 0, "Bypass=00"},
      // Hash is printed before Bypass; unknown bits print nothing.
      {0x600, 0xD, "Hash,Bypass=0D"},
      {0xFC00, 0, "Hash"},
      {0x7FF, 0xABC,
       "SpamAssassin=12.34,Bayes=85.12,Body=2A,Charset=0D,StaticFilter,ContentFilter,"
       "AntiSpam,BW,AntiVirus,Hash,Bypass=0ABC"},
  };
  for (auto& k : cases)
    EXPECT_EQ(GetSpamReasonText(k.reasons, c, k.bypass), k.want) << k.reasons;

  // The sign must survive the split into whole and hundredths: -250 gives -2.50.
  c.SpamScore = -250;
  EXPECT_EQ(GetSpamReasonText(0x1, c, 0), "SpamAssassin=-2.50");
  c.SpamTests = 0x5;
  // 0xC is 0x4 and 0x8 together. 0x0005 has low byte 05 and high byte 00, and both print as two
  // digits.
  EXPECT_EQ(GetSpamReasonText(0xC, c, 0), "Body=05,Charset=00");
}

TEST(SpamReasonText, CutTo255Characters) {
  delivery::TSMTPConnection c;
  c.SpamScore = 2000000000;  // a long score text
  // Above 2147483647, so a signed 32-bit reading would print a negative number instead of
  // 40000000.00.
  c.SpamProbability = 4000000000u;
  std::string all = GetSpamReasonText(0xFFFF, c, 0xFFFFFFFFu);
  EXPECT_LE(all.size(), 255u);
  EXPECT_EQ(all.rfind("SpamAssassin=20000000.00,Bayes=40000000.00,", 0), 0u);
}

}  // namespace
