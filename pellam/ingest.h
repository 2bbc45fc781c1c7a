#pragma once
// The frame ingest: a plain TCP stream of Clip records per connection, whose first
// frame of each record becomes the camera's latest cached frame. Every connection is one
// coroutine on the node's event loop; no connection has a thread of its own.

#include <memory>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "frame/frame.h"
#include "pellam/loop.h"
#include "pellam/state.h"
#include "platform/error.h"
#include "platform/io.h"
#include "platform/tcp.h"

namespace ulmar::pellam {

inline constexpr std::int64_t pbkdf2Iter = 600000;

// Opens frame.PixelBytes from the per-frame layout (salt | nonce | ciphertext | tag)
// with 600000 iterations, deriving the key afresh on every call.
Result<> Decrypt(Frame& frame, std::string_view passphrase);

// One decoded record of a connection: skipped without a line when it has no frame or no time
// stamp; else its first frame, decrypted for a camera with a passphrase, becomes the key's
// cached frame in a buffer of its own, so that the cache never holds the rest of the record.
void cacheRecord(Node& node, Clip& clip);

// Reads one connection's stream from in until it ends or fails, cut into messages and decoded
// as on the event loop, and logs as a connection does.
void ingestStream(Node& node, Reader& in);

// Accepts on listener from the loop, which must be running, until st stops; then closes the
// listener and returns. The connections run on the loop and outlive this call (the loop's end
// ends them). Fails when the loop cannot take the listening socket or the set-up runs out of
// memory or threads. accepting, if any, is called once connections are taken, and nothing of
// this call allocates after it until st stops.
Result<> serveIngestOn(std::stop_token st, Node& node, TcpListener& listener, EventLoop& loop,
                       const std::function<void()>& accepting = {});
// Listens on addr, runs serveIngestOn and logs "TCP ingest listening on ..." once it accepts;
// any failure is fatal: "TCP listen ...".
void tcpIngestServer(std::stop_token st, Node& node, const std::string& addr, EventLoop& loop) noexcept;

}  // namespace ulmar::pellam
