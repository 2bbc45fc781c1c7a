#pragma once
// The frame ingest: a plain TCP stream of Clip records per connection, whose first
// frame of each record becomes the camera's latest cached frame.

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "frame/frame.h"
#include "pellam/state.h"
#include "platform/error.h"
#include "platform/io.h"
#include "platform/tcp.h"

namespace ulmar::pellam {

inline constexpr std::int64_t pbkdf2Iter = 600000;

// Opens frame.PixelBytes from the per-frame layout (salt | nonce | ciphertext | tag)
// with 600000 iterations, deriving the key afresh on every call.
Result<> Decrypt(Frame& frame, std::string_view passphrase);

// Reads records from in until it ends or fails; logs as the connection task does.
void ingestStream(Node& node, Reader& in);
// One accepted connection: ingestStream, then close.
void handleTCPConnection(Node& node, std::unique_ptr<TcpConn> conn);
// The accept loop over an open listener; closes it when st stops.
void serveIngest(std::stop_token st, Node& node, TcpListener& listener);
// Listens on addr (fatal "TCP listen ..." on failure) and runs serveIngest.
void tcpIngestServer(std::stop_token st, Node& node, const std::string& addr);

}  // namespace ulmar::pellam
