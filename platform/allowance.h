#pragma once
// How many CPUs and how much memory this process may use: what a pool sized by cores, or
// buffers that grow with the work, must ask, rather than the host's figures, which a
// container's CPU set, quota or memory limit may leave far above what it gets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ulmar {

// The CPUs of the affinity mask, capped by the cgroup CPU quota rounded up; at least 1.
unsigned usableCpus();

// The CPUs the cgroup quota allows this process, the tightest over its cgroup and every parent
// up to the mount; none where no quota is set or none can be read. Paths are read under root
// ("/" on a running system), so that a test can lay out the files itself.
std::optional<double> cgroupCpuLimit(const std::string& root = "/");

// The CPUs one quota file allows: a cgroup v2 cpu.max ("max 100000", "200000 100000"), or a v1
// pair cpu.cfs_quota_us over cpu.cfs_period_us (a quota of -1 is no limit). None for no limit
// or for text that is not a limit.
std::optional<double> cpuMaxLimit(std::string_view cpuMax);
std::optional<double> cfsQuotaLimit(std::string_view quota, std::string_view period);

// The bytes this process may use: the cgroup memory limit, the tightest over its cgroup and
// every parent (as for the CPU quota), capped by the host's memory; the host's memory where no
// limit is set.
std::uint64_t usableMemory();

// The host's physical memory in bytes; 0 where it cannot be read.
std::uint64_t hostMemory();

// The tightest cgroup memory limit over this process's cgroup and its parents, read under root
// as cgroupCpuLimit does; none where no limit is set or none can be read.
std::optional<std::uint64_t> cgroupMemoryLimit(const std::string& root = "/");

// The bytes one limit file allows: a cgroup v2 memory.max ("max" for none) or a v1
// memory.limit_in_bytes. None for no limit or for text that is not a limit.
std::optional<std::uint64_t> memoryMaxLimit(std::string_view text);

}  // namespace ulmar
