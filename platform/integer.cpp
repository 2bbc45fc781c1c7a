/*
 * Parses signed and unsigned integers with an optional sign, a 0b, 0o or 0x prefix or a bare
 * leading 0 for octal, and underscores. magnitude reads the digits, skipping underscores and
 * checking for overflow. checkedMagnitude then enforces where underscores may stand, and
 * signedValue applies the sign and the 64-bit signed range. Under the dropping rule, underRule
 * strips every underscore before any of these run.
 */
#include "platform/integer.h"

#include <string>

namespace ulmar {
namespace {

// Setting bit 0x20 lower-cases ASCII letters and maps no other byte onto a letter, so range tests
// on 'a'..'z' stay exact.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores only between digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // saw tracks the previous element: '^' for the start, '0' for a digit or prefix, '_' for an
  // underscore and '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore after the start, after another underscore or after a non-digit fails, as in
      // "_1" or "1__2".
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after an underscore fails, as in "1_x".
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails, as in "1_".
  return saw != '_';
}

// The magnitude, underscores skipped.
Result<std::uint64_t> magnitude(std::string_view s) {
  if (s.empty()) return fail(ErrIntegerSyntax);
  unsigned base = 10;
  // A prefix letter needs a digit after it: "0x" alone falls to octal, where 'x' fails as syntax.
  // "017" is octal 15, and "0" alone is zero.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // n at or above cutoff would overflow when multiplied; for base 10, cutoff is
  // 1844674407370955162.
  const std::uint64_t cutoff = UINT64_MAX / base + 1;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c == '_') continue;
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      // Any other byte, a second sign included, is a syntax error, so "--5" fails.
      return fail(ErrIntegerSyntax);
    }
    if (d >= base) return fail(ErrIntegerSyntax);
    if (n >= cutoff) return fail(ErrIntegerRange);
    n *= base;
    const std::uint64_t n1 = n + d;
    // An addition that wraps yields a smaller value, which marks the overflow.
    if (n1 < n) return fail(ErrIntegerRange);
    n = n1;
  }
  return n;
}

// The magnitude with underscores only between digits.
Result<std::uint64_t> checkedMagnitude(std::string_view s) {
  auto n = magnitude(s);
  // Underscores are judged only after the digits parse, so input bad in both ways reports
  // magnitude's error.
  if (n && s.find('_') != std::string_view::npos && !underscoreOK(s)) return fail(ErrIntegerSyntax);
  return n;
}

Result<std::int64_t> signedValue(std::string_view text) {
  if (text.empty()) return fail(ErrIntegerSyntax);
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto un = checkedMagnitude(s);
  if (!un) return fail(un.error());
  // Positives reach 2^63-1, while negatives may reach 2^63, whose negation wraps to INT64_MIN.
  constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
  if (!neg && *un >= cutoff) return fail(ErrIntegerRange);
  if (neg && *un > cutoff) return fail(ErrIntegerRange);
  return neg ? static_cast<std::int64_t>(0 - *un) : static_cast<std::int64_t>(*un);
}

// Under the dropping rule the underscores go first; then none are left to check.
template <class Parse>
auto underRule(std::string_view text, Underscores rule, Parse parse) -> decltype(parse(text)) {
  // The dropping rule removes every underscore before parsing, so "1__0_" is 10; under any other
  // rule they stay for checkedMagnitude to judge.
  if (rule == Underscores::Dropped && text.find('_') != std::string_view::npos) {
    std::string plain(text);
    std::erase(plain, '_');
    return parse(plain);
  }
  return parse(text);
}

}  // namespace

Result<std::int64_t> parseInteger(std::string_view text, Underscores rule) {
  return underRule(text, rule, signedValue);
}

Result<std::uint64_t> parseUnsignedInteger(std::string_view text, Underscores rule) {
  return underRule(text, rule, checkedMagnitude);
}

}  // namespace ulmar
