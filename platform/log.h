#pragma once
// The one process-wide line logger: "YYYY/MM/DD HH:MM:SS message" on standard error,
// no levels. toFile sends the lines to a file instead, with microseconds in the prefix.

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/error.h"

namespace ulmar::log {

void line(std::string_view text);

template <typename... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Writes one line and ends the process with status 1 at once; with status 1 all the same
// when there is no memory for the line.
[[noreturn]] void fatalLine(std::string_view text) noexcept;

template <typename... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) noexcept {
  try {
    fatalLine(fmt::format(f, std::forward<Args>(args)...));
  } catch (...) {
  }
  std::_Exit(1);
}

// From now on the lines go to path (opened for appending, created with mode 0644), as
// "YYYY/MM/DD HH:MM:SS.uuuuuu message". Fails with the open's error, leaving the logger as it was.
Result<> toFile(const std::string& path);

// For tests: while one exists, the logger's lines (the message without the time prefix)
// are collected here instead of written. Captures do not nest.
class CaptureForTest {
 public:
  CaptureForTest();
  ~CaptureForTest();
  CaptureForTest(const CaptureForTest&) = delete;
  CaptureForTest& operator=(const CaptureForTest&) = delete;

  std::vector<std::string> lines() const;
  // True when some captured line equals text.
  bool contains(std::string_view text) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace ulmar::log
