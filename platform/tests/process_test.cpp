/*
 * Checks command line splitting, child processes and logon against real programs. The splitting
 * tests only compare argument lists; the run tests start programs such as sh, printf and head and
 * judge the RunResult that comes back. The logon tests install a source that the whole process
 * shares, and must set it back to nullptr so that it does not reach a later test. Tests about
 * hanging compare elapsed time with limits far below the child's own sleep, so a slow machine does
 * not fail them.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "platform/logon.h"
#include "testsupport/tempdir.h"

using namespace platform;

namespace {

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A logon source that knows one account, mapped to the test's own user.
class OneAccount : public LogonSource {
 public:
  // Records the domain before checking the account, so a test can see what reached the source even
  // when the logon is refused. It fills in only uid and gid; the tests expect user and domain in
  // the token as well, and those must come from LogonUser.
  bool Logon(std::string_view user, std::string_view domain, std::string_view password,
             LogonKind kind, LogonToken& token) override {
    lastDomain = std::string(domain);
    if (user != "alice" || password != "secret") return false;
    // The effective uid lets a child run without switching accounts. The fixed 12345 stands for a
    // different account, which the run-as test expects to be refused.
    token.uid = otherUid ? 12345 : ::geteuid();
    token.gid = ::getegid();
    return true;
  }
  std::string lastDomain;
  bool otherUid = false;
};

}  // namespace

// Each row pairs a raw line with its expected arguments. In the row with three quotes on both
// sides of a, the first quote opens quoting and the next two give one literal quote and close it.
// The second run does the same, so the argument is a with a quote on each side.
TEST(SplitCommandLine, WindowsRules) {
  using V = std::vector<std::string>;
  struct Case {
    const char* line;
    V args;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"prog", {"prog"}},
      {"  prog  a\tb  ", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" -v", {"C:\\Program Files\\x.exe", "-v"}},
      {"C:\\dir\\p.exe a\\b c\\\\d", {"C:\\dir\\p.exe", "a\\b", "c\\\\d"}},
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\"b c\"d", {"p", "ab cd"}},
      {"p \\\"a", {"p", "\"a"}},                // 1 backslash + quote: literal quote
      {"p \\\\\"a b\"", {"p", "\\a b"}},        // 2 backslashes + quote: one backslash, quoting
      {"p \\\\\\\"a", {"p", "\\\"a"}},          // 3 backslashes + quote
      {"p \"\" x", {"p", "", "x"}},             // an empty argument
      {"p \"a\"\"b c\"", {"p", "a\"b", "c"}},  // doubled quote inside quotes ends quoting
      {"p \"\"\"a\"\"\"", {"p", "\"a\""}},      // every third quote of a run is literal
      {"p \"unterminated arg", {"p", "unterminated arg"}},
      {"\"a b\"c d", {"a b", "c", "d"}},        // the program ends at its closing quote
      {"p $(id);|&>x", {"p", "$(id);|&>x"}},    // no shell characters mean anything
  };
  for (auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

// Pieces marked false are configured text, where blanks, quotes and backslashes have their Windows
// meaning. Pieces marked true are values, copied literally into the argument being built. A value
// ending in a backslash therefore cannot escape a configured quote that follows it.
TEST(SplitCommandPieces, InsertedValuesStayInsideOneArgument) {
  using V = std::vector<std::string>;
  auto cfg = [](const char* t) { return CommandPiece{t, false}; };
  auto data = [](const char* t) { return CommandPiece{t, true}; };
  struct Case {
    std::vector<CommandPiece> pieces;
    V args;
    bool programHasData;
  } cases[] = {
      // Blanks, quotes, backslashes and shell characters of a value are data.
      {{cfg("prog "), data("a b \"c\" d"), cfg(" x")}, {"prog", "a b \"c\" d", "x"}, false},
      {{cfg("prog \""), data("\"; touch x; \""), cfg("\" y")}, {"prog", "\"; touch x; \"", "y"}, false},
      {{cfg("prog "), data("\\"), cfg("\"q r\"")}, {"prog", "\\q r"}, false},  // no escape
      {{cfg("prog a"), data("$(id) `id`"), cfg("b")}, {"prog", "a$(id) `id`b"}, false},
      // An empty value still makes its argument exist.
      {{cfg("prog "), data(""), cfg(" x")}, {"prog", "", "x"}, false},
      {{cfg("prog "), data("")}, {"prog", ""}, false},
      // The configured text alone follows the Windows rules.
      {{cfg("\"C:\\P F\\x.exe\" \"a b\" c\\\\\"d e\"")}, {"C:\\P F\\x.exe", "a b", "c\\d e"}, false},
      // A program name made from a value is reported.
      {{data("/bin/evil"), cfg(" x")}, {"/bin/evil", "x"}, true},
      {{cfg("/bin/"), data("x y")}, {"/bin/x y"}, true},
  };
  for (auto& c : cases) {
    // Starts as the opposite of the expected answer, so the check below fails if the call leaves
    // the flag untouched.
    bool fromData = !c.programHasData;
    EXPECT_EQ(SplitCommandPieces(c.pieces, &fromData), c.args);
    EXPECT_EQ(fromData, c.programHasData);
  }
  // Configured text alone gives what SplitCommandLine gives.
  for (const char* line : {"p \"a\"\"b c\"", "p \\\\\"a b\"", "  p  a\tb  ", "\"a b\"c d"})
    EXPECT_EQ(SplitCommandPieces({cfg(line)}), SplitCommandLine(line)) << line;
}

// The inserted text holds a quote, a blank and a semicolon. Had expansion come before splitting,
// that quote and blank would have changed the argument borders; in this order the count stays at
// four.
TEST(ExpandCommandArguments, SplitsFirstThenExpandsEachArgument) {
  auto expand = [](const std::string& a) {
    std::string out = a;
    size_t p = out.find("%S");
    if (p != std::string::npos) out.replace(p, 2, "x\" y; z");
    return out;
  };
  EXPECT_EQ(ExpandCommandArguments("prog -s %S \"t %S\"", expand),
            (std::vector<std::string>{"prog", "-s", "x\" y; z", "t x\" y; z"}));
}

TEST(RunArgs, ArgumentsReachTheProgramByteForByte) {
  const std::vector<std::string> odd = {"\"; touch x; \"", "$(id)", "`id`", "a\\\"b", "", "%%"};
  // printf reuses its format for each remaining argument, so every odd string comes out in its own
  // brackets. That makes borders and empty arguments visible in the output.
  std::vector<std::string> args = {"printf", "[%s]"};
  args.insert(args.end(), odd.begin(), odd.end());
  RunResult r = RunArgsAndCapture(args);
  EXPECT_TRUE(r.exited);
  std::string want;
  for (auto& a : odd) want += "[" + a + "]";
  EXPECT_EQ(r.output, want);

  // With sh -c, the first argument after the script becomes $0, so the shell exits with 4.
  RunResult w = RunArgsAndWait({"sh", "-c", "exit \"$0\"", "4"}, 10000);
  EXPECT_TRUE(w.exited);
  EXPECT_EQ(w.exitCode, 4);
  // An empty argument list names no program, so nothing is started.
  EXPECT_FALSE(RunArgsAndWait({}, 1000).started);
}

TEST(RunArgs, OutputKeptIsBounded) {
  CaptureOptions opt;
  opt.maxOutput = 1000;
  // 300000 bytes are more than a pipe normally holds. The reader has to go on draining after the
  // first 1000 bytes, or head would block and never exit.
  RunResult r = RunArgsAndCapture({"head", "-c", "300000", "/dev/zero"}, opt);
  EXPECT_TRUE(r.exited);  // the child was never blocked by the full pipe
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_TRUE(r.truncated);
  r = RunArgsAndCapture({"printf", "abc"}, opt);
  EXPECT_EQ(r.output, "abc");
  EXPECT_FALSE(r.truncated);
}

TEST(RunAndWait, ExitCodesAndStartFailures) {
  RunResult r = RunAndWait("sh -c \"exit 3\"", kInfiniteWait);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.exited);
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.exitCode, 3);

  // The shell sends SIGTERM to itself. Death by a signal still counts as exited and is reported as
  // 128 + 15 = 143, the way shells do it.
  r = RunAndWait("/bin/sh -c \"kill -TERM $$\"", kInfiniteWait);  // ended by a signal
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 128 + SIGTERM);

  r = RunAndWait("\\bin\\sh -c \"exit 0\"", 10000);  // Windows-form path of the program
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0);

  for (const char* bad : {"", "no-such-program-here-x", "\\no\\such\\program"}) {
    // An empty line, an unknown name and a missing path all give the same result: not started,
    // exit code -1.
    r = RunAndWait(bad, 1000);
    EXPECT_FALSE(r.started) << bad;
    EXPECT_EQ(r.exitCode, -1) << bad;
  }
}

TEST(RunAndWait, TimeOutKillsTheChild) {
  auto t0 = std::chrono::steady_clock::now();
  // The limit is 100 ms while the child wants 30 s. A killed child has no exit code of its own,
  // hence -1.
  RunResult r = RunAndWait("sleep 30", 100);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.exited);
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_LT(SecondsSince(t0), 20.0);  // did not wait for the program
}

TEST(RunAndCapture, OutputAndErrorInOrderWithoutShell) {
  // The order of the three lines can only hold if both streams write into the same pipe.
  RunResult r = RunAndCapture("sh -c \"echo one; echo two 1>&2; echo three\"");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");

  CaptureOptions noErr;
  noErr.captureStderr = false;
  r = RunAndCapture("sh -c \"echo out; echo err 1>/dev/null\"", noErr);
  EXPECT_EQ(r.output, "out\n");

  // The argument reaches the program as it is: nothing is run by a shell.
  r = RunAndCapture("printf %s \"$(echo hi); rm -rf x | y\"");
  EXPECT_EQ(r.output, "$(echo hi); rm -rf x | y");

  // Large output does not block the child.
  r = RunAndCapture("sh -c \"head -c 300000 /dev/zero\"");
  EXPECT_EQ(r.output.size(), 300000u);

  // No standard input: a reader of it sees its end at once.
  r = RunAndCapture("cat");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.output, "");
}

TEST(RunAndCapture, GrandchildHoldingThePipeDoesNotHang) {
  auto t0 = std::chrono::steady_clock::now();
  // The shell exits at once, but the background sleep inherits the write end of the pipe, so end
  // of file would not come for 60 seconds. The capture has to finish on the child's exit instead.
  RunResult r = RunAndCapture("sh -c \"sleep 60 & echo $!\"");
  EXPECT_TRUE(r.exited);
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_LT(SecondsSince(t0), 30.0);
  // The shell printed the pid of the sleep. It is checked to be positive before the kill, because
  // kill with 0 would signal the test's whole process group.
  pid_t grandchild = static_cast<pid_t>(std::atoi(r.output.c_str()));
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
}

TEST(RunAndCapture, ChildOutlivingItsOutputIsKilledAndReported) {
  CaptureOptions o;
  o.graceMs = 100;
  // The exec closes the child's hold on the pipe, so output ends while the process lives on. It
  // then has graceMs to exit before it is killed.
  RunResult r = RunAndCapture("sh -c \"echo bye; exec >/dev/null 2>&1; sleep 60\"", o);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.killed);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.exitCode, -1);  // not a made-up success
  EXPECT_EQ(r.output, "bye\n");

  // A child that exits within the grace time keeps its exit code.
  o.graceMs = 5000;
  // The child exits 0.2 s after closing its output, well within the 5 s grace.
  r = RunAndCapture("sh -c \"exec >/dev/null 2>&1; sleep 0.2; exit 4\"", o);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 4);
}

TEST(RunAndCapture, TimeOutKeepsOutputSoFar) {
  CaptureOptions o;
  o.timeoutMs = 300;
  // Output read before the 300 ms limit is kept although the child is killed.
  RunResult r = RunAndCapture("sh -c \"echo start; sleep 60\"", o);
  EXPECT_TRUE(r.killed);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.output, "start\n");
}

TEST(RunAndCapture, WorkingFolder) {
  testsupport::TempDir dir;
  CaptureOptions o;
  o.spawn.workingFolder = dir.winPath();
  RunResult r = RunAndCapture("sh -c \"pwd -P\"", o);
  char real[4096];
  // pwd -P prints the path with symbolic links resolved, so the expected path must be resolved
  // too, in case the temporary folder lies behind a link.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(r.output, std::string(real) + "\n");
  // A missing working folder is a failure to start; the program is not run elsewhere instead.
  o.spawn.workingFolder = dir.winPath() + "missing\\";
  EXPECT_FALSE(RunAndCapture("sh -c pwd", o).started);
}

TEST(Logon, RefusedUntilASourceIsConfigured) {
  // Clears whatever source may be set, so the refusal below does not depend on test order.
  SetLogonSource(nullptr);
  LogonToken t;
  EXPECT_FALSE(LogonUser("alice", "", "secret", LogonKind::Network, t));

  auto src = std::make_shared<OneAccount>();
  SetLogonSource(src);
  EXPECT_TRUE(LogonUser("alice", "CORP", "secret", LogonKind::Network, t));
  EXPECT_EQ(t.user, "alice");
  EXPECT_EQ(t.domain, "CORP");
  EXPECT_EQ(src->lastDomain, "CORP");
  EXPECT_FALSE(LogonUser("alice", "", "wrong", LogonKind::Network, t));
  // The token still held alice from the earlier success, so this shows that a refusal clears it.
  EXPECT_EQ(t.user, "");  // a refused logon hands back no token
  EXPECT_FALSE(LogonUser("", "", "", LogonKind::Network, t));
  SetLogonSource(nullptr);
}

TEST(Logon, RunAsUsesTheTokenAccount) {
  auto src = std::make_shared<OneAccount>();
  SetLogonSource(src);
  LogonToken t;
  ASSERT_TRUE(LogonUser("alice", "", "secret", LogonKind::Batch, t));
  SpawnOptions o;
  // The options hold a pointer, not a copy. The second logon below refills t, and the same options
  // then carry the new uid.
  o.runAs = &t;
  EXPECT_TRUE(RunAndWait("sh -c \"exit 0\"", 10000, o).started);
  src->otherUid = true;  // another Linux account: switching is not supported
  ASSERT_TRUE(LogonUser("alice", "", "secret", LogonKind::Batch, t));
  RunResult r = RunAndWait("sh -c \"exit 0\"", 10000, o);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.exitCode, -1);
  SetLogonSource(nullptr);
}

TEST(Logon, PrivilegesAndShares) {
  EXPECT_TRUE(EnablePrivilege("SeDebugPrivilege", true));
  // Privilege names match without regard to case, and both enabling and disabling a known one
  // succeed.
  EXPECT_TRUE(EnablePrivilege("sebackupprivilege", false));
  EXPECT_FALSE(EnablePrivilege("SeMadeUpPrivilege", true));
  EXPECT_FALSE(EnablePrivilege("", true));
  EXPECT_FALSE(ConnectNetworkShare("\\\\server\\share", "", ""));
}

TEST(ProcessFacts, ArgumentsAndTicks) {
  auto args = ProcessArguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("process_test"), std::string::npos);
  uint32_t a = TickCount();
  usleep(20000);
  uint32_t b = TickCount();
  // The unsigned difference, read as signed, stays right even if the tick counter wraps between
  // the two calls. The bound is 15 rather than 20 to allow for coarse ticks.
  EXPECT_GE(static_cast<int32_t>(b - a), 15);
}
