/*
 * Renders a byte string as a double-quoted literal (quote) or as text fit for one log line
 * (escapeControls). Both walk the input with decode, which reads one UTF-8 character or reports
 * width 0. On width 0 each writes only the offending byte as \xhh and moves on one byte, so a
 * broken sequence never swallows the bytes after it. quote asks printable whether a valid
 * character can stand as it is, while escapeControls keeps its own narrower set. hexOut writes
 * every numeric escape as fixed-width lowercase hex.
 */
#include "platform/quote.h"

#include <cstdint>

namespace ulmar {
namespace {

// Characters that do not print: controls, format characters, separators other than the
// ASCII space, private use and non-characters. Unassigned code points are not tracked.
bool printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r <= 0xa0) || r == 0xad) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61c || r == 0x6dd || r == 0x70f || r == 0x180e) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f)) return false;
  if ((r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff) return false;
  // The mask keeps only the low 16 bits, so the last two code points of every plane match: 0x1fffe
  // and 0x1ffff both give 0xfffe, as do 0xfffe and 0xffff.
  if ((r >= 0xe000 && r <= 0xf8ff) || (r >= 0xfff9 && r <= 0xfffb) || (r & 0xfffe) == 0xfffe) return false;
  if ((r >= 0xfdd0 && r <= 0xfdef) || (r >= 0xe0000 && r <= 0xe007f) || r >= 0xf0000) return false;
  return true;
}

// Decodes one UTF-8 character at s[i]; 0 width for an invalid sequence.
std::size_t decode(std::string_view s, std::size_t i, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t min;
  if (b0 < 0x80) {
    r = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    n = 2, min = 0x80, r = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, min = 0x800, r = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, min = 0x10000, r = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input fails here, e.g. a trailing "\xe2\x82": n = 3 but
  // only two bytes remain.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3f);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past 0x10ffff and UTF-16
  // surrogate halves.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  return n;
}

// Keeps only the low 4*digits bits of v, most significant digit first: v = 0x1b with digits = 2
// gives "1b".
void hexOut(std::string& out, std::uint32_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xf];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    const std::size_t n = decode(s, i, r);
    if (n == 0) {
      out += "\\x";
      hexOut(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7f) {
            out += "\\x";
            hexOut(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            hexOut(out, r, 4);
          } else {
            out += "\\U";
            hexOut(out, r, 8);
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  std::size_t i = 0;
  // Printable ASCII, the common case, goes out untouched.
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) < 0x7f) ++i;
  // Fast path: input that is all printable ASCII, the empty string included, is returned as a copy
  // without decoding.
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    char32_t r;
    const std::size_t n = decode(s, i, r);
    if (n == 0) {
      out += "\\x";
      hexOut(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x7f) {
      out += "\\x";
      hexOut(out, r, 2);
    } else if ((r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029) {
      out += "\\u";
      hexOut(out, r, 4);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace ulmar
