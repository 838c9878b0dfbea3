/*
 * Converts host names between Unicode and their ASCII form. The name functions at the end work
 * label by label: they choose the labels that need Punycode, pass those through the label
 * functions and restore the dots. Encoder and decoder are mirror images, sharing the digit
 * thresholds and the bias adaptation, so a change to either step must hold for both directions. No
 * state is kept between calls.
 */
#include "core/idn.h"

#include "platform/codepage.h"

namespace core {

namespace {

constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 0x80;
constexpr uint32_t kMaxInt = 0xFFFFFFFFu;
constexpr char kDelimiter = '-';

uint32_t Threshold(uint32_t k, uint32_t bias) {
  // Clamps k - bias to 1..26. Comparing first keeps the unsigned subtraction from wrapping: with
  // bias 72, k 36 and 72 give 1 and k 108 gives 26.
  return k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
}

std::vector<std::u16string> SplitAtDots(const std::u16string& s) {
  // Starting with one empty label makes empty text one label and "a..b" three, so joining with
  // dots restores the name.
  std::vector<std::u16string> out(1);
  for (char16_t c : s) {
    if (c == u'.')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

}  // namespace

// numPoints must not be 0; both callers pass the count including the point just handled.
uint32_t PunycodeAdapt(uint32_t delta, uint32_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta >> 1;
  delta += delta / numPoints;
  uint32_t k = 0;
  for (; delta > ((kBase - kTMin) * kTMax) / 2; k += kBase) delta /= kBase - kTMin;
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char PunycodeEncodeDigit(uint32_t d, bool upper) {
  // 0..25 map to a..z (A..Z), 26..35 to 0..9.
  return static_cast<char>(d + 22 + 75 * (d < 26) - ((upper ? 1 : 0) << 5));
}

uint32_t PunycodeDecodeDigit(uint32_t c) {
  if (c >= '0' && c <= '9') return c - 22;
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return kBase;
}

char PunycodeEncodeBasic(uint32_t c, bool upper) {
  if (c >= 'a' && c <= 'z' && upper) c -= 32;
  else if (c >= 'A' && c <= 'Z' && !upper) c += 32;
  return static_cast<char>(c);
}

int PunycodeEncode(const std::vector<uint32_t>& input, std::string& output, size_t& outputLength) {
  // The limit is saved before outputLength is zeroed; on failure the length stays 0 although
  // output may hold partial text.
  const size_t maxOut = outputLength;
  output.clear();
  outputLength = 0;
  if (input.empty()) return kPunycodeEmptyInput;
  for (uint32_t c : input) {
    if (!PunycodeIsBasic(c)) continue;
    if (output.size() >= maxOut) return kPunycodeBigOutput;
    output += static_cast<char>(c);
  }
  uint32_t h = static_cast<uint32_t>(output.size());
  // h grows with each point encoded; b keeps the number of basic ones, so h == b marks the first
  // adaptation.
  const uint32_t b = h;
  if (b > 0) {
    if (output.size() >= maxOut) return kPunycodeBigOutput;
    output += kDelimiter;
  }
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  const auto length = static_cast<uint32_t>(input.size());
  while (h < length) {
    uint32_t m = kMaxInt;
    for (uint32_t c : input)
      if (c >= n && c < m) m = c;
    // Tested by division before the multiplication, which could otherwise wrap. For "bücher", h is
    // 5 and m is 252, so delta becomes (252 - 128) * 6 = 744.
    if (m - n > (kMaxInt - delta) / (h + 1)) return kPunycodeOverflow;
    delta += (m - n) * (h + 1);
    n = m;
    for (uint32_t c : input) {
      // Each smaller point passed is one more position: the "b" of "bücher" raises 744 to 745,
      // which is written as "kva" to give "bcher-kva".
      if (c < n && ++delta == 0) return kPunycodeOverflow;
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        if (output.size() >= maxOut) return kPunycodeBigOutput;
        const uint32_t t = Threshold(k, bias);
        if (q < t) break;
        output += PunycodeEncodeDigit(t + (q - t) % (kBase - t), false);
        q = (q - t) / (kBase - t);
      }
      if (output.size() >= maxOut) return kPunycodeBigOutput;
      output += PunycodeEncodeDigit(q, false);
      bias = PunycodeAdapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  outputLength = output.size();
  return kPunycodeSuccess;
}

int PunycodeDecode(const std::string& input, size_t& outputLength, std::vector<uint32_t>& output) {
  const size_t maxOut = outputLength;
  output.clear();
  outputLength = 0;
  if (input.empty()) return kPunycodeEmptyInput;
  size_t b = 0;
  // The last delimiter ends the basic part, since basic text may itself contain hyphens. One at
  // index 0 leaves b at 0 and is then refused as a digit.
  for (size_t j = 0; j < input.size(); ++j)
    if (PunycodeIsDelimiter(static_cast<unsigned char>(input[j]))) b = j;
  for (size_t j = 0; j < b; ++j) {
    const auto c = static_cast<unsigned char>(input[j]);
    if (!PunycodeIsBasic(c)) return kPunycodeBadInput;
    if (output.size() >= maxOut) return kPunycodeBigOutput;
    output.push_back(c);
  }
  uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  for (size_t in = b > 0 ? b + 1 : 0; in < input.size();) {
    const uint32_t oldi = i;
    uint32_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return kPunycodeBadInput;
      const uint32_t digit = PunycodeDecodeDigit(static_cast<unsigned char>(input[in++]));
      if (digit >= kBase) return kPunycodeBadInput;
      // Both overflow tests divide first, so neither i nor w can wrap; w starts at 1 and is never
      // 0 here.
      if (digit > (kMaxInt - i) / w) return kPunycodeOverflow;
      i += digit * w;
      const uint32_t t = Threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return kPunycodeOverflow;
      w *= kBase - t;
    }
    const auto count = static_cast<uint32_t>(output.size()) + 1;
    // oldi is 0 only for the first point, because i is incremented after every insertion.
    bias = PunycodeAdapt(i - oldi, count, oldi == 0);
    if (i / count > kMaxInt - n) return kPunycodeOverflow;
    // i holds both code point step and position. For "bcher-kva" it is 745 with count 6: 745 / 6 =
    // 124 makes n 252, "ü", and the remainder 1 inserts it after "b".
    n += i / count;
    i %= count;
    if (output.size() >= maxOut) return kPunycodeBigOutput;
    output.insert(output.begin() + i, n);
    ++i;
  }
  outputLength = output.size();
  return kPunycodeSuccess;
}

std::string PunycodeEncodeLabel(const std::u16string& label) {
  std::vector<uint32_t> input(label.begin(), label.end());
  std::string out;
  // Room for four characters per unit; an encoding that needs more yields an empty string.
  size_t length = label.size() * 4;
  return PunycodeEncode(input, out, length) == kPunycodeSuccess ? out : std::string();
}

std::u16string PunycodeDecodeLabel(const std::string& text) {
  std::vector<uint32_t> points;
  size_t length = text.size();
  if (PunycodeDecode(text, length, points) != kPunycodeSuccess) return u"";
  std::u16string out;
  for (uint32_t c : points) out += static_cast<char16_t>(c & 0xFFFF);
  return out;
}

std::u16string IDNToUnicode(const std::string& name) {
  if (name.find("xn--") == std::string::npos) return platform::Cp1252ToUtf16(name);
  std::u16string out;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // rfind from position 0 is a prefix test, so "xn--" further inside a label does not cause
    // decoding.
    out += label.rfind("xn--", 0) == 0 ? PunycodeDecodeLabel(label.substr(4))
                                       : platform::Cp1252ToUtf16(label);
    if (dot == std::string::npos) break;
    out += u'.';
    start = dot + 1;
  }
  return out;
}

std::string UnicodeToIDN(const std::u16string& name) {
  bool wide = false;
  for (char16_t c : name) wide = wide || c >= 128;
  if (!wide) return platform::Utf16ToCp1252(name);
  std::string out;
  bool first = true;
  for (const std::u16string& label : SplitAtDots(name)) {
    if (!first) out += '.';
    first = false;
    // Decided per label, so ASCII labels beside an encoded one keep their spelling.
    bool labelWide = false;
    for (char16_t c : label) labelWide = labelWide || c >= 128;
    out += labelWide ? "xn--" + PunycodeEncodeLabel(label) : platform::Utf16ToCp1252(label);
  }
  return out;
}

}  // namespace core
