#pragma once
// Time spans in the text form of the command lines and log lines: "1m30s", "1.5µs", "100ms".

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/error.h"

namespace ulmar {

// A signed sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, ms, s, m, h), such as "-1.5h" or "1m30s"; "0" alone needs no unit.
// Spans beyond the signed 64-bit nanosecond range are refused. Error texts read
// `time: invalid duration "x"`, `time: missing unit in duration "1"` and
// `time: unknown unit "d" in duration "1d"`.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The shortest exact form: "0s", "1.5µs", "100ms", "1.7s", "1m30s", "2h0m0s", "-10s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace ulmar

// "{}" of a nanosecond span prints formatDuration's form (as %v of a time span does).
template <>
struct fmt::formatter<std::chrono::nanoseconds> : fmt::formatter<std::string_view> {
  auto format(std::chrono::nanoseconds d, fmt::format_context& ctx) const {
    const std::string s = ulmar::formatDuration(d);
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
