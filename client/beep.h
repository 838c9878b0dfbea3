// A BEEP client (RFC 3080 framing, RFC 3620 TLS profile) for one request and
// one reply at a time on channel 0 with message number 0: connect, exchange
// greetings, optionally switch to TLS, send and read whole frames.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/sockets.h"

namespace client {

// A frame whose payload exceeds this, whose header line does not parse, or
// whose payload is not followed by the trailer "END" CR LF, is refused: the
// connection is closed and the read answers false.
inline constexpr uint32_t kMaxBeepFramePayload = 16u * 1024u * 1024u;
// The longest header line accepted ("MSG 0 0 . <seqno> <size>" with room).
inline constexpr size_t kMaxBeepHeaderLine = 256;
inline constexpr const char* kBeepTlsProfile = "http://iana.org/beep/TLS";

struct TBEEPSession {
  TBEEPSession() = default;
  ~TBEEPSession();
  TBEEPSession(const TBEEPSession&) = delete;
  TBEEPSession& operator=(const TBEEPSession&) = delete;

  std::unique_ptr<core::TCustomWinSocket> socket;
  void* tlsContext = nullptr;
  std::string buffer;     // bytes read but not yet returned as a frame
  size_t bufferPeak = 0;  // the most bytes `buffer` held since the session was made
  int32_t seqNo = 0;      // payload bytes sent on channel 0 since the last greeting
  bool connected = false;
  std::string server;     // as passed to BEEPConnect, at most 255 characters
  uint16_t port = 0;
  bool tls = false;
  // How long a read waits for the server (milliseconds).
  uint32_t waitMs = 300000;
};

// The frame text: "<type> <channel> <msgno> <./*> <seqno> <size>" CRLF,
// payload (with a Content-Type header block when contentType is given),
// "END" CRLF. seqNo advances by the payload's size.
void BuildBEEPFrame(const std::string& frameType, const std::string& payload, const std::string& contentType,
                    std::string& frame, bool complete, int32_t& seqNo, int32_t msgNo, int32_t channel);
// Splits a frame returned by ReadBEEPFrame: frame becomes its body.
void ParseBEEPFrame(std::string& frame, std::string& frameType, std::string& contentType, bool trimBody);

bool BEEPConnect(const std::string& server, uint16_t port, TBEEPSession& session, bool useTls);
bool BEEPDisconnect(TBEEPSession& session);
// One complete frame on channel 0 (the payload gets a CRLF).
bool SendBEEPMessage(const std::string& payload, const std::string& frameType, const std::string& contentType,
                     TBEEPSession& session);
// The next whole frame without its trailer.
bool ReadBEEPFrame(TBEEPSession& session, std::string& frame);

}  // namespace client
