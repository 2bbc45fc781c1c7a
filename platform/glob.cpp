/*
 * Compiles shell-style patterns to tokens and matches names against them with a two-row table,
 * then expands patterns over the file system. Glob first parses the whole pattern. globAt then
 * splits off the last component and, when the directory part also holds special characters,
 * expands that part recursively. Each resulting directory is listed through globDir. Match and
 * globDir share parse and matchTokens, and every malformed pattern yields ErrBadPattern.
 */
#include "platform/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/path.h"

namespace ulmar {
namespace {

// One element of a parsed pattern component.
struct Token {
  // Literal compares one byte. AnyChar and Class consume one whole UTF-8 character of the name.
  enum Kind { Literal, Star, AnyChar, Class } kind = Literal;
  unsigned char byte = 0;                              // Literal
  bool negated = false;                                // Class
  // A single character c is stored as the pair (c, c).
  std::vector<std::pair<char32_t, char32_t>> ranges{};  // Class, inclusive
};

// Decodes one UTF-8 sequence at s[i]; an invalid byte counts as one U+FFFD of length 1.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t r = 0;
  char32_t min = 0;
  // The lead byte sets the length and the smallest value that length may encode, so overlong forms
  // are refused: C0 80 decodes to 0, which is below 0x80.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  // A sequence cut off by the end of the string counts as one invalid byte.
  if (i + len > s.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Values past U+10FFFF and UTF-16 surrogates are refused like malformed bytes.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, len};
}

bool validRuneAt(std::string_view s, std::size_t i) {
  auto [r, n] = decodeRune(s, i);
  // A real U+FFFD decodes with length 3. Length 1 with U+FFFD therefore means an invalid byte, and
  // a byte below 0x80 is never invalid.
  return !(r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80);
}

// One character of a class: escapes allowed, an unescaped '-' or ']' is not a character here.
Result<char32_t> classChar(std::string_view p, std::size_t& i) {
  // An unescaped '-' or ']' where a character is expected is malformed, as in "[-a]" or "[a-]";
  // running off the end is too.
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return fail(ErrBadPattern);
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return fail(ErrBadPattern);
  }
  // Invalid UTF-8 inside a class makes the whole pattern malformed.
  if (!validRuneAt(p, i)) return fail(ErrBadPattern);
  auto [r, n] = decodeRune(p, i);
  i += n;
  // The class must still be closed after this character.
  if (i >= p.size()) return fail(ErrBadPattern);
  return r;
}

// Parses the whole pattern (slashes included, as literals) so that a fault anywhere is found.
Result<std::vector<Token>> parse(std::string_view p) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*') {
      // Adjacent stars match what one does.
      if (out.empty() || out.back().kind != Token::Star) out.push_back({Token::Star});
      ++i;
    } else if (c == '?') {
      out.push_back({Token::AnyChar});
      ++i;
    } else if (c == '\\') {
      // A trailing backslash has nothing to quote.
      if (i + 1 >= p.size()) return fail(ErrBadPattern);
      // Only the next byte is quoted; the remaining bytes of a multi-byte character follow as
      // separate literals.
      out.push_back({Token::Literal, static_cast<unsigned char>(p[i + 1])});
      i += 2;
    } else if (c == '[') {
      Token t{Token::Class};
      ++i;
      // '^' right after '[' negates the class.
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      while (true) {
        // ']' closes the class only after at least one range, so "[]" is malformed.
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        auto lo = classChar(p, i);
        if (!lo) return fail(lo.error());
        char32_t hi = *lo;
        // p[i] exists here, because classChar fails unless a byte follows the character.
        if (p[i] == '-') {
          ++i;
          auto h = classChar(p, i);
          if (!h) return fail(h.error());
          hi = *h;
        }
        t.ranges.emplace_back(*lo, hi);
      }
      out.push_back(std::move(t));
    } else {
      // Every other byte, '/' and UTF-8 continuation bytes included, is matched as one literal
      // byte.
      out.push_back({Token::Literal, static_cast<unsigned char>(c)});
      ++i;
    }
  }
  return out;
}

bool classHas(const Token& t, char32_t r) {
  bool in = false;
  for (auto [lo, hi] : t.ranges)
    if (lo <= r && r <= hi) in = true;
  // For a negated class the result flips: with range a-z and '^', 'q' is in the range and so does
  // not match.
  return in != t.negated;
}

// Table matching: ok[i][j] says whether tokens[i..] match name[j..]. Quadratic, never exponential.
bool matchTokens(const std::vector<Token>& tokens, std::string_view name) {
  const std::size_t n = name.size();
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  // next starts as the row past the last token, where only the end of name matches.
  next[n] = 1;
  for (std::size_t ti = tokens.size(); ti-- > 0;) {
    const Token& t = tokens[ti];
    // j descends so that cur[j+1] of the same row is already set when a star extends itself.
    for (std::size_t j = n + 1; j-- > 0;) {
      bool ok = false;
      if (t.kind == Token::Star) {
        // A star either matches nothing (next[j]) or eats one non-'/' byte and stays a star
        // (cur[j+1]).
        ok = next[j] || (j < n && name[j] != '/' && cur[j + 1]);
      } else if (j < n) {
        if (t.kind == Token::Literal) {
          ok = static_cast<unsigned char>(name[j]) == t.byte && next[j + 1];
        } else {
          // An invalid byte decodes with length 1, so it is consumed alone.
          auto [r, len] = decodeRune(name, j);
          if (t.kind == Token::AnyChar)
            ok = name[j] != '/' && next[j + len];
          else
            ok = classHas(t, r) && next[j + len];
        }
      }
      cur[j] = ok;
    }
    // After the swap, next holds row ti; once every token is done, next[0] answers the whole
    // match.
    std::swap(cur, next);
  }
  return next[0];
}

// A backslash counts as special, so an escaped pattern is matched against directory entries
// instead of being looked up as a literal path.
bool hasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

// Appends to out the entries of dir whose names match tokens, in lexical order.
void globDir(const std::string& dir, const std::vector<Token>& tokens, std::vector<std::string>& out) {
  struct stat st {};
  // A missing path, a non-directory or one that cannot be opened adds nothing.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // Sorting gives the lexical order within each directory.
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    if (matchTokens(tokens, n)) out.push_back(cleanPath(dir + "/" + n));
}

// Deeper nesting of special-character directories fails with ErrBadPattern instead of recursing
// further.
constexpr int kMaxDepth = 10000;

Result<std::vector<std::string>> globAt(std::string_view pattern, int depth) {
  if (depth > kMaxDepth) return fail(ErrBadPattern);
  std::vector<std::string> out;
  // Without special characters the pattern is the path itself. It is returned when lstat finds it,
  // a dangling symlink included.
  if (!hasMeta(pattern)) {
    struct stat st {};
    if (::lstat(std::string(pattern).c_str(), &st) == 0) out.emplace_back(pattern);
    return out;
  }
  const std::size_t slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view{} : pattern.substr(0, slash + 1);
  std::string_view base = pattern.substr(dir.size());
  auto tokens = parse(base);
  if (!tokens) return fail(tokens.error());

  std::string d;
  if (dir.empty())
    d = ".";
  else if (dir == "/")
    d = "/";
  else
    d = std::string(dir.substr(0, dir.size() - 1));

  if (!hasMeta(d)) {
    globDir(d, *tokens, out);
    return out;
  }
  // The directory part is expanded first, then each match is listed for base.
  auto dirs = globAt(d, depth + 1);
  if (!dirs) return fail(dirs.error());
  for (const auto& each : *dirs) globDir(each, *tokens, out);
  return out;
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  auto tokens = parse(pattern);
  if (!tokens) return fail(tokens.error());
  return matchTokens(*tokens, name);
}

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  // The whole pattern is checked up front, so a fault in a later component fails even when an
  // earlier directory has no matches.
  if (auto ok = parse(pattern); !ok) return fail(ok.error());
  return globAt(pattern, 0);
}

}  // namespace ulmar
