// Message headers and MIME parts (MimeUnit): header values of stored
// messages, the header block of a message or part, the decoded text of a
// message body, and rewriting a message file with a header added, replaced
// or removed.
//
// Messages are files in the Internet message format; lines end with CR LF,
// and files whose lines end with a bare LF are read and rewritten as well.
// A header block is read up to the first empty line, the end of the source,
// or the limits below: past them the block is read as if it ended there.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace core {

constexpr size_t kHeaderMaxChars = 65535;  // header text read, in characters
constexpr int kHeaderMaxLines = 2048;      // header lines read
// Multipart levels a walk over a message's parts follows; a multipart
// nested deeper is taken as one part (its lines are that part's body).
constexpr int kMaxMimeNesting = 32;

// The separator between the entries of ReadHeaderValue's mode 2.
constexpr char kHeaderValueSeparator = '\xff';

// A message file read line by line. A line ends at LF; a CR just before the
// LF belongs to the line end. A last line without LF is a line too.
class TMessageReader {
 public:
  TMessageReader() = default;
  TMessageReader(const TMessageReader&) = delete;
  TMessageReader& operator=(const TMessageReader&) = delete;

  // Opens the file for reading (shared). False when it cannot be opened.
  bool Open(std::string_view fileName);
  bool IsOpen() const { return file_.IsOpen(); }
  void Close();
  // The next line without its line end; false at the end of the file and
  // after a read error, which Failed() then tells.
  bool ReadLine(std::string& line);
  // The next piece of a line, at most maxBytes (> 0) long, without the line
  // end; `more` is true when the line goes on in the next piece. A line of
  // any length is so read with bounded memory. False as ReadLine.
  bool ReadLinePiece(std::string& piece, size_t maxBytes, bool& more);
  bool Failed() const { return !error_.ok(); }
  const platform::FsResult& Error() const { return error_; }
  // True when every byte of the file has been taken.
  bool Eof();
  // Byte offset of the next line in the file.
  uint64_t Offset() const { return base_ + pos_; }
  // The line end of the line last read: true for a bare LF.
  bool LastEndBareLF() const { return lastBareLF_; }
  // The line end of the line last read: false when it had none (end of file).
  bool LastHadLineEnd() const { return lastHadEnd_; }

 private:
  bool Fill();
  bool TakeLine(std::string& out, size_t nl);

  platform::File file_;
  std::string buf_;
  size_t pos_ = 0;
  uint64_t base_ = 0;  // file offset of buf_[0]
  bool atEnd_ = false;
  bool lastBareLF_ = false;
  bool lastHadEnd_ = false;
  platform::FsResult error_;  // the read error that ended the file
};

// ---- Header values ----

// The value of a header. The source is `text` when it is not empty, else the
// file; headerName ("Subject: ") and startAfter are trimmed and matched
// without regard to case as prefixes at the start of a line. With startAfter,
// the search begins after the first line starting with it.
//  mode 0: the first match, TrimBlanks-ed; continuation lines appended
//          without their first (folding) character;
//  mode 1: the same for the last match;
//  mode 2: every match as the name as written + the rest of the line + CR LF
//          + each continuation line whole + CR LF, then the byte 255.
// An empty header name finds nothing.
std::string ReadHeaderValue(std::string_view fileName, std::string_view headerName, bool& found,
                            int mode = 0, std::string_view startAfter = {},
                            std::string_view text = {});
std::string GetHeaderValue(std::string_view fileName, std::string_view headerName, int mode = 0,
                           std::string_view startAfter = {}, std::string_view text = {});
// Mode 0 from the file, no start-after text.
std::string GetFileHeader(std::string_view fileName, std::string_view headerName);

// Every header line followed by CR LF, up to (not including) the empty
// line. False when the file cannot be opened.
bool ReadHeaderBlock(std::string_view fileName, std::string& headers);

// The values of one header block of a message or part. Each is at most 255
// characters.
struct TMimePartHeaders {
  std::string MajorType;  // before the "/" of the media type, case kept
  std::string SubType;    // after it (the whole word when it has no "/")
  std::string Encoding;   // Content-Transfer-Encoding, trimmed
  std::string Charset;
  std::string ContentID;
  std::string FileName;   // from name= / filename=, RFC 2047-decoded
  std::string Boundary;
};

// Reads one header block from f. With haveLine, `line` is its first line
// (already read by the caller; added to headers, not counted). Every line
// read is added to headers with CR LF; the block ends at the end of the file,
// at an empty line (whose CR LF is in headers), when headers exceed 65,535
// characters or when more than 2,048 lines were read.
void ReadMimeHeaders(TMessageReader& f, TMimePartHeaders& part, bool haveLine,
                     std::string_view line, std::string& headers);

// The value of parameter `name` in a header value: quoted (up to the next
// double quote) or up to `terminator`, trimmed; "" when absent. With
// wholeParam the name must stand at the start or after LF, blank, ",", ":"
// or ";".
std::string GetHeaderParam(std::string_view name, std::string_view value, char terminator,
                           bool wholeParam = false);

// The transfer-encoding code of a Content-Transfer-Encoding value:
// base64 0, (x-)uuencode 1, quoted-printable 3, anything else 2.
int TransferEncodingCode(std::string_view encoding);

// ---- Body ----

// Appends the decoded text of the message's parts of the wanted content
// type ("" = text/plain or untyped parts) to body. Attachments (parts with a
// file name) are skipped. lineIndex decoded lines are skipped first; on
// return lineIndex counts the decoded lines before the end of what was
// collected. With maxLen not 0, collecting stops once this call collected at
// least maxLen characters; the result is then true when the file was not
// read to its end, so a further call with the same lineIndex continues.
// charset (when given) receives the charset of a selected part. False when
// the file cannot be opened (body unchanged).
bool ReadMessageBody(std::string_view fileName, std::string& body, size_t maxLen,
                     int& lineIndex, std::string_view contentType = {},
                     std::string* charset = nullptr);

// ---- Rewriting ----

// Writes head followed by the source's bytes from offset on to dest
// (replaced). False when dest cannot be created or written, or when the
// source cannot be opened or read (dest then holds what was written). When source and dest are the same
// file, the new contents replace it whole.
bool RewriteMessageFile(std::string_view source, std::string_view dest, uint64_t offset,
                        std::string_view head);

// The following write the new message to outFile (newFile, or fileName +
// ".tmp" when newFile is empty) and leave the message file untouched; the
// caller replaces it. The header line is name + TrimBlanks(value); a line
// break inside the value is kept only as a fold (followed by a blank or
// TAB; one is inserted when missing), so a value never starts a header of
// its own. New header lines take the line end of the message's first line.
// False (nothing written) for an empty name or one holding CR or LF, or
// when the output cannot be written.

// Adds a header at the top of the header block (atTop) or at its end.
bool AddMessageHeader(std::string_view fileName, std::string_view name, std::string_view value,
                      std::string_view newFile, bool atTop, std::string& outFile);
// Removes the first header of that name with its continuation lines and,
// unless remove, adds it at the end of the header block with the new value.
// A missing header is added only with addIfMissing. The file is rewritten
// even when nothing changed.
bool SetMessageHeader(std::string_view fileName, std::string_view name, std::string_view value,
                      bool addIfMissing, std::string_view newFile, bool remove,
                      std::string& outFile);
bool RemoveMessageHeader(std::string_view fileName, std::string_view name,
                         std::string_view newFile, std::string& outFile);

// ---- Small helpers ----

// A header value made safe to write (the form the editors above write):
// TrimBlanks-ed, and every line break inside it turned into one fold
// (eol followed by a blank or TAB), so it never starts a header of its own.
std::string FoldHeaderValue(std::string_view value, std::string_view eol = "\r\n");
// A text made safe to stand in a header line: NUL bytes dropped and, when it
// holds a line break, folded as FoldHeaderValue folds (CR LF).
std::string SafeHeaderText(std::string_view text);

// "begin NNN name" of a uuencoded body: three octal digits and a name; the
// first word of the name goes to fileName.
bool ParseUUBeginLine(std::string_view line, std::string& fileName);
// The charset parameter of Content-Type, else the charset of the first
// RFC 2047 word of the Subject, else "".
std::string GetMessageCharset(std::string_view fileName);
// Folds s at blanks: every `width` characters from the last fold, the next
// blank becomes CR LF + foldChar. A width below 3 changes nothing.
void FoldLongLine(std::string& s, char foldChar, int width);

}  // namespace core
