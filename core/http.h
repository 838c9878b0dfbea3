// A small HTTP/1.0 client that fetches one URL into a file of the
// temporary folder: plain HTTP, or HTTP over TLS (core/tls.h) for https
// addresses; Basic credentials from the URL, the first cookie the server
// sets sent back, 301 and 302 followed up to a depth of 32, an optional
// HTTP proxy.
#pragma once
#include <cstdint>
#include <string>

namespace core {

class TCustomWinSocket;

// Fetches url ("http://" or "https://", optionally user:password@host:port)
// into a new file of the temporary folder whose name lands in fileName; ""
// when the fetch failed (no connection, no trusted TLS peer naming the
// host, a status other than 200, 301 or 302, a body cut short (fewer bytes
// than Content-Length, a chunked body without its last chunk, a reset, a
// TLS peer gone without close_notify, no data for the reply wait), a redirect without Location or
// past the depth, a reply header over 64 KiB or without its end, a 200
// without anything to write, a URL or Location holding a byte below 32).
// method: "" is GET. extraHeaders: lines ending in CRLF, sent after Host
// (also on redirects). redirectDepth: 0 for a first call. proxy: "" or
// host[:port]. includeHeaders: the reply header goes first in the file.
void DownloadURLToFile(const std::string& url, bool includeHeaders, const std::string& method,
                       const std::string& extraHeaders, int redirectDepth, const std::string& proxy,
                       std::string& fileName);

// Reads from the connected socket into text: one chunk of at most 2048
// bytes with oneChunk, else until text holds CRLF CRLF (or, with no end in
// sight, more than kMaxHTTPHeader bytes). A wait of 300 s without data or a
// read of nothing closes the socket.
void ReadHTTPReply(TCustomWinSocket& socket, bool oneChunk, std::string& text);
constexpr size_t kMaxHTTPHeader = 65536;

// The redirect target of a relative Location against the request path: the
// folder of basePath (its query dropped) and the Location's path with ".."
// resolved, then the Location's query.
std::string ResolveRedirectPath(const std::string& basePath, const std::string& location);

// For tests: the wait for each part of a reply (300 s by default) and the
// download socket's receive time-out (0: the socket's default, 60 s).
void SetHTTPWaits(uint32_t replyWaitMs, uint32_t socketTimeoutMs);

}  // namespace core
