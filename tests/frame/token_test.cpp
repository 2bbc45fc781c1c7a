/*
 * Tests the auth-token handshake. It covers trimming of the configured token, comparison, the line
 * reader with its 4096-byte limit and the writer, plus both sides failing closed when no token is
 * set. Each test sets the shared token through TokenScope, which clears it at scope exit, so no
 * test sees another's token. Handshake tests use a real loopback TCP pair: a peer writes on one
 * end, often from an async task, while readAuthToken reads the other. After success, the returned
 * reader must still yield every byte sent past the line.
 */
#include "frame/token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <thread>

#include "tests/frame/transfer_fixture.h"

namespace ulmar {
namespace {

using namespace ulmar::testing;

constexpr std::string_view kToken = "s3cret-T0ken";

// Only white space at the two ends is removed, including multi-byte UTF-8 sequences. White space
// inside the token stays, an all-white-space input becomes empty, and bytes that do not form a
// complete white-space sequence are kept.
TEST(Trim, UnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  tok  ", "tok"},
      {"\t\n\v\f\r tok\r\n", "tok"},
      {"\xC2\x85tok\xC2\xA0", "tok"},
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Atok\xE2\x80\xA8\xE2\x80\xA9", "tok"},
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80tok\xE3\x80\x80", "tok"},
      {"to k", "to k"},
      {"to\xC2\xA0k", "to\xC2\xA0k"},
      // Zero-width space and a bare 0xA0 byte are not white space.
      {"\xE2\x80\x8Btok", "\xE2\x80\x8Btok"},
      {"tok\xA0", "tok\xA0"},
      {" \t\xE3\x80\x80 ", ""},
      {"", ""},
  };
  // The input is streamed into the failure message so a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.want) << c.in;
}

// The stored token is the trimmed value. A token made only of white space therefore ends up empty,
// which the later tests treat as no token configured.
TEST(Token, SetAuthTokenTrims) {
  TokenScope t("  \xE3\x80\x80s3cret\xE2\x80\xA8\n");
  EXPECT_EQ(getAuthToken(), "s3cret");
  SetAuthToken(" \t\xC2\xA0 ");
  EXPECT_EQ(getAuthToken(), "");
}

// Covers a difference in the last byte, in the first byte, in length and against an empty string;
// only byte-identical inputs compare equal.
TEST(Token, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "xbc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
}

struct HandshakeCase {
  std::string name;
  std::string token;     // receiver's token
  std::string sent;      // what the peer writes, in one write
  bool closeAfter;       // the peer closes after writing
  std::string wantErr;   // empty: accepted
  std::string wantRest;  // what the reader yields after the line
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(Token, ReadAuthTokenTable) {
  const std::string tok(kToken);
  const std::string long4096 = repeat('a', 4096);
  std::string bulk;
  // Letters cycle A to Z, so a dropped or reordered chunk of the trailing data shows up as a
  // mismatch.
  for (int i = 0; i < 20000; ++i) bulk.push_back(static_cast<char>('A' + i % 26));
  // The bulk row checks that bytes read into the buffer together with the line are handed on, not
  // dropped. A line of exactly 4096 bytes is still compared, and accepted when it equals the
  // token; 4097 bytes fail on the limit. Those over-limit rows keep the peer open, so the reader
  // must fail on the limit itself rather than on EOF. An empty first line is compared as is, so
  // only the first line ever counts.
  const std::vector<HandshakeCase> cases = {
      {"plain", tok, tok + "\nREST", true, "", "REST"},
      {"CR LF", tok, tok + "\r\nREST", true, "", "REST"},
      {"spaces around", tok, "   " + tok + " \t\n", true, "", ""},
      {"unicode spaces around", tok, "\xC2\xA0" + tok + "\xE3\x80\x80\n", true, "", ""},
      {"token and a long clip in one write", tok, tok + "\n" + bulk, true, "", bulk},
      {"wrong token", tok, "s3cret-T0kem\n", true, "authenticate: token mismatch", ""},
      {"wrong first byte", tok, "t3cret-T0ken\n", true, "authenticate: token mismatch", ""},
      {"other length", tok, tok + "x\n", true, "authenticate: token mismatch", ""},
      {"empty line", tok, "\n" + tok + "\n", true, "authenticate: token mismatch", ""},
      {"token in the middle", tok, "x" + tok + "\n", true, "authenticate: token mismatch", ""},
      {"4096 bytes are read and compared", tok, long4096 + "\n", true, "authenticate: token mismatch", ""},
      {"4096-byte token accepted", long4096, long4096 + "\nREST", true, "", "REST"},
      {"4097 bytes", tok, long4096 + "a\n", false, "auth handshake read: auth handshake line exceeds limit", ""},
      {"token over 4096 bytes never authenticates", long4096 + "b", long4096 + "b\n", false,
       "auth handshake read: auth handshake line exceeds limit", ""},
      {"close before the line feed", tok, tok, true, "auth handshake read: EOF", ""},
      {"close before anything", tok, "", true, "auth handshake read: EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenScope t(c.token);
    Loopback lb;
    auto client = lb.dial();
    auto server = lb.accept();
    ASSERT_TRUE(client && server);
    // The write runs on its own thread, concurrently with readAuthToken; writer.get() joins it
    // before any result is checked.
    auto writer = std::async(std::launch::async, [&] {
      if (!c.sent.empty()) {
        EXPECT_TRUE(client->write(bytesOf(c.sent)));
      }
      if (c.closeAfter) client->close();
    });
    auto r = readAuthToken(*server);
    writer.get();
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantErr);
      // Whatever went wrong, the error text must never echo the configured token.
      EXPECT_EQ(r.error().message().find(c.token), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // Rows that left the peer open are closed here, so the read loop below ends at EOF instead of
    // blocking.
    if (!c.closeAfter) client->close();
    std::vector<std::uint8_t> rest;
    std::uint8_t buf[1000];
    for (;;) {
      // Reads continue from the reader the handshake returned until it reports EOF; any other
      // error fails the row.
      auto n = (*r)->read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().is(ErrEOF)) << n.error().message();
        break;
      }
      rest.insert(rest.end(), buf, buf + *n);
    }
    EXPECT_EQ(textOf(rest), c.wantRest);
  }
}

TEST(Token, ArbitraryLinesNeverCrashTheLineReader) {
  // The fixed seed makes every run replay the same inputs.
  std::mt19937 rng(4096);
  for (int iter = 0; iter < 5000; ++iter) {
    std::vector<std::uint8_t> data(rng() % 9000);
    // About one byte in eight is a line feed, so inputs hold many short lines.
    for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 8 == 0 ? '\n' : rng());
    // Odd iterations overwrite up to the first 4999 bytes with 'a', so first lines near and past
    // maxAuthLine are common.
    if (iter % 2) std::fill(data.begin(), data.begin() + std::min<std::size_t>(data.size(), rng() % 5000), 'a');
    SpanReader sr(data);
    BufReader br(sr);
    auto line = readAuthLine(br);
    // A line that is returned must fit maxAuthLine and must not include its terminating line feed.
    if (line) {
      EXPECT_LE(line->size(), maxAuthLine);
      EXPECT_EQ(line->find('\n'), std::string::npos);
    }
  }
}

TEST(Token, TokenHoldingALineFeedNeverAuthenticates) {
  // The token is written as configured, line feed included. The reader stops at the first line
  // feed, gets ab, and the comparison with the full token fails.
  TokenScope t("ab\ncd");
  Loopback lb;
  auto client = lb.dial();
  auto server = lb.accept();
  ASSERT_TRUE(writeAuthToken(*client));
  auto r = readAuthToken(*server);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "authenticate: token mismatch");
}

TEST(Token, WriterSendsTheLineAndNothingElse) {
  // The leading spaces and the trailing space and line feed are trimmed, so exactly the token and
  // one line feed go out. Closing the client lets readAll return at EOF.
  TokenScope t(std::string("  ") + std::string(kToken) + " \n");
  Loopback lb;
  auto client = lb.dial();
  auto server = lb.accept();
  ASSERT_TRUE(writeAuthToken(*client));
  client->close();
  EXPECT_EQ(textOf(readAll(*server)), std::string(kToken) + "\n");
}

TEST(Token, SenderWithoutTokenWritesNothing) {
  TokenScope t("");
  Loopback lb;
  auto client = lb.dial();
  auto server = lb.accept();
  // With an empty token the writer fails closed, and the connection carries no bytes at all.
  auto w = writeAuthToken(*client);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "auth: no token configured (fail-closed)");
  client->close();
  EXPECT_TRUE(readAll(*server).empty());
}

TEST(Token, ReceiverWithoutTokenReadsNothing) {
  TokenScope t("");
  Loopback lb;
  auto client = lb.dial();
  auto server = lb.accept();
  const std::string sent = std::string(kToken) + "\nCLIP";
  ASSERT_TRUE(client->write(bytesOf(sent)));
  client->close();
  // The receiver checks for its own token before reading, so the handshake fails without consuming
  // anything from the socket.
  auto r = readAuthToken(*server);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "auth: no token configured on receiver (fail-closed)");
  // Every byte the peer sent is still on the connection.
  EXPECT_EQ(textOf(readAll(*server)), sent);
}

TEST(Token, SilentPeerFailsAfterTenSeconds) {
  TokenScope t(kToken);
  Loopback lb;
  auto client = lb.dial();
  auto server = lb.accept();
  // Nothing is sent, so readAuthToken must end on its own read deadline.
  const auto start = Clock::now();
  auto r = readAuthToken(*server);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  // The deadline-exceeded identity survives the auth handshake read: wrapping.
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
  EXPECT_TRUE(r.error().message().starts_with("auth handshake read: read tcp ")) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(": i/o timeout")) << r.error().message();
  // The lower bound allows 100 ms of timer slack below ten seconds; the upper bound leaves
  // generous room.
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 25s);
}

TEST(Token, SlowPeerWithinTheDeadlineIsAccepted) {
  TokenScope t(kToken);
  Loopback lb;
  auto client = lb.dial();
  auto server = lb.accept();
  auto writer = std::async(std::launch::async, [&] {
    // Thirteen one-byte writes 20 ms apart take about 260 ms. The reader must gather the partial
    // reads into one line rather than treat a short read as the whole line.
    for (char ch : std::string(kToken) + "\n") {
      EXPECT_TRUE(client->write(bytesOf(std::string_view(&ch, 1))));
      std::this_thread::sleep_for(20ms);
    }
  });
  auto r = readAuthToken(*server);
  writer.get();
  EXPECT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace ulmar
