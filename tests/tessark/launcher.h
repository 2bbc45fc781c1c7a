#pragma once
// The launcher tests' fixture: the real tessark executable run on pipeline files whose nodes
// are small shell scripts.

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
#include "tests/support/files.h"
#include "tests/support/proc_status.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace ulmar::tessark {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using ulmar::testing::fileText;

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline void writeFile(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p);
    out << text;
  }
  if (executable) fs::permissions(p, fs::perms(0755));
}

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

inline bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A node stand-in: logs its starts and each SIGTERM (after which it keeps running for a
// while, so a second SIGTERM would show) to the events file in its working directory,
// then runs body.
inline std::string nodeScript(const std::string& body) {
  // The trap first: a SIGTERM right after the start line must still leave its own line.
  return "#!/bin/sh\n"
         "trap 'echo \"term $$\" >> events; T=1' TERM\n"
         "echo \"start $$ $*\" >> events\n" +
         body + "\n";
}

inline const std::string kIdle =
    "n=0\n"
    "while :; do\n"
    "  sleep 0.05\n"
    "  if [ -n \"$T\" ]; then n=$((n+1)); [ $n -gt 60 ] && exit 0; fi\n"
    "done";

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ulmar::testing::makeTempDir("tessark-test");
    ASSERT_FALSE(root_.empty());
    pipe_ = root_ / "pipe";
    fs::create_directories(pipe_);
    fs::create_directories(root_ / "bin");
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      if (!reaped_) ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void node(const std::string& binary, const std::string& body) {
    writeFile(pipe_ / binary / binary, nodeScript(body), true);
  }

  void pipeline(const std::string& yaml) { writeFile(pipe_ / "pipeline.yaml", yaml); }

  // Starts tessark in its own process group (so the test can end its nodes too), with the
  // stop signals at their default. A wrapper command, if any, runs tessark in turn.
  void start(std::vector<std::string> args = {}, fs::path cwd = {}, std::vector<std::string> wrapper = {}) {
    if (args.empty()) args = {"-config", (pipe_ / "pipeline.yaml").string()};
    if (cwd.empty()) cwd = root_;
    std::vector<std::string> all = wrapper;
    all.push_back(exe_);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
    env.push_back("PATH=" + (root_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (root_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(rc, 0) << std::strerror(rc);
  }

  // The launcher's log lines without their date and time prefix.
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    for (auto& l : linesOf(fileText(root_ / "stderr")))
      out.push_back(l.size() >= 20 && l[4] == '/' && l[19] == ' ' ? l.substr(20) : l);
    return out;
  }
  int count(const std::string& line) {
    int n = 0;
    for (auto& l : logLines()) n += l == line;
    return n;
  }
  bool waitLine(const std::string& line, int times = 1, std::chrono::milliseconds limit = 20s) {
    return waitUntil([&] { return count(line) >= times; }, limit);
  }

  std::vector<std::string> events(const std::string& binary) {
    return linesOf(fileText(pipe_ / binary / "events"));
  }
  int countEvents(const std::string& binary, const std::string& prefix) {
    int n = 0;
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
    bool done = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return -1;
    reaped_ = true;
    return status;
  }

  void term() { ASSERT_EQ(::kill(pid_, SIGTERM), 0); }

  fs::path root_, pipe_;
  std::string exe_ = TESSARK_EXE;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

inline int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// Gone, or a zombie that nobody reaps any more.
inline bool ended(pid_t pid) {
  const std::vector<std::string> fields = ulmar::testing::statFields(pid);
  return fields.size() < 3 || fields[2] == "Z";
}

}  // namespace ulmar::tessark
