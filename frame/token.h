#pragma once
// The token line that opens every clip connection: the shared token and a line feed.
// Both sides fail closed while no token is configured.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/tcp.h"

namespace ulmar {

inline constexpr std::chrono::seconds authTimeout{10};
inline constexpr std::size_t maxAuthLine = 4096;

// Stores tok, trimmed of Unicode white space at both ends, as the process-wide token.
void SetAuthToken(std::string_view tok);
std::string getAuthToken();

// What a program runs with: the auth-token option's text when not empty, else the value of
// ULMAR_AUTH_TOKEN. Both empty ends the program with its one fatal line; otherwise the text
// goes to SetAuthToken (a token of white space thus passes and fails closed later).
void SetAuthTokenFromOptionOrEnv(const std::string& option);

// Removes Unicode white space (read as UTF-8) from both ends of s.
std::string_view trimUnicodeSpace(std::string_view s);

// Byte strings equal, in time that depends only on the length.
bool constantTimeEqual(std::string_view a, std::string_view b);

// A reader with a buffer of maxAuthLine bytes over another reader, which must outlive it.
// Once the buffer is drained, larger reads go straight to the underlying reader.
class BufReader final : public Reader {
 public:
  explicit BufReader(Reader& under) : under_(under) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  Result<std::uint8_t> readByte();
  std::size_t buffered() const { return end_ - pos_; }

 private:
  Reader& under_;
  std::array<std::uint8_t, maxAuthLine> buf_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Writes the token line on conn with a write deadline of now + authTimeout.
Result<> writeAuthToken(TcpConn& conn);
// Reads and checks the token line within authTimeout; the reader yields every byte the peer
// sent after the line feed (first those already buffered). It reads from conn, which must
// outlive it.
Result<std::unique_ptr<BufReader>> readAuthToken(TcpConn& conn);
// One line from br without its line feed; at most maxAuthLine bytes.
Result<std::string> readAuthLine(BufReader& br);

}  // namespace ulmar
