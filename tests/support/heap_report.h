#pragma once
// The reading side of tests/support/heap_report.cpp: the bytes that a program started with
// that library preloaded holds on its allocator's heap.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ulmar::testing {

class HeapReport {
 public:
  // Reports into a file under folder.
  explicit HeapReport(const std::string& folder) : path_(folder + "/heap-report") {}
  // What to put before the program's own command (an env launcher, as prlimit is one).
  std::vector<std::string> launcher() const;
  // The heap in use, taken after this call began; nothing when no report came within limit.
  std::optional<long long> bytes(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::string path_;
};

}  // namespace ulmar::testing
