#include "tessark/supervise.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file.h"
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

// The pause after a node's end; the cancellation ends it early.
void pause(std::stop_token cancel) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, cancel, 2s, [] { return false; });
}

// One run of a process, shared by the task that starts and waits for it and the watcher
// that signals it on the cancellation: the signal reaches only a process that has started
// and has not yet been reaped. The watcher is a callback on the cancellation rather than a
// thread, so that a restart needs no new thread and cannot fail for want of one.
class Run {
 public:
  // sig goes to the process, or to its whole process group when group is set.
  Run(std::stop_token cancel, int sig, bool group, Acted& acted)
      : sig_(sig), group_(group), acted_(acted), watcher_(std::move(cancel), [this] { onCancel(); }) {}

  void started(pid_t p) {
    std::lock_guard lk(m_);
    pid_ = p;
    state_ = State::Running;
    if (cancelled_) signal();
  }
  void startFailed() {
    std::lock_guard lk(m_);
    state_ = State::Ended;
    if (cancelled_) acted_.mark();
  }
  // Waits for the process to end, reaping it under the lock so a late signal cannot
  // reach a reused pid. Returns the wait status.
  int wait() {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lk(m_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    state_ = State::Ended;
    return status;
  }

 private:
  enum class State { Preparing, Running, Ended };

  // Runs once, on the thread that raises the cancellation, or at once in the constructor
  // when it has already come. A run that has ended is left to its task.
  void onCancel() {
    std::lock_guard lk(m_);
    if (state_ == State::Preparing) cancelled_ = true;
    else if (state_ == State::Running) signal();
  }
  void signal() {
    ::kill(group_ ? -pid_ : pid_, sig_);
    acted_.mark();
  }

  std::mutex m_;
  State state_ = State::Preparing;
  pid_t pid_ = -1;
  bool cancelled_ = false;
  const int sig_;
  const bool group_;
  Acted& acted_;
  // Last: unregistered first, waiting for a callback in progress, while the rest still exists.
  std::stop_callback<std::function<void()>> watcher_;
};

// Where a failed start may lie in the directory change before the exec: names the directory
// and its fault, or nothing when the directory is usable.
Result<> checkDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("chdir {}: {}", dir, errnoText(errno)));
  ::close(fd);
  if (::access(dir.c_str(), X_OK) != 0) return fail(errorf("chdir {}: {}", dir, errnoText(errno)));
  return {};
}

// Starts program (an absolute or working-directory-relative path) in dir with the null
// device as standard input, default signal handling and nothing blocked; in a process group
// of its own when ownGroup is set.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    const std::string& dir, bool ownGroup = false) {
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
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (auto usable = checkDir(dir); !usable) return fail(usable.error());
    return fail(errorf("fork/exec {}: {}", program, errnoText(rc)));
  }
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

// Runs the build command in dir and waits for it. It runs in a process group of its own,
// which the cancellation kills whole: the compilers it starts go with it.
Result<> build(const std::string& dir, const std::string& binary, std::stop_token cancel,
               Acted& acted) {
  if (cancel.stop_requested()) return fail(Error("context canceled"));
  auto program = lookPath(kBuildCommand);
  if (!program) return fail(program.error());
  Run run(cancel, SIGKILL, true, acted);
  auto pid = spawn(*program, {binary}, dir, true);
  if (!pid) {
    run.startFailed();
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
      return;
    }
  }
  const std::vector<std::string> args = buildArgs(node.Flags);
  while (!cancel.stop_requested()) {
    std::string end;
    {
      Run run(cancel, SIGTERM, false, acted);
      log::printf("starting {} ({})", node.Name, node.Binary);
      auto pid = spawn(binaryPath, args, binaryDir);
      if (pid) {
        run.started(*pid);
        end = endDescription(run.wait());
      } else {
        run.startFailed();
        end = pid.error().message();
      }
    }
    if (cancel.stop_requested()) break;
    log::printf("{} exited unexpectedly ({}); restarting in 2s", node.Name, end);
    pause(cancel);
  }
}

// The task of one node. Nothing thrown (memory running out in a log line, say) may end the
// launcher and leave the other nodes without their supervisor: the node's supervision starts
// over after the usual pause. No process of this task is running by then.
void superviseNode(const Node& node, const std::string& rootDir, std::stop_token cancel, Acted& acted) {
  while (!cancel.stop_requested()) {
    try {
      runNode(node, rootDir, cancel, acted);
      break;
    } catch (const std::exception& e) {
      try {
        log::printf("{} supervision failed ({}); restarting in 2s", node.Name, e.what());
      } catch (const std::exception&) {
      }
    }
    pause(cancel);
  }
  acted.mark();
}

struct Pipeline {
  explicit Pipeline(std::size_t n) : latch(static_cast<std::ptrdiff_t>(n)), acted(n) {
    for (auto& a : acted) a.latch = &latch;
  }
  std::latch latch;
  std::vector<Acted> acted;
  // Opens once every node's task exists; given up when one of them cannot be made.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool givenUp = false;

  // False when the start has been given up.
  bool waitOpen() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return open || givenUp; });
    return !givenUp;
  }
  void release(bool go) {
    std::lock_guard lk(m);
    (go ? open : givenUp) = true;
    cv.notify_all();
  }
};

}  // namespace

Result<> runPipeline(const Config& config, const std::string& rootDir, Context cancel) {
  // Shared with the tasks, which may outlive this call: never freed before the process ends.
  auto pipeline = std::make_shared<Pipeline>(config.Nodes.size());
  // Every node's task exists before any of them starts its node: when one cannot be made,
  // no node has been started that would be left without its supervisor.
  for (std::size_t i = 0; i < config.Nodes.size(); ++i) {
    try {
      std::thread([pipeline, node = config.Nodes[i], rootDir, cancel, i] {
        if (pipeline->waitOpen()) superviseNode(node, rootDir, cancel.token(), pipeline->acted[i]);
      }).detach();
    } catch (const std::system_error& e) {
      pipeline->release(false);
      return fail(errorf("supervise {}: {}", config.Nodes[i].Name, errnoText(e.code().value())));
    } catch (const std::exception& e) {
      pipeline->release(false);
      return fail(errorf("supervise {}: {}", config.Nodes[i].Name, e.what()));
    }
  }
  pipeline->release(true);
  cancel.wait();
  log::printf("shutting down pipeline");
  pipeline->latch.wait();
  return {};
}

}  // namespace ulmar::tessark
