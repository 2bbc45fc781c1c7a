#pragma once
// A v1 memory cgroup of our own with a limit, for tests that run something under one. Made where
// the machine lets us (root with a writable memory controller); made() and ok() say how far.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace memory_group {

class Group {
 public:
  explicit Group(std::uint64_t limit)
      : dir_("/sys/fs/cgroup/memory/ulmar-test-mem-" + std::to_string(::getpid()) + "-" + std::to_string(next_++)) {
    std::error_code ec;
    if (!std::filesystem::create_directory(dir_, ec)) {
      dir_.clear();
      return;
    }
    ok_ = static_cast<bool>((std::ofstream(dir_ + "/memory.limit_in_bytes") << limit).flush());
  }
  ~Group() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // The group exists; ok(): its limit is set too.
  bool made() const { return !dir_.empty(); }
  bool ok() const { return ok_; }
  // Where a process writes its pid to enter.
  std::string procsFile() const { return dir_ + "/cgroup.procs"; }

 private:
  static inline int next_ = 0;
  std::string dir_;
  bool ok_ = false;
};

}  // namespace memory_group
