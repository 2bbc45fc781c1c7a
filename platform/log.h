#pragma once
// The one process-wide line logger: "YYYY/MM/DD HH:MM:SS message" on standard error,
// no levels.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ulmar::log {

void line(std::string_view text);

template <typename... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Writes one line and ends the process with status 1 at once.
[[noreturn]] void fatalLine(std::string_view text);

template <typename... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
  fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace ulmar::log
