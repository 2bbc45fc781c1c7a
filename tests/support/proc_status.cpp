/*
 * Reads a process's values from Linux /proc. statusValue scans the status file for the first line
 * beginning with a key and trims the blanks around what follows. statusField and threadCount read
 * a number from that value, and settledThreadCount polls threadCount until it stops changing.
 * statFields splits the stat file around the command name, which sits in parentheses.
 */
#include "tests/support/proc_status.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/files.h"

namespace ulmar::testing {

std::optional<std::string> statusValue(pid_t pid, std::string_view key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    // Only a line's start is compared, so keys are passed with their colon, as in "Threads:".
    if (!line.starts_with(key)) continue;
    const std::size_t begin = line.find_first_not_of(" \t", key.size());
    // A key with nothing after it gives an empty string, not nothing.
    if (begin == std::string::npos) return std::string();
    const std::size_t end = line.find_last_not_of(" \t");
    return line.substr(begin, end + 1 - begin);
  }
  return std::nullopt;
}

long statusField(pid_t pid, std::string_view key) {
  const auto v = statusValue(pid, key);
  if (!v) return -1;
  long n = -1;
  // "VmRSS:	  1234 kB": the unit after the number is not read.
  if (std::from_chars(v->data(), v->data() + v->size(), n).ec != std::errc()) return -1;
  return n;
}

// The -1 of a missing process or line passes through the cast unchanged.
int threadCount(pid_t pid) { return static_cast<int>(statusField(pid, "Threads:")); }

int settledThreadCount(pid_t pid) {
  int last = threadCount(pid);
  // 100 rounds of 300 ms give the 30 s limit; the last read is returned even if no two reads
  // matched.
  for (int k = 0; k < 100; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int now = threadCount(pid);
    if (now == last) return now;
    last = now;
  }
  return last;
}

std::vector<std::string> statFields(pid_t pid) {
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  // Field 0 is the text before "(" less the separating blank, and field 1 everything up to the
  // last ")". For example "12 (a) b) S 1" gives "12", "a) b", "S" and "1".
  std::vector<std::string> fields{stat.substr(0, open - (open > 0 ? 1 : 0)), stat.substr(open + 1, close - open - 1)};
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

}  // namespace ulmar::testing
