/*
 * Maps a request target to a Route: strips the scheme and host of the absolute form, splits off
 * the query, percent-decodes the path, and redirects whenever cleaning changes it. Redirect
 * locations are the cleaned path re-escaped, with any non-empty query kept as received. After
 * that, "/stream" redirects to "/stream/", "/health" matches exactly, and "/stream/<key>" carries
 * the rest as key.
 */
#include "pellam/router.h"

#include <vector>

#include "platform/path.h"

namespace ulmar::pellam {

namespace {

// -1 marks a non-hex character, which unescapePath treats as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Lexical clean of a rooted path: single slashes, no "." elements, ".." folded.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  // Only s is folded, and only in ASCII, so prefix must already be lower case.
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // E.g. "%2F" gives hi 2, lo 15, so byte 47 '/'; a trailing "%" or "%4" fails.
    const int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return fail(errorf("invalid URL escape"));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out += ch;
    } else {
      out += '%';
      // Upper-case hex of the byte's two halves; e.g. a space (0x20) becomes "%20".
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  rooted.reserve(p.size() + 1);
  if (p[0] != '/') rooted.push_back('/');
  rooted.append(p);
  std::string np = ulmar::cleanPath(rooted);
  // A trailing slash on the input is added back unless the result is the root alone.
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

Route route(std::string_view target) {
  Route r;
  std::string_view rest = target;
  if (startsWithNoCase(rest, "http://") || startsWithNoCase(rest, "https://")) {
    rest.remove_prefix(rest.find("://") + 3);
    const std::size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (rest.empty() || rest[0] != '/') {
    r.kind = Route::BadRequest;
    return r;
  }
  std::string_view rawPath = rest;
  std::string_view rawQuery;
  bool hasQuery = false;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    rawQuery = rest.substr(q + 1);
    hasQuery = true;
  }
  auto path = unescapePath(rawPath);
  if (!path) {
    r.kind = Route::BadRequest;
    return r;
  }
  const auto redirect = [&](const std::string& to) {
    r.kind = Route::Redirect;
    r.location = escapePath(to);
    // A bare "?" with nothing after it is dropped from the location.
    if (hasQuery && !rawQuery.empty()) {
      r.location += '?';
      r.location += rawQuery;
    }
    return r;
  };
  const std::string cleaned = cleanPath(*path);
  // Both ".." segments and decoded escapes trigger this; e.g. "/a/../health" redirects to
  // "/health", and "/stream/%2E%2E" decodes to "/stream/.." and redirects to "/".
  if (cleaned != *path) return redirect(cleaned);
  if (cleaned == "/stream") return redirect("/stream/");
  if (cleaned == "/health") {
    r.kind = Route::Health;
    return r;
  }
  if (cleaned.starts_with("/stream/")) {
    r.kind = Route::Stream;
    // Skips the 8 characters of "/stream/"; the key may be empty or hold further slashes, e.g.
    // "/stream/a/b" gives "a/b".
    r.key = cleaned.substr(8);
    return r;
  }
  r.kind = Route::NotFound;
  return r;
}

}  // namespace ulmar::pellam
