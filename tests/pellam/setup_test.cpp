// A connection that cannot be set up, run as a user would meet it: the pellam program with a
// preloaded library that makes its TLS state or one of its own objects fail for want of
// memory, and curl as the client. It costs that connection and a line; the next is served.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/pellam/harness.h"

using namespace pellamtest;

namespace {

struct Outcome {
  bool hit = false;          // the library made something fail
  bool failedServed = false;  // the connection it failed was answered all the same
  bool nextServed = false;
  bool alive = false;
  std::string log, stderrText;
};

// A node whose second connection meets the failure that env names; the first, made by
// startServing, is served as usual.
Outcome secondConnectionFails(const std::string& env) {
  Outcome o;
  Pellam p;
  p.configure(cameras);
  p.setLauncher({"env", std::string("LD_PRELOAD=") + FAILING_SETUP_LIB, env});
  p.startServing();
  if (::testing::Test::HasFatalFailure()) return o;
  const std::string health = "-o /dev/null -w '%{http_code}' " + p.url("/health");
  o.failedServed = p.curl("--max-time 5 " + health).out == "200";
  o.nextServed = p.curl("--max-time 20 " + health).out == "200";
  o.alive = p.wait(0ms) < 0;
  o.stderrText = p.stderrText();
  o.hit = o.stderrText.find("failing-setup: ") != std::string::npos;
  o.log = p.log();
  return o;
}

// Lines of the node's own form for a failed connection that say memory ran out.
std::vector<std::string> noMemoryLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(" http: ") != std::string::npos && line.find("127.0.0.1:") != std::string::npos &&
        line.find("Cannot allocate memory") != std::string::npos)
      out.push_back(line);
  return out;
}

}  // namespace

TEST(ConnectionSetUp, NoTLSStateForAConnectionCostsThatConnectionAndALine) {
  const Outcome o = secondConnectionFails("ULMAR_FAIL_SSL_NEW=2");
  ASSERT_TRUE(o.hit) << o.stderrText;
  EXPECT_FALSE(o.failedServed);
  EXPECT_TRUE(o.nextServed) << o.log;
  EXPECT_TRUE(o.alive);
  const auto lines = noMemoryLines(o.log);
  ASSERT_EQ(lines.size(), 1u) << o.log;
  EXPECT_NE(lines[0].find(" http: TLS handshake error from 127.0.0.1:"), std::string::npos) << lines[0];
}

// Each allocation of the second connection in turn, from its acceptance to its answer: the
// node stays up, the next connection is served, and a failed one is closed with a line.
TEST(ConnectionSetUp, MemoryThatRunsOutForAConnectionCostsThatConnectionOnly) {
  int hits = 0;
  for (int k = 1; k <= 120; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    const Outcome o = secondConnectionFails("ULMAR_FAIL_ALLOC=2:" + std::to_string(k));
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(o.alive) << o.stderrText << o.log;
    EXPECT_TRUE(o.nextServed) << o.log;
    if (!o.hit) break;  // past the connection's last allocation
    ++hits;
    if (!o.failedServed) {
      EXPECT_EQ(noMemoryLines(o.log).size(), 1u) << o.log;
    }
  }
  EXPECT_GT(hits, 3);
}
