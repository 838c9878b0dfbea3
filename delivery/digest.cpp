#include "delivery/digest.h"

#include "core/codecs.h"
#include "core/dateformat.h"
#include "core/lists.h"
#include "core/mime.h"
#include "core/serverstrings.h"
#include "core/strings.h"
#include "delivery/mailinglist.h"
#include "platform/datetime.h"
#include "platform/filelock.h"
#include "platform/fs.h"

namespace delivery {

namespace {

// The first line of a header's value, decoded.
std::string FirstLine(const std::string& file, std::string_view name) {
  // Every match written out: the first line of the first one.
  std::string value = core::GetHeaderValue(file, name, 2);
  const size_t eol = value.find_first_of("\r\n\xFF");
  if (eol != std::string::npos) value.resize(eol);
  const size_t colon = value.find(':');
  value = colon == std::string::npos ? std::string() : core::TrimBlanks(value.substr(colon + 1));
  return core::DecodeMimeWords(value, false);
}

size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (char ch : text) n += ch == '\n';
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

}  // namespace

void AppendToDigest(const std::string& messageFile, const platform::RecordView& list,
                    const std::string& listDomain) {
  const std::string folder = ListFolder(listDomain, list);
  const std::string date = core::FormatDateTime("yyyymmdd", platform::Now());
  const std::string to = FirstLine(messageFile, "To: ");
  const std::string from = FirstLine(messageFile, "From: ");
  const std::string replyTo = FirstLine(messageFile, "Reply-To: ");
  const std::string subject = FirstLine(messageFile, "Subject: ");
  std::string body;
  int lineIndex = 0;
  core::ReadMessageBody(messageFile, body, 0, lineIndex);
  platform::CreateFolders(folder);

  const std::string index = folder + date + ".lst";
  const std::string texts = folder + date + ".tmp";
  platform::FileLock lock(index, platform::LockMode::Exclusive);
  platform::AppendToFile(index, subject + " [" + from + "]\r\n");
  std::string written;
  platform::ReadWholeFile(index, written);
  const size_t n = CountLines(written);

  const std::string delimiter = core::ListServerText(core::ListServerTextId::clsMessageDelimiter);
  std::string item = core::ListServerText(core::ListServerTextId::clsMessageItem);
  if (const size_t at = item.find("%d"); at != std::string::npos) item.replace(at, 2, std::to_string(n));
  std::string block = delimiter + "\r\n" + item + "\r\n" + delimiter + "\r\n\r\n";
  block += "From: " + from + "\r\n";
  block += "To: " + to + "\r\n";
  if (!replyTo.empty()) block += "Reply-To: " + replyTo + "\r\n";
  block += "Subject: " + subject + "\r\n\r\n";
  block += body + "\r\n";
  platform::AppendToFile(texts, block);
}

}  // namespace delivery
