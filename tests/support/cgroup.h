#pragma once
// A cgroup of the test's own with a CPU quota or a memory limit, for tests that run something
// under one. Made where the machine lets us (root with a writable cgroup mount); made() and ok()
// say how far it got.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace ulmar::testing {

// A quota of cpus CPUs over the default period: cgroup v2's cpu.max where v2 is mounted, else
// v1's cpu controller.
struct CpuQuota {
  int cpus;
};
// A limit of bytes in a v1 memory group (/sys/fs/cgroup/memory).
struct MemoryLimit {
  std::uint64_t bytes;
};

class Cgroup {
 public:
  explicit Cgroup(CpuQuota quota);
  explicit Cgroup(MemoryLimit limit);
  ~Cgroup();
  Cgroup(const Cgroup&) = delete;
  Cgroup& operator=(const Cgroup&) = delete;

  // The group exists; ok(): its quota or limit is set too.
  bool made() const { return !dir_.empty(); }
  bool ok() const { return ok_; }
  // Where a process writes its pid to enter.
  std::string procsFile() const { return dir_ + "/cgroup.procs"; }
  // Moves process pid (0: the caller) into the group; a process ends its stay by exiting.
  bool join(pid_t pid = 0) const;

 private:
  // Makes dir_ under parent, named for this process; false (dir_ empty) where it cannot.
  bool make(const std::string& parent);

  std::string dir_;
  bool ok_ = false;
};

}  // namespace ulmar::testing
