// The pellam executable under exhausted limits: a process limit, many idle ingest peers, no
// file descriptors left. The node lives on, and serves frames and streams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellam/loop.h"
#include "platform/allowance.h"
#include "tests/support/cgroup.h"
#include "tests/pellam/harness.h"
#include "tests/support/tls_viewer.h"
#include "tests/support/child.h"
#include "tests/support/proc_status.h"

using namespace pellamtest;

namespace {

// Idle peers of the ingest: connected, and never a byte sent.
class IdlePeers {
 public:
  ~IdlePeers() { closeAll(); }
  // Opens up to n more; how many are open.
  std::size_t open(int port, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        break;
      }
      fds_.push_back(fd);
    }
    return fds_.size();
  }
  void closeAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

struct ProcStatus {
  long threads = 0;
  long rssKb = 0;
  long vmKb = 0;
  long fds = 0;
};

ProcStatus statusOf(pid_t pid) {
  // A field the process no longer has reads as 0, as before it started.
  const auto field = [pid](std::string_view key) { return std::max(0L, ulmar::testing::statusField(pid, key)); };
  ProcStatus s{field("Threads:"), field("VmRSS:"), field("VmSize:")};
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++s.fds;
  return s;
}

// This process's descriptor limit raised to at least n; false when it cannot be.
bool allowDescriptors(rlim_t n) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= n) return true;
  r.rlim_cur = n;
  if (r.rlim_max < n) r.rlim_max = n;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// A user id that nothing else on the machine runs as, so that a process limit counts only
// the node's own threads.
std::string lonelyUid() { return std::to_string(40000 + ::getpid() % 20000); }

// The node still does its work: a frame sent is cached, /health answers and a stream sends parts.
void expectServing(Pellam& p, const std::string& what) {
  ASSERT_EQ(p.wait(0ms), -1) << what << ": pellam ended\n" << p.stderrText();
  EXPECT_EQ(p.ingestSend("-key alice--front/0 -width 8 -height 4 -count 1"), 0) << what;
  EXPECT_TRUE(p.waitLog("Frame cached: alice--front/0 (size: 96, ts: ")) << what;
  EXPECT_EQ(p.curl("--max-time 20 " + p.url("/health")).out, "OK") << what;
  const std::string body = p.path("stream.bin");
  p.curl(fmt::format("--max-time 3 -o {} {}", body, p.url("/stream/alice--front/0")));
  EXPECT_GE(parseParts(fileText(body)).size(), 2u) << what;
  ASSERT_EQ(p.wait(0ms), -1) << what << ": pellam ended\n" << p.stderrText();
}

}  // namespace

TEST(Limits, IdleIngestConnectionsDoNotEndTheNode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set limits and change user";
  const unsigned cores = std::max(2u, ulmar::usableCpus());
  // The node's own threads stay a few per core, however many peers wait.
  const long threadBound = 3 * static_cast<long>(cores) + 20;
  struct Case {
    const char* name;
    std::vector<std::string> launcher;
    bool otherUser;
    std::size_t peers;
  };
  const std::string uid = lonelyUid();
  // 65536, or less where this process may not raise its own hard limit that far.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t hardLimit = std::min<rlim_t>(65536, own.rlim_max);
  ASSERT_GE(hardLimit, 2048u) << "the hard descriptor limit is too low for the test";
  const std::string procLimit = std::to_string(std::max<long>(100, threadBound + 10));
  const std::vector<Case> cases = {
      {"process limit", {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "prlimit",
                         "--nproc=" + procLimit, "--"}, true, 300},
      {"many idle peers", {"prlimit", "--nofile=12000:12000", "--"}, false, 5000},
      // The common soft limit below a higher hard one: the node takes the hard one.
      {"low soft descriptor limit", {"prlimit", "--nofile=1024:" + std::to_string(hardLimit), "--"}, false, 1100},
  };
  ASSERT_TRUE(allowDescriptors(12000));
  for (const auto& c : cases) {
    Pellam p;
    p.configure(cameras);
    if (c.otherUser) p.openToAll();
    p.setLauncher(c.launcher);
    p.startServing();
    ASSERT_TRUE(p.running()) << c.name;
    const ProcStatus before = statusOf(p.pid());
    IdlePeers peers;
    ASSERT_EQ(peers.open(p.tcpPort(), c.peers), c.peers) << c.name;
    // The peers accepted: the node holds a descriptor for each (or it has ended). The margin
    // is for the connections of the start's health check, which may close meanwhile.
    const bool accepted = waitFor([&] {
      return p.wait(0ms) >= 0 || statusOf(p.pid()).fds >= before.fds + static_cast<long>(c.peers) - 8;
    });
    ASSERT_EQ(p.wait(0ms), -1) << c.name << ": pellam ended with the peers waiting\n" << p.stderrText();
    ASSERT_TRUE(accepted) << c.name;
    // A few kilobytes a peer at most, resident and mapped. What the accepts took and freed
    // stays resident for the allocator's decay time (about 10 s), in huge pages: the bound
    // holds once that has passed.
    const long residentBound = static_cast<long>(c.peers) * 16 + 20000;
    waitFor([&] { return ulmar::testing::statusField(p.pid(), "VmRSS:") - before.rssKb < residentBound; }, 25s);
    const ProcStatus during = statusOf(p.pid());
    EXPECT_LE(during.threads, threadBound) << c.name;
    EXPECT_LT(during.rssKb - before.rssKb, residentBound) << c.name;
    EXPECT_LT(during.vmKb - before.vmKb, 1 << 20) << c.name;
    std::printf("%s: %zu idle peers: %ld threads, resident %ld kB -> %ld kB, mapped %ld kB -> %ld kB\n", c.name,
                c.peers, during.threads, before.rssKb, during.rssKb, before.vmKb, during.vmKb);
    expectServing(p, c.name);
  }
}

TEST(Limits, AcceptFailuresPauseAndRecover) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set limits";
  Pellam p;
  p.configure(cameras);
  p.setLauncher({"prlimit", "--nofile=64:64", "--"});
  p.startServing();
  ASSERT_TRUE(p.running());
  IdlePeers peers;
  // More peers than the node has descriptors: the rest wait in the backlog.
  ASSERT_EQ(peers.open(p.tcpPort(), 100), 100u);
  const std::string line = fmt::format("TCP accept error: accept tcp 127.0.0.1:{}: too many open files", p.tcpPort());
  ASSERT_TRUE(p.waitLog(line)) << p.log().substr(0, 4000);
  std::this_thread::sleep_for(3s);
  // Pauses of 5 ms doubling to 1 s: about ten lines in 3 s, not one per try of a busy loop.
  const std::size_t lines = p.logCount("TCP accept error: ");
  EXPECT_GE(lines, 3u);
  EXPECT_LE(lines, 60u);
  EXPECT_EQ(p.logCount(line), lines);
  ASSERT_EQ(p.wait(0ms), -1) << p.stderrText();
  // With descriptors back, the next accept works and the pauses start again from the shortest.
  peers.closeAll();
  expectServing(p, "after the peers left");
}

TEST(Limits, ThreadsThatCannotStartEndTheNodeWithALine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set limits and change user";
  const std::string uid = lonelyUid();
  // The main thread, jemalloc's purging thread, the signal watcher, the loop's workers and the
  // three tasks: every limit below that leaves one of them without its thread.
  const int threads = 6 + static_cast<int>(ulmar::pellam::loopThreads());
  for (int n = 1; n < threads; ++n) {
    Pellam p;
    p.configure(cameras);
    p.openToAll();
    p.setLauncher({"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "prlimit",
                   "--nproc=" + std::to_string(n), "--"});
    p.start();
    EXPECT_EQ(p.wait(), 1) << "nproc " << n << "\n" << p.stderrText() << p.log();
    EXPECT_THAT(p.log(), ::testing::HasSubstr(" start tasks: Resource temporarily unavailable\n"))
        << "nproc " << n << "\n" << p.log();
    EXPECT_THAT(p.stderrText(), ::testing::Not(::testing::HasSubstr("<jemalloc>"))) << "nproc " << n;
  }
}

// In a memory group of its own, a burst of large records from many senders at once (each
// 1920x1080 record is 6 MB, and 128 senders of three would make the node hold some 2 GB)
// waits for room: the node stays up, answers /health meanwhile, a viewer of the camera goes
// on getting parts, and every record is cached in the end.
TEST(Limits, RecordBurstInAMemoryGroupWaitsForRoom) {
  ulmar::testing::Cgroup group(ulmar::testing::MemoryLimit{256ull << 20});
  if (!group.ok()) GTEST_SKIP() << "no memory group of our own can be made here";
  Pellam p;
  p.configure(cameras);
  // The shell enters the group before it becomes the node, so that the node starts inside.
  p.setLauncher({"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", group.procsFile()});
  p.startServing();
  ASSERT_TRUE(p.running());
  ASSERT_EQ(p.ingestSend("-key alice--front/0 -width 8 -height 4 -count 1"), 0);
  ASSERT_TRUE(p.waitLog("Frame cached: alice--front/0 (size: 96, ts: "));

  std::atomic<bool> bursting{true};
  std::atomic<int> partsInBurst{0};
  std::jthread viewer([&] {
    ulmar::testing::TlsClientContext ctx;
    ulmar::testing::TlsViewer v(ctx.get(), p.httpsPort(), {.timeout = 10s});
    if (!v.open("/stream/alice--front/0")) return;
    std::string got;
    char buf[1 << 16];
    while (bursting) {
      const int n = v.readSome(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      // Parts are counted by their heads; the bytes before the last head are done with.
      for (std::size_t at; (at = got.find("Content-Type: image/jpeg")) != std::string::npos;) {
        ++partsInBurst;
        got.erase(0, at + 1);
      }
    }
  });
  std::this_thread::sleep_for(1500ms);
  const int partsBefore = partsInBurst;

  constexpr int senders = 128, records = 3;
  std::vector<std::unique_ptr<ulmar::testing::Child>> burst;
  for (int i = 0; i < senders; ++i)
    burst.push_back(std::make_unique<ulmar::testing::Child>(std::vector<std::string>{
        ingestSendExe, "-addr", p.ingestAddr(), "-key", "alice--front/0", "-width", "1920", "-height", "1080",
        "-count", std::to_string(records), "-interval", "0"}));
  int healthAsked = 0, healthAnswered = 0;
  const auto until = std::chrono::steady_clock::now() + 300s;
  for (bool left = true; left && p.wait(0ms) < 0 && std::chrono::steady_clock::now() < until;) {
    ++healthAsked;
    if (p.curl("--max-time 10 " + p.url("/health")).out == "OK") ++healthAnswered;
    left = false;
    for (auto& s : burst) left = left || !s->waitExit(0ms).has_value();
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(p.wait(0ms), -1) << "pellam ended under the limit\n" << p.stderrText();
  const int partsDuring = partsInBurst - partsBefore;
  bursting = false;
  for (auto& s : burst) EXPECT_EQ(s->waitExit(0ms), 0) << s->err();
  EXPECT_EQ(healthAnswered, healthAsked);
  EXPECT_GE(partsDuring, 2);
  EXPECT_TRUE(waitFor([&] { return p.logCount("Frame cached: alice--front/0 (size: 6220800, ") >= senders * records; }))
      << p.logCount("Frame cached: alice--front/0 (size: 6220800, ");
  expectServing(p, "after the burst");
}
