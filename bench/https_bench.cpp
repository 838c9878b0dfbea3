// https downloads per second from a local `openssl s_server -WWW` (started
// here on 127.0.0.1 with a test CA and a localhost certificate): each is a
// full TLS handshake (no session cache) and a 1 MB file written to the
// temporary folder. Compare with `openssl s_time -new -www` and curl on a
// server started the same way (bench/README.md).
//
// BM_Download100MB: one 100 MiB file (Content-Length) over plain HTTP and
// over HTTPS (TLS 1.3) from core/tests/http_peer.py, by DownloadURLToFile
// and, in the same run, by curl (counter curl_MB_per_s, one process per
// download, wall time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/http.h"
#include "core/tests/net_peers.h"
#include "platform/fs.h"

namespace {

struct Setup {
  core::netpeers::Certificates certs;
  core::netpeers::SServer server;
  testsupport::TempDir downloads;
};

// Started at first use, stopped when the program ends.
Setup& Peer() {
  static Setup s;
  static const bool started = [] {
    std::string error;
    if (!s.certs.Make(error)) {
      std::fprintf(stderr, "certificates: %s\n", error.c_str());
      std::exit(1);
    }
    ::setenv("SSL_CERT_FILE", s.certs.path("ca.pem").c_str(), 1);
    ::setenv("TMPDIR", s.downloads.path().c_str(), 1);
    if (!s.server.Start(s.certs, "good")) {
      std::fprintf(stderr, "openssl s_server did not start\n");
      std::exit(1);
    }
    s.server.Put("big.bin", std::string(1 << 20, 'b'));
    return true;
  }();
  (void)started;
  return s;
}

void BM_HttpsDownload1MB(benchmark::State& state) {
  const std::string url = "https://localhost:" + std::to_string(Peer().server.port()) + "/big.bin";
  for (auto _ : state) {
    std::string file;
    core::DownloadURLToFile(url, false, "", "", 0, "", file);
    if (file.empty()) {
      state.SkipWithError("download failed");
      break;
    }
    platform::DeleteFile(file);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_HttpsDownload1MB)->UseRealTime();

// The Python peers, plain and TLS, started at first use.
struct PyPeers {
  core::netpeers::HttpPeer plain, tls;
};

PyPeers& Py() {
  static PyPeers p;
  static const bool started = [] {
    Setup& s = Peer();  // certificates, trust and the download folder
    if (!std::getenv("MA_SOURCE_DIR")) ::setenv("MA_SOURCE_DIR", MA_BENCH_SOURCE_DIR, 1);
    if (!p.plain.Start("127.0.0.1") ||
        !p.tls.Start("127.0.0.1", s.certs.path("good.pem"), s.certs.path("good.key"))) {
      std::fprintf(stderr, "http_peer.py did not start\n");
      std::exit(1);
    }
    return true;
  }();
  (void)started;
  return p;
}

void BM_Download100MB(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  PyPeers& p = Py();
  const std::string url = (tls ? p.tls.base() : p.plain.base()) + "/big?mb=100";
  constexpr double kMB = 100.0 * 1048576 / 1e6;
  for (auto _ : state) {
    std::string file;
    core::DownloadURLToFile(url, false, "", "", 0, "", file);
    if (file.empty()) {
      state.SkipWithError("download failed");
      break;
    }
    platform::DeleteFile(file);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{100} << 20));
  // curl, timed around its process, the same number of times (at least 3).
  double seconds = 0;
  const int64_t runs = std::max<int64_t>(3, state.iterations());
  for (int64_t i = 0; i < runs; ++i) {
    std::string body;
    const auto t0 = std::chrono::steady_clock::now();
    testsupport::TempDir dir;
    std::string out;
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--http1.0", "-o", dir.file("out")};
    if (tls) {
      argv.push_back("--cacert");
      argv.push_back(Peer().certs.path("ca.pem"));
    }
    argv.push_back(url);
    if (testsupport::RunProgram(argv, out) != 0) {
      state.SkipWithError(("curl: " + out).c_str());
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["curl_MB_per_s"] = kMB * static_cast<double>(runs) / seconds;
}
BENCHMARK(BM_Download100MB)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
