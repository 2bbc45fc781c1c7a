#pragma once
// The receiving side of a clip connection: token line, one wire clip, validation, the
// caller's callback, and a count of malformed clips per peer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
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

// How a node counts the clips it takes in: once the length prefix is read, the clip's cost
// (what a clip of that payload costs the node until it is sent on or dropped) is taken from
// account as Peer bytes, waiting without reading while there is no room; the read deadline
// then counts from the admission. The hold goes with the clip (Clip::Held).
struct ClipAdmission {
  MemoryAccount& account;
  std::function<std::uint64_t(std::uint64_t payload)> cost;
  // Ends the waits, at shutdown.
  std::stop_token stop;
};

// Serves one accepted connection: at most one clip reaches fn (on this thread). Logs every
// failure, catches any exception, and has closed conn when it returns. rej and admit may be
// null; without admit nothing is counted.
void HandleClipConn(std::unique_ptr<TcpConn> conn, MalformedAttempts* rej, const ClipCallback& fn,
                    const ClipAdmission* admit = nullptr);

// The handshake, one wire clip and its validation; a malformed clip is counted in rej.
Result<Clip> decodeClip(TcpConn& conn, MalformedAttempts* rej, const ClipAdmission* admit = nullptr);

// The peer's "ip:port", or "<unknown>".
std::string remoteAddr(const TcpConn* conn);

}  // namespace ulmar
