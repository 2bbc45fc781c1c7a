#pragma once
// Reading a process's /proc/<pid>/status (its thread count, its sizes, its signal masks) and
// /proc/<pid>/stat (its state, parent, group, faults and CPU time).

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulmar::testing {

// What follows key ("Threads:", "VmRSS:", "SigBlk:") on its line, without the blanks around
// it; nothing when the process is gone or has no such line.
std::optional<std::string> statusValue(pid_t pid, std::string_view key);

// The number after key ("Threads:", or "VmRSS:" and "VmHWM:" in KiB); -1 when the process is
// gone or has no such line.
long statusField(pid_t pid, std::string_view key);

// The threads of process pid, -1 when it is gone.
int threadCount(pid_t pid);

// Its thread count once two reads 300 ms apart agree (for up to 30 s).
int settledThreadCount(pid_t pid);

// The fields of /proc/<pid>/stat, numbered as proc(5) numbers them less one: [0] the pid, [1] the
// command name without its parentheses, [2] the state, [3] the parent, [4] the process group,
// [9] minor faults, [13] and [14] user and system time in clock ticks. The name may hold blanks
// and ')' itself, so it ends at the last ')'. Empty when the process is gone.
std::vector<std::string> statFields(pid_t pid);

}  // namespace ulmar::testing
