#include "tessark/supervise.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/log.h"

extern char** environ;

namespace ulmar::tessark {

std::string signalName(int sig) {
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(names))) return names[sig];
  return fmt::format("signal {}", sig);
}

std::string endDescription(int status) {
  std::string out;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "<nil>";
    out = fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    out = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) out += " (core dumped)";
  } else {
    out = fmt::format("wait status {}", status);
  }
  return out;
}

std::vector<std::string> environmentWithPwd(const std::string& dir) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "PWD=", 4) != 0) env.emplace_back(*e);
  env.push_back("PWD=" + dir);
  return env;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("open {}: {}", path, systemReason(errno)));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errorf("read {}: {}", path, systemReason(err)));
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return fail(errorf("read {}: larger than {} bytes", path, kMaxFileBytes));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {

using namespace std::chrono_literals;

// Marks a node's task as having acted on the cancellation; the first mark counts.
struct Acted {
  std::latch* latch;
  std::atomic<bool> done{false};
  void mark() {
    if (!done.exchange(true)) latch->count_down();
  }
};

// One run of a process, shared by the task that starts and waits for it and its watcher:
// the watcher signals only a process that has started and has not yet been reaped.
struct Run {
  enum class State { Preparing, Running, Ended };
  std::mutex m;
  std::condition_variable_any cv;
  State state = State::Preparing;
  pid_t pid = -1;

  void started(pid_t p) {
    std::lock_guard lk(m);
    pid = p;
    state = State::Running;
    cv.notify_all();
  }
  void ended() {
    std::lock_guard lk(m);
    state = State::Ended;
    cv.notify_all();
  }
  // Waits for the process to end, reaping it under the lock so a late signal cannot
  // reach a reused pid. Returns the wait status.
  int wait() {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lk(m);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    state = State::Ended;
    cv.notify_all();
    return status;
  }
};

// Waits for the cancellation or the end of the run; on the cancellation sends sig once to
// a started, unreaped process (waiting for a start in progress) and marks the task acted.
void watchRun(Run& run, std::stop_token cancel, int sig, Acted& acted) {
  std::unique_lock lk(run.m);
  run.cv.wait(lk, cancel, [&] { return run.state == Run::State::Ended; });
  if (run.state == Run::State::Ended) return;
  run.cv.wait(lk, [&] { return run.state != Run::State::Preparing; });
  if (run.state == Run::State::Running) ::kill(run.pid, sig);
  lk.unlock();
  acted.mark();
}

// Starts program (an absolute or working-directory-relative path) in dir with the null
// device as standard input, default signal handling and nothing blocked.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    const std::string& dir) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = environmentWithPwd(dir);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(errorf("fork/exec {}: {}", program, systemReason(rc)));
  return pid;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Finds name on the search path, as an absolute path or one relative to the launcher's
// working directory.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return fail(errorf("exec: \"{}\": {}", name, "executable file not found"));
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  std::size_t i = 0;
  for (;;) {
    std::size_t j = path.find(':', i);
    std::string dir = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) {
      if (candidate[0] != '/') {
        auto abs = absPath(candidate);
        if (abs) return *abs;
      }
      return candidate;
    }
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return fail(errorf("exec: \"{}\": executable file not found in $PATH", name));
}

// Runs the build command in dir and waits for it; it is killed when the cancellation comes.
Result<> build(const std::string& dir, const std::string& binary, std::stop_token cancel,
               Acted& acted) {
  if (cancel.stop_requested()) return fail(Error("context canceled"));
  auto program = lookPath(kBuildCommand);
  if (!program) return fail(program.error());
  Run run;
  std::jthread watcher([&] { watchRun(run, cancel, SIGKILL, acted); });
  auto pid = spawn(*program, {binary}, dir);
  if (!pid) {
    run.ended();
    return fail(pid.error());
  }
  run.started(*pid);
  int status = run.wait();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(Error(endDescription(status)));
}

void runNode(const Node& node, const std::string& rootDir, std::stop_token cancel, Acted& acted) {
  const std::string binaryDir = joinPath(rootDir, node.Binary);
  const std::string binaryPath = joinPath(binaryDir, node.Binary);
  struct stat st {};
  if (::stat(binaryPath.c_str(), &st) != 0) {
    log::printf("building {} ({})", node.Name, node.Binary);
    if (auto built = build(binaryDir, node.Binary, cancel, acted); !built) {
      log::printf("{} build failed: {}", node.Name, built.error());
      acted.mark();
      return;
    }
  }
  const std::vector<std::string> args = buildArgs(node.Flags);
  std::mutex pauseMutex;
  std::condition_variable_any pause;
  while (!cancel.stop_requested()) {
    Run run;
    std::jthread watcher([&] { watchRun(run, cancel, SIGTERM, acted); });
    log::printf("starting {} ({})", node.Name, node.Binary);
    std::string end;
    auto pid = spawn(binaryPath, args, binaryDir);
    if (pid) {
      run.started(*pid);
      end = endDescription(run.wait());
    } else {
      run.ended();
      end = pid.error().message();
    }
    watcher.join();
    if (cancel.stop_requested()) break;
    log::printf("{} exited unexpectedly ({}); restarting in 2s", node.Name, end);
    std::unique_lock lk(pauseMutex);
    pause.wait_for(lk, cancel, 2s, [] { return false; });
  }
  acted.mark();
}

struct Pipeline {
  explicit Pipeline(std::size_t n) : latch(static_cast<std::ptrdiff_t>(n)), acted(n) {
    for (auto& a : acted) a.latch = &latch;
  }
  std::latch latch;
  std::vector<Acted> acted;
};

}  // namespace

void runPipeline(const Config& config, const std::string& rootDir, Context cancel) {
  // Shared with the tasks, which may outlive this call: never freed before the process ends.
  auto pipeline = std::make_shared<Pipeline>(config.Nodes.size());
  for (std::size_t i = 0; i < config.Nodes.size(); ++i) {
    std::thread([pipeline, node = config.Nodes[i], rootDir, cancel, i] {
      runNode(node, rootDir, cancel.token(), pipeline->acted[i]);
    }).detach();
  }
  cancel.wait();
  log::printf("shutting down pipeline");
  pipeline->latch.wait();
}

}  // namespace ulmar::tessark
