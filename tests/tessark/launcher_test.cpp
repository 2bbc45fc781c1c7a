// Runs the real tessark executable on pipeline files whose nodes are small shell scripts.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tessark/supervise.h"

// Tests run the real tessark launcher as a separate process and judge it by what it leaves behind.
// Each test builds a fresh temporary tree with node scripts and a pipeline YAML, spawns the
// executable with stdout and stderr sent to files, then polls the stderr log lines and the events
// files that nodes append to until an expected state appears or a time limit passes. LauncherTest
// keeps the temp root, the spawned pid and whether it was reaped. start must come before waitExit,
// logLines or term, and TearDown kills the whole process group so no node outlives the test.
// LimitedLauncherTest repeats runs as another user under a process limit, and the last two tests
// call endDescription, signalName and environmentWithPwd directly.
extern char** environ;

namespace ulmar::tessark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Inserting an unopened stream's buffer writes nothing, so a missing file reads as an empty
// string; callers such as ended and the pid-file waits treat empty as "not there yet".
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits on newlines; a trailing newline adds no empty element, so "a\nb\n" gives {"a", "b"}.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void writeFile(const fs::path& p, const std::string& text, bool executable = false) {
  // Parent folders are created first, so a node path like pipe/x/x works without setup.
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p);
    out << text;
  }
  // The inner scope closes and flushes the stream before the mode changes, so a script is complete
  // before it can be run.
  if (executable) fs::permissions(p, fs::perms(0755));
}

// Polls every 20 ms, then checks once more after the deadline, so a condition that became true
// during the last sleep still counts.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Signal 0 only tests that the process exists; a zombie still counts as alive here.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A node stand-in: logs its starts and each SIGTERM (after which it keeps running for a
// while, so a second SIGTERM would show) to the events file in its working directory,
// then runs body.
std::string nodeScript(const std::string& body) {
  // The trap first: a SIGTERM right after the start line must still leave its own line.
  return "#!/bin/sh\n"
         "trap 'echo \"term $$\" >> events; T=1' TERM\n"
         "echo \"start $$ $*\" >> events\n" +
         body + "\n";
}

// Idles in 50 ms steps; once the TERM trap sets T it counts 60 more steps, about 3 s, then exits
// 0. That linger is the window in which a second SIGTERM would leave a second "term" line.
const std::string kIdle =
    "n=0\n"
    "while :; do\n"
    "  sleep 0.05\n"
    "  if [ -n \"$T\" ]; then n=$((n+1)); [ $n -gt 60 ] && exit 0; fi\n"
    "done";

class LauncherTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the created folder's path.
  void SetUp() override {
    char tmpl[] = "/tmp/tessark-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    pipe_ = root_ / "pipe";
    fs::create_directories(pipe_);
    // root_/bin is put first on PATH by start, so a test's build-node is found before any other.
    fs::create_directories(root_ / "bin");
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      // Skipped once waitExit has reaped the pid, since that pid may no longer be ours to wait
      // for.
      if (!reaped_) ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  void node(const std::string& binary, const std::string& body) {
    // The script sits at pipe/<binary>/<binary>, and its folder is where the launcher runs it and
    // where events is written.
    writeFile(pipe_ / binary / binary, nodeScript(body), true);
  }

  void pipeline(const std::string& yaml) { writeFile(pipe_ / "pipeline.yaml", yaml); }

  // Starts tessark in its own process group (so the test can end its nodes too), with the
  // stop signals at their default. A wrapper command, if any, runs tessark in turn.
  void start(std::vector<std::string> args = {}, fs::path cwd = {}, std::vector<std::string> wrapper = {}) {
    // Without arguments the launcher is pointed at the pipeline file the test wrote.
    if (args.empty()) args = {"-config", (pipe_ / "pipeline.yaml").string()};
    if (cwd.empty()) cwd = root_;
    // argv is the wrapper words, then the executable, then the arguments; with a wrapper, argv[0]
    // is the wrapper's path.
    std::vector<std::string> all = wrapper;
    all.push_back(exe_);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The char pointers point into the strings of all, which must stay alive until posix_spawn has
    // run.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is inherited except PATH, which is replaced below.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
    env.push_back("PATH=" + (root_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both files are truncated on each start, so in loops that start several times the log only
    // shows the latest run.
    posix_spawn_file_actions_addopen(&fa, 1, (root_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Sets the child's working directory before exec; relative config paths resolve from there.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child lead a new group whose id equals its pid, which NodeProcessSetup
    // checks and TearDown relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    // SIGINT and SIGTERM are reset to their default action in the child, so the launcher sees them
    // normally even if the test runner ignores them.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn does no PATH search, so argv[0] must be a path to the file.
    int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself instead of setting errno.
    ASSERT_EQ(rc, 0) << std::strerror(rc);
  }

  // The launcher's log lines without their date and time prefix.
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    // A line counts as prefixed when index 4 is '/' and index 19 is a space, the shape "YYYY/MM/DD
    // hh:mm:ss "; those 20 characters are dropped, and other lines stay whole.
    for (auto& l : linesOf(readAll(root_ / "stderr")))
      out.push_back(l.size() >= 20 && l[4] == '/' && l[19] == ' ' ? l.substr(20) : l);
    return out;
  }
  int count(const std::string& line) {
    int n = 0;
    // Rereads the whole log on each call and counts only exact matches.
    for (auto& l : logLines()) n += l == line;
    return n;
  }
  bool waitLine(const std::string& line, int times = 1, std::chrono::milliseconds limit = 20s) {
    // Succeeds once the line has appeared at least times times, so more matches still pass.
    return waitUntil([&] { return count(line) >= times; }, limit);
  }

  std::vector<std::string> events(const std::string& binary) {
    // Nodes append to events relative to their working directory, their own folder.
    return linesOf(readAll(pipe_ / binary / "events"));
  }
  int countEvents(const std::string& binary, const std::string& prefix) {
    int n = 0;
    // rfind(prefix, 0) == 0 is a starts-with test, so the prefix "term" also matches
    // "term-ignored" lines.
    for (auto& e : events(binary)) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  // The pids of the node's runs, in start order.
  std::vector<pid_t> starts(const std::string& binary) {
    std::vector<pid_t> out;
    for (auto& e : events(binary))
      if (e.rfind("start ", 0) == 0) out.push_back(std::atoi(e.c_str() + 6));
    return out;
  }

  // Waits for tessark to exit; returns its wait status, or -1 on time-out.
  int waitExit(std::chrono::milliseconds limit = 20s) {
    int status = -1;
    // WNOHANG keeps each poll from blocking; a match means this pid has ended and been reaped.
    bool done = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return -1;
    // Recorded so TearDown does not wait for a pid that is already gone.
    reaped_ = true;
    return status;
  }

  // An ASSERT inside a helper only ends the helper; the test itself goes on.
  void term() { ASSERT_EQ(::kill(pid_, SIGTERM), 0); }

  fs::path root_, pipe_;
  // TESSARK_EXE comes from the build definitions; LimitedLauncherTest swaps in a copy.
  std::string exe_ = TESSARK_EXE;
  // -1 means nothing was spawned, and TearDown then skips the kill.
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Ends that are not normal exits map below -999, so they never equal an exit code of 0 to 255; the
// time-out value -1 gives -999.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// Gone, or a zombie that nobody reaps any more.
bool ended(pid_t pid) {
  // The state letter follows the last ") " of the stat line; "Z" marks a zombie, and an empty read
  // means the process is gone.
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z") != std::string::npos;
}

TEST_F(LauncherTest, NoNodesIsFatal) {
  // An empty file, an empty list, a null value and a missing key must all give the same single
  // error.
  for (const char* yaml : {"", "nodes: []\n", "nodes:\n", "other: 1\n"}) {
    pipeline(yaml);
    // Each pass starts again, and the truncated stderr holds only that run's lines.
    start();
    EXPECT_EQ(exitCode(waitExit()), 1) << yaml;
    EXPECT_EQ(logLines(), std::vector<std::string>{"no nodes defined in config"}) << yaml;
  }
}

TEST_F(LauncherTest, MissingFileIsFatal) {
  start({"-config", (pipe_ / "nope.yaml").string()});
  EXPECT_EQ(exitCode(waitExit()), 1);
  EXPECT_EQ(logLines(), std::vector<std::string>{"read config: open " + (pipe_ / "nope.yaml").string() +
                                                 ": no such file or directory"});
}

TEST_F(LauncherTest, DirectoryAsFileIsFatal) {
  // The "--config=" form is accepted as well as "-config path".
  start({"--config=" + pipe_.string()});
  EXPECT_EQ(exitCode(waitExit()), 1);
  EXPECT_EQ(logLines(), std::vector<std::string>{"read config: read " + pipe_.string() + ": is a directory"});
}

TEST_F(LauncherTest, EndlessFileIsFatal) {
  start({"-config", "/dev/zero"});
  EXPECT_EQ(exitCode(waitExit()), 1);
  // The read is capped, so an endless source fails with a size message instead of filling memory.
  EXPECT_EQ(logLines(), std::vector<std::string>{"read config: read /dev/zero: larger than 16777216 bytes"});
}

TEST_F(LauncherTest, BadShapesAndRepeatedKeysAreFatal) {
  node("a", kIdle);
  // The cases are a list where a map is expected, a repeated flags key, a repeated top-level key
  // and an unterminated flow list.
  for (const char* yaml : {"nodes:\n  - name: a\n    binary: a\n    flags: [x, y]\n",
                           "nodes:\n  - name: a\n    binary: a\n    flags:\n      x: 1\n      x: 2\n",
                           "nodes:\n  - {name: a, binary: a}\nnodes: []\n",
                           "nodes: [\n"}) {
    pipeline(yaml);
    start();
    EXPECT_EQ(exitCode(waitExit()), 1) << yaml;
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u) << yaml;
    EXPECT_EQ(lines[0].rfind("parse config: ", 0), 0u) << lines[0];
  }
  // No node ran, so a parse error stops everything before any start.
  EXPECT_TRUE(events("a").empty());
}

TEST_F(LauncherTest, OptionErrorsAndHelp) {
  start({"-bogus"});
  // An unknown flag exits with 2 and prints the usage text after the error.
  EXPECT_EQ(exitCode(waitExit()), 2);
  std::string err = readAll(root_ / "stderr");
  EXPECT_EQ(err.rfind("flag provided but not defined: -bogus\nUsage of ", 0), 0u) << err;
  EXPECT_NE(err.find("  -config string\n    \tpath to pipeline configuration (default \"config.yaml\")\n"),
            std::string::npos)
      << err;

  // Reset because the first run was reaped; otherwise a failed second wait would leave its pid
  // unwaited in TearDown.
  reaped_ = false;
  start({"-h"});
  // -h exits with 0 and prints only the usage text.
  EXPECT_EQ(exitCode(waitExit()), 0);
  err = readAll(root_ / "stderr");
  EXPECT_EQ(err, std::string("Usage of ") + TESSARK_EXE +
                     ":\n  -config string\n    \tpath to pipeline configuration (default \"config.yaml\")\n");
}

TEST_F(LauncherTest, DefaultConfigIsConfigYamlInWorkingDirectory) {
  // A lone "--" ends the options, so the default applies.
  start({"--", "-config", "ignored"}, pipe_);
  EXPECT_EQ(exitCode(waitExit()), 1);
  EXPECT_EQ(logLines(), std::vector<std::string>{"read config: open " + (pipe_ / "config.yaml").string() +
                                                 ": no such file or directory"});
}

TEST_F(LauncherTest, NodeProcessSetup) {
  // The probe records its working directory, PWD, $0 and each argument, where stdin points, what
  // stdin holds, and then "done", in that order.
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
  // The path is relative to "elsewhere" and holds "./", yet the node folders must resolve under
  // pipe.
  start({"-config", "../pipe/./pipeline.yaml"}, root_ / "elsewhere");
  ASSERT_TRUE(waitLine("starting the probe (probe)"));
  ASSERT_TRUE(waitUntil([&] { return readAll(pipe_ / "probe" / "info").find("done") != std::string::npos; }));
  std::string dir = (pipe_ / "probe").string();
  auto info = linesOf(readAll(pipe_ / "probe" / "info"));
  std::vector<std::string> expected = {dir, "PWD=" + dir, "arg=" + dir + "/probe"};
  // Entries 3 to 5 are the three flag arguments; they are sorted because the test does not fix
  // their order.
  std::vector<std::string> args(info.begin() + 3, info.begin() + 3 + 3);
  ASSERT_GE(info.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + 3), expected);
  std::sort(args.begin(), args.end());
  // Each flag becomes one --key=value argument, a true value becomes bare --key, and spaces and
  // quotes stay within one argument.
  EXPECT_EQ(args, (std::vector<std::string>{"arg=--listen=:9000", "arg=--on", "arg=--text=two words 'q'"}));
  // stdin is /dev/null, and cat reads nothing from it, so "done" follows right after.
  EXPECT_EQ(info[6], "/dev/null");
  EXPECT_EQ(info[7], "done");

  // In the launcher's process group.
  auto pids = starts("probe");
  ASSERT_EQ(pids.size(), 1u);
  std::string stat = readAll("/proc/" + std::to_string(pids[0]) + "/stat");
  // Parsing starts after the last ')' because the command name in parentheses may hold spaces; the
  // next fields are state, parent pid and group id.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid, pgid;
  fields >> state >> ppid >> pgid;
  EXPECT_EQ(ppid, pid_);
  EXPECT_EQ(pgid, pid_);
}

TEST_F(LauncherTest, RestartsAfterEveryEnd) {
  // The four nodes end by exit 0, exit 3, an outside SIGKILL and a signal sent to themselves.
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
  ASSERT_TRUE(waitLine("clean exited unexpectedly (<nil>); restarting in 2s", 2));
  // A second "clean" end needs a start, an end, a 2 s pause and another start, so at least about
  // 1.8 s must pass.
  EXPECT_GE(Clock::now() - t0, 1800ms);
  ASSERT_TRUE(waitLine("three exited unexpectedly (exit status 3); restarting in 2s", 2));
  ASSERT_TRUE(waitLine("self exited unexpectedly (signal: user defined signal 1); restarting in 2s"));
  EXPECT_GE(count("starting clean (clean)"), 2);

  ASSERT_TRUE(waitLine("starting killed (killed)"));
  ASSERT_TRUE(waitUntil([&] { return starts("killed").size() == 1; }));
  // The killed node idles, so it ends only through this outside SIGKILL.
  ASSERT_EQ(::kill(starts("killed")[0], SIGKILL), 0);
  ASSERT_TRUE(waitLine("killed exited unexpectedly (signal: killed); restarting in 2s"));
  ASSERT_TRUE(waitLine("starting killed (killed)", 2));
  // No kind of node end shuts the pipeline down.
  EXPECT_EQ(count("shutting down pipeline"), 0);
}

TEST_F(LauncherTest, StartFailuresAreRetried) {
  // The file exists but is not executable, so exec fails instead of a build being tried.
  writeFile(pipe_ / "plain" / "plain", "not executable\n");
  pipeline(
      "nodes:\n"
      "  - {name: empty, binary: ''}\n"
      "  - {name: plain, binary: plain}\n");
  start();
  // An empty binary resolves to the pipe folder itself, which exec refuses with permission denied.
  std::string rootLine = "empty exited unexpectedly (fork/exec " + pipe_.string() +
                         ": permission denied); restarting in 2s";
  std::string plainLine = "plain exited unexpectedly (fork/exec " + (pipe_ / "plain" / "plain").string() +
                          ": permission denied); restarting in 2s";
  ASSERT_TRUE(waitLine(rootLine, 2));
  ASSERT_TRUE(waitLine(plainLine, 2));
  EXPECT_GE(count("starting empty ()"), 2);
  // Start failures are retried like other ends and never lead to a build.
  EXPECT_EQ(count("building empty ()"), 0);
  EXPECT_EQ(count("building plain (plain)"), 0);
}

TEST_F(LauncherTest, BuildsMissingExecutablesOnce) {
  // The test build command: writes an idle node for "good", fails for "bad", records each run.
  writeFile(root_ / "bin" / "build-node",
            "#!/bin/sh\n"
            "echo \"$PWD $*\" >> " + (root_ / "build-log").string() + "\n"
            "[ \"$1\" = bad ] && exit 7\n"
            "{ echo '#!/bin/sh'; echo 'echo \"start $$\" >> events'; echo 'exec sleep 30'; } > \"$1.tmp\"\n"
            "chmod +x \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n",
            true);
  // The folders exist without executables, which is what makes the launcher build.
  fs::create_directories(pipe_ / "good");
  fs::create_directories(pipe_ / "bad");
  node("other", "exit 0");
  pipeline(
      "nodes:\n"
      "  - {name: g, binary: good}\n"
      "  - {name: b, binary: bad}\n"
      "  - {name: o, binary: other}\n");
  start();
  ASSERT_TRUE(waitLine("building g (good)"));
  ASSERT_TRUE(waitLine("building b (bad)"));
  ASSERT_TRUE(waitLine("b build failed: exit status 7"));
  ASSERT_TRUE(waitLine("starting g (good)"));
  ASSERT_TRUE(waitUntil([&] { return starts("good").size() == 1; }));
  // The others run on while the failed build is never tried again.
  ASSERT_TRUE(waitLine("starting o (other)", 3));
  auto builds = linesOf(readAll(root_ / "build-log"));
  std::sort(builds.begin(), builds.end());
  // Each missing executable is built exactly once, in its own folder, with the binary name as
  // argument.
  EXPECT_EQ(builds, (std::vector<std::string>{(pipe_ / "bad").string() + " bad",
                                              (pipe_ / "good").string() + " good"}));
  EXPECT_EQ(count("starting b (bad)"), 0);
  EXPECT_EQ(count("building o (other)"), 0);
}

TEST_F(LauncherTest, MissingBuildCommandFailsTheBuild) {
  fs::create_directories(pipe_ / "x");
  pipeline("nodes: [{name: x, binary: x}]\n");
  start();
  // No build-node is on PATH, so the build cannot start and is reported as failed.
  ASSERT_TRUE(waitLine("x build failed: exec: \"build-node\": executable file not found in $PATH"));
  // The launcher keeps running with no node left.
  std::this_thread::sleep_for(300ms);
  // 0 from WNOHANG means tessark is still running.
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0);
  term();
  EXPECT_EQ(exitCode(waitExit()), 0);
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
  // Snapshot taken before the signal, so a start after shutdown would show as a higher count.
  int pausingStarts = count("starting pausing (pausing)");
  term();
  // Exit must not wait for stubborn, so 10 s is enough although stubborn never stops.
  int status = waitExit(10s);
  ASSERT_EQ(exitCode(status), 0);
  EXPECT_EQ(count("shutting down pipeline"), 1);
  // The nodes outlive the launcher and end on their own.
  pid_t stubborn = starts("stubborn")[0];
  EXPECT_TRUE(alive(stubborn));
  ASSERT_TRUE(waitUntil([&] { return countEvents("one", "term") == 1 && countEvents("two", "term") == 1; }));
  // 2.5 s is longer than the restart pause and within kIdle's 3 s linger, so a late restart or a
  // second SIGTERM would show.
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

TEST_F(LauncherTest, ShutdownKillsARunningBuild) {
  writeFile(root_ / "bin" / "build-node",
            "#!/bin/sh\necho $$ > " + (root_ / "build-pid").string() + "\nexec sleep 60\n", true);
  fs::create_directories(pipe_ / "slow");
  node("fast", kIdle);
  pipeline("nodes: [{name: slow, binary: slow}, {name: fast, binary: fast}]\n");
  start();
  ASSERT_TRUE(waitLine("building slow (slow)"));
  ASSERT_TRUE(waitUntil([&] { return !readAll(root_ / "build-pid").empty() && starts("fast").size() == 1; }));
  pid_t build = std::atoi(readAll(root_ / "build-pid").c_str());
  term();
  EXPECT_EQ(exitCode(waitExit(10s)), 0);
  // The build must end with the launcher; ended also accepts a zombie left after its parent is
  // gone.
  EXPECT_TRUE(waitUntil([&] { return ended(build); }));
  // The build never finished, so slow never starts.
  EXPECT_EQ(count("starting slow (slow)"), 0);
  EXPECT_TRUE(waitUntil([&] { return countEvents("fast", "term") == 1; }));
}

TEST_F(LauncherTest, SecondSignalChangesNothing) {
  node("one", kIdle);
  pipeline("nodes: [{name: one, binary: one}]\n");
  start();
  ASSERT_TRUE(waitUntil([&] { return starts("one").size() == 1; }));
  // A SIGINT right after the SIGTERM tests that a second stop signal sends no further SIGTERM to
  // nodes.
  term();
  ::kill(pid_, SIGINT);
  EXPECT_EQ(exitCode(waitExit(10s)), 0);
  // Waited within kIdle's linger, so a second "term" line would still be written.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(countEvents("one", "term"), 1);
  EXPECT_EQ(count("shutting down pipeline"), 1);
}

TEST_F(LauncherTest, NodeBuildCommandBuildsSharedExecutableOnce) {
  // A small CMake project with the repository's node build command: two entries share one
  // missing executable, so two builds of it run at once in the same folder.
  fs::copy_file(fs::path(ULMAR_SOURCE_DIR) / "scripts" / "build-node", root_ / "bin" / "build-node");
  writeFile(root_ / "CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.25)\n"
            "project(mini C)\n"
            "add_executable(hello pipe/hello/main.c)\n"
            "set_target_properties(hello PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_SOURCE_DIR}/pipe/hello)\n");
  writeFile(pipe_ / "hello" / "main.c",
            "#include <stdio.h>\n#include <unistd.h>\n"
            "int main(void) {\n"
            "  FILE* f = fopen(\"events\", \"a\");\n"
            "  fprintf(f, \"start %d\\n\", (int)getpid());\n"
            "  fclose(f);\n"
            "  sleep(60);\n"
            "  return 0;\n"
            "}\n");
  pipeline("nodes: [{name: a, binary: hello}, {name: b, binary: hello}]\n");
  start();
  ASSERT_TRUE(waitLine("starting a (hello)", 1, 120s)) << readAll(root_ / "stderr");
  ASSERT_TRUE(waitLine("starting b (hello)", 1, 120s)) << readAll(root_ / "stderr");
  // One "building" line each, yet the shared executable must come out whole.
  EXPECT_EQ(count("building a (hello)"), 1);
  EXPECT_EQ(count("building b (hello)"), 1);
  ASSERT_TRUE(waitUntil([&] { return starts("hello").size() == 2; }));
  for (auto& l : logLines()) EXPECT_EQ(l.find("build failed"), std::string::npos) << l;
  for (auto& l : logLines()) EXPECT_EQ(l.find("exited unexpectedly"), std::string::npos) << l;
  // Only the executable and the node's own files are left in the folder.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(pipe_ / "hello")) names.insert(e.path().filename().string());
  // No temporary or build files may be left next to the executable.
  EXPECT_EQ(names, (std::set<std::string>{"events", "hello", "main.c"}));
}

TEST_F(LauncherTest, NodeBuildCommandFailsForAnUnknownTarget) {
  fs::copy_file(fs::path(ULMAR_SOURCE_DIR) / "scripts" / "build-node", root_ / "bin" / "build-node");
  // The project has no targets, so the build command must fail with a non-zero status.
  writeFile(root_ / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.25)\nproject(mini NONE)\n");
  fs::create_directories(pipe_ / "nothing");
  pipeline("nodes: [{name: n, binary: nothing}]\n");
  start();
  ASSERT_TRUE(waitUntil([&] {
    for (auto& l : logLines())
      if (l.rfind("n build failed: exit status ", 0) == 0) return true;
    return false;
  }, 120s)) << readAll(root_ / "stderr");
  EXPECT_EQ(count("starting n (nothing)"), 0);
}

TEST_F(LauncherTest, HostileFilesFailToParse) {
  node("a", kIdle);
  // Each of l1 to l9 lists ten aliases of the level below and l0 holds ten x, so *l9 would expand
  // to 10^10 scalars.
  std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    laughs += fmt::format("l{}: &l{} [", i, i);
    for (int j = 0; j < 10; ++j) laughs += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    laughs += "]\n";
  }
  struct {
    std::string yaml;
    std::string line;
  } cases[] = {
      {"junk: &a [*a]\nnodes: [{name: a, binary: a}]\n",
       "parse config: line 1: an alias refers to a node that contains it"},
      {"nodes: [{name: a, binary: a, flags: &f {k: *f}}]\n",
       "parse config: line 1: an alias refers to a node that contains it"},
      {laughs + "nodes: [{name: a, binary: a, flags: {k: *l9}}]\n",
       "parse config: line 1: aliases expand the document beyond"},
      {"nodes: [{name: a, binary: a, flags: {pass: \"secret\\0tail\"}}]\n",
       "parse config: line 1: a flags value holds a NUL byte"},
      {"nodes: [{name: a, binary: \"a\\0b\"}]\n", "parse config: line 1: binary holds a NUL byte"},
  };
  for (const auto& c : cases) {
    pipeline(c.yaml);
    reaped_ = false;
    start();
    // 60 s allows for a parser that has to count aliases before refusing.
    EXPECT_EQ(exitCode(waitExit(60s)), 1) << c.yaml;
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u) << c.yaml;
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
  }
  EXPECT_TRUE(events("a").empty());
}

TEST_F(LauncherTest, StopSignalEndsALauncherStillReadingItsFile) {
  node("a", kIdle);
  for (int sig : {SIGTERM, SIGINT}) {
    // A FIFO makes the launcher wait in the config read, with no data and no end of file.
    fs::path fifo = root_ / ("pipeline-" + std::to_string(sig) + ".yaml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    reaped_ = false;
    start({"-config", fifo.string()});
    // Once the launcher has the FIFO open, hold a writer that never writes: it waits in its read.
    int writer = -1;
    // A non-blocking open for writing fails until a reader has the FIFO open, so success shows
    // that the launcher opened it; since the writer never writes or closes, the read blocks.
    ASSERT_TRUE(waitUntil([&] { return (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(pid_, sig), 0);
    int status = waitExit();
    ::close(writer);
    ASSERT_NE(status, -1) << "still running after signal " << sig;
    // Stop signals still have their default action during the read, so tessark dies by that signal
    // and logs nothing.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(logLines().empty());
  }
  EXPECT_TRUE(events("a").empty());
}

TEST_F(LauncherTest, ShutdownKillsTheProcessesABuildStarted) {
  // The build command starts a compiler-like child and waits for it.
  writeFile(root_ / "bin" / "build-node",
            "#!/bin/sh\n"
            "sh -c 'echo $$ > " + (root_ / "child-pid").string() + "; exec sleep 300' &\n"
            "echo $$ > " + (root_ / "build-pid").string() + "\n"
            "wait\n",
            true);
  fs::create_directories(pipe_ / "slow");
  pipeline("nodes: [{name: slow, binary: slow}]\n");
  start();
  ASSERT_TRUE(waitUntil([&] {
    return !readAll(root_ / "build-pid").empty() && !readAll(root_ / "child-pid").empty();
  }));
  pid_t build = std::atoi(readAll(root_ / "build-pid").c_str());
  pid_t child = std::atoi(readAll(root_ / "child-pid").c_str());
  // Waits until the child has exec'd sleep, so the recorded pid is the sleeper that must end.
  ASSERT_TRUE(waitUntil([&] { return readAll("/proc/" + std::to_string(child) + "/cmdline").rfind("sleep", 0) == 0; }));
  term();
  EXPECT_EQ(exitCode(waitExit()), 0);
  EXPECT_TRUE(waitUntil([&] { return ended(build); }));
  // The child is not the launcher's direct child, yet it must end too.
  EXPECT_TRUE(waitUntil([&] { return ended(child); })) << "the build's child outlived the launcher";
}

TEST_F(LauncherTest, MissingNodeFolderIsNamed) {
  // The build would succeed, so the failures come from entering the folder.
  writeFile(root_ / "bin" / "build-node", "#!/bin/sh\nexit 0\n", true);
  writeFile(pipe_ / "file", "not a folder\n");
  pipeline("nodes: [{name: gone, binary: gone}, {name: file, binary: file}]\n");
  start();
  // A missing folder and a plain file in its place each give their own chdir error.
  ASSERT_TRUE(waitLine("gone build failed: chdir " + (pipe_ / "gone").string() + ": no such file or directory"))
      << readAll(root_ / "stderr");
  ASSERT_TRUE(waitLine("file build failed: chdir " + (pipe_ / "file").string() + ": not a directory"))
      << readAll(root_ / "stderr");
}

// Runs tessark as a user of its own (root is not held to the limit) under a process limit
// of nproc: every thread and process of that user counts.
class LimitedLauncherTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    // Only root can switch users and lift the limit's exemption for the run.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run tessark as another user";
    for (const char* tool : {"/usr/bin/prlimit", "/usr/bin/setpriv", "/usr/bin/perl"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  }

  void startLimited(int nproc) {
    // A user no other run shares, so that none of its processes count.
    static int runs = 0;
    // Mixes the test process's pid with a run counter, e.g. pid 12345 on the first run gives
    // 200000 + 2345 * 10 + 0 = 223450, so parallel test processes and later runs get different
    // users.
    const uid_t uid = 200000 + static_cast<uid_t>(::getpid() % 10000) * 10 + static_cast<uid_t>(runs++ % 10);
    // lchown changes links themselves; the whole tree becomes the run user's so nodes can write
    // events and builds their output.
    for (auto& e : fs::recursive_directory_iterator(root_)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
    ASSERT_EQ(::chown(root_.c_str(), uid, uid), 0);
    // A copy in the test's folder: the build tree's folders may be closed to other users.
    exe_ = (root_ / "tessark").string();
    fs::copy_file(TESSARK_EXE, exe_);
    ASSERT_EQ(::chown(exe_.c_str(), uid, uid), 0);
    const std::string limit = std::to_string(nproc);
    // prlimit sets the soft and hard nproc limit, then setpriv switches the real and effective
    // user and group and clears supplementary groups before exec'ing tessark.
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
  ASSERT_TRUE(waitUntil([&] { return countEvents("hog", "full") == 1; })) << readAll(root_ / "stderr");
  const std::string refused = "clean exited unexpectedly (fork/exec " + (pipe_ / "clean" / "clean").string() +
                              ": resource temporarily unavailable); restarting in 2s";
  // clean's restarts cannot fork; two refused lines show the launcher retried rather than giving
  // up.
  ASSERT_TRUE(waitLine(refused, 2, 30s)) << readAll(root_ / "stderr");
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the launcher ended";
  term();
  EXPECT_EQ(exitCode(waitExit()), 0) << readAll(root_ / "stderr");
  // hog must still get its SIGTERM even though new processes could not be made.
  EXPECT_TRUE(waitUntil([&] { return countEvents("hog", "term") == 1; })) << "the running node was not stopped";
}

TEST_F(LimitedLauncherTest, NoNodeStartsWhenATaskCannotBeMade) {
  node("a", kIdle);
  node("b", kIdle);
  node("c", kIdle);
  pipeline("nodes: [{name: a, binary: a}, {name: b, binary: b}, {name: c, binary: c}]\n");
  // The main thread, the signal watcher and one node's task.
  startLimited(3);
  EXPECT_EQ(exitCode(waitExit()), 1);
  // The task for b cannot be made, so tessark exits with 1 before any node starts.
  EXPECT_EQ(logLines(), std::vector<std::string>{"supervise b: resource temporarily unavailable"});
  // The pause gives any late start time to show up in an events file.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(events("a").empty());
  EXPECT_TRUE(events("b").empty());
  EXPECT_TRUE(events("c").empty());
}

TEST(EndDescription, Forms) {
  // W_EXITCODE builds a wait status; exit 0 reads "<nil>", other exits "exit status N", and
  // signals are named, with "(core dumped)" when the core flag is set.
  EXPECT_EQ(endDescription(W_EXITCODE(0, 0)), "<nil>");
  EXPECT_EQ(endDescription(W_EXITCODE(2, 0)), "exit status 2");
  EXPECT_EQ(endDescription(W_EXITCODE(255, 0)), "exit status 255");
  EXPECT_EQ(endDescription(W_EXITCODE(0, SIGKILL)), "signal: killed");
  EXPECT_EQ(endDescription(W_EXITCODE(0, SIGTERM)), "signal: terminated");
  EXPECT_EQ(endDescription(W_EXITCODE(0, SIGINT)), "signal: interrupt");
  EXPECT_EQ(endDescription(W_EXITCODE(0, SIGSEGV) | WCOREFLAG), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(endDescription(W_EXITCODE(0, SIGABRT) | WCOREFLAG), "signal: aborted (core dumped)");
  // A signal number with no name in the table falls back to "signal N".
  EXPECT_EQ(endDescription(W_EXITCODE(0, 34)), "signal: signal 34");
  EXPECT_EQ(signalName(SIGHUP), "hangup");
  EXPECT_EQ(signalName(SIGPIPE), "broken pipe");
  EXPECT_EQ(signalName(SIGUSR2), "user defined signal 2");
}

TEST(Environment, PwdReplaced) {
  ::setenv("PWD", "/somewhere/else", 1);
  auto env = environmentWithPwd("/srv/pipe/camera");
  int pwd = 0;
  for (auto& e : env)
    if (e.rfind("PWD=", 0) == 0) {
      ++pwd;
      EXPECT_EQ(e, "PWD=/srv/pipe/camera");
    }
  // Exactly one PWD entry, holding the given folder.
  EXPECT_EQ(pwd, 1);
}

}  // namespace
}  // namespace ulmar::tessark
