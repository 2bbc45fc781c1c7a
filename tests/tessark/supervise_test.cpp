// The launcher supervising its nodes: how it starts them, restarts them, and stops them on a
// signal, also when the system refuses it a process.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tessark/launcher.h"

namespace ulmar::tessark {
namespace {

TEST_F(LauncherTest, NodeProcessSetup) {
  // The probe logs its working directory, $PWD, its argv, where stdin points, and whatever stdin
  // holds before "done". With stdin on /dev/null, cat adds nothing, so the lines are: directory,
  // PWD, $0, three flags, /dev/null, done.
  node("probe",
       "pwd > info\n"
       "echo \"PWD=$PWD\" >> info\n"
       "for a in \"$0\" \"$@\"; do echo \"arg=$a\" >> info; done\n"
       "readlink /proc/$$/fd/0 >> info\n"
       "cat >> info\n"
       "echo done >> info\n" +
           kIdle);
  pipeline(
      "nodes:\n"
      "  - name: the probe\n"
      "    binary: probe\n"
      "    flags:\n"
      "      listen: \":9000\"\n"
      "      text: \"two words 'q'\"\n"
      "      on: true\n");
  // A relative config path from another working directory still finds the nodes.
  fs::create_directories(root_ / "elsewhere");
  // Config path with ".." and "." taken relative to a different working directory.
  start({"-config", "../pipe/./pipeline.yaml"}, root_ / "elsewhere");
  ASSERT_TRUE(waitLine("starting the probe (probe)"));
  ASSERT_TRUE(waitUntil([&] { return fileText(pipe_ / "probe" / "info").find("done") != std::string::npos; }));
  std::string dir = (pipe_ / "probe").string();
  auto info = linesOf(fileText(pipe_ / "probe" / "info"));
  std::vector<std::string> expected = {dir, "PWD=" + dir, "arg=" + dir + "/probe"};
  std::vector<std::string> args(info.begin() + 3, info.begin() + 3 + 3);
  ASSERT_GE(info.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + 3), expected);
  // Sorted because the test does not rely on the order of the three flags.
  std::sort(args.begin(), args.end());
  EXPECT_EQ(args, (std::vector<std::string>{"arg=--listen=:9000", "arg=--on", "arg=--text=two words 'q'"}));
  EXPECT_EQ(info[6], "/dev/null");
  EXPECT_EQ(info[7], "done");

  // In the launcher's process group.
  auto pids = starts("probe");
  ASSERT_EQ(pids.size(), 1u);
  // In /proc stat, fields 3 and 4 (from zero) are the parent pid and the process group; both must
  // be the launcher.
  const std::vector<std::string> fields = ulmar::testing::statFields(pids[0]);
  ASSERT_GE(fields.size(), 5u);
  EXPECT_EQ(std::stoi(fields[3]), pid_);
  EXPECT_EQ(std::stoi(fields[4]), pid_);
}

TEST_F(LauncherTest, RestartsAfterEveryEnd) {
  node("clean", "exit 0");
  node("three", "exit 3");
  node("killed", kIdle);
  node("self", "kill -USR1 $$\nsleep 5");
  pipeline(
      "nodes:\n"
      "  - {name: clean, binary: clean}\n"
      "  - {name: three, binary: three}\n"
      "  - {name: killed, binary: killed}\n"
      "  - {name: self, binary: self}\n");
  auto t0 = Clock::now();
  start();
  // The 1800 ms lower bound leaves slack under the 2 s pause the launcher waits before each
  // restart.
  ASSERT_TRUE(waitLine("clean exited unexpectedly (<nil>); restarting in 2s", 2));
  EXPECT_GE(Clock::now() - t0, 1800ms);
  ASSERT_TRUE(waitLine("three exited unexpectedly (exit status 3); restarting in 2s", 2));
  // The node kills itself with SIGUSR1 and is restarted like any other end.
  ASSERT_TRUE(waitLine("self exited unexpectedly (signal: user defined signal 1); restarting in 2s"));
  EXPECT_GE(count("starting clean (clean)"), 2);

  ASSERT_TRUE(waitLine("starting killed (killed)"));
  ASSERT_TRUE(waitUntil([&] { return starts("killed").size() == 1; }));
  ASSERT_EQ(::kill(starts("killed")[0], SIGKILL), 0);
  ASSERT_TRUE(waitLine("killed exited unexpectedly (signal: killed); restarting in 2s"));
  ASSERT_TRUE(waitLine("starting killed (killed)", 2));
  // No end of a node brings the pipeline down.
  EXPECT_EQ(count("shutting down pipeline"), 0);
}

TEST_F(LauncherTest, StartFailuresAreRetried) {
  writeFile(pipe_ / "plain" / "plain", "not executable\n");
  pipeline(
      "nodes:\n"
      "  - {name: empty, binary: ''}\n"
      "  - {name: plain, binary: plain}\n");
  start();
  std::string rootLine = "empty exited unexpectedly (fork/exec " + pipe_.string() +
                         ": permission denied); restarting in 2s";
  std::string plainLine = "plain exited unexpectedly (fork/exec " + (pipe_ / "plain" / "plain").string() +
                          ": permission denied); restarting in 2s";
  ASSERT_TRUE(waitLine(rootLine, 2));
  ASSERT_TRUE(waitLine(plainLine, 2));
  EXPECT_GE(count("starting empty ()"), 2);
  EXPECT_EQ(count("building empty ()"), 0);
  EXPECT_EQ(count("building plain (plain)"), 0);
}

TEST_F(LauncherTest, ShutdownSignalsEachRunningNodeOnce) {
  node("one", kIdle);
  node("two", kIdle);
  node("pausing", "exit 0");
  // Ignores SIGTERM: the launcher must exit without waiting for it.
  node("stubborn", "trap '' TERM\necho \"term-ignored $$\" >> events\nwhile :; do sleep 0.05; done");
  pipeline(
      "nodes:\n"
      "  - {name: one, binary: one}\n"
      "  - {name: two, binary: two}\n"
      "  - {name: pausing, binary: pausing}\n"
      "  - {name: stubborn, binary: stubborn}\n");
  start();
  ASSERT_TRUE(waitUntil([&] {
    return starts("one").size() == 1 && starts("two").size() == 1 &&
           countEvents("stubborn", "term-ignored") == 1;
  }));
  // Signal while the short-lived node is inside its 2 s pause.
  ASSERT_TRUE(waitUntil([&] { return count("pausing exited unexpectedly (<nil>); restarting in 2s") >= 1; }));
  int pausingStarts = count("starting pausing (pausing)");
  term();
  int status = waitExit(10s);
  ASSERT_EQ(exitCode(status), 0);
  EXPECT_EQ(count("shutting down pipeline"), 1);
  // The nodes outlive the launcher and end on their own.
  pid_t stubborn = starts("stubborn")[0];
  EXPECT_TRUE(alive(stubborn));
  ASSERT_TRUE(waitUntil([&] { return countEvents("one", "term") == 1 && countEvents("two", "term") == 1; }));
  // Longer than the 2 s pause, so a restart after shutdown would have time to show up.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(countEvents("one", "term"), 1);
  EXPECT_EQ(countEvents("two", "term"), 1);
  EXPECT_EQ(countEvents("pausing", "term"), 0);
  EXPECT_EQ(count("starting pausing (pausing)"), pausingStarts);
  EXPECT_EQ(starts("pausing").size(), static_cast<std::size_t>(pausingStarts));
  EXPECT_EQ(starts("one").size(), 1u);
  EXPECT_EQ(count("one exited unexpectedly (signal: terminated); restarting in 2s"), 0);
  EXPECT_TRUE(alive(stubborn));
}

TEST_F(LauncherTest, SecondSignalChangesNothing) {
  node("one", kIdle);
  pipeline("nodes: [{name: one, binary: one}]\n");
  start();
  ASSERT_TRUE(waitUntil([&] { return starts("one").size() == 1; }));
  // A SIGINT right after SIGTERM must not signal the node again or repeat the shutdown line.
  term();
  ::kill(pid_, SIGINT);
  EXPECT_EQ(exitCode(waitExit(10s)), 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(countEvents("one", "term"), 1);
  EXPECT_EQ(count("shutting down pipeline"), 1);
}

// Runs tessark as a user of its own (root is not held to the limit) under a process limit
// of nproc: every thread and process of that user counts.
class LimitedLauncherTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    // Switching to another uid needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run tessark as another user";
    for (const char* tool : {"/usr/bin/prlimit", "/usr/bin/setpriv", "/usr/bin/perl"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  }

  void startLimited(int nproc) {
    // A user no other run shares, so that none of its processes count.
    static int runs = 0;
    // A uid from the pid and a run counter, e.g. pid 12345 on its first run gives 200000 + 2345 *
    // 10 + 0 = 223450.
    const uid_t uid = 200000 + static_cast<uid_t>(::getpid() % 10000) * 10 + static_cast<uid_t>(runs++ % 10);
    // The test tree is handed to that user so the launcher and its nodes can write there.
    for (auto& e : fs::recursive_directory_iterator(root_)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
    ASSERT_EQ(::chown(root_.c_str(), uid, uid), 0);
    // A copy in the test's folder: the build tree's folders may be closed to other users.
    exe_ = (root_ / "tessark").string();
    fs::copy_file(TESSARK_EXE, exe_);
    ASSERT_EQ(::chown(exe_.c_str(), uid, uid), 0);
    const std::string limit = std::to_string(nproc);
    // prlimit sets soft and hard process limits to nproc, then setpriv drops to the uid with no
    // groups, so the limit counts only that user's tasks.
    start({}, {},
          {"/usr/bin/prlimit", "--nproc=" + limit + ":" + limit, "/usr/bin/setpriv",
           "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"});
  }
};

TEST_F(LimitedLauncherTest, NodesStaySupervisedWhenRestartsCannotStart) {
  // Forks sleepers until the limit refuses one; on SIGTERM ends them and itself.
  writeFile(pipe_ / "hog" / "hog",
            "#!/usr/bin/perl\n"
            "open(my $e, '>>', 'events'); $e->autoflush(1); print $e \"start $$\\n\";\n"
            "my @kids;\n"
            "while (1) { my $p = fork(); last unless defined $p; if (!$p) { sleep 600; exit 0; } push @kids, $p; }\n"
            "print $e \"full\\n\";\n"
            "$SIG{TERM} = sub { kill 'KILL', @kids; print $e \"term $$\\n\"; exit 0; };\n"
            "sleep 1 while 1;\n",
            true);
  node("clean", "exit 0");
  pipeline("nodes: [{name: hog, binary: hog}, {name: clean, binary: clean}]\n");
  startLimited(40);
  // Once the hog has used up the limit, the clean node's next restart cannot get a process.
  ASSERT_TRUE(waitUntil([&] { return countEvents("hog", "full") == 1; })) << fileText(root_ / "stderr");
  const std::string refused = "clean exited unexpectedly (fork/exec " + (pipe_ / "clean" / "clean").string() +
                              ": resource temporarily unavailable); restarting in 2s";
  ASSERT_TRUE(waitLine(refused, 2, 30s)) << fileText(root_ / "stderr");
  // Still running: a refused restart is retried, not fatal.
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the launcher ended";
  term();
  EXPECT_EQ(exitCode(waitExit()), 0) << fileText(root_ / "stderr");
  EXPECT_TRUE(waitUntil([&] { return countEvents("hog", "term") == 1; })) << "the running node was not stopped";
}

TEST_F(LimitedLauncherTest, NoNodeStartsWhenATaskCannotBeMade) {
  node("a", kIdle);
  node("b", kIdle);
  node("c", kIdle);
  pipeline("nodes: [{name: a, binary: a}, {name: b, binary: b}, {name: c, binary: c}]\n");
  // The main thread, the signal watcher and one node's task.
  startLimited(3);
  // The launcher exits 1 with one line naming b, and a, whose task was made, must not have started
  // either.
  EXPECT_EQ(exitCode(waitExit()), 1);
  EXPECT_EQ(logLines(), std::vector<std::string>{"supervise b: resource temporarily unavailable"});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(events("a").empty());
  EXPECT_TRUE(events("b").empty());
  EXPECT_TRUE(events("c").empty());
}

TEST(EndDescription, Forms) {
  EXPECT_EQ(endDescription(W_EXITCODE(0, 0)), "<nil>");
  EXPECT_EQ(endDescription(W_EXITCODE(2, 0)), "exit status 2");
  EXPECT_EQ(endDescription(W_EXITCODE(255, 0)), "exit status 255");
  EXPECT_EQ(endDescription(W_EXITCODE(0, SIGKILL)), "signal: killed");
  EXPECT_EQ(endDescription(W_EXITCODE(0, SIGTERM)), "signal: terminated");
  EXPECT_EQ(endDescription(W_EXITCODE(0, SIGINT)), "signal: interrupt");
  EXPECT_EQ(endDescription(W_EXITCODE(0, SIGSEGV) | WCOREFLAG), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(endDescription(W_EXITCODE(0, SIGABRT) | WCOREFLAG), "signal: aborted (core dumped)");
  // Signal 34 has no name of its own and is written as a number.
  EXPECT_EQ(endDescription(W_EXITCODE(0, 34)), "signal: signal 34");
  EXPECT_EQ(signalName(SIGHUP), "hangup");
  EXPECT_EQ(signalName(SIGPIPE), "broken pipe");
  EXPECT_EQ(signalName(SIGUSR2), "user defined signal 2");
}

TEST(Environment, PwdReplaced) {
  ::setenv("PWD", "/somewhere/else", 1);
  // An inherited PWD must be replaced, leaving exactly one PWD entry.
  auto env = environmentWithPwd("/srv/pipe/camera");
  int pwd = 0;
  for (auto& e : env)
    if (e.rfind("PWD=", 0) == 0) {
      ++pwd;
      EXPECT_EQ(e, "PWD=/srv/pipe/camera");
    }
  EXPECT_EQ(pwd, 1);
}

}  // namespace
}  // namespace ulmar::tessark
