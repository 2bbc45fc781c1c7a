/*
 * Reads one clip from an accepted connection and counts peers that send malformed ones. decodeClip
 * checks the token line, then reads the wire clip through the reader the handshake returned, so
 * bytes already buffered past the line feed are not lost. When an admission is given, it takes
 * memory once the length is known, then validates. HandleClipConn runs this, hands a good clip to
 * the callback and logs other failures. MalformedAttempts is shared across connections behind its
 * mutex.
 */
#include "frame/receive.h"

#include <exception>
#include <optional>

#include "frame/token.h"
#include "frame/validate.h"
#include "frame/wire.h"
#include "platform/log.h"
#include "platform/quote.h"

namespace ulmar {

std::int64_t MalformedAttempts::Reject(std::string_view src) {
  std::lock_guard lk(mu);
  auto it = count.find(src);
  // A new source beyond the cap still raises total but gets no entry, so the map never grows past
  // malformedAttemptSources entries.
  if (it == count.end() && count.size() >= malformedAttemptSources) {
    ++total;
    log::printf("malformed clip rejected from {} (tracked-sources cap reached)", escapeControls(src));
    return 0;
  }
  if (it == count.end()) it = count.emplace(std::string(src), 0).first;
  const std::int64_t n = ++it->second;
  ++total;
  log::printf("malformed clip rejected from {} (attempt #{})", escapeControls(src), n);
  return n;
}

std::int64_t MalformedAttempts::Total() const {
  std::lock_guard lk(mu);
  return total;
}

std::shared_ptr<MalformedAttempts> NewMalformedAttempts() { return std::make_shared<MalformedAttempts>(); }

std::string remoteAddr(const TcpConn* conn) {
  if (conn == nullptr || conn->remoteAddr().empty()) return "<unknown>";
  return conn->remoteAddr();
}

namespace {
const Error errShutdownBeforeRead{"node shutting down before the clip was read"};
}  // namespace

Result<Clip> decodeClip(TcpConn& conn, MalformedAttempts* rej, const ClipAdmission* admit) {
  auto br = readAuthToken(conn);
  if (!br) return fail(br.error());
  // Without an admission this deadline covers the whole clip; with one, the callback below sets a
  // fresh deadline after the memory wait.
  if (auto r = conn.setReadDeadline(std::chrono::steady_clock::now() + ClipReadTimeout); !r) return fail(r.error());
  std::optional<MemoryHold> held;
  WireAdmit admitted;
  if (admit != nullptr) {
    admitted = [&](std::uint32_t n) -> Result<> {
      held = MemoryHold::take(admit->account, admit->cost(n), MemoryAccount::Kind::Peer, admit->stop);
      if (!held) return fail(errShutdownBeforeRead);
      // The clip's own time starts once it may be read.
      return conn.setReadDeadline(std::chrono::steady_clock::now() + ClipReadTimeout);
    };
  }
  auto clip = DecodeWireClip(**br, admitted);
  if (!clip) return fail(clip.error());
  // The hold moves into the clip, so it lives as long as the clip's copies do.
  if (held) clip->Held = std::make_shared<MemoryHold>(std::move(*held));
  if (auto v = Validate(*clip); !v) {
    // Only validation failures are counted; handshake, deadline and decode errors never reach
    // Reject.
    if (rej != nullptr) rej->Reject(remoteAddr(&conn));
    return fail(v.error());
  }
  return clip;
}

void HandleClipConn(std::unique_ptr<TcpConn> conn, MalformedAttempts* rej, const ClipCallback& fn,
                    const ClipAdmission* admit) {
  if (!conn) return;
  try {
    auto clip = decodeClip(*conn, rej, admit);
    if (clip) {
      if (fn) fn(std::move(*clip));
    } else if (!clip.error().is(ErrMalformedClip)) {
      // A decode error can quote the peer's own type and field names.
      log::printf("decode error from {}: {}", escapeControls(remoteAddr(conn.get())),
                  escapeControls(clip.error().message()));
    }
  } catch (const std::exception& e) {
    log::printf("panic while ingesting clip from {}: {}", escapeControls(remoteAddr(conn.get())), e.what());
  } catch (...) {
    log::printf("panic while ingesting clip from {}: {}", escapeControls(remoteAddr(conn.get())), "unknown exception");
  }
  // Reached on every path once conn is non-null, including after a caught exception.
  conn->close();
}

}  // namespace ulmar
