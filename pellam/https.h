#pragma once
// The HTTPS service: a multipart MJPEG stream per registered camera and a health check.

#include <functional>
#include <stop_token>
#include <string>

#include "pellam/loop.h"
#include "pellam/state.h"
#include "platform/error.h"

namespace ulmar::pellam {

inline constexpr auto streamTick = std::chrono::milliseconds(100);
// Bounds a TLS handshake and the reading of each request head; never a running stream.
inline constexpr auto requestHeadTimeout = std::chrono::seconds(10);

struct HTTPSOptions {
  std::string addr;
  std::string certFile;
  std::string keyFile;
  // Called with the bound port once serving has begun (tests listen on port 0).
  std::function<void(int)> onServing;
  // The node's loop, shared with the ingest and run from here; none: a loop of its own.
  EventLoop* loop = nullptr;
};

// Serves until st stops, then closes the listener and every connection and returns {}; on
// a shared loop, returns only once that loop is stopped. Listen and certificate failures are
// returned.
Result<> serveHTTPS(std::stop_token st, const Node& node, const HTTPSOptions& opts);
// Logs "HTTPS MJPEG server starting on ...", serves, and ends the process with status 1
// after "HTTPS server error: ..." on any failure.
void httpsMJPEGServer(std::stop_token st, const Node& node, const std::string& addr,
                      const std::string& certFile, const std::string& keyFile, EventLoop& loop) noexcept;

}  // namespace ulmar::pellam
