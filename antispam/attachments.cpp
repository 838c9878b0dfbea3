#include "antispam/attachments.h"

#include <array>
#include <cstring>

#include "core/codecs.h"
#include "core/mime.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/folders.h"

namespace antispam {

namespace {

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

std::string FileNameOf(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The extension of a name with its dot, when it is short enough to be one.
std::string ShortExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot > 16) return ".tmp";
  return std::string(name.substr(dot));
}

// A cleaned name that would still name the folder or its parent is no name.
std::string SafeName(std::string_view raw) {
  std::string name = CleanFileName(raw);
  if (name == "." || name == "..") name.clear();
  return name;
}

// Base64 decoding across line ends: bits left over at the end of one line
// go on with the next, so lines of any length decode as one text.
class Base64Stream {
 public:
  Base64Stream() {
    values_.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) values_[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  void Decode(std::string_view line, std::string& out) {
    for (char ch : line) {
      const int v = values_[static_cast<unsigned char>(ch)];
      if (v < 0) continue;
      acc_ = (acc_ << 6) | static_cast<uint32_t>(v);
      bits_ += 6;
      if (bits_ >= 8) {
        bits_ -= 8;
        out.push_back(static_cast<char>((acc_ >> bits_) & 0xff));
      }
    }
  }

 private:
  std::array<int8_t, 256> values_{};
  uint32_t acc_ = 0;
  int bits_ = 0;
};

// The line ends with a soft break: "=" after the text, blanks ignored.
bool SoftBreak(std::string_view line) {
  size_t n = line.size();
  while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) --n;
  return n > 0 && line[n - 1] == '=';
}

// One file being written from decoded body lines: Base64 across lines,
// uuencode and quoted-printable line by line, any other line as it stands
// with CR LF. A quoted-printable hard line break is written when the next
// line comes: the last one belongs to the boundary that ends the part.
class PartFile {
 public:
  bool Create(const std::string& path) {
    path_ = path;
    return file_.TryOpen(path, platform::OpenMode::Create).ok();
  }
  bool IsOpen() const { return file_.IsOpen(); }
  const std::string& Path() const { return path_; }

  void Line(std::string_view line, int code) {
    switch (code) {
      case core::kEncodingBase64:
        b64_.Decode(line, buf_);
        break;
      case core::kEncodingUUEncode:
        if (!line.empty()) buf_ += core::DecodeLine(core::kEncodingUUEncode, line);
        break;
      case core::kEncodingQuotedPrintable:
        QuotedPrintableLine(line);
        break;
      default:
        buf_.append(line.data(), line.size());
        buf_ += "\r\n";
        break;
    }
    if (buf_.size() >= kFlushAt) Flush();
  }
  // Decoded bytes as they stand (uuencoded blocks).
  void Bytes(std::string_view bytes) {
    buf_.append(bytes.data(), bytes.size());
    if (buf_.size() >= kFlushAt) Flush();
  }
  // atBoundary: the part ended at a boundary line, which takes its last
  // line break; at the end of the message the break is the part's.
  void Close(bool atBoundary = false) {
    if (!file_.IsOpen()) return;
    if (breakPending_ && !atBoundary) buf_ += "\r\n";
    breakPending_ = false;
    Flush();
    file_.Close();
  }
  // False once a write failed (the file is then short).
  bool WritesOk() const { return writesOk_; }

 private:
  static constexpr size_t kFlushAt = 256 * 1024;
  void Flush() {
    if (!buf_.empty() && file_.IsOpen() && !file_.TryWrite(buf_)) writesOk_ = false;
    buf_.clear();
  }
  void QuotedPrintableLine(std::string_view line) {
    if (breakPending_) buf_ += "\r\n";
    const size_t before = buf_.size();
    buf_ += core::QuotedPrintableDecodeLines(line);
    breakPending_ = !SoftBreak(line) && buf_.size() >= before + 2;
    if (breakPending_) buf_.resize(buf_.size() - 2);
  }

  platform::File file_;
  std::string path_;
  std::string buf_;
  Base64Stream b64_;
  bool breakPending_ = false;
  bool writesOk_ = true;
};

class Extractor {
 public:
  Extractor(std::string_view messageFile, int32_t partTag, std::string_view folder,
            bool overwrite, bool noHTMLParts, bool wholeMessage, TAttachmentList& list,
            const EncodingCodeFn& encodingCode, const ExtractLimits& limits)
      : encodingCode_(encodingCode),
        limits_(limits),
        messageFile_(messageFile),
        folder_(folder),
        tag_(partTag),
        overwrite_(overwrite),
        noHTML_(noHTMLParts),
        whole_(wholeMessage),
        list_(list),
        start_(list.size()) {}

  const ExtractOutcome& Outcome() const { return outcome_; }

  bool Run() {
    if (!f_.Open(messageFile_)) return false;
    core::TMimePartHeaders top;
    std::string headers;
    core::ReadMimeHeaders(f_, top, false, {}, headers);
    if (top.MajorType.empty() && top.Boundary.empty()) {
      std::string undeclared = FindUndeclaredBoundary();
      if (!undeclared.empty()) {
        // Read again from the top and walk the body as a multipart.
        f_.Close();
        if (!f_.Open(messageFile_)) return false;
        core::ReadMimeHeaders(f_, top, false, {}, headers);
        top.Boundary = undeclared;
        undeclared_ = true;
      } else {
        f_.Close();
        if (!f_.Open(messageFile_)) return false;
        core::ReadMimeHeaders(f_, top, false, {}, headers);
      }
    }
    Entity(top, 0);
    if (f_.Failed()) LeftOut("the message could not be read to its end");
    f_.Close();
    if (whole_) {
      platform::CreateFolders(folder_);
      const std::string copy = folder_ + FileNameOf(messageFile_);
      if (platform::CopyFile(messageFile_, copy, false))
        AddScanAttachment(list_, copy, FileNameOf(messageFile_), true, tag_, messageFile_);
    }
    for (size_t i = start_; i < list_.size(); ++i) {
      const int64_t size = platform::FileSize(list_[i].File);
      list_[i].Size = size > 0 ? static_cast<uint32_t>(std::min<int64_t>(size, UINT32_MAX)) : 0;
    }
    return true;
  }

 private:
  bool Next() {
    if (haveLine_) {
      haveLine_ = false;
      return true;
    }
    return f_.ReadLine(line_);
  }
  // The innermost open level whose delimiter the line starts with; -1.
  int DelimiterLevel(const std::string& line) const {
    if (line.size() < 2 || line[0] != '-' || line[1] != '-') return -1;
    for (int i = static_cast<int>(delims_.size()) - 1; i >= 0; --i)
      if (line.compare(0, delims_[i].size(), delims_[i]) == 0) return i;
    return -1;
  }
  bool LimitReached() const { return list_.size() - start_ > limits_.maxFiles; }
  // A part or block that would be written was not: the message is not
  // extracted whole (the first reason is kept).
  void LeftOut(const std::string& cause) {
    if (!outcome_.whole) return;
    outcome_.whole = false;
    outcome_.cause = cause;
  }
  void LeftOutForCount() {
    LeftOut("more than " + std::to_string(limits_.maxFiles + 1) + " parts");
  }

  // A line starting with "--", without blanks and at least three long,
  // followed directly by a "Content-" line: its text after "--" is taken as
  // the boundary of a message that declares none.
  std::string FindUndeclaredBoundary() {
    std::string prev, line;
    bool prevOk = false;
    while (f_.ReadLine(line)) {
      if (prevOk && StartsNoCase(line, "content-")) return prev.substr(2);
      prevOk = line.size() >= 3 && line[0] == '-' && line[1] == '-' &&
               line.find(' ') == std::string::npos;
      if (prevOk) prev = line;
    }
    return {};
  }

  void Entity(const core::TMimePartHeaders& h, int depth) {
    if (!h.Boundary.empty() && depth < limits_.maxNesting) {
      Multipart(h.Boundary, depth);
      return;
    }
    if (!h.Boundary.empty())
      LeftOut("parts nested deeper than " + std::to_string(limits_.maxNesting) + " levels");
    Leaf(h);
  }

  void Multipart(const std::string& boundary, int depth) {
    delims_.push_back("--" + boundary);
    const int level = static_cast<int>(delims_.size()) - 1;
    const size_t delimSize = delims_.back().size();
    while (Next()) {
      const int at = DelimiterLevel(line_);
      if (at < 0) continue;  // preamble or epilogue
      if (at < level) {      // an outer boundary closes this level too
        haveLine_ = true;
        break;
      }
      // The closing line ends this level; what follows belongs to the
      // enclosing one.
      if (line_.size() >= delimSize + 2 && line_.compare(delimSize, 2, "--") == 0) break;
      core::TMimePartHeaders part;
      std::string headers;
      core::ReadMimeHeaders(f_, part, false, {}, headers);
      if (platform::AsciiLowerCase(part.MajorType) == "message" &&
          platform::AsciiLowerCase(part.SubType) == "rfc822") {
        core::TMimePartHeaders inner;
        headers.clear();
        core::ReadMimeHeaders(f_, inner, false, {}, headers);
        part = inner;
      }
      Entity(part, depth + 1);
    }
    delims_.pop_back();
  }

  std::string NamedPath(const std::string& folder, const std::string& name) {
    std::string path = folder + name;
    if (!overwrite_ && platform::PathExists(path))
      path = store::MakeUniqueFileName(folder, "." + name, false);
    return path;
  }

  // Creates the file of a part (a generated name when the message's name
  // cannot be created, so a part is never left unscanned for its name).
  bool CreatePart(PartFile& out, const std::string& folder, const std::string& name,
                  const std::string& generatedExt) {
    platform::CreateFolders(folder);
    std::string path = name.empty() ? store::MakeUniqueFileName(folder, generatedExt, false)
                                    : NamedPath(folder, name);
    if (!path.empty() && platform::PathIsInside(path, folder) && out.Create(path)) return true;
    if (name.empty()) return false;
    path = store::MakeUniqueFileName(folder, ShortExtension(name), false);
    return !path.empty() && out.Create(path);
  }

  void Leaf(const core::TMimePartHeaders& h) {
    const std::string name = SafeName(h.FileName);
    // A name that cleaning leaves as nothing (or "." / "..") still marks an
    // attachment: it is written under a generated name.
    const bool hadName = name.empty() && !core::Trim(h.FileName).empty();
    const std::string major = platform::AsciiLowerCase(h.MajorType);
    const std::string sub = platform::AsciiLowerCase(h.SubType);
    const int code = encodingCode_ ? encodingCode_(h.Encoding) : core::TransferEncodingCode(h.Encoding);
    PartFile part;
    bool created = false;
    const bool wanted = !name.empty() || hadName || (major == "text" && sub == "html" && !noHTML_) ||
                        (whole_ && !undeclared_);
    if (wanted && LimitReached()) {
      LeftOutForCount();
    } else if (wanted) {
      if (!name.empty()) {
        created = CreatePart(part, folder_, name, {});
      } else if (hadName) {
        created = CreatePart(part, folder_, {}, ".tmp");
      } else if (major == "text" && sub == "html" && !noHTML_) {
        created = CreatePart(part, folder_, {}, ".html");
      } else {
        created = CreatePart(part, folder_, {}, ".tmp");
      }
      if (!created) LeftOut("a part could not be written");
    }
    PartFile block;  // a uuencoded block inside this part's text
    std::string blockName;
    bool atBoundary = false;
    while (Next()) {
      if (!delims_.empty() && DelimiterLevel(line_) >= 0) {
        haveLine_ = true;
        atBoundary = true;
        break;
      }
      std::string_view body = line_;
      if (!body.empty() && body[0] == '.') body.remove_prefix(1);
      if (part.IsOpen()) part.Line(body, code);
      if (code == core::kEncodingUUEncode) continue;  // the part itself is the block
      if (body.size() > 10 && StartsNoCase(body, "begin ")) {
        std::string uuName;
        if (core::ParseUUBeginLine(body, uuName)) {
          CloseBlock(block, blockName);
          OpenBlock(block, uuName, blockName);
          continue;
        }
      }
      if (block.IsOpen()) {
        if (platform::AsciiLowerCase(core::TrimBlanks(body)) == "end") {
          CloseBlock(block, blockName);
        } else {
          block.Line(body, core::kEncodingUUEncode);
        }
      }
    }
    CloseBlock(block, blockName);
    part.Close(atBoundary);
    if (!part.WritesOk()) LeftOut("a part could not be written whole");
    if (created) AddScanAttachment(list_, part.Path(), name, name.empty(), tag_, messageFile_);
  }

  void OpenBlock(PartFile& block, const std::string& uuName, std::string& blockPath) {
    blockPath.clear();
    if (LimitReached()) {
      LeftOutForCount();
      return;
    }
    const std::string folder = tag_ != -1 ? folder_ + "scan\\" : folder_;
    if (CreatePart(block, folder, SafeName(uuName), ".tmp")) {
      blockPath = block.Path();
    } else {
      LeftOut("a uuencoded block could not be written");
    }
  }
  void CloseBlock(PartFile& block, std::string& blockPath) {
    if (blockPath.empty()) return;
    block.Close();
    if (!block.WritesOk()) LeftOut("a uuencoded block could not be written whole");
    AddScanAttachment(list_, blockPath, {}, true, tag_, messageFile_);
    blockPath.clear();
    block = PartFile();
  }

  core::TMessageReader f_;
  EncodingCodeFn encodingCode_;
  ExtractLimits limits_;
  ExtractOutcome outcome_;
  std::string messageFile_;
  std::string folder_;
  int32_t tag_;
  bool overwrite_, noHTML_, whole_;
  TAttachmentList& list_;
  size_t start_;
  bool undeclared_ = false;
  std::vector<std::string> delims_;
  std::string line_;
  bool haveLine_ = false;
};

}  // namespace

std::string CleanFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u < 32) continue;
    if (std::strchr("\"*/:<>?\\|", ch) != nullptr) continue;
    out.push_back(ch);
  }
  return out;
}

void AddScanAttachment(TAttachmentList& list, std::string_view filePath, std::string_view name,
                       bool generated, int32_t partTag, std::string_view messageFile) {
  TAttachmentObject o;
  o.File = std::string(filePath);
  o.Name = std::string(name);
  o.Generated = generated ? 1 : 0;
  o.PartTag = partTag;
  o.MessageFile = std::string(messageFile);
  list.push_back(std::move(o));
}

bool ExtractAttachments(std::string_view messageFile, int32_t partTag, std::string_view folder,
                        bool overwrite, bool noHTMLParts, bool wholeMessage,
                        TAttachmentList& attachments, const EncodingCodeFn& encodingCode,
                        const ExtractLimits& limits, ExtractOutcome* outcome) {
  std::string dir(folder);
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  Extractor e(messageFile, partTag, dir, overwrite, noHTMLParts, wholeMessage, attachments,
              encodingCode, limits);
  const bool read = e.Run();
  if (outcome) {
    *outcome = e.Outcome();
    if (!read) *outcome = {false, "the message could not be opened"};
  }
  return read;
}

std::string KeepFileInFolder(const std::string& src, const std::string& folder,
                             const std::string& name, bool move) {
  auto put = [&](const std::string& dest, bool replace) {
    return move ? platform::MoveFile(src, dest, replace) : platform::CopyFile(src, dest, !replace);
  };
  const std::string dest = folder + name;
  if (name.empty() || !platform::PathIsInside(dest, folder)) return {};
  if (!platform::PathExists(dest) && put(dest, false)) return dest;
  const std::string unique = store::MakeUniqueFileName(folder, "." + name, false);
  if (unique.empty()) return {};
  if (put(unique, true)) return unique;
  platform::DeleteFile(unique);
  return {};
}

void DeleteExtractedFiles(TAttachmentList& attachments, std::string_view folder) {
  for (const TAttachmentObject& o : attachments) {
    if (!o.File.empty()) platform::DeleteFile(o.File);
    if (!o.RepairedCopy.empty()) platform::DeleteFile(o.RepairedCopy);
  }
  attachments.clear();
  // The folder is the caller's own: names claimed for parts that could
  // not be written go with it.
  if (!folder.empty()) platform::DeleteTree(folder);
}

}  // namespace antispam
