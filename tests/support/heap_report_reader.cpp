#include <fstream>
#include <thread>

#include "tests/support/heap_report.h"

namespace ulmar::testing {

namespace {

// The sequence number and the bytes of the last report; nothing before the first.
std::optional<std::pair<unsigned long long, long long>> lastReport(const std::string& path) {
  std::ifstream f(path);
  unsigned long long seq = 0;
  long long bytes = 0;
  if (!(f >> seq >> bytes)) return std::nullopt;
  return std::pair{seq, bytes};
}

}  // namespace

std::vector<std::string> HeapReport::launcher() const {
  return {"env", std::string("LD_PRELOAD=") + ULMAR_HEAP_REPORT_LIB, "ULMAR_HEAP_REPORT=" + path_};
}

std::optional<long long> HeapReport::bytes(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto first = lastReport(path_);
  for (;;) {
    // Two reports on: the second was taken wholly after this call began.
    const auto now = lastReport(path_);
    if (now && (!first || now->first >= first->first + 2)) return now->second;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ulmar::testing
