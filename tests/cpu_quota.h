#pragma once
// A cgroup of our own with a CPU quota, for tests that run something under one. Made where the
// machine lets us (root with a writable cgroup mount); ok() says whether it was.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace cpu_quota {

class Group {
 public:
  // A quota of cpus CPUs over the default period.
  explicit Group(int cpus) {
    namespace fs = std::filesystem;
    const std::string name = "ulmar-test-" + std::to_string(::getpid());
    std::error_code ec;
    if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
      // v2: the controller must be on for children of the top.
      write("/sys/fs/cgroup/cgroup.subtree_control", "+cpu");
      dir_ = "/sys/fs/cgroup/" + name;
      if (!fs::create_directory(dir_, ec) || !write(dir_ + "/cpu.max", std::to_string(cpus * 100000) + " 100000")) {
        fail();
        return;
      }
      procs_ = dir_ + "/cgroup.procs";
    } else {
      dir_ = "/sys/fs/cgroup/cpu/" + name;
      if (!fs::create_directory(dir_, ec) || !write(dir_ + "/cpu.cfs_period_us", "100000") ||
          !write(dir_ + "/cpu.cfs_quota_us", std::to_string(cpus * 100000))) {
        fail();
        return;
      }
      procs_ = dir_ + "/cgroup.procs";
    }
    ok_ = true;
  }
  ~Group() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  bool ok() const { return ok_; }
  // Where a process writes its pid to enter.
  const std::string& procsFile() const { return procs_; }
  // Moves process pid (0: the caller) into the group; a process ends its stay by exiting.
  bool join(pid_t pid = 0) const { return write(procs_, std::to_string(pid == 0 ? ::getpid() : pid)); }

 private:
  static bool write(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }
  void fail() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    dir_.clear();
  }

  std::string dir_;
  std::string procs_;
  bool ok_ = false;
};

}  // namespace cpu_quota
