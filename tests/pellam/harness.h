#pragma once
// Runs the pellam executable as a user would: a temporary directory with certificates made
// by the openssl command, a configuration file on free ports, and curl as the client.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/tcp.h"
#include "tests/support/certificate.h"
#include "tests/support/files.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"

namespace pellamtest {

// The two cameras that the program tests register.
inline const std::string cameras = R"(cameras:
  - user: alice
    camera_id: front
    index: 0
  - user: bob
    camera_id: back
    index: 2
)";

using namespace std::chrono_literals;

// A camera whose user name is 1 MiB long, then aliases of it: the file stays near 1 MiB, the
// cameras it stands for take a gigabyte once there are a thousand aliases.
inline std::string aliasedCameras(std::size_t aliases) {
  std::string yaml = "cameras:\n  - &cam {user: " + std::string(1 << 20, 'u') + ", camera_id: c}\n";
  for (std::size_t i = 0; i < aliases; ++i) yaml += "  - *cam\n";
  return yaml;
}

inline const std::string pellamExe = std::string(ULMAR_SOURCE_DIR) + "/pellam/pellam";
inline const std::string ingestSendExe = std::string(ULMAR_SOURCE_DIR) + "/tools/ingest-send/ingest-send";

inline bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

using ulmar::testing::freePort;
using ulmar::testing::fileText;

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command and collects its standard output.
inline CommandResult run(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string makeTempDir() { return ulmar::testing::makeTempDir("pellam-test").string(); }

using ulmar::testing::makeCertificate;

// One pellam process in its own directory.
class Pellam {
 public:
  Pellam() : dir_(makeTempDir()) {}
  ~Pellam() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes config.yaml with the given cameras section and backend extras on free ports.
  void configure(const std::string& cameras, const std::string& backendExtra = "",
                 bool withCert = true, bool withLog = true) {
    cameras_ = cameras;
    backendExtra_ = backendExtra;
    withLog_ = withLog;
    writeConfig(withCert);
  }

  // Starts and waits until /health answers; a port taken meanwhile by another program is
  // replaced by a new one.
  void startServing() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      start();
      bool exited = false;
      const bool up = waitFor([&] {
        if (wait(0ms) >= 0) {
          exited = true;
          return true;
        }
        return curl("-o /dev/null -w '%{http_code}' " + url("/health")).out == "200";
      });
      // The ingest's line comes once its set-up is done: a test's own steps begin after the
      // node's start, not amid it.
      const auto ingestUp = [&] {
        return (log() + stderrText()).find("TCP ingest listening on ") != std::string::npos || wait(0ms) >= 0;
      };
      if (up && !exited) {
        waitFor(ingestUp);
        return;
      }
      // The HTTPS listener says "Address", the ingest "address".
      const bool taken = log().find("ddress already in use") != std::string::npos;
      stop();
      if (!taken) break;
      std::filesystem::remove(path("pellam.log"));
      writeConfig(false);
    }
    FAIL() << "pellam did not start serving\nstderr: " << stderrText() << "\nlog: " << log();
  }

 private:
  void writeConfig(bool withCert) {
    const std::string& cameras = cameras_;
    const std::string& backendExtra = backendExtra_;
    const bool withLog = withLog_;
    if (withCert) hasCert_ = true;
    tcpPort_ = freePort();
    httpsPort_ = freePort();
    if (withCert) {
      ASSERT_TRUE(makeCertificate(dir_));
    }
    std::string yaml = cameras + "\nbackend:\n";
    yaml += fmt::format("  listen_tcp: \"127.0.0.1:{}\"\n  listen_https: \"127.0.0.1:{}\"\n", tcpPort_, httpsPort_);
    if (hasCert_) yaml += "  cert_file: cert.pem\n  key_file: key.pem\n";
    if (withLog) yaml += "  log_file: pellam.log\n";
    yaml += backendExtra;
    writeFile(path("config.yaml"), yaml);
  }

 public:

  // Commands that start the executable in their place, as prlimit or setpriv do; they exec
  // it, so that its process id stays the one that start() made.
  void setLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  // Lets another user read and write the directory and its files, and run the node from it:
  // from a copy, since the build tree may lie in a folder closed to other users.
  void openToAll() {
    namespace fs = std::filesystem;
    exe_ = path("pellam");
    fs::copy_file(pellamExe, exe_, fs::copy_options::overwrite_existing);
    fs::permissions(dir_, fs::perms::all);
    for (const auto& e : fs::directory_iterator(dir_)) fs::permissions(e.path(), fs::perms::all);
  }

  // Starts the executable in dir with args after the program name.
  void start(const std::vector<std::string>& args = {}) {
    // Everything the child needs is made before the fork: it only makes system calls.
    const std::string errPath = path("stderr.txt");
    std::vector<char*> argv;
    for (const auto& a : launcher_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(const_cast<char*>(exe_.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      const int nul = ::open("/dev/null", O_RDWR);
      ::dup2(nul, 0);
      ::dup2(nul, 1);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }

  // Waits for the process to end by itself; its exit status, or -1 after the time limit.
  int wait(std::chrono::milliseconds limit = 20s) {
    if (pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::string log() const { return fileText(path("pellam.log")); }
  std::string stderrText() const { return fileText(path("stderr.txt")); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  bool waitLog(const std::string& text, std::chrono::milliseconds limit = 30s) const {
    return waitFor([&] { return logHas(text); }, limit);
  }
  std::size_t logCount(const std::string& text) const {
    const std::string l = log();
    std::size_t n = 0;
    for (std::size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
    return n;
  }

  int tcpPort() const { return tcpPort_; }
  int httpsPort() const { return httpsPort_; }
  std::string ingestAddr() const { return fmt::format("127.0.0.1:{}", tcpPort_); }
  std::string url(const std::string& p) const { return fmt::format("https://127.0.0.1:{}{}", httpsPort_, p); }

  // curl with the test's certificate trusted; args go before nothing else.
  CommandResult curl(const std::string& args) const {
    return run(fmt::format("curl -s --noproxy '*' --cacert {} {}", path("cert.pem"), args));
  }

  // Sends records with the ingest-send peer.
  int ingestSend(const std::string& args) const {
    return std::system(fmt::format("{} -addr {} {} >/dev/null 2>&1", ingestSendExe, ingestAddr(), args).c_str());
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
  int tcpPort_ = 0;
  int httpsPort_ = 0;
  std::string cameras_;
  std::string backendExtra_;
  bool withLog_ = true;
  bool hasCert_ = false;
  std::vector<std::string> launcher_;
  std::string exe_ = pellamExe;
};

struct Part {
  std::string headers;
  std::size_t contentLength = 0;
  std::string jpeg;
};

// Splits a multipart/x-mixed-replace body into whole parts, checking each part's framing.
// A cut last part is dropped; a framing fault is reported as a failure.
inline std::vector<Part> parseParts(const std::string& body) {
  std::vector<Part> parts;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    Part p;
    p.headers = body.substr(pos, headEnd + 4 - pos);
    const std::string prefix = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ";
    if (p.headers.compare(0, prefix.size(), prefix) != 0) {
      ADD_FAILURE() << "part does not start as expected at " << pos << ": " << p.headers.substr(0, 80);
      break;
    }
    p.contentLength = std::stoul(p.headers.substr(prefix.size()));
    if (p.headers != prefix + std::to_string(p.contentLength) + "\r\n\r\n") {
      ADD_FAILURE() << "unexpected part head: " << p.headers;
      break;
    }
    const std::size_t dataStart = headEnd + 4;
    if (dataStart + p.contentLength + 2 > body.size()) break;
    p.jpeg = body.substr(dataStart, p.contentLength);
    if (body.compare(dataStart + p.contentLength, 2, "\r\n") != 0) {
      ADD_FAILURE() << "no CR LF after the JPEG bytes of part " << parts.size();
      break;
    }
    parts.push_back(std::move(p));
    pos = dataStart + p.contentLength + 2;
  }
  return parts;
}

}  // namespace pellamtest
