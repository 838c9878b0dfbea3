/*
 * Builds the reason text from a table: the row order fixes the print order, and each row's detail
 * kind selects which context value, if any, follows the name.
 */
#include "antispam/spamresult.h"

#include <string_view>

#include "core/strings.h"

namespace antispam {

namespace {

// The two kTests kinds read different bytes of SpamTests, so Body and Charset each show their own
// test bits.
enum class Detail { kNone, kScore, kPercentage, kTestsLow, kTestsSecond, kBypass };

struct ReasonName {
  uint16_t bit;
  std::string_view name;
  Detail detail;
};

// In the order the names are printed.
constexpr ReasonName kReasonNames[] = {
    {kReasonSpamAssassin, "SpamAssassin", Detail::kScore},
    {kReasonBayes, "Bayes", Detail::kPercentage},
    {kReasonBody, "Body", Detail::kTestsLow},
    {kReasonCharset, "Charset", Detail::kTestsSecond},
    {kReasonStaticFilter, "StaticFilter", Detail::kNone},
    {kReasonContentFilter, "ContentFilter", Detail::kNone},
    {kReasonAntiSpam, "AntiSpam", Detail::kNone},
    {kReasonBW, "BW", Detail::kNone},
    {kReasonAntiVirus, "AntiVirus", Detail::kNone},
    {kReasonHash, "Hash", Detail::kNone},
    {kReasonBypass, "Bypass", Detail::kBypass},
};

}  // namespace

std::string EvenHex(uint32_t v) { return core::IntToHexStr(static_cast<int32_t>(v)); }

std::string GetSpamReasonText(uint16_t reasons, const delivery::TSMTPConnection& c,
                              uint32_t bypass) {
  std::string out;
  // Reasons 0x6 with SpamProbability 9950 and SpamTests 0x105 give "Bayes=99.50,Body=05". A bit
  // without a row prints nothing.
  for (const ReasonName& r : kReasonNames) {
    if ((reasons & r.bit) == 0) continue;
    out += r.name;
    switch (r.detail) {
      case Detail::kNone:
        break;
      case Detail::kScore:
        out += "=" + core::FloatToStrDecimals(2, c.SpamScore / 100.0);
        break;
      case Detail::kPercentage:
        out += "=" + core::FloatToStrDecimals(2, c.SpamProbability / 100.0);
        break;
      case Detail::kTestsLow:
        out += "=" + EvenHex(c.SpamTests & 0xFF);
        break;
      case Detail::kTestsSecond:
        // SpamTests 0x105 shifts to 0x1 and prints as "01".
        out += "=" + EvenHex((c.SpamTests >> 8) & 0xFF);
        break;
      case Detail::kBypass:
        out += "=" + EvenHex(bypass);
        break;
    }
    out += ',';
  }
  // Each name was followed by a comma, so the last one goes; the test is needed because pop_back
  // on an empty string is undefined.
  if (!out.empty()) out.pop_back();
  if (out.size() > 255) out.resize(255);
  return out;
}

}  // namespace antispam
