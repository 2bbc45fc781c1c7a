#include "frame/wire.h"

#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "encoding/decoder.h"
#include "encoding/encoder.h"
#include "frame/token.h"
#include "platform/duration.h"
#include "platform/log.h"
#include "platform/tcp.h"

namespace ulmar {

namespace {
// Made ahead: once memory has run out, the text of an error may not be had either.
const Error errWireOutOfMemory{"clip wire: out of memory"};
}  // namespace

Result<std::size_t> writeWireClip(Writer& w, const Clip& clp) {
  auto enc = encodeClipGathered(clp);
  if (!enc) return fail(enc.error());
  const std::uint64_t n = enc->size();
  if (n > MaxClipWireSize)
    return fail(errorf("clip wire encoding of {} bytes exceeds limit of {}", n, MaxClipWireSize));
  const std::uint8_t prefix[wireHeaderSize] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  // The prefix goes in a send of its own. Sent in one with the clip, to a listener that had
  // not accepted the connection yet (its queue full), a clip of eight did not arrive within
  // 30 s in about one run of twenty of the test of clips queued at shutdown; apart, in none
  // of fifty, as before.
  if (auto r = w.write(prefix); !r) return fail(r.error());
  if (auto r = w.writeParts(enc->parts()); !r) return fail(r.error());
  return static_cast<std::size_t>(n) + wireHeaderSize;
}

namespace {

Result<Clip> readWireClip(Reader& r, const WireAdmit& admit) {
  std::uint8_t prefix[wireHeaderSize];
  if (auto h = readFull(r, prefix); !h) return fail(h.error());
  const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                          (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (n > MaxClipWireSize) return fail(errorf("clip wire length {} exceeds limit of {}", n, MaxClipWireSize));
  if (admit) {
    if (auto a = admit(n); !a) return fail(a.error());
  }
  // Left uninitialised: every byte is read into it before it is looked at.
  LargeBuffer payload(n);
  if (auto p = readFull(r, {payload.data(), n}); !p) return fail(p.error());
  // The clip's pixels become slices of the payload; nothing is copied again.
  RecordDecoder dec{Bytes(std::move(payload))};
  return dec.decode();
}

}  // namespace

Result<Clip> DecodeWireClip(Reader& r) { return DecodeWireClip(r, {}); }

Result<Clip> DecodeWireClip(Reader& r, const WireAdmit& admit) {
  try {
    return readWireClip(r, admit);
  } catch (const std::bad_alloc&) {
    return fail(errWireOutOfMemory);
  } catch (const std::exception& e) {
    try {
      return fail(errorf("clip wire: {}", e.what()));
    } catch (...) {
      return fail(errWireOutOfMemory);
    }
  }
}

bool isValidHostPort(std::string_view s) {
  auto hp = splitHostPort(s);
  if (!hp || hp->host.empty()) return false;
  std::string_view port = hp->port;
  bool negative = false;
  if (!port.empty() && (port[0] == '+' || port[0] == '-')) {
    negative = port[0] == '-';
    port.remove_prefix(1);
  }
  if (port.empty()) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return !negative && value >= 1;
}

Result<> Send(const Clip& clp, std::string_view target) {
  if (!isValidHostPort(target)) return fail(errorf("invalid send address: {}", target));
  auto dialed = dialTcp(target, sendDialTimeout);
  if (!dialed) return fail(wrapf(dialed.error(), "dial {}: {}", target, dialed.error().message()));
  // The connection closes when it goes out of scope, on every path.
  std::unique_ptr<TcpConn> conn = std::move(*dialed);
  if (auto r = writeAuthToken(*conn); !r) return fail(wrapf(r.error(), "auth write to {}: {}", target, r.error().message()));
  if (auto r = conn->setWriteDeadline(std::chrono::steady_clock::now() + ClipWriteTimeout); !r) return r;
  if (auto r = writeWireClip(*conn, clp); !r) return fail(wrapf(r.error(), "encode to {}: {}", target, r.error().message()));
  conn->close();
  return {};
}

Result<> SendClipRetry(const Clip& clp, std::string_view target, int attempts) {
  if (attempts <= 0) attempts = 1;
  std::optional<Error> last;
  for (int i = 1; i <= attempts; ++i) {
    auto r = Send(clp, target);
    if (r) return {};
    last = r.error();
    if (i < attempts) {
      std::chrono::milliseconds delay = firstRetryDelay;
      for (int k = 1; k < i && delay < maxRetryDelay; ++k) delay *= 2;
      if (delay > maxRetryDelay) delay = maxRetryDelay;
      log::printf("send to {} failed (attempt {}/{}): {}; retrying in {}", target, i, attempts, last->message(),
                  formatDuration(delay));
      std::this_thread::sleep_for(delay);
    }
  }
  return fail(wrapf(*last, "send to {} failed after {} attempts: {}", target, attempts, last->message()));
}

}  // namespace ulmar
