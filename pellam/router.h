#pragma once
// The router of the HTTPS service, apart from any HTTP library: path cleaning, the
// "/stream/" prefix route, the exact "/health" route and the answers of the router itself.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace ulmar::pellam {

struct Route {
  enum Kind {
    Stream,      // key holds the camera key (possibly empty)
    Health,
    Redirect,    // 307 to location
    NotFound,    // 404 "404 page not found"
    BadRequest,  // the request target cannot be read
  };
  Kind kind = NotFound;
  std::string key;
  std::string location;
};

// Percent escapes decoded; a malformed escape fails.
Result<std::string> unescapePath(std::string_view s);
// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view path);
// Rooted, without "." and ".." elements or repeated slashes; a trailing slash is kept.
std::string cleanPath(std::string_view p);

// Routes a request target (origin form "/path?query", or absolute form).
Route route(std::string_view target);

}  // namespace ulmar::pellam
