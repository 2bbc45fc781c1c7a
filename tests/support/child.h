/*
 * Starts a program with posix_spawn, its standard input from /dev/null and its output and error
 * each on a pipe. Two reader threads append what the pipes deliver to out_ and err_ under mu_ and
 * wake cv_. waitOut and waitErr sleep on cv_ until enough matching lines arrive or both pipes
 * close. waitExit polls waitpid and then joins the readers so the captured text is complete, and
 * the destructor kills and reaps a child still running.
 */
#pragma once
// Test support: a program started as a child process with its standard output and error
// captured, waits on what it prints, and signals; with the shared free ports and /proc status.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <cerrno>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/ports.h"
#include "tests/support/proc_status.h"

extern char** environ;

namespace ulmar::testing {

using namespace std::chrono_literals;

// Counts the lines of text that contain needle.
inline int countLines(const std::string& text, const std::string& needle) {
  // Lines end at '\n', and a last line without one still counts; a needle split across two lines
  // is never found. For example, "a ready\nb\nready" with needle "ready" gives 2.
  int n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start).find(needle) != std::string_view::npos) ++n;
    start = end + 1;
  }
  return n;
}

class Child {
 public:
  // argv[0] is the program's path. env entries ("NAME=value", or "NAME=" with nothing to
  // remove NAME) change the test's own environment for the child.
  Child(std::vector<std::string> argv, std::vector<std::string> env = {}) : argv_(std::move(argv)) {
    int out[2], err[2];
    // The pipes are close-on-exec, so the child keeps only the copies duplicated onto 1 and 2, not
    // the read ends.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no signal blocked and these five at their default action, whatever the
    // test process has masked or set for them.
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t dflt;
    sigemptyset(&dflt);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&dflt, sig);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // A map keyed by name, so an entry in env replaces the inherited value of the same name.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& kv : env) {
      auto eq = kv.find('=');
      if (eq == kv.size() - 1)
        vars.erase(kv.substr(0, eq));
      else
        vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& s : argv_) args.push_back(s.data());
    args.push_back(nullptr);

    // args[0] is used as a path, and no PATH search is made.
    int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    // A failed spawn looks like a child that has already exited with 127, and no reader threads
    // are started.
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      ::close(err[0]);
      exited_ = true;
      status_ = 127;
      return;
    }
    // The threads hold this and write into out_ and err_, so they are joined before those members
    // are destroyed.
    outReader_ = std::thread([this, fd = out[0]] { pump(fd, out_); });
    errReader_ = std::thread([this, fd = err[0]] { pump(fd, err_); });
  }

  ~Child() {
    // Only a child not yet reaped is killed, and the wait that follows also joins the readers.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      waitExit(10s);
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  std::string out() const {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lk(mu_);
    return err_;
  }

  // Waits until standard error (or output) holds at least n lines containing needle.
  bool waitErr(const std::string& needle, int n = 1, std::chrono::milliseconds limit = 30s) const {
    return waitText(err_, needle, n, limit);
  }
  bool waitOut(const std::string& needle, int n = 1, std::chrono::milliseconds limit = 30s) const {
    return waitText(out_, needle, n, limit);
  }

  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // The exit status (128 + signal for a killed child), or nothing when it runs on.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // A child ended by a signal reports 128 plus its number, so SIGKILL gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      // On timeout exited_ stays false, so a later call can wait again.
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    // Output written just before the end is all read once the pipes close.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    return status_;
  }

 private:
  void pump(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // An interrupted read is retried; end of file or any other error ends the thread.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard lk(mu_);
        into.append(buf, static_cast<std::size_t>(n));
      }
      cv_.notify_all();
    }
    ::close(fd);
    {
      std::lock_guard lk(mu_);
      // Once both pipes are closed no more text can come, so waiters stop early.
      ++closedPipes_;
    }
    cv_.notify_all();
  }

  bool waitText(const std::string& text, const std::string& needle, int n,
                std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    // The count is checked again because the wait also ends when the pipes close; a child that
    // exited with too few lines gives false.
    return cv_.wait_for(lk, limit, [&] { return countLines(text, needle) >= n || closedPipes_ == 2; }) &&
           countLines(text, needle) >= n;
  }

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  // These are mutable because the const waits lock and sleep on them.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_;
  std::string err_;
  int closedPipes_ = 0;
  std::thread outReader_;
  std::thread errReader_;
};

// Paths of the built programs.
inline std::string program(const std::string& rel) { return std::string(ULMAR_SOURCE_DIR) + "/" + rel; }

}  // namespace ulmar::testing
