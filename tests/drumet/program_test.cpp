// The drumet executable as a user starts it: options, start-up checks, shutdown stages.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/token.h"
#include "tests/drumet/support.h"
#include "tests/support/child.h"

namespace ulmar::testing {
namespace {

// The path from program() is the child's argv[0], so it is also the name shown in the first usage
// line below.
const std::string kDrumet = program("drumet/drumet");
const std::string kClipSend = program("tools/clip-send/clip-send");

// The usage text expected byte for byte after every help request and after every rejected command
// line. It starts with kDrumet, so it changes if the program is started under another path.
const std::string kUsage =
    "Usage of " + kDrumet + ":\n"
    "  -auth-token string\n"
    "    \tshared pipeline auth token (or ULMAR_AUTH_TOKEN)\n"
    "  -listen string\n"
    "    \taddress to listen for incoming clips (default \":8083\")\n"
    "  -passphrase string\n"
    "    \tdecryption passphrase (empty = no encryption)\n"
    "  -pbkdf2-iters int\n"
    "    \tPBKDF2 iterations for clip encryption (1..1000000) (default 600000)\n"
    "  -sabrel string\n"
    "    \taddress to forward clips with motion to sabrel (default \"127.0.0.1:8081\")\n"
    "  -threshold int\n"
    "    \tpixel-value sensitivity (0-255) for motion detection comparison (default 30)\n";

// The log lines without their "YYYY/MM/DD HH:MM:SS " prefix.
std::vector<std::string> logLines(const std::string& err) {
  // Only a line of at least 20 characters with '/' at index 4 and a space at index 19 loses its
  // first 20 characters. Usage lines and short lines stay whole, because they fail the index
  // checks.
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string l;
  while (std::getline(in, l)) out.push_back(l.size() >= 20 && l[4] == '/' && l[19] == ' ' ? l.substr(20) : l);
  return out;
}

// withProgram puts the executable in front of the given arguments, as argv[0].
std::vector<std::string> withProgram(std::vector<std::string> args) {
  args.insert(args.begin(), kDrumet);
  return args;
}

// Help requests exit with status 0 and print only the usage. Faults exit with status 2 and print
// one fault line and then the usage. Both go to stderr, with stdout left empty. In the third case
// the help request wins over the unknown flag after it, and "--camera-id" is reported with one
// dash. A number above the 64-bit range gives "value out of range", not "parse error".
TEST(DrumetProgram, RejectedCommandLinesPrintTheFaultAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-help", "--camera-id=x"}, 0, kUsage},
      {{"--camera-id=cam-1"}, 2, "flag provided but not defined: -camera-id\n" + kUsage},
      {{"-threshold=10", "-bogus", "1"}, 2, "flag provided but not defined: -bogus\n" + kUsage},
      {{"-threshold=abc"}, 2, "invalid value \"abc\" for flag -threshold: parse error\n" + kUsage},
      {{"-threshold", "99999999999999999999"}, 2,
       "invalid value \"99999999999999999999\" for flag -threshold: value out of range\n" + kUsage},
      {{"--pbkdf2-iters=1.5"}, 2, "invalid value \"1.5\" for flag -pbkdf2-iters: parse error\n" + kUsage},
      {{"-pbkdf2-iters"}, 2, "flag needs an argument: -pbkdf2-iters\n" + kUsage},
      {{"-listen=127.0.0.1:1", "-sabrel"}, 2, "flag needs an argument: -sabrel\n" + kUsage},
      {{"---listen=:1"}, 2, "bad flag syntax: ---listen=:1\n" + kUsage},
      {{"-=5"}, 2, "bad flag syntax: -=5\n" + kUsage},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    // The token is set in every case, so the missing-token check cannot be what ends the run.
    Child c(withProgram(tc.args), {"ULMAR_AUTH_TOKEN=tok"});
    auto st = c.waitExit(30s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, tc.status);
    // The whole stderr is compared, so even one extra line, such as a log line, fails the case.
    EXPECT_EQ(c.err(), tc.err);
    EXPECT_EQ(c.out(), "");
  }
}

// Each case exits with status 1 after exactly one log line. The paired cases fix the order of the
// checks. A bad threshold is reported before a bad pbkdf2-iters ("300" with "0"). A bad
// pbkdf2-iters is reported before a missing token (empty environment). The listen address is tried
// only after all three checks pass.
TEST(DrumetProgram, StartChecksEndWithOneFatalLineInTheirOrder) {
  const int busyPort = freePort();
  // The test keeps this port bound for the whole test, so a node told to listen on it must fail.
  auto busy = TcpListener::listen(loopback(busyPort));
  ASSERT_TRUE(busy.has_value());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string line;  // the whole line, or its start when it ends with ": "
  };
  const std::vector<Case> cases = {
      {{"-threshold=256"}, {"ULMAR_AUTH_TOKEN=tok"}, "threshold must be in [0, 255], got 256"},
      {{"-threshold", "-1"}, {"ULMAR_AUTH_TOKEN=tok"}, "threshold must be in [0, 255], got -1"},
      {{"-pbkdf2-iters=0"}, {"ULMAR_AUTH_TOKEN=tok"}, "pbkdf2-iters must be in [1, 1000000], got 0"},
      {{"-pbkdf2-iters=1000001"}, {"ULMAR_AUTH_TOKEN=tok"}, "pbkdf2-iters must be in [1, 1000000], got 1000001"},
      {{"-threshold=300", "-pbkdf2-iters=0"}, {"ULMAR_AUTH_TOKEN=tok"}, "threshold must be in [0, 255], got 300"},
      {{}, {"ULMAR_AUTH_TOKEN="}, "authentication required: set -auth-token or ULMAR_AUTH_TOKEN"},
      {{"-auth-token="}, {"ULMAR_AUTH_TOKEN="}, "authentication required: set -auth-token or ULMAR_AUTH_TOKEN"},
      {{"-pbkdf2-iters=0"}, {"ULMAR_AUTH_TOKEN="}, "pbkdf2-iters must be in [1, 1000000], got 0"},
      {{"-listen", loopback(busyPort)}, {"ULMAR_AUTH_TOKEN=tok"}, "Listen " + loopback(busyPort) + ": "},
      {{"-listen=not-an-address"}, {"ULMAR_AUTH_TOKEN=tok"}, "Listen not-an-address: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    // Every case passes its own environment, so the token cases can blank ULMAR_AUTH_TOKEN.
    Child c(withProgram(tc.args), tc.env);
    auto st = c.waitExit(30s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 1);
    const auto lines = logLines(c.err());
    // Exactly one line is allowed, so a node that logged "Listening on" before failing would fail
    // the case.
    ASSERT_EQ(lines.size(), 1u) << c.err();
    // The text of a listen error comes from the system, so only its start is compared, and some
    // text must follow the ": ".
    if (tc.line.ends_with(": "))
      EXPECT_TRUE(lines[0].starts_with(tc.line) && lines[0].size() > tc.line.size()) << lines[0];
    else
      EXPECT_EQ(lines[0], tc.line);
  }
}

// Each case must start and stop cleanly. The bounds 0, 255, 1 and 1000000 are accepted. A later
// -threshold replaces 999, which alone fails the range check, so 0x1_0 must parse to an in-range
// value. Arguments after "extra" or after "--" are not read as flags, so "-bogus" is not rejected.
// The -sabrel address is not checked at start.
TEST(DrumetProgram, AcceptedValuesStartAndAnIdleNodeStopsCleanly) {
  const std::vector<std::vector<std::string>> cases = {
      {"-threshold=0"},
      {"-threshold=255"},
      {"-pbkdf2-iters=1"},
      {"-pbkdf2-iters=1000000"},
      {"-threshold=999", "-threshold=0x1_0"},
      {"-threshold", "10", "extra", "-bogus"},
      {"--", "-bogus"},
      {"-sabrel=not a host and port"},
  };
  for (const auto& extra : cases) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    // Each case gets a fresh free port, so a node still closing its listener from the case before
    // cannot collide with this one.
    const std::string addr = loopback(freePort());
    std::vector<std::string> args = {"-listen=" + addr};
    args.insert(args.end(), extra.begin(), extra.end());
    Child c(withProgram(args), {"ULMAR_AUTH_TOKEN=tok"});
    // The signal is sent only once the node has logged that it listens, so it reaches a fully
    // started node.
    ASSERT_TRUE(c.waitErr("Listening on " + addr));
    c.signal(SIGTERM);
    auto st = c.waitExit(30s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 0);
    // The node writes exactly these three lines, in this order.
    EXPECT_EQ(logLines(c.err()),
              (std::vector<std::string>{"Listening on " + addr, "Shutting down...", "Exiting"}));
  }
}

// Only the last line is compared, so the test checks only that a SIGINT ends in the same "Exiting"
// as a SIGTERM.
TEST(DrumetProgram, SigintStopsLikeSigterm) {
  const std::string addr = loopback(freePort());
  Child c(withProgram({"-listen", addr}), {"ULMAR_AUTH_TOKEN=tok"});
  ASSERT_TRUE(c.waitErr("Listening on " + addr));
  c.signal(SIGINT);
  auto st = c.waitExit(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  EXPECT_EQ(logLines(c.err()).back(), "Exiting");
}

// Which token the node uses: a clip without motion is taken in (and dropped with its line)
// only when the sender's token matches.
TEST(DrumetProgram, TokenComesFromTheOptionElseTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string env;
    std::string senderToken;
    std::string expect;
  };
  // Sending with "from-env" while the option says "from-opt" shows that the environment is ignored
  // when the option is given. Surrounding blanks in the option are trimmed. An option of only
  // blanks, with an empty environment, leaves no token, and the receiver refuses every sender.
  const std::vector<Case> cases = {
      {"environment only", {}, "ULMAR_AUTH_TOKEN=from-env", "from-env", "Dropped no-motion clip (source probe)"},
      {"option wins", {"-auth-token=from-opt"}, "ULMAR_AUTH_TOKEN=from-env", "from-opt",
       "Dropped no-motion clip (source probe)"},
      {"environment loses", {"-auth-token=from-opt"}, "ULMAR_AUTH_TOKEN=from-env", "from-env",
       ": authenticate: token mismatch"},
      {"option trimmed", {"-auth-token= padded\t"}, "ULMAR_AUTH_TOKEN=", "padded",
       "Dropped no-motion clip (source probe)"},
      {"white space only", {"-auth-token=  \t "}, "ULMAR_AUTH_TOKEN=", "anything",
       ": auth: no token configured on receiver (fail-closed)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string addr = loopback(freePort());
    std::vector<std::string> args = {"-listen=" + addr};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    Child node(withProgram(args), {tc.env});
    ASSERT_TRUE(node.waitErr("Listening on " + addr));
    // With -shift=0 the node finds no motion and drops the clip with a line naming its source,
    // which makes acceptance visible without a downstream.
    Child send({kClipSend, "-to=" + addr, "-auth-token=" + tc.senderToken, "-shift=0", "-frames=2", "-width=32",
                "-height=24", "-attempts=1", "-source=probe"});
    ASSERT_TRUE(send.waitExit(30s).has_value());
    EXPECT_TRUE(node.waitErr(tc.expect)) << node.err();
    // The failure texts begin with ": " because they end a longer error line. Such a run must also
    // log a decode error and drop no clip.
    if (tc.expect.starts_with(": ")) {
      EXPECT_TRUE(node.waitErr("decode error from 127.0.0.1:"));
      EXPECT_EQ(countLines(node.err(), "Dropped no-motion clip"), 0);
    }
    node.signal(SIGTERM);
    // A rejected sender does not stop the node: it still exits with status 0.
    EXPECT_EQ(node.waitExit(30s), std::optional<int>(0));
  }
}

// /proc/<pid>/cmdline holds the process's arguments as NUL-separated strings. The listen address
// must still appear there, while the passphrase and the token must not.
TEST(DrumetProgram, SecretsAreBlankedInTheProcessListing) {
  const std::string addr = loopback(freePort());
  Child c(withProgram({"-listen=" + addr, "-passphrase=very-secret-pass", "-auth-token", "secret-token-value"}),
          {"ULMAR_AUTH_TOKEN="});
  ASSERT_TRUE(c.waitErr("Listening on " + addr));
  std::ifstream f("/proc/" + std::to_string(c.pid()) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_THAT(cmdline, ::testing::HasSubstr("-listen=" + addr));
  EXPECT_THAT(cmdline, ::testing::Not(::testing::HasSubstr("very-secret")));
  EXPECT_THAT(cmdline, ::testing::Not(::testing::HasSubstr("secret-token")));
  // The parsed values are still in use: a clip with the token gets in.
  Child send({kClipSend, "-to=" + addr, "-auth-token=secret-token-value", "-shift=0", "-frames=2", "-width=32",
              "-height=24", "-attempts=1", "-source=probe", "-passphrase=very-secret-pass", "-pbkdf2-iters=1000"});
  ASSERT_TRUE(send.waitExit(30s).has_value());
  EXPECT_TRUE(c.waitErr("Dropped no-motion clip (source probe)")) << c.err();
  c.signal(SIGTERM);
  EXPECT_EQ(c.waitExit(30s), std::optional<int>(0));
  // No "secret" appears in any log line either, including the shutdown lines.
  EXPECT_THAT(c.err(), ::testing::Not(::testing::HasSubstr("secret")));
}

TEST(DrumetProgram, ShutdownWaitsBoundedForConnectionsAndWorkers) {
  // A silent peer holds a connection task (10 s token deadline) past the first 5 s wait; a
  // downstream that accepts nothing holds a worker past the second.
  TestSink sabrel;
  // The downstream is held before the node starts, so it never accepts the node's connection.
  sabrel.hold();
  const std::string addr = loopback(freePort());
  Child node(withProgram({"-listen=" + addr, "-sabrel=" + sabrel.addr()}), {"ULMAR_AUTH_TOKEN=tok"});
  ASSERT_TRUE(node.waitErr("Listening on " + addr));
  // Fills the kernel's accept queue of the held downstream, so the worker's connect waits.
  auto filler = dialTcp(sabrel.addr(), 5s);
  ASSERT_TRUE(filler.has_value());
  Child send({kClipSend, "-to=" + addr, "-auth-token=tok", "-frames=3", "-width=64", "-height=48", "-attempts=1"});
  ASSERT_EQ(send.waitExit(30s), std::optional<int>(0));
  // The pause gives the clip time to reach a worker before the silent connection is opened.
  std::this_thread::sleep_for(500ms);
  auto silent = dialTcp(addr, 5s);
  ASSERT_TRUE(silent.has_value());
  // The pause gives the node time to take in the silent connection before the signal.
  std::this_thread::sleep_for(200ms);

  const auto t0 = std::chrono::steady_clock::now();
  node.signal(SIGTERM);
  ASSERT_TRUE(node.waitErr("Shutting down..."));
  node.signal(SIGTERM);
  node.signal(SIGINT);
  auto st = node.waitExit(40s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  // At least 9 s shows that the bounded waits ran. Under 30 s shows that they are bounded and do
  // not wait for the held tasks.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 30s);
  // The shutdown lines in their order; lines of the abandoned tasks may come in between.
  const std::vector<std::string> stages = {"Shutting down...", "Inbound handlers did not drain; closing channel anyway",
                                           "Workers still busy (downstream retry?); exiting anyway", "Exiting"};
  // The stages are matched in order, and lines that match no stage are skipped. For example, a
  // task's error line between the first two stages leaves next at 1 until the second stage
  // appears.
  std::size_t next = 0;
  for (const auto& l : logLines(node.err()))
    if (next < stages.size() && l == stages[next]) ++next;
  EXPECT_EQ(next, stages.size()) << node.err();
  EXPECT_EQ(logLines(node.err()).back(), "Exiting");
  EXPECT_EQ(countLines(node.err(), "Shutting down..."), 1);
}

TEST(DrumetProgram, AcceptErrorsWhileDescriptorsRunOutArePaced) {
  // With so few descriptors a handful of held connections leaves none for accept, which then
  // fails at once every time until one of them ends.
  const std::string addr = loopback(freePort());
  // prlimit caps the node at 12 open descriptors, so the 12 connections below use up what accept
  // needs.
  Child node({"/usr/bin/prlimit", "--nofile=12", kDrumet, "-listen=" + addr, "-sabrel=127.0.0.1:1"},
             {"ULMAR_AUTH_TOKEN=tok"});
  ASSERT_TRUE(node.waitErr("Listening on " + addr)) << node.err();
  std::vector<std::unique_ptr<TcpConn>> held;
  for (int i = 0; i < 12; ++i) {
    auto c = dialTcp(addr, 5s);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    held.push_back(std::move(*c));
  }
  // Waits up to 20 s for the first accept error.
  ASSERT_TRUE(node.waitErr("Accept error: ", 1, 20s)) << node.err();
  // Counts are taken before and after a 1.5 s window, so the bound applies to a steady rate, not
  // to the start.
  const int before = countLines(node.err(), "Accept error: ");
  std::this_thread::sleep_for(1500ms);
  const int during = countLines(node.err(), "Accept error: ") - before;
  // 5 ms doubling up to 1 s makes about 9 tries in 1.5 s; without a pause they are counted
  // in tens of thousands.
  EXPECT_GE(during, 1);
  EXPECT_LE(during, 40);
  // Every accept error line has the "accept tcp " form, so no other kind of failure is counted as
  // one.
  EXPECT_EQ(countLines(node.err(), "Accept error: accept tcp "), countLines(node.err(), "Accept error: "));

  // Once the held connections end, the node takes clips in again.
  held.clear();
  Child send({kClipSend, "-to=" + addr, "-auth-token=tok", "-frames=2", "-width=32", "-height=24", "-shift=0",
              "-source=after"});
  EXPECT_EQ(send.waitExit(60s), std::optional<int>(0)) << send.err();
  EXPECT_TRUE(node.waitErr("Dropped no-motion clip (source after)", 1, 30s)) << node.err();
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitExit(30s), std::optional<int>(0));
  EXPECT_EQ(logLines(node.err()).back(), "Exiting");
}

TEST(DrumetProgram, ControlCharactersOfASourceAreEscapedInItsLine) {
  struct Case {
    std::string source;
    std::string shown;
  };
  // The literal is split after \xff because \x takes every hex digit that follows and 'b' is one.
  // The cases keep UTF-8, quotes and backslashes as they are. Newline, ESC, DEL and the Unicode
  // line separators are escaped, so a source cannot write what looks like a log line of its own.
  const std::vector<Case> cases = {
      {"ulmar--porch/0", "ulmar--porch/0"},
      {"caf\xc3\xa9 \"quoted\" back\\slash", "caf\xc3\xa9 \"quoted\" back\\slash"},
      {"cam\n2026/12/16 09:00:00 Exiting\x1b[2K", "cam\\n2026/12/16 09:00:00 Exiting\\x1b[2K"},
      {"tab\there\rdel\x7f", "tab\\there\\rdel\\x7f"},
      {"next\xc2\x85line\xe2\x80\xa8sep", "next\\u0085line\\u2028sep"},
      {"bad\xff" "byte", "bad\\xffbyte"},
  };
  const std::string addr = loopback(freePort());
  // Clips without motion are dropped, so the unreachable downstream address is never dialled.
  Child node(withProgram({"-listen=" + addr, "-sabrel=127.0.0.1:1"}), {"ULMAR_AUTH_TOKEN=tok"});
  ASSERT_TRUE(node.waitErr("Listening on " + addr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Child send({kClipSend, "-to=" + addr, "-auth-token=tok", "-frames=2", "-width=32", "-height=24", "-shift=0",
                "-source=" + c.source});
    ASSERT_EQ(send.waitExit(60s), std::optional<int>(0)) << send.err();
    const std::string line = "Dropped no-motion clip (source " + c.shown + ")";
    // Each clip's line must become the last line of the log, which shows the escaped source stayed
    // on one line.
    ASSERT_TRUE(eventually([&] { return logLines(node.err()).back() == line; }, 30s)) << node.err();
  }
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitExit(30s), std::optional<int>(0));
  // One line each: no source made a line of its own.
  EXPECT_EQ(logLines(node.err()).size(), cases.size() + 3) << node.err();
}

TEST(DrumetProgram, TasksThatCannotStartEndTheNodeWithAFatalLine) {
  // This address-space limit leaves no room for the stacks of the node's tasks.
  Child node({"/usr/bin/prlimit", "--as=70000000", kDrumet, "-listen=" + loopback(freePort())},
             {"ULMAR_AUTH_TOKEN=tok"});
  ASSERT_EQ(node.waitExit(30s), std::optional<int>(1)) << node.err();
  ASSERT_FALSE(logLines(node.err()).empty());
  EXPECT_THAT(logLines(node.err()).back(), ::testing::StartsWith("start tasks: ")) << node.err();
}

// OpenCV's loops run on the worker that holds the clip: measuring motion starts no pool of
// threads that would spin on the cores the node leaves idle.
TEST(DrumetProgram, MotionStartsNoThreadsOfItsOwn) {
  SetAuthToken("tok");
  TestSink sink;
  const std::string addr = loopback(freePort());
  Child node(withProgram({"-listen=" + addr, "-sabrel=" + sink.addr()}), {"ULMAR_AUTH_TOKEN=tok"});
  ASSERT_TRUE(node.waitErr("Listening on " + addr));
  // The thread count is taken once the idle node has settled, so only threads started to measure
  // motion would change it.
  const int idle = settledThreadCount(node.pid());
  // Four 640x480 frames with the default shift give motion, so the clip must be forwarded and
  // reach the sink.
  Child send({kClipSend, "-to=" + addr, "-auth-token=tok", "-frames=4", "-width=640", "-height=480"});
  ASSERT_EQ(send.waitExit(60s), std::optional<int>(0)) << send.err();
  ASSERT_TRUE(eventually([&] { return sink.count() == 1; }, 30s)) << node.err();
  EXPECT_EQ(settledThreadCount(node.pid()), idle);
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitExit(30s), std::optional<int>(0));
}

TEST(DrumetProgram, QueuedClipsAreStillForwardedDuringShutdown) {
  SetAuthToken("tok");
  TestSink sabrel;
  const std::string addr = loopback(freePort());
  Child node(withProgram({"-listen=" + addr, "-sabrel=" + sabrel.addr()}), {"ULMAR_AUTH_TOKEN=tok"});
  ASSERT_TRUE(node.waitErr("Listening on " + addr));
  // The downstream is held only after the node has started, and the filler fills its accept queue,
  // so the eight clips wait in the node.
  sabrel.hold();
  auto filler = dialTcp(sabrel.addr(), 5s);
  ASSERT_TRUE(filler.has_value());
  Child send({kClipSend, "-to=" + addr, "-auth-token=tok", "-frames=3", "-width=64", "-height=48", "-attempts=1",
              "-count=8", "-source=queued"});
  ASSERT_EQ(send.waitExit(30s), std::optional<int>(0));
  std::this_thread::sleep_for(500ms);
  node.signal(SIGTERM);
  ASSERT_TRUE(node.waitErr("Shutting down..."));
  // Resetting the filler and then releasing the sink during shutdown lets the waiting clips go
  // out.
  filler->reset();
  sabrel.release();
  auto st = node.waitExit(40s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  // All eight clips must be forwarded, each with its own line, before the node logs "Exiting".
  EXPECT_EQ(countLines(node.err(), "Forwarded clip to sabrel (motion: "), 8) << node.err();
  EXPECT_TRUE(eventually([&] { return sabrel.count() == 8; }, 30s));
  EXPECT_EQ(logLines(node.err()).back(), "Exiting");
}

}  // namespace
}  // namespace ulmar::testing
