// The HTTP download against core/tests/http_peer.py on 127.0.0.1 and
// 127.0.0.2 (recording every request), the same script as proxy.
#include "core/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/codecs.h"
#include "core/state.h"
#include "core/tests/net_peers.h"
#include "platform/fs.h"

namespace core {
namespace {

using netpeers::HttpPeer;
using netpeers::Request;

TEST(ResolveRedirectPath, Table) {
  struct Row {
    const char* base;
    const char* location;
    const char* want;
  } rows[] = {
      {"/sub/dir/page?old=1", "next?y=2", "/sub/dir/next?y=2"},
      {"/sub/dir/page?old=1", "../up", "/sub/up"},
      {"/sub/dir/page", "/abs/x?q=a/b", "/abs/x?q=a/b"},
      {"/", "here", "/here"},
      {"/a/b/", "c/../d", "/a/b/d"},
      {"/a?x=/y/z", "w", "/w"},  // the request's query holds no folder
  };
  for (const auto& r : rows) EXPECT_EQ(ResolveRedirectPath(r.base, r.location), r.want) << r.base << " " << r.location;
}

HttpPeer* gA = nullptr;  // 127.0.0.1
HttpPeer* gB = nullptr;  // 127.0.0.2

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gA = new HttpPeer;
    gB = new HttpPeer;
    ASSERT_TRUE(gA->Start("127.0.0.1"));
    ASSERT_TRUE(gB->Start("127.0.0.2"));
  }
  static void TearDownTestSuite() {
    delete gA;
    delete gB;
    gA = gB = nullptr;
  }
  void SetUp() override {
    ResetLibraryState();
    gA->Clear();
    gB->Clear();
  }
  std::string Fetch(const std::string& url, const std::string& extra = "", const std::string& proxy = "",
                    bool includeHeaders = false) {
    std::string file;
    DownloadURLToFile(url, includeHeaders, "", extra, 0, proxy, file);
    if (file.empty()) return "<none>";
    std::string body;
    EXPECT_TRUE(platform::ReadWholeFile(file, body));
    platform::DeleteFile(file);
    return body;
  }
  // Files left in the download folder.
  size_t FilesLeft() const {
    std::vector<platform::DirEntry> entries;
    platform::ListFolder(tmp_.path() + "/", "*.*", entries);
    return entries.size();
  }
  netpeers::ScopedTmpDir tmp_;
};

std::string FileContent(const std::string& name) {
  std::string s;
  for (int i = 0; i < 2000; ++i) s += "content of " + name + ";";
  return s;
}

TEST_F(HttpTest, RequestLineAndHost) {
  EXPECT_EQ(Fetch(gA->base()), "root");  // no path asks for "/"
  // "https://" later in the URL does not turn TLS on.
  EXPECT_EQ(Fetch(gA->base() + "/file/x?next=https://elsewhere/"), FileContent("x"));
  auto reqs = gA->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].line, "GET / HTTP/1.0");
  EXPECT_EQ(reqs[0].headers["Host"], "127.0.0.1");
  EXPECT_FALSE(reqs[0].has("Authorization"));
  EXPECT_EQ(reqs[1].line, "GET /file/x?next=https://elsewhere/ HTTP/1.0");
  // The caller's method and header lines.
  std::string file;
  DownloadURLToFile(gA->base() + "/file/m", false, "POST", "X-Caller: 1\r\n", 0, "", file);
  EXPECT_FALSE(file.empty());
  reqs = gA->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].line, "POST /file/m HTTP/1.0");
  EXPECT_EQ(reqs[2].headers["X-Caller"], "1");
}

TEST_F(HttpTest, BasicCredentialsFromTheURL) {
  const std::string hostPort = "127.0.0.1:" + std::to_string(gA->port());
  EXPECT_EQ(Fetch("http://" + hostPort + "/auth"), "<none>");  // 401
  EXPECT_EQ(Fetch("http://us%65r:p%40ss@" + hostPort + "/auth"), "auth ok");
  auto reqs = gA->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].has("Authorization"));
  EXPECT_EQ(reqs[1].headers["Authorization"], "Basic " + Base64Encode("user:p@ss"));
  EXPECT_EQ(reqs[1].headers["Host"], "127.0.0.1");
  EXPECT_EQ(FilesLeft(), 0u);
}

TEST_F(HttpTest, RedirectsCarryCookieAndCredentialsOnlyToTheSameServer) {
  const std::string a = "http://u:pw@127.0.0.1:" + std::to_string(gA->port());
  // Relative Location with a query from a sub-folder: same scheme, host
  // and port (written out), the request's own query dropped.
  EXPECT_EQ(Fetch(a + "/redirect?code=302&cookie=sid%3Dabc%3B%20Path%3D%2F&location=file/c%3Fy%3D2",
                  "X-Caller: 1\r\n"),
            FileContent("c"));
  auto reqs = gA->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].line, "GET /file/c?y=2 HTTP/1.0");
  EXPECT_EQ(reqs[1].headers["Cookie"], "sid=abc; Path=/");
  EXPECT_EQ(reqs[1].headers["Authorization"], "Basic " + Base64Encode("u:pw"));
  EXPECT_EQ(reqs[1].headers["X-Caller"], "1");

  // 301 with an absolute Location at the other host: the caller's lines
  // go along, the cookie and the credentials do not.
  gA->Clear();
  const std::string other = gB->base() + "/file/b";
  EXPECT_EQ(Fetch(a + "/redirect?code=301&cookie=sid%3Dabc&location=" + other, "X-Caller: 1\r\n"),
            FileContent("b"));
  reqs = gB->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].line, "GET /file/b HTTP/1.0");
  EXPECT_EQ(reqs[0].headers["Host"], "127.0.0.2");
  EXPECT_FALSE(reqs[0].has("Cookie"));
  EXPECT_FALSE(reqs[0].has("Authorization"));
  EXPECT_EQ(reqs[0].headers["X-Caller"], "1");

  // Parent segments of a relative Location are resolved.
  gA->Clear();
  EXPECT_EQ(Fetch(gA->base() + "/sub/dir/page?old=1"), "<none>");  // lands on a 404
  reqs = gA->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].line, "GET /sub/dir/here?y=2 HTTP/1.0");
}

TEST_F(HttpTest, RedirectDepth) {
  // /loop/n redirects to /loop/n+1 up to 40, which answers 200.
  EXPECT_EQ(Fetch(gA->base() + "/loop/8"), "end of loop");  // 32 redirects
  EXPECT_EQ(gA->Requests().size(), 33u);
  gA->Clear();
  EXPECT_EQ(Fetch(gA->base() + "/loop/7"), "<none>");  // the 33rd is not followed
  EXPECT_EQ(gA->Requests().size(), 33u);
  EXPECT_EQ(FilesLeft(), 0u);
}

TEST_F(HttpTest, FailuresLeaveNoFile) {
  struct Row {
    std::string url;
    size_t requests;  // recorded at 127.0.0.1
  } rows[] = {
      {gA->base() + "/empty", 1},         // 200 without a body
      {gA->base() + "/endless", 1},       // a header that never ends
      {gA->base() + "/nolocation", 1},    // 302 without Location
      {gA->base() + "/ctl", 1},           // a Location with a control byte
      {gA->base() + "/missing", 1},       // 404
      {gA->base() + "/a\r\nX-Injected: 1", 0},  // refused before sending
      {gA->base() + "/a\tb", 0},
      {"http://127.0.0.1:1/", 0},  // nothing listens
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    gA->Clear();
    EXPECT_EQ(Fetch(r.url), "<none>");
    EXPECT_EQ(gA->Requests().size(), r.requests);
    EXPECT_EQ(FilesLeft(), 0u);
  }
  // With the header the empty 200 has something to write.
  const std::string withHeader = Fetch(gA->base() + "/empty", "", "", true);
  EXPECT_EQ(withHeader.rfind("HTTP/1.0 200", 0), 0u);
  EXPECT_EQ(withHeader.substr(withHeader.size() - 4), "\r\n\r\n");
}

TEST_F(HttpTest, IncludeHeadersPutsTheHeaderFirst) {
  const std::string body = Fetch(gA->base() + "/file/h", "", "", true);
  EXPECT_EQ(body.rfind("HTTP/1.0 200", 0), 0u);
  const std::string want = FileContent("h");
  ASSERT_GT(body.size(), want.size());
  EXPECT_EQ(body.substr(body.size() - want.size()), want);
}

TEST_F(HttpTest, ProxyGetsTheURLWithoutItsUserPart) {
  const std::string proxy = "127.0.0.2:" + std::to_string(gB->port());
  EXPECT_EQ(Fetch("http://me:se%63ret@www.example.test:8080/x/y?z=1", "", proxy), "proxied");
  auto reqs = gB->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].line, "GET http://www.example.test:8080/x/y?z=1 HTTP/1.0");
  EXPECT_EQ(reqs[0].headers["Host"], "www.example.test:8080");
  EXPECT_EQ(reqs[0].headers["Authorization"], "Basic " + Base64Encode("me:secret"));
  EXPECT_TRUE(gA->Requests().empty());
}

TEST_F(HttpTest, ParallelDownloadsGetTheirOwnFiles) {
  constexpr int kN = 32;
  std::vector<std::string> files(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i)
    threads.emplace_back([&files, i] {
      DownloadURLToFile(gA->base() + "/file/p" + std::to_string(i), false, "", "", 0, "", files[i]);
    });
  for (auto& t : threads) t.join();
  std::set<std::string> names;
  for (int i = 0; i < kN; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(files[i].empty());
    names.insert(files[i]);
    std::string body;
    ASSERT_TRUE(platform::ReadWholeFile(files[i], body));
    EXPECT_EQ(body, FileContent("p" + std::to_string(i)));
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kN));
  EXPECT_EQ(gA->Requests().size(), static_cast<size_t>(kN));
}

// The peer's transfer body: bytes 0-255 repeated, 256 KiB.
std::string PeerBody() {
  std::string b;
  for (int i = 0; i < 1024; ++i)
    for (int c = 0; c < 256; ++c) b.push_back(static_cast<char>(c));
  return b;
}

// Transfers that end short fail and leave no file, as curl fails on them;
// whole ones (a chunked body decoded, a body ended by a clean close)
// succeed with the bytes curl gets.
TEST_F(HttpTest, TransfersEndAsCurlSays) {
  SetHTTPWaits(1500, 0);
  const struct {
    const char* path;
    bool ok;
  } rows[] = {
      {"/cut", false},          // fewer bytes than Content-Length, then a close
      {"/reset", false},        // a reset mid-body
      {"/stall?s=6", false},    // silence past the reply wait
      {"/chunked", true},       // chunks with extensions and a trailer
      {"/chunked-cut", false},  // no last chunk
      {"/noclose", true},       // no length, ended by the server's close
      {"/big?mb=3", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    const std::string ours = Fetch(gA->base() + r.path);
    std::string theirs;
    const int rc = netpeers::CurlFetch(gA->base() + r.path, "", 4, theirs);
    EXPECT_EQ(rc == 0, r.ok) << "curl exit " << rc;
    EXPECT_EQ(ours != "<none>", r.ok);
    if (r.ok) {
      EXPECT_EQ(ours.size(), theirs.size());
      EXPECT_TRUE(ours == theirs);
      if (std::string(r.path) != "/big?mb=3") {
        EXPECT_TRUE(ours == PeerBody());
      }
    }
    EXPECT_EQ(FilesLeft(), 0u);
  }
}

// Header names are matched whole at line starts: Content-Location is no
// Location, and a value that mentions set-cookie sets no cookie.
TEST_F(HttpTest, HeaderNamesAreMatchedWhole) {
  EXPECT_EQ(Fetch(gA->base() + "/contentloc"), FileContent("right"));
  auto reqs = gA->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].line, "GET /file/right HTTP/1.0");
  gA->Clear();
  EXPECT_EQ(Fetch(gA->base() + "/notecookie"), FileContent("next"));
  reqs = gA->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[1].has("Cookie"));
}

}  // namespace
}  // namespace core
