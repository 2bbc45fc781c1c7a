#pragma once
// The receiving side of a clip connection: token line, one wire clip, validation, the
// caller's callback, and a count of malformed clips per peer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "frame/frame.h"
#include "platform/error.h"
#include "platform/tcp.h"

namespace ulmar {

inline constexpr std::chrono::seconds ClipReadTimeout{30};
inline constexpr std::size_t malformedAttemptSources = 256;

// Rejected clips of one node: per source (at most 256 sources) and in total.
class MalformedAttempts {
 public:
  // Counts and logs one rejected clip; the source's count after it, or 0 when the source
  // could not be entered.
  std::int64_t Reject(std::string_view src);
  std::int64_t Total() const;

 private:
  mutable std::mutex mu;
  std::map<std::string, std::int64_t, std::less<>> count;
  std::int64_t total = 0;
};

std::shared_ptr<MalformedAttempts> NewMalformedAttempts();

using ClipCallback = std::function<void(Clip)>;

// Serves one accepted connection: at most one clip reaches fn (on this thread). Logs every
// failure, catches any exception, and has closed conn when it returns. rej may be null.
void HandleClipConn(std::unique_ptr<TcpConn> conn, MalformedAttempts* rej, const ClipCallback& fn);

// The handshake, one wire clip and its validation; a malformed clip is counted in rej.
Result<Clip> decodeClip(TcpConn& conn, MalformedAttempts* rej);

// The peer's "ip:port", or "<unknown>".
std::string remoteAddr(const TcpConn* conn);

}  // namespace ulmar
