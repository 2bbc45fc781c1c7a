#include "pellam/ingest.h"

#include <thread>

#include "frame/encoding.h"
#include "frame/encrypt.h"
#include "platform/log.h"

namespace ulmar::pellam {

namespace {
constexpr std::size_t shortestSealedFrame = saltSize + nonceSize + 1;
}

Result<> Decrypt(Frame& frame, std::string_view passphrase) {
  const Bytes& b = frame.PixelBytes;
  if (b.empty()) return {};
  if (b.size() < shortestSealedFrame) return fail(ErrEncryptedTooShort);
  const std::span<const std::uint8_t> all(b.data(), b.size());
  auto key = detail::deriveKey(passphrase, all.first(saltSize), pbkdf2Iter);
  if (!key) return fail(key.error());
  auto plain = detail::gcmDecrypt(all.subspan(saltSize), **key);
  if (!plain) return fail(plain.error());
  frame.PixelBytes = std::move(*plain);
  return {};
}

void ingestStream(Node& node, Reader& in) {
  RecordDecoder dec(in);
  for (;;) {
    auto clip = dec.decode();
    if (!clip) {
      if (!clip.error().is(ErrEOF)) log::printf("TCP decode error: {}", clip.error());
      return;
    }
    if (clip->PixelMats.empty() || clip->Timestamps.empty()) continue;
    const std::string& key = clip->SourceData;
    Bytes pixels = clip->PixelMats[0];
    if (auto pass = node.cameraPassphrases.find(key); pass != node.cameraPassphrases.end()) {
      Frame f;
      f.PixelBytes = pixels;
      if (auto r = Decrypt(f, pass->second); !r) {
        log::printf("Decrypt error for {}: {}", key, r.error());
        continue;
      }
      pixels = f.PixelBytes;
    }
    const std::size_t size = pixels.size();
    const std::uint64_t ts = clip->Timestamps[0];
    node.cache.store(key, std::move(pixels), clip->Width, clip->Height, clip->Channels, ts);
    log::printf("Frame cached: {} (size: {}, ts: {})", key, size, ts);
  }
}

void handleTCPConnection(Node& node, std::unique_ptr<TcpConn> conn) {
  ingestStream(node, *conn);
  conn->close();
}

void serveIngest(std::stop_token st, Node& node, TcpListener& listener) {
  std::stop_callback closeOnStop(st, [&listener] { listener.close(); });
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      if (st.stop_requested()) break;
      log::printf("TCP accept error: {}", conn.error());
      continue;
    }
    std::thread([&node, c = std::move(*conn)]() mutable { handleTCPConnection(node, std::move(c)); })
        .detach();
  }
  listener.close();
}

void tcpIngestServer(std::stop_token st, Node& node, const std::string& addr) {
  auto listener = TcpListener::listen(addr);
  if (!listener) log::fatal("TCP listen {}: {}", addr, listener.error());
  log::printf("TCP ingest listening on {}", addr);
  serveIngest(st, node, **listener);
}

}  // namespace ulmar::pellam
