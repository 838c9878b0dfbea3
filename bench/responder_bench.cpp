// Delivery with the mailbox limits at work: one POP3 mailbox holding 10,000
// messages, a mailbox limit and quota warnings on, so every delivery
// measures the mailbox (with size.dat off, or on and fresh); then the same
// with archive copies on. And the autoresponder's check of a sender against
// a respond.dat of 100,000 senders.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "core/state.h"
#include "delivery/driver.h"
#include "delivery/responder.h"
#include "platform/fs.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/setting_numbers.h"

namespace {

namespace fs = std::filesystem;
namespace st = store::setting;

constexpr int kStored = 10000;
constexpr int kSenders = 100000;

class Installation {
 public:
  Installation() {
    root_ = folder_.path();
    fs::create_directories(root_ + "config/bench.test");
    fs::create_directories(root_ + "mail/bench.test/box");
    fs::create_directories(root_ + "mail/bench.test/away");
    fs::create_directories(root_ + "temp");
    fs::create_directories(root_ + "spool");
    core::ResetLibraryState();
    benchsupport::UseStoreFolders(root_);
    store::SetConfigText(st::kTempFolder, root_ + "temp/");
    store::AppendDomainName("bench.test", 1);
    benchsupport::WriteUsersFile(root_ + "config/bench.test/users.cfg", 2, [](int i) {
      platform::Record r = benchsupport::BenchUser(i == 0 ? "box" : "away");
      if (i == 0) {
        r.SetU8(store::FindUserField(store::accountprop::kLimitMailboxSize)->field.offset, 1);
        r.SetU32(store::FindUserField(store::accountprop::kMailboxSizeLimit)->field.offset,
                 4 * 1024 * 1024);  // 4 GB
      } else {
        r.SetU8(store::useroff::kResponder, 2);  // answer each sender once
      }
      return r;
    });
    store::InitAccountCache();
    store::SetConfigInt(st::kQuotaCheckByte, 90);
    const std::string line(76, 'x');
    std::string message = "From: bench@remote.test\r\nSubject: stored\r\n\r\n";
    while (message.size() < 4096) message += line + "\r\n";
    message += ".\r\n";
    // Written plainly: the set-up needs no flush per file.
    for (int i = 0; i < kStored; ++i)
      std::ofstream(root_ + "mail/bench.test/box/" + std::to_string(i) + ".tmp", std::ios::binary) << message;
    spool_ = root_ + "spool/msg.tmp";
    platform::WriteFileAtomic(spool_, message);
    size_ = static_cast<int32_t>(message.size());

    std::string respond;
    for (int i = 0; i < kSenders; ++i)
      respond += "<sender" + std::to_string(i) + "@remote.test>;46000\r\n";
    platform::WriteFileAtomic(root_ + "mail/bench.test/away/respond.dat", respond);
  }
  ~Installation() { core::ResetLibraryState(); }

  const std::string& root() const { return root_; }
  const std::string& spool() const { return spool_; }
  int32_t size() const { return size_; }

 private:
  benchsupport::TempFolder folder_{"ma-responder-bench"};
  std::string root_, spool_;
  int32_t size_ = 0;
};

Installation& Inst() {
  static Installation inst;
  return inst;
}

// Args: size.dat (0 off, 1 on), archive copies (0 off, 1 on).
void BM_DeliverWithQuota(benchmark::State& state) {
  Installation& inst = Inst();
  const bool sizeDat = state.range(0) != 0;
  store::UpdateFolderSettings([&](store::FolderSettings& f) {
    f.useSizeDat = sizeDat;
    f.sizeDatMaxAge = 3600;
  });
  store::SetConfigInt(st::kUseSizeDat, sizeDat ? 1 : 0);
  store::SetConfigInt(st::kSizeDatLifetime, 3600);
  store::SetConfigInt(st::kDeliveryOption153, state.range(1));
  store::SetConfigText(st::kDeliveryFolder154, inst.root() + "archive/");
  for (auto _ : state) {
    delivery::TSMTPConnection c;
    c.MessageFile = inst.spool();
    c.MessageSize = inst.size();
    c.Sender = "<bench@remote.test>";
    if (!delivery::DeliverMessageToRecipients(c, "box@bench.test", false)) {
      state.SkipWithError("a delivery failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliverWithQuota)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->ArgNames({"sizedat", "archive"})
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

// The autoresponder's check of one sender in a respond.dat of 100,000
// senders: a sender on the last line, and one not there.
void BM_RespondedRecently(benchmark::State& state) {
  Installation& inst = Inst();
  platform::Record account(store::kUserRecordSize);
  store::FindAccount("away@bench.test", account, true);
  const std::string sender = state.range(0) ? "<sender" + std::to_string(kSenders - 1) + "@remote.test>"
                                            : std::string("<nobody@remote.test>");
  (void)inst;
  for (auto _ : state) benchmark::DoNotOptimize(delivery::RespondedRecently(sender, account, 2, 0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RespondedRecently)->ArgName("listed")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
