#pragma once
// Integer text as options and configuration files write it: an optional sign, then decimal
// digits, or the digits of base 16, 8, 2 or 8 after 0x, 0o, 0b or a leading 0 (either case).

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace ulmar {

inline const Error ErrIntegerSyntax{"parse error"};
inline const Error ErrIntegerRange{"value out of range"};

// Where an underscore may stand. An option's value may hold one only between digits (a base
// prefix counts as a digit); a YAML reader drops every underscore of a plain scalar.
enum class Underscores { BetweenDigits, Dropped };

// A signed 64-bit integer. Fails with ErrIntegerSyntax, or ErrIntegerRange for a well-formed
// number beyond the range.
Result<std::int64_t> parseInteger(std::string_view text, Underscores rule);
// A 64-bit magnitude, without a sign; fails as parseInteger.
Result<std::uint64_t> parseUnsignedInteger(std::string_view text, Underscores rule);

}  // namespace ulmar
