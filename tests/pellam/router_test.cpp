/*
 * Table tests of cleanPath and route. cleanPath merges repeated slashes, drops "." segments,
 * resolves ".." without climbing above the root and keeps a trailing slash. route sorts a request
 * target into a kind, with a decoded key for streams and a location for redirects.
 */
#include "pellam/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace ulmar;
using namespace ulmar::pellam;

// "/a/b/c/../.." drops c, then b, giving "/a"; "/stream/.." ends at the root, "/"; "/..." is an
// ordinary segment, not a parent step.
TEST(CleanPath, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"health", "/health"},
      {"/health", "/health"},
      {"/health/", "/health/"},
      {"//health", "/health"},
      {"/./health", "/health"},
      {"/a/../health", "/health"},
      {"/../../health", "/health"},
      {"/stream//a--b/0", "/stream/a--b/0"},
      {"/stream/a/./b/", "/stream/a/b/"},
      {"/stream/..", "/"},
      {"/stream/../", "/"},
      {"/a/b/c/../..", "/a"},
      {"/...", "/..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Route, Table) {
  struct Case {
    std::string target;
    Route::Kind kind;
    std::string key;
    std::string location;
  };
  // A target whose path is not already clean redirects to the cleaned path, and the query is kept;
  // escapes decoded to slashes count as path steps, so "a--b%2F..%2F0" leads to "/stream/0".
  const std::vector<Case> cases = {
      {"/health", Route::Health, "", ""},
      {"/health?x=1", Route::Health, "", ""},
      {"/health/", Route::NotFound, "", ""},
      {"/stream", Route::Redirect, "", "/stream/"},
      {"/stream?a=b", Route::Redirect, "", "/stream/?a=b"},
      {"/stream?", Route::Redirect, "", "/stream/"},
      {"/stream/", Route::Stream, "", ""},
      {"/stream/a--b/0", Route::Stream, "a--b/0", ""},
      {"/stream/a--b%2F0", Route::Stream, "a--b/0", ""},
      {"/stream/a--b%2f0?t=1", Route::Stream, "a--b/0", ""},
      {"/stream/%20sp--x/1", Route::Stream, " sp--x/1", ""},
      {"/stream/a+b--c/0", Route::Stream, "a+b--c/0", ""},
      {"/stream/%3F--q/0", Route::Stream, "?--q/0", ""},
      {"/stream//a--b/0?k=v", Route::Redirect, "", "/stream/a--b/0?k=v"},
      {"/x/../stream/a%20b--c/0", Route::Redirect, "", "/stream/a%20b--c/0"},
      {"/stream/a--b%2F..%2F0", Route::Redirect, "", "/stream/0"},
      {"/stream/%zz", Route::BadRequest, "", ""},
      {"/stream/%4", Route::BadRequest, "", ""},
      {"*", Route::BadRequest, "", ""},
      {"", Route::BadRequest, "", ""},
      {"https://127.0.0.1:8443/health", Route::Health, "", ""},
      {"http://host/stream/k--c/2", Route::Stream, "k--c/2", ""},
      {"https://host", Route::Redirect, "", "/"},
      {"/", Route::NotFound, "", ""},
      {"/streamx", Route::NotFound, "", ""},
  };
  for (const auto& c : cases) {
    const Route r = route(c.target);
    EXPECT_EQ(r.kind, c.kind) << c.target;
    // Only Stream rows check the key and only Redirect rows check the location; the empty strings
    // in other rows go unchecked.
    if (c.kind == Route::Stream) {
      EXPECT_EQ(r.key, c.key) << c.target;
    }
    if (c.kind == Route::Redirect) {
      EXPECT_EQ(r.location, c.location) << c.target;
    }
  }
}
