#include "core/http.h"

#include <atomic>
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/codecs.h"
#include "core/dateformat.h"
#include "core/folders.h"
#include "core/hosts.h"
#include "core/sockets.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/tls.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs.h"

namespace core {

namespace {

struct HttpState {
  std::atomic<uint32_t> counter{0};
  std::atomic<uint32_t> replyWaitMs{300000};
  std::atomic<uint32_t> socketTimeoutMs{0};  // 0: the socket's own
};

constexpr int kChunk = 2048;
constexpr size_t kBodyBlock = 65536;
constexpr int kMaxRedirectDepth = 32;
constexpr uint8_t kHttpTLSMethod = 2;

uint32_t ReplyWait() { return ModuleState<HttpState>().replyWaitMs.load(); }

bool HasControlByte(const std::string& s) {
  for (unsigned char c : s)
    if (c < 32) return true;
  return false;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  return platform::AsciiLowerCase(s.substr(0, std::char_traits<char>::length(prefix))) == prefix;
}

// The value of the first header line whose name is `name` (compared whole,
// without regard to case; blanks before the colon allowed), trimmed; false
// when there is none. The status line is no header line.
bool HeaderValue(const std::string& header, std::string_view name, std::string& value) {
  size_t pos = header.find("\r\n");
  while (pos != std::string::npos && pos + 2 < header.size()) {
    const size_t start = pos + 2;
    const size_t end = header.find("\r\n", start);
    const std::string line =
        header.substr(start, end == std::string::npos ? std::string::npos : end - start);
    pos = end;
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;  // the end, or a fold
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (platform::AsciiLowerCase(TrimRight(line.substr(0, colon))) !=
        platform::AsciiLowerCase(name))
      continue;
    value = Trim(line.substr(colon + 1));
    return true;
  }
  return false;
}

// Reads one block of the body: > 0 bytes; 0 at the end of the stream; -1
// for a failure (no data within the reply wait, a reset, a broken record).
long ReadBody(TCustomWinSocket& socket, char* buf, size_t size) {
  if (!socket.Connected) return 0;
  if (!socket.WaitForData(ReplyWait())) return -1;
  const int n = socket.ReceiveBuf(buf, static_cast<int>(size));
  if (n > 0) return n;
  return socket.ReadFailed ? -1 : 0;
}

// The body of a 200 reply after the bytes already read (`body`), into the
// file: exactly Content-Length bytes when given, the chunks of a chunked
// body up to its last chunk, else everything up to the end of the stream.
// False for a transfer that ended short.
bool ReceiveBody(TCustomWinSocket& socket, const std::string& header, bool headRequest,
                 std::string body, platform::File& file, bool& written) {
  std::string value;
  bool chunked = false;
  if (HeaderValue(header, "transfer-encoding", value)) {
    const std::string te = platform::AsciiLowerCase(value);
    chunked = te.size() >= 7 && te.compare(te.size() - 7, 7, "chunked") == 0;
  }
  int64_t length = -1;
  if (!chunked && HeaderValue(header, "content-length", value)) {
    if (value.empty() || value.size() > 18 ||
        value.find_first_not_of("0123456789") != std::string::npos)
      return false;
    length = std::stoll(value);
  }
  if (headRequest) return true;
  std::vector<char> buf(kBodyBlock);
  auto write = [&](const char* data, size_t n) {
    if (n == 0) return true;
    written = true;
    return static_cast<bool>(file.TryWrite(std::string_view(data, n)));
  };

  if (!chunked) {
    int64_t got = 0;
    auto take = [&](const char* data, size_t n) {
      if (length >= 0 && static_cast<int64_t>(n) > length - got)
        n = static_cast<size_t>(length - got);
      got += static_cast<int64_t>(n);
      return write(data, n);
    };
    if (!take(body.data(), body.size())) return false;
    while (length < 0 || got < length) {
      const long n = ReadBody(socket, buf.data(), buf.size());
      if (n < 0) return false;
      if (n == 0) return length < 0;  // an end before the length is a cut
      if (!take(buf.data(), static_cast<size_t>(n))) return false;
    }
    return true;
  }

  // Chunked: "<hex size>[;ext] CRLF <data> CRLF" ... "0 CRLF [trailers] CRLF".
  std::string pending = std::move(body);
  size_t at = 0;
  auto more = [&]() {
    pending.erase(0, at);
    at = 0;
    const long n = ReadBody(socket, buf.data(), buf.size());
    if (n <= 0) return false;  // a body without its last chunk is cut
    pending.append(buf.data(), static_cast<size_t>(n));
    return true;
  };
  auto line = [&](std::string& out) {
    for (;;) {
      const size_t crlf = pending.find("\r\n", at);
      if (crlf != std::string::npos) {
        out = pending.substr(at, crlf - at);
        at = crlf + 2;
        return true;
      }
      if (pending.size() - at > 4096 || !more()) return false;
    }
  };
  for (;;) {
    std::string sizeLine;
    if (!line(sizeLine)) return false;
    const std::string hex = Trim(sizeLine.substr(0, sizeLine.find(';')));
    if (hex.empty() || hex.size() > 15 ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return false;
    uint64_t left = std::stoull(hex, nullptr, 16);
    if (left == 0) break;
    while (left > 0) {
      if (at == pending.size() && !more()) return false;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, pending.size() - at));
      if (!write(pending.data() + at, n)) return false;
      at += n;
      left -= n;
    }
    std::string empty;
    if (!line(empty) || !empty.empty()) return false;
  }
  // Trailer lines up to the empty line.
  for (;;) {
    std::string trailer;
    if (!line(trailer)) return false;
    if (trailer.empty()) return true;
  }
}

// "<scheme>://<host or address, lower case>:<port>" of a URL: the lines that
// came from one server go back only to it.
std::string Origin(const std::string& url) {
  const bool tls = StartsWithNoCase(url, "https://");
  std::string ip, host;
  uint16_t port = 0;
  SplitHostPort(GetURLHost(url), tls ? 443 : 80, ip, host, port);
  return std::string(tls ? "https://" : "http://") +
         platform::AsciiLowerCase(host.empty() ? ip : host) + ":" + std::to_string(port);
}

// A new file of the temporary folder, created exclusively: the time to the
// second and the call counter, the next counter value on a clash.
bool CreateDownloadFile(platform::File& file, std::string& name) {
  std::string dir = GetTempDir();
  EnsureDirectory(dir);
  auto& counter = ModuleState<HttpState>().counter;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string hex = IntToHexStr(static_cast<int32_t>(counter.fetch_add(1) + 1));
    if (hex.size() < 4) hex.insert(0, 4 - hex.size(), '0');
    name = dir + FormatDateTime("yyyymmddhhnnss", platform::Now()) + hex.substr(0, 4) + ".tmp";
    if (file.Open(name, platform::OpenMode::CreateNew)) return true;
  }
  name.clear();
  return false;
}

void Download(const std::string& url, bool includeHeaders, const std::string& method,
              const std::string& callerHeaders, std::string carried, const std::string& carriedOrigin,
              int depth, const std::string& proxy, std::string& fileName) {
  fileName.clear();
  ++depth;
  if (HasControlByte(url)) return;  // nothing with a line break goes out

  const std::string origin = Origin(url);
  if (origin != carriedOrigin) carried.clear();

  // Connect target, request path and credentials.
  bool tls = false;
  std::string target, path, user, password;
  {
    std::string rest = url;
    size_t slashes = rest.find("//");
    if (slashes != std::string::npos) rest.erase(0, slashes + 2);
    if (rest.find('/') == std::string::npos) rest += '/';
    size_t slash = rest.find('/');
    std::string hostPart = rest.substr(0, slash);
    path = rest.substr(slash);
    size_t at = hostPart.find('@');
    if (at != std::string::npos) {
      std::string cred = hostPart.substr(0, at);
      size_t c1 = cred.find(':');
      user = cred.substr(0, c1);
      if (c1 != std::string::npos) {
        size_t c2 = cred.find(':', c1 + 1);
        password = cred.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
      }
      size_t at2 = hostPart.find('@', at + 1);
      hostPart = hostPart.substr(at + 1, at2 == std::string::npos ? std::string::npos : at2 - at - 1);
    }
    if (proxy.empty()) {
      tls = StartsWithNoCase(url, "https://");
      target = hostPart;
    } else {
      // The proxy gets the whole URL, without its user part: the
      // credentials go as Authorization, never in the request line.
      target = proxy;
      path = (slashes == std::string::npos ? std::string() : url.substr(0, slashes + 2)) + hostPart + path;
    }
  }
  if (user.find('%') != std::string::npos) user = URLDecode(user, true);
  if (password.find('%') != std::string::npos) password = URLDecode(password, true);
  if (target.find('%') != std::string::npos) target = URLDecode(target, true);

  std::string ip, host;
  uint16_t port = 0;
  SplitHostPort(target, tls ? 443 : 80, ip, host, port);

  std::string lines = carried;  // Authorization and Cookie of this origin
  std::string newURL;
  bool redirect = false, written = false;
  SSLContext context = nullptr;
  platform::File file;
  std::string name;
  {
    TCustomWinSocket socket;
    if (const uint32_t t = ModuleState<HttpState>().socketTimeoutMs.load()) socket.Timeout = t;
    try {
      if (socket.Connect(host, ip, port) != 0) throw 0;
      if (tls) {
        if (!CreateSSLClientContext(kHttpTLSMethod, context)) throw 0;
        const int hs = socket.StartTLS(context, host);
        bool accepted = false;
        int verify = 0;
        // Nothing, credentials included, goes to a peer that is not
        // trusted to be the URL's host.
        if (hs <= 0 || !CheckPeerCertificate(host.empty() ? ip : host, socket.TLSSession, hs,
                                             nullptr, accepted, verify))
          throw 0;
      }
      std::string hostLine = host;
      if (!proxy.empty()) {
        hostLine = GetURLHost(url);
        ip.clear();
      }
      if (hostLine.empty()) hostLine = ip;
      if (!user.empty() && lines.find("Authorization:") == std::string::npos)
        lines = "Authorization: Basic " + Base64Encode(user + ":" + password) + "\r\n" + lines;
      const std::string request = (method.empty() ? std::string("GET") : method) + " " + path +
                                  " HTTP/1.0\r\nHost: " + hostLine + "\r\n" + callerHeaders + lines +
                                  "\r\n";
      if (!socket.SendAll(request.data(), static_cast<int>(request.size()))) throw 0;

      std::string reply;
      ReadHTTPReply(socket, false, reply);
      size_t end = reply.find("\r\n\r\n");
      if (end == std::string::npos || end + 4 > kMaxHTTPHeader) throw 0;
      const std::string header = reply.substr(0, end + 4);
      std::string body = reply.substr(end + 4);
      const std::string lower = platform::AsciiLowerCase(header);
      const std::string status = lower.substr(0, lower.find("\r\n"));

      std::string cookie;
      if (HeaderValue(header, "set-cookie", cookie) && lines.find("Cookie: ") == std::string::npos)
        lines += "Cookie: " + cookie + "\r\n";

      if (status.find(" 200") != std::string::npos) {
        if (!CreateDownloadFile(file, name)) throw 0;
        if (includeHeaders) {
          if (!file.TryWrite(header)) throw 0;
          written = true;
        }
        // A transfer cut short fails, and its file goes.
        if (!ReceiveBody(socket, header, platform::AsciiLowerCase(method) == "head",
                         std::move(body), file, written))
          throw 0;
        file.Close();
      } else if (status.find(" 302") != std::string::npos || status.find(" 301") != std::string::npos) {
        std::string location;
        if (!HeaderValue(header, "location", location) || HasControlByte(location)) throw 0;
        if (location.find("://") != std::string::npos) {
          newURL = location;
        } else {
          newURL = std::string(tls ? "https://" : "http://") + (ip.empty() ? host : ip) + ":" +
                   std::to_string(port) + "/";
          if (!location.empty()) {
            std::string p = ResolveRedirectPath(path, location);
            newURL += p.substr(p.empty() || p[0] != '/' ? 0 : 1);
          }
        }
        redirect = true;
      }
    } catch (...) {  // the steps' own throw 0, and the socket
      written = false;
      redirect = false;
    }
    if (socket.Connected || socket.TLSSession) socket.Close();
  }
  // The session ended with the socket's close; the context may go now.
  SSLFreeContext(context);
  if (file.IsOpen()) file.Close();
  if (!name.empty() && !written) platform::DeleteFile(name);
  if (written) fileName = name;
  if (redirect && depth <= kMaxRedirectDepth)
    Download(newURL, includeHeaders, method, callerHeaders, lines, origin, depth, proxy, fileName);
}

}  // namespace

void DownloadURLToFile(const std::string& url, bool includeHeaders, const std::string& method,
                       const std::string& extraHeaders, int redirectDepth, const std::string& proxy,
                       std::string& fileName) {
  Download(url, includeHeaders, method, extraHeaders, "", "", redirectDepth, proxy, fileName);
}

void SetHTTPWaits(uint32_t replyWaitMs, uint32_t socketTimeoutMs) {
  auto& st = ModuleState<HttpState>();
  st.replyWaitMs.store(replyWaitMs);
  st.socketTimeoutMs.store(socketTimeoutMs);
}

void ReadHTTPReply(TCustomWinSocket& socket, bool oneChunk, std::string& text) {
  text.clear();
  char buf[kChunk];
  while (socket.Connected) {
    if (!socket.WaitForData(ReplyWait())) {
      socket.Close();
      break;
    }
    int n = socket.ReceiveBuf(buf, kChunk);
    if (n <= 0) {
      socket.Close();
      break;
    }
    text.append(buf, static_cast<size_t>(n));
    if (oneChunk) break;
    if (text.find("\r\n\r\n") != std::string::npos) break;
    if (text.size() > kMaxHTTPHeader) break;  // a header without end fails
  }
}

std::string ResolveRedirectPath(const std::string& basePath, const std::string& location) {
  std::string base = basePath.substr(0, basePath.find('?'));
  size_t slash = base.rfind('/');
  base = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
  size_t q = location.find('?');
  std::string path = location.substr(0, q);
  std::string query = q == std::string::npos ? std::string() : location.substr(q + 1);
  std::string result = !path.empty() && path[0] == '/' ? path : base + path;
  result = ResolveDotSegments(result.substr(0, 255));
  if (!query.empty()) result += "?" + query;
  return result;
}

}  // namespace core
