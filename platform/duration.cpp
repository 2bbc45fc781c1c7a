/*
 * Converts between text durations and std::chrono::nanoseconds. parseDuration reads an optional
 * sign and then one or more number-unit pairs, such as "1h30m" or "-1.5s", and adds them into an
 * unsigned magnitude that is never allowed past 2^63. formatDuration writes the reverse form from
 * the end of a stack buffer. Errors quote the input through quoteBytes.
 */
#include "platform/duration.h"

#include <cstdint>

namespace ulmar {
namespace {

constexpr std::uint64_t kMax = std::uint64_t{1} << 63;  // magnitude of the most negative span

// The time package's own quoting: every byte outside printable ASCII as \xhh.
std::string quoteBytes(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    // Bytes below space and bytes of 0x80 and above are hex-escaped; a quote or backslash gets a
    // backslash before it.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Error invalid(std::string_view orig) { return errorf("time: invalid duration {}", quoteBytes(orig)); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns nanoseconds per unit, or 0 for an unknown unit. The two micro spellings are multibyte,
// which the unit scan allows because it takes every byte up to the next digit or point.
std::uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", with or without sign, is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return fail(invalid(orig));

  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(invalid(orig));

    // Whole part; more than 2^63 in it is refused.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // The check comes before the multiply, so v * 10 cannot wrap 64 bits.
      if (v > kMax / 10) return fail(invalid(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMax) return fail(invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction; digits beyond 63 bits of precision are read and dropped.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return fail(invalid(orig));

    std::size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) ++k;
    if (k == 0) return fail(errorf("time: missing unit in duration {}", quoteBytes(orig)));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const std::uint64_t unit = unitOf(u);
    if (unit == 0)
      return fail(errorf("time: unknown unit {} in duration {}", quoteBytes(u), quoteBytes(orig)));

    // Keeps v * unit within kMax; 3000000h passes this check and only fails at 670 or 673.
    if (v > kMax / unit) return fail(invalid(orig));
    v *= unit;
    if (f > 0) {
      // A double holds the fraction of an hour to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return fail(invalid(orig));
    }
    d += v;
    if (d > kMax) return fail(invalid(orig));
  }
  // Unsigned 0 - d wraps, so d = 2^63 becomes INT64_MIN; a positive result must stay at 2^63 - 1
  // or below.
  if (neg) return std::chrono::nanoseconds{static_cast<std::int64_t>(0 - d)};
  if (d > kMax - 1) return fail(invalid(orig));
  return std::chrono::nanoseconds{static_cast<std::int64_t>(d)};
}

namespace {

// Writes the fraction v / 10^prec before w without trailing zeros (and without the point
// when it is zero); returns the new start and v / 10^prec.
std::size_t fmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t fmtInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  // The longest output, "-2562047h47m16.854775808s", is 25 bytes.
  char buf[40];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  // The unsigned negation also maps INT64_MIN to 2^63 without overflow.
  if (neg) u = 0 - u;

  // Below one second the unit is ns, µs or ms, with 0, 3 or 6 fraction digits: 1500000 ns gives
  // ".5" and then "1", so "1.5ms".
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    // For 90.5s the fraction writes ".5", then 90 % 60 writes "30s" and 1 writes "1m", giving
    // "1m30.5s". Zero fields are kept, so 3600s is "1h0m0s".
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace ulmar
