// The compressed text form of a whole record: a text is inflated only as
// far as the record it fills.
#include "api/buffers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/codecs.h"

namespace {

std::string Deflate(const std::string& bytes) {
  uLongf bound = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(bound, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &bound,
                      reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()), 9),
            Z_OK);
  out.resize(bound);
  return out;
}

TEST(RecordText, InflatingStopsAtTheRecordSize) {
  // 64 MiB that deflate to about 64 KiB: a record takes only its own bytes.
  std::string big(64u << 20, '\0');
  for (size_t i = 0; i < 300; ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string packed = Deflate(big);
  ASSERT_LT(packed.size(), 100000u);
  big.clear();
  big.shrink_to_fit();

  std::string bytes = packed;
  ASSERT_TRUE(api::CompressString(bytes, true, 2848));
  EXPECT_EQ(bytes.size(), 2848u);  // nothing past the limit was made

  std::vector<char> rec(2848, 'x');
  ASSERT_TRUE(api::TextToRecord(core::Base64Encode(packed), rec.data(), 2848));
  for (size_t i = 0; i < 300; ++i) ASSERT_EQ(rec[i], static_cast<char>('a' + i % 26)) << i;
  for (size_t i = 300; i < rec.size(); ++i) ASSERT_EQ(rec[i], '\0') << i;
}

TEST(RecordText, AnswersStayAsTheyWere) {
  std::vector<char> rec(100, 'x');
  const std::string shortText = api::RecordToText("abc", 3);
  EXPECT_TRUE(api::TextToRecord(shortText, rec.data(), 100));  // shorter: the rest is kept
  EXPECT_EQ(std::string(rec.data(), 4), "abcx");
  EXPECT_TRUE(api::TextToRecord("", rec.data(), 100));  // nothing to copy
  // A stream that breaks before the record is full is refused.
  std::string broken = Deflate(std::string(5000, 'q'));
  broken.resize(broken.size() / 2);
  EXPECT_FALSE(api::TextToRecord(core::Base64Encode(broken), rec.data(), 100000));
  EXPECT_FALSE(api::TextToRecord("!!!not a stream!!!", rec.data(), 100));
  // Without a limit the whole stream is read.
  std::string whole = Deflate(std::string(70000, 'z'));
  ASSERT_TRUE(api::CompressString(whole, true));
  EXPECT_EQ(whole, std::string(70000, 'z'));
}

}  // namespace
