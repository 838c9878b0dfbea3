/*
 * Runs a request and reply exchange over a single BEEP channel, with all state kept in the
 * caller's TBEEPSession. BEEPConnect must come first: it resets the session, swaps greetings and,
 * if asked, moves the socket to TLS and greets again. After that, SendBEEPMessage builds and sends
 * a frame, ReadBEEPFrame cuts the next one out of the session's buffer, and ParseBEEPFrame splits
 * it into type, content type and body. A failed send or read leaves the socket closed, so later
 * calls answer false until the next connect.
 */
#include "client/beep.h"

#include <algorithm>

#include "core/hosts.h"
#include "core/strings.h"
#include "core/tls.h"
#include "core/xml.h"
#include "platform/codepage.h"

namespace client {

namespace {

constexpr uint8_t kTlsMethod = 2;
constexpr size_t kReadBlock = 2048;
constexpr const char* kBeepXml = "application/beep+xml";
constexpr const char* kTrailer = "END\r\n";

// Closes but keeps the socket object, so the send and read loops see Connected turn false; only
// BEEPDisconnect releases it.
void CloseSocket(TBEEPSession& s) {
  if (s.socket && s.socket->Connected) s.socket->Close();
}

bool IsDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The payload size from a header line; false when the line is no frame
// header or announces more than the limit.
bool HeaderPayloadSize(std::string_view line, uint32_t& size) {
  // The caller cuts the line before the LF, so a CR may still be at its end.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string type = core::ExtractFieldCollapsed(line, 0, ' ');
  if (type != "MSG" && type != "RPY" && type != "ERR" && type != "ANS" && type != "NUL") return false;
  // Fields 1 to 5 are channel, message number, continuation mark, sequence number and size; "RPY 0
  // 0 . 0 52" gives a size of 52.
  for (int i = 1; i <= 5; i++) {
    const std::string f = core::ExtractFieldCollapsed(line, i, ' ');
    if (i == 3 ? (f != "." && f != "*") : !IsDigits(f)) return false;
  }
  const std::string n = core::ExtractFieldCollapsed(line, 5, ' ');
  // At most nine digits means stoull cannot throw and the value fits 32 bits even before the limit
  // is checked.
  if (n.size() > 9) return false;
  const uint64_t v = std::stoull(n);
  if (v > kMaxBeepFramePayload) return false;
  size = static_cast<uint32_t>(v);
  return true;
}

bool SendGreeting(TBEEPSession& s) { return SendBEEPMessage("<greeting />", "RPY", kBeepXml, s); }

}  // namespace

TBEEPSession::~TBEEPSession() { BEEPDisconnect(*this); }

void BuildBEEPFrame(const std::string& frameType, const std::string& payload, const std::string& contentType,
                    std::string& frame, bool complete, int32_t& seqNo, int32_t msgNo, int32_t channel) {
  std::string body = payload;
  // The header block counts towards the announced size. For the greeting, 38 bytes of header block
  // plus 14 of payload with its CRLF give 52, so the next frame's sequence number is 52.
  if (!contentType.empty()) body = "Content-Type: " + contentType + "\r\n\r\n" + body;
  frame = frameType + " " + std::to_string(channel) + " " + std::to_string(msgNo) + " " + (complete ? "." : "*") +
          " " + std::to_string(seqNo) + " " + std::to_string(body.size()) + "\r\n" + body + "END\r\n";
  seqNo += static_cast<int32_t>(body.size());
}

void ParseBEEPFrame(std::string& frame, std::string& frameType, std::string& contentType, bool trimBody) {
  contentType.clear();
  // The type must be taken first, because the erase below removes the header line along with the
  // content headers.
  frameType = core::ExtractFieldCollapsed(frame, 0, ' ');
  const size_t split = frame.find("\r\n\r\n");
  if (split != std::string::npos) {
    const std::string header = frame.substr(0, split + 4);
    frame.erase(0, split + 4);
    // Only the search uses the lowered copy; the value is cut from the original at the same
    // offsets, so its case survives.
    const std::string lower = platform::AsciiLowerCase(header);
    const size_t at = lower.find("content-type: ");
    if (at != std::string::npos) {
      // 13 is the length of "content-type:" without its space, which Trim then removes.
      const size_t from = at + 13;
      size_t end = header.find("\r\n", from);
      if (end == std::string::npos) end = header.size();
      contentType = core::Trim(header.substr(from, end - from));
    }
  }
  if (trimBody) frame = core::Trim(frame);
}

bool BEEPDisconnect(TBEEPSession& s) {
  // Each part is tested first, so this also works on a session that was never connected or is
  // already disconnected; the destructor and BEEPConnect rely on that. The socket goes before the
  // TLS context its connection may still be using.
  if (s.socket) {
    CloseSocket(s);
    s.socket.reset();
  }
  if (s.tlsContext) {
    core::SSLFreeContext(s.tlsContext);
    s.tlsContext = nullptr;
  }
  const uint32_t wait = s.waitMs;
  // Swapping with an empty string gives the memory back, which clear() need not do; a large frame
  // may have grown the buffer to megabytes.
  std::string().swap(s.buffer);
  s.seqNo = 0;
  s.connected = false;
  s.server.clear();
  s.port = 0;
  s.tls = false;
  s.waitMs = wait;
  return true;
}

bool SendBEEPMessage(const std::string& payload, const std::string& frameType, const std::string& contentType,
                     TBEEPSession& s) {
  if (!s.socket || !s.socket->Connected) return false;
  std::string frame;
  BuildBEEPFrame(frameType, payload + "\r\n", contentType, frame, true, s.seqNo, 0, 0);
  size_t at = 0;
  // SendBuf may take only part of the data, so the loop goes on from the first unsent byte.
  while (at < frame.size()) {
    const int n = s.socket->SendBuf(frame.data() + at, static_cast<int>(std::min<size_t>(frame.size() - at, 65536)));
    if (n <= 0) {
      CloseSocket(s);
      return false;
    }
    at += static_cast<size_t>(n);
  }
  return true;
}

bool ReadBEEPFrame(TBEEPSession& s, std::string& frame) {
  frame.clear();
  // Zero means the header line has not been parsed yet; a real length is never zero, as it
  // includes the header line and trailer.
  size_t length = 0;
  char block[kReadBlock];
  while (s.socket && s.socket->Connected) {
    if (length == 0) {
      const size_t lf = s.buffer.find('\n');
      if (lf == std::string::npos && s.buffer.size() > kMaxBeepHeaderLine) break;  // no header line
      if (lf != std::string::npos) {
        uint32_t size = 0;
        if (lf > kMaxBeepHeaderLine || !HeaderPayloadSize(std::string_view(s.buffer).substr(0, lf), size)) break;
        // Header line with its LF, payload and the five trailer bytes: "RPY 0 0 . 0 52" CRLF is 16
        // bytes, so the length is 52 + 16 + 5 = 73, of which 68 are returned.
        length = size + (lf + 1) + 5;
      }
    }
    if (length != 0 && s.buffer.size() >= length) {
      // A frame ends with its trailer: anything else is a payload of
      // another size than announced, or no frame at all.
      if (s.buffer.compare(length - 5, 5, kTrailer) != 0) break;
      frame = s.buffer.substr(0, length - 5);
      // Bytes after the trailer belong to the next frame and stay for the next call.
      s.buffer.erase(0, length);
      return true;
    }
    // The limit applies to each wait, not to the whole frame.
    if (!s.socket->WaitForData(s.waitMs)) {
      CloseSocket(s);
      return false;
    }
    const int n = s.socket->ReceiveBuf(block, sizeof block);
    if (n <= 0) {
      CloseSocket(s);
      return false;
    }
    s.buffer.append(block, static_cast<size_t>(n));
    s.bufferPeak = std::max(s.bufferPeak, s.buffer.size());
  }
  // A refused frame: the stream cannot be followed any further.
  CloseSocket(s);
  std::string().swap(s.buffer);
  return false;
}

bool BEEPConnect(const std::string& server, uint16_t port, TBEEPSession& s, bool useTls) {
  BEEPDisconnect(s);
  s.socket = std::make_unique<core::TCustomWinSocket>();
  std::string ip, host;
  uint16_t p = port;
  core::SplitHostPort(server, port, ip, host, p);
  // Every failure from here on goes through this, so a failed connect leaves neither a socket nor
  // a TLS context behind.
  auto fail = [&] {
    BEEPDisconnect(s);
    return false;
  };
  if (s.socket->Connect(host, ip, p) != 0) return fail();
  std::string greeting;
  const bool greeted = ReadBEEPFrame(s, greeting);
  // After a failed read the socket is already closed, so this sends nothing.
  SendGreeting(s);
  if (!greeted) return fail();
  if (useTls) {
    if (!core::CreateSSLClientContext(kTlsMethod, s.tlsContext) ||
        greeting.find(kBeepTlsProfile) == std::string::npos)
      return fail();
    core::TXMLObject start;
    start.Name = "start";
    start.AddAttribute("number", "1", true);
    core::TXMLObject* profile = start.AddChild("profile", "<![CDATA[<ready />]]>", false);
    profile->AddAttribute("uri", kBeepTlsProfile, true);
    std::string reply;
    if (!SendBEEPMessage(start.GetXML(false, false), "MSG", kBeepXml, s) || !ReadBEEPFrame(s, reply)) return fail();
    // The server's certificate must be valid and name the server, as for
    // every TLS connection of the system.
    const int handshake = s.socket->StartTLS(s.tlsContext, host);
    bool accepted = false;
    int verify = 0;
    if (handshake <= 0 ||
        !core::CheckPeerCertificate(host.empty() ? ip : host, s.socket->TLSSession, handshake, nullptr, accepted,
                                    verify))
      return fail();
    if (!ReadBEEPFrame(s, greeting)) return fail();
    // The greeting after the handshake starts the numbering again, so the reset must come before
    // it is sent.
    s.seqNo = 0;
    if (!SendGreeting(s)) return fail();
  }
  s.tls = useTls;
  s.server = server.substr(0, 255);
  // The port actually connected to, which SplitHostPort may have changed from the argument.
  s.port = p;
  s.connected = true;
  return true;
}

}  // namespace client
