// Content filters and Bayesian statistics:
// - the one-pass scan of 1 MB and 10 MB multipart messages (a text part, an
//   HTML part and Base64 attachments) with 10, 100, 500 and 2,000 body,
//   attachment and raw conditions, beside `ripmime -i` unpacking the same
//   file (one process per message; its CPU time from the children's usage);
//   and the same messages with the text part in quoted-printable;
// - the same scan with every condition's answer then taken from it;
// - a 100 MB attachment on one Base64 line: time and peak memory, beside
//   ripmime on the same file;
// - words added to a message word list, and a message classified against a
//   100,000-word spam.db (words collected and classified, per message),
//   beside bogofilter classifying each message in a process of its own,
//   with the cost of starting a process shown apart (/bin/true, and
//   bogofilter on an empty message, which also opens its word list).
// Wall time is Google Benchmark's real time; "cpu" of ours is this
// process's, "child_cpu_ms" the reference tool's per iteration.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "antispam/bayes.h"
#include "antispam/scanwords.h"
#include "bench_support.h"
#include "core/codecs.h"
#include "core/state.h"
#include "delivery/filtereval.h"
#include "delivery/textscan.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace {

std::string RandomWord(std::mt19937& rng) {
  std::string w;
  const int n = std::uniform_int_distribution<int>(3, 10)(rng);
  for (int i = 0; i < n; ++i) w += static_cast<char>('a' + rng() % 26);
  return w;
}

std::string TextLine(std::mt19937& rng) {
  std::string s;
  while (s.size() < 70) s += RandomWord(rng) + " ";
  return s;
}

// A text line in quoted-printable: a soft line break after 40 characters,
// and a space at the end written "=20".
std::string QuotedPrintableLine(const std::string& line) {
  std::string out = line.substr(0, 40) + "=\r\n" + line.substr(40);
  if (!out.empty() && out.back() == ' ') out.replace(out.size() - 1, 1, "=20");
  return out;
}

// A multipart message of about `size` bytes; its text part in 7 bits or
// in quoted-printable (the same text).
std::string MakeMessage(size_t size, bool quotedPrintable = false) {
  std::mt19937 rng(7);
  std::string m =
      "From: sender@remote.test\r\nTo: user@local.test\r\nSubject: quarterly figures\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b-outer\"\r\n\r\n"
      "--b-outer\r\nContent-Type: text/plain; charset=us-ascii\r\n";
  m += quotedPrintable ? "Content-Transfer-Encoding: quoted-printable\r\n\r\n" : "\r\n";
  for (int i = 0; i < 200; ++i)
    m += (quotedPrintable ? QuotedPrintableLine(TextLine(rng)) : TextLine(rng)) + "\r\n";
  m += "--b-outer\r\nContent-Type: text/html\r\n\r\n<html><body>\r\n";
  for (int i = 0; i < 200; ++i) m += "<p>" + TextLine(rng) + "</p>\r\n";
  m += "</body></html>\r\n";
  int n = 0;
  while (m.size() < size) {
    m += "--b-outer\r\nContent-Type: application/octet-stream; name=\"file" + std::to_string(n) +
         ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    std::string raw(192 * 1024, '\0');
    for (char& ch : raw) ch = static_cast<char>(rng());
    const std::string b64 = core::Base64Encode(raw);
    for (size_t at = 0; at < b64.size(); at += 76) m += b64.substr(at, 76) + "\r\n";
    ++n;
  }
  m += "--b-outer--\r\n";
  return m;
}

delivery::TContentFilterConditions MakeConditions(int count) {
  std::mt19937 rng(11);
  delivery::TContentFilterConditions list;
  for (int i = 0; i < count; ++i) {
    delivery::TContentFilterCondition k;
    k.Expression = 0;
    switch (i % 5) {
      case 0: k.HeaderType = 6; k.ContainType = 4; k.Contain = RandomWord(rng); break;
      case 1: k.HeaderType = 6; k.ContainType = 8; k.Contain = RandomWord(rng) + ";" + RandomWord(rng); break;
      case 2: k.HeaderType = 8; k.ContainType = 3; k.Contain = ".exe"; break;
      case 3: k.HeaderType = 13; k.ContainType = 4; k.Contain = RandomWord(rng); break;
      default: k.HeaderType = 6; k.ContainType = 10; k.Contain = "\\b" + RandomWord(rng) + "s?\\b"; break;
    }
    k.And = 0;
    list.push_back(k);
  }
  return list;
}

class Files {
 public:
  static Files& Get() {
    static Files f;
    return f;
  }
  const std::string& Message(size_t mb, bool quotedPrintable = false) {
    std::string& path = messages_[{mb, quotedPrintable}];
    if (path.empty()) {
      path = folder_.path() + "msg" + std::to_string(mb) + (quotedPrintable ? "qp" : "") + ".eml";
      platform::WriteFileAtomic(path, MakeMessage(mb * 1024 * 1024, quotedPrintable));
    }
    return path;
  }
  const std::string& folder() const { return folder_.path(); }

 private:
  benchsupport::TempFolder folder_{"cfbench"};
  std::map<std::pair<size_t, bool>, std::string> messages_;
};

double ChildCpuMs() {
  struct rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3 + u.ru_stime.tv_sec * 1e3 +
         u.ru_stime.tv_usec / 1e3;
}

// Runs a program (no shell), its output dropped; false unless it exited 0.
bool Run(const std::vector<std::string>& args, int highestGoodExit = 0) {
  platform::CaptureOptions o;
  o.maxOutput = 4096;
  const platform::RunResult r = platform::RunArgsAndCapture(args, o);
  return r.started && r.exited && r.exitCode >= 0 && r.exitCode <= highestGoodExit;
}

bool RipMime(const std::string& file, const std::string& out) {
  platform::DeleteTree(out);
  platform::CreateFolders(out + "/");
  return Run({"ripmime", "-i", file, "-d", out, "--no-nameless"});
}

long MaxRssKb() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A 100 MB attachment on one Base64 line, with raw conditions (which read
// every decoded byte). Registered first, so the peak memory of this process
// has not yet been raised by the others.
const std::string& LongLineMessage() {
  static std::string path;
  if (path.empty()) {
    path = Files::Get().folder() + "longline.eml";
    // Written in pieces, so making it does not raise the peak either.
    std::ofstream out(path, std::ios::binary);
    out << "From: a@remote.test\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
           "Content-Type: application/octet-stream; name=\"big.bin\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n";
    std::mt19937 rng(5);
    std::string raw(3 * 1024 * 1024, '\0');
    for (int piece = 0; piece < 34; ++piece) {  // 102 MB
      for (char& ch : raw) ch = static_cast<char>('a' + rng() % 26);
      out << core::Base64Encode(raw);
    }
    out << "\r\n";
  }
  return path;
}

void BM_ScanLongBase64Line(benchmark::State& state) {
  antispam::WireContentFilterHooks();
  const std::string& file = LongLineMessage();
  const auto conditions = MakeConditions(100);
  const long before = MaxRssKb();
  for (auto _ : state) {
    delivery::TSMTPConnection c;
    c.MessageFile = file;
    delivery::TContentFilterRecord scan;
    scan.Conditions = &conditions;
    delivery::PrepareTextScan(c, scan);
    benchmark::DoNotOptimize(scan.ConditionText.data());
  }
  state.counters["peak_growth_MB"] = static_cast<double>(MaxRssKb() - before) / 1024;
  state.counters["peak_MB"] = static_cast<double>(MaxRssKb()) / 1024;  // the whole process
}
BENCHMARK(BM_ScanLongBase64Line)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RipmimeLongBase64Line(benchmark::State& state) {
  const std::string& file = LongLineMessage();
  const std::string out = Files::Get().folder() + "rip";
  for (auto _ : state)
    if (!RipMime(file, out)) {
      state.SkipWithError("ripmime (Debian ripmime) failed");
      return;
    }
  struct rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  state.counters["child_peak_MB"] = static_cast<double>(u.ru_maxrss) / 1024;
}
BENCHMARK(BM_RipmimeLongBase64Line)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void ScanMessage(benchmark::State& state, bool quotedPrintable) {
  antispam::WireContentFilterHooks();
  const std::string& file = Files::Get().Message(static_cast<size_t>(state.range(0)), quotedPrintable);
  const auto conditions = MakeConditions(static_cast<int>(state.range(1)));
  int64_t bytes = 0;
  for (auto _ : state) {
    delivery::TSMTPConnection c;
    c.MessageFile = file;
    delivery::TContentFilterRecord scan;
    scan.Conditions = &conditions;
    delivery::PrepareTextScan(c, scan);
    benchmark::DoNotOptimize(scan.ConditionText.data());
    bytes += state.range(0) * 1024 * 1024;
  }
  state.SetBytesProcessed(bytes);
}
void BM_ScanMessage(benchmark::State& state) { ScanMessage(state, false); }
BENCHMARK(BM_ScanMessage)
    ->ArgsProduct({{1, 10}, {10, 100, 500, 2000}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same scan with the text part in quoted-printable (its regular
// expressions see decoded texts, each with the previous one).
void BM_ScanQuotedPrintableText(benchmark::State& state) { ScanMessage(state, true); }
BENCHMARK(BM_ScanQuotedPrintableText)
    ->ArgsProduct({{1, 10}, {10, 100, 500, 2000}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The scan and then every condition's answer taken from it, as a content
// filter asks them (EvaluateTextCondition for each condition of the list).
void BM_ScanAndAnswer(benchmark::State& state) {
  antispam::WireContentFilterHooks();
  const std::string& file = Files::Get().Message(static_cast<size_t>(state.range(0)));
  const auto conditions = MakeConditions(static_cast<int>(state.range(1)));
  int64_t bytes = 0, held = 0;
  for (auto _ : state) {
    delivery::TSMTPConnection c;
    c.MessageFile = file;
    delivery::TContentFilterRecord scan;
    scan.Conditions = &conditions;
    for (const delivery::TContentFilterCondition& k : conditions)
      held += delivery::EvaluateTextCondition(c, k.HeaderType, k.ContainType, scan, k.Contain,
                                              k.Case);
    bytes += state.range(0) * 1024 * 1024;
  }
  state.SetBytesProcessed(bytes);
  benchmark::DoNotOptimize(held);
}
BENCHMARK(BM_ScanAndAnswer)
    ->ArgsProduct({{1, 10}, {10, 2000}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ripmime unpacking the same file into a folder (one process per message).
void BM_Ripmime(benchmark::State& state) {
  const std::string& file = Files::Get().Message(static_cast<size_t>(state.range(0)));
  const std::string out = Files::Get().folder() + "rip";
  int64_t bytes = 0;
  const double cpu0 = ChildCpuMs();
  for (auto _ : state) {
    if (!RipMime(file, out)) {
      state.SkipWithError("ripmime (Debian ripmime) failed");
      return;
    }
    bytes += state.range(0) * 1024 * 1024;
  }
  state.SetBytesProcessed(bytes);
  state.counters["child_cpu_ms"] =
      benchmark::Counter(ChildCpuMs() - cpu0, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Ripmime)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Bayesian statistics ----

struct Corpus {
  std::vector<std::string> vocabulary;  // 100,000 words
  std::vector<std::string> messages;    // 200 messages of 150 words
  std::string dbPath;
  std::string bogoDir;
  std::string batchFiles;  // the message file names for bogofilter -B
  std::vector<std::string> files;  // the same, one by one
  std::unique_ptr<antispam::TDBWordList> db;

  static Corpus& Get() {
    static Corpus c;
    return c;
  }
  Corpus() {
    std::mt19937 rng(3);
    std::set<std::string> words;
    while (words.size() < 100000) words.insert(RandomWord(rng) + RandomWord(rng).substr(0, 2));
    vocabulary.assign(words.begin(), words.end());
    const std::string dir = Files::Get().folder();
    std::string ours = "100000\t7000\t5000\t2024/5/17\tbench\n";
    std::string theirs = ".MSG_COUNT 5000 7000\n";
    for (const std::string& w : vocabulary) {
      const int spam = 1 + static_cast<int>(rng() % 300), good = static_cast<int>(rng() % 300);
      ours += w + "\t45000\t" + std::to_string(good) + "\t" + std::to_string(spam) + "\n";
      theirs += w + " " + std::to_string(spam) + " " + std::to_string(good) + "\n";
    }
    dbPath = dir + "spam.db";
    platform::WriteFileAtomic(dbPath, ours);
    platform::WriteFileAtomic(dir + "words.txt", theirs);
    bogoDir = dir + "bogo";
    std::system(("mkdir -p " + bogoDir + " && bogoutil -l " + bogoDir + "/wordlist.db < " + dir +
                 "words.txt")
                    .c_str());
    db = std::make_unique<antispam::TDBWordList>();
    db->Load(dbPath, false);
    std::string list;  // the file names, for bogofilter -B
    for (int m = 0; m < 200; ++m) {
      std::string body;
      for (int i = 0; i < 150; ++i) body += vocabulary[rng() % vocabulary.size()] + " ";
      messages.push_back(body);
      const std::string name = dir + "m" + std::to_string(m) + ".txt";
      platform::WriteFileAtomic(name, "Subject: \n\n" + body + "\n");
      list += " " + name;
      files.push_back(name);
    }
    batchFiles = list;
  }
};

void BM_AddText(benchmark::State& state) {
  Corpus& c = Corpus::Get();
  int64_t words = 0;
  size_t i = 0;
  for (auto _ : state) {
    antispam::TWordList list;
    words += list.AddText(c.messages[i++ % c.messages.size()]);
  }
  state.counters["words/s"] = benchmark::Counter(static_cast<double>(words), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddText)->UseRealTime();

void BM_Classify(benchmark::State& state) {
  Corpus& c = Corpus::Get();
  std::vector<std::unique_ptr<antispam::TWordList>> lists;
  for (const std::string& m : c.messages) {
    lists.push_back(std::make_unique<antispam::TWordList>());
    lists.back()->AddText(m);
  }
  size_t i = 0;
  for (auto _ : state) {
    double p = 0;
    antispam::ClassifyWordList(lists[i++ % lists.size()].get(), c.db.get(), p, 1);
    benchmark::DoNotOptimize(p);
  }
  state.counters["classifications/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Classify)->UseRealTime();

// bogofilter classifying the 200 messages in one bulk process (-B with the
// file names), against the same counts.
void BM_BogofilterBatch(benchmark::State& state) {
  Corpus& c = Corpus::Get();
  if (std::system("command -v bogofilter >/dev/null") != 0) {
    state.SkipWithError("bogofilter (Debian bogofilter) missing");
    return;
  }
  const std::string cmd = "bogofilter -C -d " + c.bogoDir + " -m 0.000001,0.45,0.5 -t -B" +
                          c.batchFiles + " > /dev/null 2>&1";
  for (auto _ : state) {
    const int rc = std::system(cmd.c_str());
    benchmark::DoNotOptimize(rc);
  }
  state.counters["classifications/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * c.messages.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BogofilterBatch)->UseRealTime()->Unit(benchmark::kMillisecond);

// One message at a time on both sides: ours collects the message's words
// and classifies them; bogofilter reads the message file and classifies it
// in a process of its own (exit 0 spam, 1 genuine, 2 unsure).
void BM_ClassifyMessage(benchmark::State& state) {
  Corpus& c = Corpus::Get();
  size_t i = 0;
  for (auto _ : state) {
    antispam::TWordList list;
    list.AddText(c.messages[i++ % c.messages.size()]);
    double p = 0;
    antispam::ClassifyWordList(&list, c.db.get(), p, 1);
    benchmark::DoNotOptimize(p);
  }
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClassifyMessage)->UseRealTime()->Unit(benchmark::kMicrosecond);

void Bogofilter(benchmark::State& state, const std::vector<std::string>& files) {
  Corpus& c = Corpus::Get();
  size_t i = 0;
  const double cpu0 = ChildCpuMs();
  for (auto _ : state) {
    if (!Run({"bogofilter", "-C", "-d", c.bogoDir, "-m", "0.000001,0.45,0.5", "-t", "-I",
              files[i++ % files.size()]},
             2)) {
      state.SkipWithError("bogofilter (Debian bogofilter) failed");
      return;
    }
  }
  state.counters["child_cpu_ms"] =
      benchmark::Counter(ChildCpuMs() - cpu0, benchmark::Counter::kAvgIterations);
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BogofilterMessage(benchmark::State& state) { Bogofilter(state, Corpus::Get().files); }
BENCHMARK(BM_BogofilterMessage)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The part of a bogofilter run that is no classification: starting the
// process and opening its word list, on an empty message.
void BM_BogofilterEmptyMessage(benchmark::State& state) {
  const std::string empty = Files::Get().folder() + "empty.txt";
  platform::WriteFileAtomic(empty, "\n");
  Bogofilter(state, {empty});
}
BENCHMARK(BM_BogofilterEmptyMessage)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Starting any process at all.
void BM_ProcessStart(benchmark::State& state) {
  for (auto _ : state)
    if (!Run({"/bin/true"})) {
      state.SkipWithError("/bin/true failed");
      return;
    }
}
BENCHMARK(BM_ProcessStart)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
