#pragma once
// How many CPUs this process may use: what a pool sized by cores must ask, rather than the
// host's count, which a container's CPU set or quota may leave far above what it gets.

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

}  // namespace ulmar
