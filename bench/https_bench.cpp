// https downloads per second from a local `openssl s_server -WWW` (started
// here on 127.0.0.1 with a test CA and a localhost certificate): each is a
// full TLS handshake (no session cache) and a 1 MB file written to the
// temporary folder. Compare with `openssl s_time -new -www` and curl on a
// server started the same way (bench/README.md).
#include <benchmark/benchmark.h>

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

}  // namespace
