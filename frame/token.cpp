/*
 * Holds the process-wide token and performs both sides of the token-line handshake. The token is
 * stored trimmed under a shared mutex and handed out by copy. The receiver reads one line byte by
 * byte through a BufReader, trims it the same way and compares it in constant time. It then
 * returns that reader, so the clip read that follows starts with any bytes already buffered past
 * the line feed.
 */
#include "frame/token.h"

#include <cstdlib>
#include <cstring>
#include <shared_mutex>

#include <openssl/crypto.h>

#include "platform/log.h"

namespace ulmar {
namespace {

std::shared_mutex authMu;
std::string authToken;

// The UTF-8 forms of Unicode's white space characters beyond ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Byte length of the white space character that s starts (front) or ends (!front) with, or 0.
std::size_t spaceAt(std::string_view s, bool front) {
  if (s.empty()) return 0;
  // ASCII white space is checked on the single end byte first; multi-byte forms are matched as a
  // prefix or suffix against the table.
  if (asciiSpace(front ? s.front() : s.back())) return 1;
  for (auto w : kWideSpaces)
    if (front ? s.starts_with(w) : s.ends_with(w)) return w.size();
  return 0;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  while (std::size_t n = spaceAt(s, true)) s.remove_prefix(n);
  while (std::size_t n = spaceAt(s, false)) s.remove_suffix(n);
  return s;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty strings are equal without passing their possibly null data pointers to
  // CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SetAuthToken(std::string_view tok) {
  std::unique_lock lk(authMu);
  authToken = std::string(trimUnicodeSpace(tok));
}

void SetAuthTokenFromOptionOrEnv(const std::string& option) {
  std::string tok = option;
  if (tok.empty()) {
    const char* env = std::getenv("ULMAR_AUTH_TOKEN");
    if (env != nullptr) tok = env;
  }
  if (tok.empty()) log::fatal("authentication required: set -auth-token or ULMAR_AUTH_TOKEN");
  SetAuthToken(tok);
}

std::string getAuthToken() {
  std::shared_lock lk(authMu);
  return authToken;
}

Result<std::size_t> BufReader::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  if (pos_ == end_) {
    // Nothing buffered: a large read need not pass through the buffer.
    if (buf.size() >= buf_.size()) return under_.read(buf);
    auto n = under_.read(buf_);
    if (!n) return fail(n.error());
    pos_ = 0;
    end_ = *n;
  }
  // If the underlying read returned 0 bytes, n is 0 and the call returns 0.
  const std::size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::uint8_t> BufReader::readByte() {
  if (pos_ == end_) {
    auto n = under_.read(buf_);
    if (!n) return fail(n.error());
    pos_ = 0;
    end_ = *n;
  }
  return buf_[pos_++];
}

Result<> writeAuthToken(TcpConn& conn) {
  const std::string tok = getAuthToken();
  if (tok.empty()) return fail(Error("auth: no token configured (fail-closed)"));
  if (auto r = conn.setWriteDeadline(std::chrono::steady_clock::now() + authTimeout); !r) return r;
  std::string line = tok + "\n";
  return conn.write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

Result<std::string> readAuthLine(BufReader& br) {
  std::string line;
  for (;;) {
    auto b = br.readByte();
    if (!b) return fail(b.error());
    if (*b == '\n') return line;
    // The limit is checked before appending, so a 4096-byte line followed by its line feed is
    // accepted, while a 4097th byte fails.
    if (line.size() >= maxAuthLine) return fail(Error("auth handshake line exceeds limit"));
    line.push_back(static_cast<char>(*b));
  }
}

Result<std::unique_ptr<BufReader>> readAuthToken(TcpConn& conn) {
  const std::string tok = getAuthToken();
  if (tok.empty()) return fail(Error("auth: no token configured on receiver (fail-closed)"));
  if (auto r = conn.setReadDeadline(std::chrono::steady_clock::now() + authTimeout); !r) return fail(r.error());
  auto br = std::make_unique<BufReader>(conn);
  auto line = readAuthLine(*br);
  // wrapf keeps the read error as the cause while adding context, as receive.cpp relies on when it
  // tests a wrapped error with is().
  if (!line) return fail(wrapf(line.error(), "auth handshake read: {}", line.error().message()));
  // The received line is trimmed like the stored token, so a peer ending it with a carriage return
  // or a no-break space still matches.
  if (!constantTimeEqual(trimUnicodeSpace(*line), tok)) return fail(Error("authenticate: token mismatch"));
  return br;
}

}  // namespace ulmar
