/*
 * Tests of how CPU and memory limits are read from cgroups. Single file texts are parsed into an
 * optional limit, where nullopt means no limit or unreadable text. `Tree` lays out a fake
 * /proc/self/cgroup, /proc/self/mountinfo and cgroup files under a temporary root, which is passed
 * to `cgroupCpuLimit` and `cgroupMemoryLimit` so that they resolve the group through mounts the
 * test controls. `usableCpus` and `usableMemory` are then checked against the live system and
 * against real groups joined by forked children.
 */
#include "platform/allowance.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/cgroup.h"

namespace ulmar {
namespace {

namespace fs = std::filesystem;
constexpr std::nullopt_t none = std::nullopt;

TEST(CpuQuota, OneFile) {
  struct Case {
    const char* cpuMax;
    std::optional<double> want;
  };
  // The quota divided by the period gives CPUs: "150000 100000" is 1.5. "max", a missing or zero
  // period, a zero or negative quota, text that is not a number and an extra field all give no
  // limit; whitespace around the fields is allowed.
  const Case v2[] = {
      {"max 100000\n", none},
      {"max", none},
      {"200000 100000\n", 2.0},
      {"150000 100000", 1.5},
      {"50000 100000\n", 0.5},
      {"  300000 100000  \n", 3.0},
      {"", none},
      {"100000", none},
      {"0 100000", none},
      {"-1 100000", none},
      {"100000 0", none},
      {"abc 100000", none},
      {"100000 100000 7", none},
  };
  for (const auto& c : v2) EXPECT_EQ(cpuMaxLimit(c.cpuMax), c.want) << "cpu.max " << c.cpuMax;

  struct Pair {
    const char* quota;
    const char* period;
    std::optional<double> want;
  };
  // The v1 quota of -1 means no limit, and a zero period gives none as well.
  const Pair v1[] = {
      {"-1\n", "100000\n", none},
      {"200000\n", "100000\n", 2.0},
      {"250000", "100000", 2.5},
      {"100000", "0", none},
      {"", "100000", none},
      {"x", "100000", none},
  };
  for (const auto& c : v1) EXPECT_EQ(cfsQuotaLimit(c.quota, c.period), c.want) << c.quota << " / " << c.period;
}

// A tree laid out under a folder of the test's own: /proc/self/{cgroup,mountinfo} and the
// cgroup files.
class Tree {
 public:
  // The pid and the counter keep the trees of successive cases and of test processes running at
  // the same time apart.
  Tree() : root_(fs::temp_directory_path() / ("cpus-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {}
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void put(const std::string& path, const std::string& text) {
    // The leading slash is dropped, since joining an absolute path with `/` would replace the root
    // instead of nesting under it.
    const fs::path p = root_ / path.substr(1);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // /proc/self/cgroup and /proc/self/mountinfo (none where empty) and the cgroup files.
  Tree(const std::string& cgroup, const std::string& mountinfo, const std::map<std::string, std::string>& files)
      : Tree() {
    // Leaving a text empty leaves its file out, which is how the last cases have no /proc files at
    // all.
    if (!cgroup.empty()) put("/proc/self/cgroup", cgroup);
    if (!mountinfo.empty()) put("/proc/self/mountinfo", mountinfo);
    for (const auto& [path, text] : files) put(path, text);
  }
  std::string root() const { return root_.string(); }

 private:
  static inline int next_ = 0;
  fs::path root_;
};

// A case of a cgroup tree: what /proc/self says, the files, and the limit they give.
template <typename Want>
struct TreeCase {
  const char* name;
  std::string cgroup;
  std::string mountinfo;
  std::map<std::string, std::string> files;
  Want want;
};

// Mountinfo lines give the mount's root within the hierarchy and its mount point before " - ", and
// the filesystem type and options after it; v1 tells hierarchies apart by the cpu or memory
// option.
const std::string v2Mount = "30 24 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string v1Mounts =
    "35 30 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:10 - cgroup cgroup rw,cpu,cpuacct\n"
    "36 30 0:31 / /sys/fs/cgroup/memory rw,nosuid shared:11 - cgroup cgroup rw,memory\n";

TEST(CpuQuota, Tree) {
  // The limit is the tightest found from the group up to the mount's top: a child of 4 under a
  // parent of 1.5 gives 1.5. A group path is taken relative to the mount's root and with ".."
  // resolved, so a path that leaves the tree gives none. In mountinfo, \040 is a space and \134 a
  // backslash. When the v1 group's directory is missing, the mount's top files are read.
  const TreeCase<std::optional<double>> cases[] = {
      {"v2 at the top of a container", "0::/\n", v2Mount, {{"/sys/fs/cgroup/cpu.max", "200000 100000\n"}}, 2.0},
      {"v2 without a limit", "0::/\n", v2Mount, {{"/sys/fs/cgroup/cpu.max", "max 100000\n"}}, none},
      {"v2 without the file", "0::/\n", v2Mount, {}, none},
      {"v2 in a child group",
       "0::/app/worker\n",
       v2Mount,
       {{"/sys/fs/cgroup/app/worker/cpu.max", "300000 100000\n"}, {"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       3.0},
      {"v2 parent tighter than its child",
       "0::/app/worker\n",
       v2Mount,
       {{"/sys/fs/cgroup/app/worker/cpu.max", "400000 100000\n"}, {"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
       1.5},
      // The mount's top is another group than ours: its quota is not ours.
      {"v2 shown a path outside the mount's top",
       "0::/../sibling\n",
       "30 24 0:26 /ctr /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       none},
      {"v2 second mount rooted at another group",
       "0::/mine\n",
       v2Mount + "31 24 0:26 /other /mnt/other rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/mine/cpu.max", "max 100000\n"}, {"/mnt/other/cpu.max", "50000 100000\n"}},
       none},
      {"v2 second mount rooted at our parent",
       "0::/app/mine\n",
       v2Mount + "31 24 0:26 /app /mnt/app rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/app/mine/cpu.max", "max 100000\n"}, {"/mnt/app/mine/cpu.max", "250000 100000\n"}},
       2.5},
      {"v2 path climbing out of the tree",
       "0::/../sib\n",
       v2Mount,
       {{"/sys/fs/sib/cpu.max", "50000 100000\n"}, {"/sys/fs/cgroup/cpu.max", "max 100000\n"}},
       none},
      {"v2 path with .. inside the tree",
       "0::/a/../b\n",
       v2Mount,
       {{"/sys/fs/cgroup/b/cpu.max", "150000 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "50000 100000\n"}},
       1.5},
      {"v2 mount point with an escaped space",
       "0::/\n",
       "30 24 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/my cgroup/cpu.max", "150000 100000\n"}},
       1.5},
      {"v1 mount root with an escaped space and backslash",
       "4:cpu,cpuacct:/pods/a b\\c\n",
       "35 30 0:30 /pods/a\\040b\\134c /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000\n"}, {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       0.5},
      {"v1 cpu,cpuacct",
       "12:memory:/\n4:cpu,cpuacct:/\n",
       v1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       2.0},
      {"v1 without a quota",
       "4:cpu,cpuacct:/\n",
       v1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       none},
      {"v1 mount rooted at our own group",
       "4:cpu,cpuacct:/docker/abc\n",
       "35 30 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "50000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       0.5},
      {"v1 group path missing under the mount",
       "4:cpu,cpuacct:/docker/abc\n",
       v1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       3.0},
      {"v1 quota file without its period",
       "4:cpu,cpuacct:/\n",
       v1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000\n"}},
       none},
      {"only a memory hierarchy", "12:memory:/\n", v1Mounts, {}, none},
      {"no cgroup files at all", "", "", {}, none},
  };
  // Each case gets a fresh tree, which is removed when it goes out of scope.
  for (const auto& c : cases) {
    const Tree t(c.cgroup, c.mountinfo, c.files);
    EXPECT_EQ(cgroupCpuLimit(t.root()), c.want) << c.name;
  }
}

TEST(MemoryLimit, OneFileAndTree) {
  const std::optional<std::uint64_t> noLimit;
  struct One {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // The text is a plain byte count: "max", negative numbers and suffixes such as "1G" give no
  // limit.
  const One files[] = {
      {"max\n", noLimit},
      {"1073741824\n", 1073741824ull},
      {"  2147483648 ", 2147483648ull},
      {"9223372036854771712\n", 9223372036854771712ull},  // v1 without a limit: capped by the host
      {"", noLimit},
      {"-1", noLimit},
      {"1G", noLimit},
  };
  for (const auto& c : files) EXPECT_EQ(memoryMaxLimit(c.text), c.want) << "limit file " << c.text;

  // As with CPU, the tightest value on the path wins, whether it is set on the parent or on the
  // child; a memory file inside the cpu hierarchy is ignored.
  const TreeCase<std::optional<std::uint64_t>> cases[] = {
      {"v2 at the top", "0::/\n", v2Mount, {{"/sys/fs/cgroup/memory.max", "1073741824\n"}}, 1073741824ull},
      {"v2 without a limit", "0::/\n", v2Mount, {{"/sys/fs/cgroup/memory.max", "max\n"}}, noLimit},
      {"v2 parent tighter than the child",
       "0::/a/b\n",
       v2Mount,
       {{"/sys/fs/cgroup/a/memory.max", "536870912\n"}, {"/sys/fs/cgroup/a/b/memory.max", "max\n"}},
       536870912ull},
      {"v1 child tighter than the parent",
       "12:memory:/a/b\n",
       v1Mounts,
       {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "2147483648\n"},
        {"/sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", "1073741824\n"}},
       1073741824ull},
      {"v1 mount rooted at our own group",
       "12:memory:/docker/abc\n",
       "36 30 0:31 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "1610612736\n"}},
       1610612736ull},
      {"only a cpu hierarchy",
       "4:cpu,cpuacct:/\n",
       v1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/memory.limit_in_bytes", "1073741824\n"}},
       noLimit},
      {"no cgroup files at all", "", "", {}, noLimit},
  };
  for (const auto& c : cases) {
    const Tree t(c.cgroup, c.mountinfo, c.files);
    EXPECT_EQ(cgroupMemoryLimit(t.root()), c.want) << c.name;
  }
}

// A v1 memory group of the test's own with a limit of 1 GiB: the process inside sees it.
TEST(MemoryLimit, UsableMemoryUnderARealLimit) {
  constexpr std::uint64_t limit = 1ull << 30;
  testing::Cgroup group(testing::MemoryLimit{limit});
  if (!group.made()) GTEST_SKIP() << "no v1 memory group of our own can be made here";
  const bool set = group.ok();
  // The child forks only once the limit is set, so a failure never leaves a stray child.
  const pid_t child = set ? ::fork() : -1;
  if (child == 0) {
    // The child joins the group by writing its pid into the procs file; `_exit` ends it without
    // running the parent's destructors or gtest's exit handlers.
    if (!(std::ofstream(group.procsFile()) << ::getpid()).flush()) ::_exit(3);
    ::_exit(usableMemory() == std::min(limit, hostMemory()) ? 0 : 4);
  }
  int status = 0;
  const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
  // The asserts come only after the wait, so the child has been reaped before any failure returns.
  ASSERT_TRUE(set) << "cannot set the limit";
  ASSERT_TRUE(waited);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not join the group, 4: the limit was not seen";
}

TEST(MemoryLimit, WithoutALimitTheHostsMemory) {
  EXPECT_GT(hostMemory(), 0u);
  // Without a root argument, the real system's files are read.
  const auto limit = cgroupMemoryLimit();
  EXPECT_EQ(usableMemory(), limit ? std::min(*limit, hostMemory()) : hostMemory());
}

int affinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Gives 0 when the affinity cannot be read.
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

TEST(CpuQuota, UsableCpusAreTheAffinityCappedByTheQuota) {
  unsigned want = static_cast<unsigned>(affinityCpus());
  // A quota is rounded up and is at least 1, so 1.5 allows 2 CPUs and 0.5 allows 1.
  if (const auto limit = cgroupCpuLimit()) want = std::min(want, static_cast<unsigned>(std::max(1.0, std::ceil(*limit))));
  EXPECT_EQ(usableCpus(), want);
}

TEST(CpuQuota, UsableCpusUnderARealQuota) {
  testing::Cgroup group(testing::CpuQuota{2});
  if (!group.ok()) GTEST_SKIP() << "no cgroup of our own can be made here";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the child joins, so the parent process stays outside the quota.
    if (!group.join()) ::_exit(3);
    const unsigned want = std::min(2, affinityCpus());
    ::_exit(usableCpus() == want ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not join the group, 4: the quota was not seen";
}

}  // namespace
}  // namespace ulmar
