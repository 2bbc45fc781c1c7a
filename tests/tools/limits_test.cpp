// Every program under the limits an operator sets: it takes its hard descriptor limit, and a
// peer whose tasks cannot start ends with a line, not an abort. Every node and peer runs on
// jemalloc with its purging thread, and where no thread is to be had for that, jemalloc says
// nothing.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tcp.h"
#include "tests/support/files.h"
#include "tests/support/child.h"
#include "tests/support/certificate.h"
#include "tests/support/open_folder.h"

namespace ulmar::testing {
namespace {

namespace fs = std::filesystem;

// A live-view configuration in dir with a certificate of its own, so that the node keeps
// running; empty when no certificate could be made.
std::string pellamConfigIn(OpenFolder& dir) {
  if (!makeCertificate(dir.path(""))) return {};
  return dir.write("pellam.yaml", "backend:\n  listen_tcp: 127.0.0.1:0\n  listen_https: 127.0.0.1:0\n  cert_file: " +
                                      dir.path("cert.pem") + "\n  key_file: " + dir.path("key.pem") + "\n");
}

// The four nodes' command lines, each one that keeps it running: on free ports, the live view
// with the configuration pellamConfigIn made.
std::vector<std::vector<std::string>> nodeCommands(const std::string& pellamConfig) {
  return {
      {program("hollin/hollin"), "-camera-id=c", "-drumet=127.0.0.1:1", "-min-cam=0", "-max-cam=0"},
      {program("drumet/drumet"), "-listen=" + loopback(freePort())},
      {program("sabrel/sabrel"), "-listen=" + loopback(freePort()),
       "-classifiers=" + program("sabrel/classifiers/*.xml")},
      {program("pellam/pellam"), "-config=" + pellamConfig},
  };
}

// The soft and hard limits of open files of a running process; {-1, -1} when it has ended.
std::pair<long, long> descriptorLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    long soft = -1, hard = -1;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {-1, -1};
}

TEST(Limits, EveryProgramTakesItsHardDescriptorLimit) {
  OpenFolder dir;
  const std::string pellamConfig = pellamConfigIn(dir);
  ASSERT_FALSE(pellamConfig.empty()) << "no certificate could be made";
  // A node that waits without holding the launcher's output.
  dir.write("pipe/idle/idle", "#!/bin/sh\nexec sleep 60 </dev/null >/dev/null 2>&1\n", true);
  const std::string pipeline = dir.write("pipe/pipeline.yaml", "nodes: [{name: idle, binary: idle}]\n");
  const std::string token = "ULMAR_AUTH_TOKEN=limits-token";
  std::vector<std::vector<std::string>> programs = nodeCommands(pellamConfig);
  programs.push_back({program("tessark/tessark"), "-config=" + pipeline});
  programs.push_back({program("tools/clip-sink/clip-sink"), "-listen=127.0.0.1:0"});
  for (const auto& args : programs) {
    std::vector<std::string> argv = {"/usr/bin/prlimit", "--nofile=256:4096", "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, {token});
    // The limit is raised first thing; until then the process may still be prlimit.
    std::pair<long, long> limits;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      limits = descriptorLimits(c.pid());
      if (limits.first == 4096) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(limits, (std::pair<long, long>{4096, 4096})) << args[0] << "\n" << c.err();
    c.signal(SIGTERM);
    EXPECT_TRUE(c.waitExit(20s)) << args[0];
  }
}

// The names of the threads of a running process.
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

std::string mappedFiles(pid_t pid) {
  return fileText("/proc/" + std::to_string(pid) + "/maps");
}

TEST(Limits, EveryNodeAndPeerRunsOnJemallocWithItsPurgingThread) {
  OpenFolder dir;
  const std::string pellamConfig = pellamConfigIn(dir);
  ASSERT_FALSE(pellamConfig.empty()) << "no certificate could be made";
  // A receiver that never accepts: the senders wait on it.
  auto receiver = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(receiver.has_value());
  const std::string silent = (*receiver)->addr();
  std::vector<std::vector<std::string>> programs = nodeCommands(pellamConfig);
  programs.push_back({program("tools/clip-sink/clip-sink"), "-listen=127.0.0.1:0"});
  programs.push_back({program("tools/clip-send/clip-send"), "-to=" + silent, "-frames=1", "-width=32", "-height=24",
                      program("tests/fixtures/astronaut.png")});
  programs.push_back({program("tools/ingest-send/ingest-send"), "-addr=" + silent, "-count=1000"});
  for (const auto& args : programs) {
    SCOPED_TRACE(args[0]);
    Child c(args, {"ULMAR_AUTH_TOKEN=limits-token"});
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      const auto names = threadNames(c.pid());
      seen = std::find(names.begin(), names.end(), "jemalloc_bg_thd") != names.end();
      if (seen) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(seen) << "no purging thread\n" << c.err();
    EXPECT_THAT(mappedFiles(c.pid()), ::testing::HasSubstr("/libjemalloc.so"));
    c.signal(SIGTERM);
    EXPECT_TRUE(c.waitExit(20s));
  }
}

TEST(Limits, PeersWithoutThreadsToSpareEndWithALine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peers as another user";
  for (const char* tool : {"/usr/bin/prlimit", "/usr/bin/setpriv"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  OpenFolder dir;
  dir.copy("tests/fixtures/astronaut.png");
  // A name, not a number: looking it up takes a thread of its own when one is to be had.
  const std::string refused = "localhost:" + std::to_string(freePort());
  struct Case {
    std::vector<std::string> args;
    int maxProcesses;  // each limit from 1 up to this one
    std::string line;
  };
  const std::vector<Case> cases = {
      // The main thread, jemalloc's, the signal watcher, the listener's closer, the accept loop,
      // the printer.
      {{dir.copy("tools/clip-sink/clip-sink"), "-listen=127.0.0.1:0"}, 5,
       " start tasks: Resource temporarily unavailable\n"},
      {{dir.copy("tools/clip-send/clip-send"), "-to=" + refused, "-attempts=1", "-frames=1", dir.path("astronaut.png")},
       1, " clip \"clip-send\" not sent: send to " + refused + " failed after 1 attempts: dial " + refused + ": "},
      {{dir.copy("tools/ingest-send/ingest-send"), "-addr=" + refused}, 1, "ingest-send: dial " + refused + ": "},
      // The nodes: the main thread, jemalloc's, the signal watcher.
      {{dir.copy("drumet/drumet"), "-listen=127.0.0.1:0"}, 2, " start tasks: Resource temporarily unavailable\n"},
      {{dir.copy("sabrel/sabrel"), "-listen=127.0.0.1:0",
        "-classifiers=" + dir.copy("sabrel/classifiers/haarcascade_frontalface_default.xml")},
       2, " start tasks: Resource temporarily unavailable\n"},
  };
  // A user that nothing else runs as, so that only the peer's own threads count.
  const std::string uid = std::to_string(260000 + ::getpid() % 10000);
  for (const auto& c : cases) {
    for (int n = 1; n <= c.maxProcesses; ++n) {
      std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                                       "/usr/bin/prlimit", "--nproc=" + std::to_string(n), "--"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      Child child(argv, {"ULMAR_AUTH_TOKEN=limits-token"});
      EXPECT_EQ(child.waitExit(60s), std::optional<int>(1)) << c.args[0] << ", nproc " << n << "\n" << child.err();
      EXPECT_THAT(child.err(), ::testing::HasSubstr(c.line)) << c.args[0] << ", nproc " << n;
      EXPECT_THAT(child.err(), ::testing::Not(::testing::HasSubstr("<jemalloc>"))) << c.args[0] << ", nproc " << n;
    }
  }
}

}  // namespace
}  // namespace ulmar::testing
