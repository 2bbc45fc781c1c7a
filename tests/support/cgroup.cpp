#include "tests/support/cgroup.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace ulmar::testing {
namespace {

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Several groups of one test process at once each need a name of their own.
std::atomic<int> nextGroup{0};

}  // namespace

bool Cgroup::make(const std::string& parent) {
  dir_ = parent + "/ulmar-test-" + std::to_string(::getpid()) + "-" + std::to_string(nextGroup++);
  std::error_code ec;
  if (!std::filesystem::create_directory(dir_, ec)) dir_.clear();
  return made();
}

Cgroup::Cgroup(CpuQuota quota) {
  const std::string us = std::to_string(quota.cpus * 100000);
  if (std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")) {
    // v2: the controller must be on for children of the top.
    writeText("/sys/fs/cgroup/cgroup.subtree_control", "+cpu");
    ok_ = make("/sys/fs/cgroup") && writeText(dir_ + "/cpu.max", us + " 100000");
  } else {
    ok_ = make("/sys/fs/cgroup/cpu") && writeText(dir_ + "/cpu.cfs_period_us", "100000") &&
          writeText(dir_ + "/cpu.cfs_quota_us", us);
  }
}

Cgroup::Cgroup(MemoryLimit limit) {
  ok_ = make("/sys/fs/cgroup/memory") && writeText(dir_ + "/memory.limit_in_bytes", std::to_string(limit.bytes));
}

Cgroup::~Cgroup() {
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

bool Cgroup::join(pid_t pid) const {
  return ok_ && writeText(procsFile(), std::to_string(pid == 0 ? ::getpid() : pid));
}

}  // namespace ulmar::testing
