// The repository's pipeline files, and a real run of the demo pipeline's nodes on free ports.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "tessark/config.h"
#include "tessark/supervise.h"
#include "tests/support/certificate.h"
#include "tests/support/files.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"

// The parent's environment, copied into every child spawnIn starts.
extern char** environ;

namespace ulmar::tessark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ulmar::testing::freePort;
using ulmar::testing::makeCertificate;

// Source tree root, supplied as a macro at build time; node folders and pipeline files are found
// from it.
const fs::path kSource = ULMAR_SOURCE_DIR;

// A read or parse failure is recorded as a non-fatal test failure and an empty Config is returned,
// so the caller's own checks still run and report.
Config load(const fs::path& file) {
  auto text = readWholeFile(file.string(), maxConfigFileBytes);
  EXPECT_TRUE(text) << file;
  if (!text) return {};
  auto c = parseConfig(*text);
  EXPECT_TRUE(c) << file << ": " << c.error().message();
  return c ? *c : Config{};
}

// Duplicates collapse, so two nodes sharing a binary count once.
std::set<std::string> binaries(const Config& c) {
  std::set<std::string> out;
  for (const auto& n : c.Nodes) out.insert(n.Binary);
  return out;
}

TEST(PipelineFiles, PlainPipelineHasTheFourNodesOnLoopback) {
  Config c = load(kSource / "pipeline.yaml");
  EXPECT_EQ(binaries(c), (std::set<std::string>{"hollin", "drumet", "sabrel", "pellam"}));
  for (const auto& n : c.Nodes) {
    EXPECT_TRUE(fs::is_directory(kSource / n.Binary)) << n.Binary;
    for (const auto& arg : buildArgs(n.Flags)) {
      // Any argument with a colon is taken to be an address and must bind the loopback interface.
      if (arg.find(':') != std::string::npos) {
        EXPECT_NE(arg.find("127.0.0.1:"), std::string::npos) << arg;
      }
    }
  }
  EXPECT_TRUE(fs::exists(kSource / "pellam" / "config.yaml"));
}

TEST(PipelineFiles, DemoPipelineFindsEveryNodeThroughItsLinks) {
  Config c = load(kSource / "demo" / "pipeline.yaml");
  EXPECT_EQ(binaries(c), (std::set<std::string>{"hollin", "drumet", "sabrel", "pellam", "clip-send",
                                                "clip-sink", "ingest-send"}));
  for (const auto& n : c.Nodes) {
    fs::path dir = kSource / "demo" / n.Binary;
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_TRUE(fs::exists(dir / "CMakeLists.txt")) << dir;
  }
}

using ulmar::testing::fileText;

// Starts args[0] through a PATH search with stdin on /dev/null and stdout and stderr appended to
// out. With ownGroup the child leads a new process group whose id equals its pid, which lets the
// fixture signal everything in it via the negative pid. Returns -1 when the spawn fails.
pid_t spawnIn(const std::vector<std::string>& args, const fs::path& out, bool ownGroup,
              const std::vector<std::string>& extraEnv = {}) {
  // A writable copy, because argv needs char* and data() on a const string would not give one.
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // Extra entries go after the inherited ones.
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The dup2 follows the open of descriptor 1, so stderr lands in the same log file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Waits for the child; returns its exit code, or -1 if it could not start or ended by a signal.
int runToEnd(const std::vector<std::string>& args, const fs::path& out) {
  pid_t pid = spawnIn(args, out, false);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DemoRun : public ::testing::Test {
 protected:
  void TearDown() override {
    // Kills the launcher's whole group, which takes any nodes left in it as well, then reaps the
    // launcher so no zombie remains.
    if (launcher_ > 0) {
      ::kill(-launcher_, SIGKILL);
      ::waitpid(launcher_, nullptr, 0);
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  fs::path root_;
  pid_t launcher_ = -1;
};

TEST_F(DemoRun, ClipsWithAFaceReachTheSinkAndTheLiveViewAnswers) {
  const std::pair<const char*, const char*> nodes[] = {
      {"drumet", "drumet"},          {"sabrel", "sabrel"},
      {"pellam", "pellam"},          {"clip-send", "tools/clip-send"},
      {"clip-sink", "tools/clip-sink"}, {"ingest-send", "tools/ingest-send"}};
  // Skipped rather than failed when a node's binary has not been built.
  for (auto [name, folder] : nodes)
    if (!fs::exists(kSource / folder / name)) GTEST_SKIP() << folder << "/" << name << " is not built";
  if (!fs::exists(kSource / "tests" / "fixtures" / "astronaut.png")) GTEST_SKIP() << "no test picture";

  root_ = ulmar::testing::makeTempDir("tessark-demo");
  ASSERT_FALSE(root_.empty());
  // The pipeline file lives in root_, so each binary name must resolve to a folder beside it;
  // links give root_/name/name.
  for (auto [name, folder] : nodes) fs::create_directory_symlink(kSource / folder, root_ / name);

  const fs::path log = root_ / "log";
  ASSERT_TRUE(makeCertificate(root_.string()));
  // Each listener gets its own port, so parallel runs do not collide.
  const int motion = freePort(), classifier = freePort(), sink = freePort(), ingest = freePort(),
            https = freePort();
  {
    std::ofstream cfg(root_ / "pellam.yaml");
    cfg << "cameras:\n  - {user: demo, camera_id: picture, index: 0}\n"
        << "backend:\n"
        << "  listen_tcp: 127.0.0.1:" << ingest << "\n"
        << "  listen_https: 127.0.0.1:" << https << "\n"
        << "  cert_file: " << (root_ / "cert.pem").string() << "\n"
        << "  key_file: " << (root_ / "key.pem").string() << "\n";
  }
  {
    std::ofstream p(root_ / "pipeline.yaml");
    // Chain: clip-send sends one clip to motion, motion forwards to the classifier, the classifier
    // sends to the sink, and ingest-send feeds frames to the live view.
    p << "nodes:\n"
      << "  - {name: motion, binary: drumet, flags: {listen: 127.0.0.1:" << motion
      << ", sabrel: 127.0.0.1:" << classifier << "}}\n"
      << "  - {name: classifier, binary: sabrel, flags: {listen: 127.0.0.1:" << classifier
      << ", sendoff: 127.0.0.1:" << sink << "}}\n"
      << "  - {name: sink, binary: clip-sink, flags: {listen: 127.0.0.1:" << sink << "}}\n"
      << "  - {name: live-view, binary: pellam, flags: {config: " << (root_ / "pellam.yaml").string() << "}}\n"
      << "  - {name: camera-stand-in, binary: clip-send, flags: {to: 127.0.0.1:" << motion
      << ", source: demo-camera, count: 1}}\n"
      << "  - {name: ingest-stand-in, binary: ingest-send, flags: {addr: 127.0.0.1:" << ingest
      << ", key: demo--picture/0, count: 600, interval: 100ms}}\n";
  }
  // Its own group, so TearDown can kill the launcher and its nodes together if the test fails
  // early.
  launcher_ = spawnIn({TESSARK_EXE, "-config", (root_ / "pipeline.yaml").string()}, log, true,
                      {"ULMAR_AUTH_TOKEN=pipeline-test-token"});
  ASSERT_GT(launcher_, 0);

  const std::string detection = "detections=0:\"haarcascade_frontalface_default.xml\":";
  auto deadline = std::chrono::steady_clock::now() + 90s;
  bool sawClip = false, sawHealth = false, sawPicture = false;
  const std::string url = "https://127.0.0.1:" + std::to_string(https);
  // Polls every 500 ms for up to 90 s; each flag stays set once seen, so later polls skip checks
  // already passed.
  while (std::chrono::steady_clock::now() < deadline && !(sawClip && sawHealth && sawPicture)) {
    std::this_thread::sleep_for(500ms);
    std::string text = fileText(log);
    sawClip = sawClip || (text.find("clip source=\"demo-camera\"") != std::string::npos &&
                          text.find(detection) != std::string::npos);
    if (!sawHealth) {
      // Removed first so an earlier answer cannot satisfy this poll.
      fs::remove(root_ / "health");
      runToEnd({"curl", "-sk", "--max-time", "5", "-o", (root_ / "health").string(), url + "/health"},
               root_ / "curl.log");
      sawHealth = fileText(root_ / "health") == "OK";
    }
    if (!sawPicture) {
      fs::remove(root_ / "stream");
      // The stream never ends by itself, so curl's 2 s cap cuts it off after the first parts.
      runToEnd({"curl", "-sk", "--max-time", "2", "-o", (root_ / "stream").string(),
                url + "/stream/demo--picture/0"},
               root_ / "curl.log");
      // The stream's parts are JPEG pictures; the live one follows a cached frame.
      sawPicture = fileText(root_ / "stream").find("Content-Type: image/jpeg") != std::string::npos &&
                   fileText(log).find("Frame cached: demo--picture/0") != std::string::npos;
    }
  }
  EXPECT_TRUE(sawClip) << fileText(log);
  EXPECT_TRUE(sawHealth) << fileText(log);
  EXPECT_TRUE(sawPicture) << fileText(log);

  // After SIGTERM the launcher gets up to 200 polls of 50 ms, ten seconds in all, to exit.
  ASSERT_EQ(::kill(launcher_, SIGTERM), 0);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(launcher_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(fileText(log).find("shutting down pipeline"), std::string::npos);
  ::kill(-launcher_, SIGKILL);
  launcher_ = -1;
}

}  // namespace
}  // namespace ulmar::tessark
