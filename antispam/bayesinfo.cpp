/*
 * Reads only the start of spam.db, up to its first line feed, and turns two fields of that line
 * into display texts.
 */
#include "antispam/bayesinfo.h"

#include "antispam/spamsettings.h"
#include "core/dateformat.h"
#include "core/strings.h"
#include "platform/datetime.h"
#include "platform/fs.h"

namespace antispam {

namespace {
constexpr size_t kMaxText = 255;
}  // namespace

bool GetBayesDatabaseInfo(std::string& version, std::string& date) {
  version.clear();
  date.clear();
  platform::File f;
  if (!f.Open(SpamFolder() + "spam.db", platform::OpenMode::Read)) return true;
  std::string header;
  char buf[4096];
  // Blocks of 4096 bytes are added until a line feed has arrived; the 65536 limit keeps a file
  // without one from being read whole.
  while (header.find('\n') == std::string::npos && header.size() < 65536) {
    size_t n = 0;
    // A read error leaves both texts empty, whereas a file that merely ends without a line feed is
    // still parsed.
    if (!f.TryRead(buf, sizeof buf, n)) return true;
    if (n == 0) break;
    header.append(buf, n);
  }
  header = header.substr(0, header.find('\n'));
  if (!header.empty() && header.back() == '\r') header.pop_back();
  version = core::ExtractField(header, 4, '\t');
  std::string raw = core::ExtractField(header, 3, '\t');
  int y = core::StrToNum(core::ExtractField(raw, 0, '/'));
  int m = core::StrToNum(core::ExtractField(raw, 1, '/'));
  int d = core::StrToNum(core::ExtractField(raw, 2, '/'));
  platform::DateTime dt;
  date = platform::TryEncodeDate(y, m, d, dt) ? core::FormatDateTime("ddddd", dt) : raw;
  // Both texts hold at most 255 characters.
  if (version.size() > kMaxText) version.resize(kMaxText);
  if (date.size() > kMaxText) date.resize(kMaxText);
  return true;
}

}  // namespace antispam
