#pragma once
// Small pieces shared by the clip-connection tests: a loopback listener, raw peers, the
// shared token set for one test, and sample clips.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/frame.h"
#include "frame/token.h"
#include "platform/tcp.h"
#include "tests/support/clips.h"

namespace ulmar::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sets the shared token for one test and leaves it empty afterwards.
struct TokenScope {
  explicit TokenScope(std::string_view tok) { SetAuthToken(tok); }
  ~TokenScope() { SetAuthToken(""); }
};

inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string textOf(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

struct Loopback {
  std::unique_ptr<TcpListener> ln;
  std::string addr;

  Loopback() {
    auto l = TcpListener::listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    if (!l) return;
    ln = std::move(*l);
    addr = "127.0.0.1:" + std::to_string(ln->port());
  }
  std::unique_ptr<TcpConn> accept() {
    auto c = ln->accept();
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<TcpConn> dial() {
    auto c = dialTcp(addr, 5s);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }
};

// Reads until the peer closes (or the deadline passes); returns what came.
inline std::vector<std::uint8_t> readAll(TcpConn& c, std::chrono::seconds limit = 10s) {
  (void)c.setReadDeadline(Clock::now() + limit);
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = c.read(buf);
    if (!n) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

// A clip of frames x (w by h by ch) with distinct pixels, ids and time stamps.
inline Clip sampleClip(int frames = 3, std::uint64_t w = 8, std::uint64_t h = 6, std::int64_t ch = 3) {
  return patternClip({w, h, ch, frames});
}

}  // namespace ulmar::testing
