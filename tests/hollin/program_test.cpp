// The camera node as a user starts it: its command line, a host without cameras, and a
// played camera whose clips travel through the real motion node to a receiver.

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/proc_status.h"
#include "tests/support/child.h"

using namespace std::chrono_literals;
using ulmar::testing::Child;
using ulmar::testing::freePort;
using ulmar::testing::loopback;

namespace {

// CommandLines puts this same path into the expected usage listing, so the listing's first line
// must name the program exactly as it is given here.
const std::string hollinExe = ULMAR_SOURCE_DIR "/hollin/hollin";
// The build for tests, which plays the pictures that HOLLIN_TEST_CAMERAS names.
const std::string hollinTestExe = ULMAR_BINARY_DIR "/hollin/hollin-test";
// The motion node, the receiver that clips reach through it, and the picture that the build for
// tests plays as a camera, used in the tests below.
const std::string drumetExe = ULMAR_SOURCE_DIR "/drumet/drumet";
const std::string sinkExe = ULMAR_SOURCE_DIR "/tools/clip-sink/clip-sink";
const std::string picture = ULMAR_SOURCE_DIR "/tests/fixtures/astronaut.png";

// The listing is compared byte for byte with the node's standard error: flags in alphabetical
// order, each followed by a description line that begins with four spaces and a tab.
std::string usage(const std::string& prog) {
  return "Usage of " + prog +
         ":\n"
         "  -auth-token string\n"
         "    \tshared pipeline auth token (or ULMAR_AUTH_TOKEN)\n"
         "  -camera-id string\n"
         "    \tcamera identifier prefix (required)\n"
         "  -clip-duration duration\n"
         "    \tduration of each clip (default 10s)\n"
         "  -drumet string\n"
         "    \tdrumet motion detection address (default \"127.0.0.1:8083\")\n"
         "  -max-cam int\n"
         "    \tmaximum camera index to scan (at most 1024 indices from min-cam) (default 10)\n"
         "  -min-cam int\n"
         "    \tminimum camera index to scan\n"
         "  -passphrase string\n"
         "    \tencryption passphrase (empty = no encryption)\n"
         "  -pbkdf2-iters int\n"
         "    \tPBKDF2 iterations for clip encryption (1..1000000) (default 600000)\n"
         "  -rescan-interval duration\n"
         "    \tinterval between hotplug rescans (default 10s)\n"
         "  -user string\n"
         "    \tusername for frame source data (default \"ulmar\")\n"
         "  -video-fps int\n"
         "    \tmax frames per second read from the camera and stored in clips (0 = device native rate) (default 5)\n"
         "  -video-height int\n"
         "    \tcapture height in pixels (0 = device default)\n"
         "  -video-width int\n"
         "    \tcapture width in pixels (0 = device default)\n";
}

// Standard error without the logger's "YYYY/MM/DD HH:MM:SS " prefixes.
std::string unstamped(const std::string& err) {
  // Each line loses a leading time stamp when it has one and is given back with a newline. An
  // empty input gives an empty output, and a final line without a newline still gets one.
  std::string out;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    // The stamp is 20 characters: four-digit year, '/' at 4, '/' at 7, a space, hour, ':' at 13,
    // ':' at 16, seconds and a space. Lines shorter than that, or without these marks, are left as
    // they are.
    if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' && line[16] == ':') line = line.substr(20);
    out += line + "\n";
    // When the input ends in a newline, start reaches the size and the loop stops, so no empty
    // line is added.
    start = end + 1;
  }
  return out;
}

// Whether the process has blocked SIGTERM yet, that is, reached the start of its main.
bool blocksTerm(pid_t pid) {
  // SigBlk in the process status is a hexadecimal mask in which signal n is bit n-1, so SIGTERM
  // (15) is bit 14, value 0x4000. A missing or empty value counts as not yet blocked.
  const auto mask = ulmar::testing::statusValue(pid, "SigBlk:");
  return mask && !mask->empty() && (std::stoull(*mask, nullptr, 16) >> (SIGTERM - 1)) & 1;
}

// One row of CommandLines: arguments after the program path, the environment given to the child,
// the expected exit status, and the expected standard error.
struct CommandLine {
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::string err;  // without time prefixes; USAGE stands for the usage listing
};

}  // namespace

// A failure to parse a flag exits with 2 and prints the usage listing, a value refused after
// parsing exits with 1 without it, and -h exits with 0 and prints only the listing.
TEST(HollinProgram, CommandLines) {
  const std::string U = "USAGE";
  const std::vector<std::string> tok = {"ULMAR_AUTH_TOKEN=t"};
  // The variable is set but empty, so the environment gives no token; the last row shows that an
  // empty -auth-token does not count either.
  const std::vector<std::string> noTok = {"ULMAR_AUTH_TOKEN="};
  // The second row shows that the missing camera-id is reported before a bad pbkdf2-iters. A
  // max-cam of 1024 with min-cam 0 spans 1025 indices. A double dash is accepted, and a triple
  // dash is bad syntax.
  const CommandLine runs[] = {
      {{}, tok, 1, "-camera-id is required\n" + U},
      {{"-pbkdf2-iters", "0"}, tok, 1, "-camera-id is required\n" + U},
      {{"-camera-id", "c", "-pbkdf2-iters", "0"}, tok, 1, "pbkdf2-iters must be in [1, 1000000], got 0\n"},
      {{"-camera-id", "c", "-pbkdf2-iters=1000001"}, tok, 1, "pbkdf2-iters must be in [1, 1000000], got 1000001\n"},
      {{"-camera-id", "c", "-video-fps", "61"}, tok, 1, "video-fps must be in [0, 60], got 61\n"},
      {{"-camera-id", "c", "-video-fps", "-1"}, tok, 1, "video-fps must be in [0, 60], got -1\n"},
      {{"-camera-id", "c", "-video-width", "-1", "-video-height", "5"}, tok, 1, "video dimensions must be >= 0, got -1x5\n"},
      {{"-camera-id", "c", "-clip-duration", "10"}, tok, 2,
       "invalid value \"10\" for flag -clip-duration: parse error\n" + U},
      {{"-camera-id", "c", "-clip-duration", "0s"}, tok, 1, "clip-duration must be > 0, got 0s\n"},
      {{"-camera-id", "c", "-rescan-interval", "-1s"}, tok, 1, "rescan-interval must be > 0, got -1s\n"},
      {{"-camera-id", "c", "-max-cam", "1024"}, tok, 1, "min-cam..max-cam must span at most 1024 indices, got [0, 1024]\n"},
      {{"-camera-id", "c", "-bogus", "1"}, tok, 2, "flag provided but not defined: -bogus\n" + U},
      {{"-camera-id", "c", "-user"}, tok, 2, "flag needs an argument: -user\n" + U},
      {{"---camera-id", "c"}, tok, 2, "bad flag syntax: ---camera-id\n" + U},
      {{"-h"}, tok, 0, U},
      {{"--camera-id", "c"}, noTok, 1, "authentication required: set -auth-token or ULMAR_AUTH_TOKEN\n"},
      {{"-camera-id=c"}, noTok, 1, "authentication required: set -auth-token or ULMAR_AUTH_TOKEN\n"},
      {{"-camera-id=c", "-auth-token="}, noTok, 1, "authentication required: set -auth-token or ULMAR_AUTH_TOKEN\n"},
  };
  for (const auto& r : runs) {
    std::vector<std::string> argv{hollinExe};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    Child c(argv, r.env);
    // The result is empty when the node has not exited within 20 s, and ASSERT_TRUE reports that
    // before it is used.
    auto st = c.waitExit(20s);
    std::string want = r.err;
    // Only the first USAGE is replaced, and no row has more than one.
    if (auto p = want.find("USAGE"); p != std::string::npos) want.replace(p, 5, usage(hollinExe));
    std::string label;
    // The arguments joined together name the failing row in each message.
    for (const auto& a : r.args) label += a + " ";
    ASSERT_TRUE(st) << label;
    EXPECT_EQ(*st, r.status) << label;
    EXPECT_EQ(unstamped(c.err()), want) << label;
  }
}

TEST(HollinProgram, WithoutCamerasRunsSilentlyAndStopsOnSignal) {
  // Indices 0 to 30 are scanned every 100 ms, and none of them is expected to hold a camera.
  Child c({hollinExe, "-camera-id", "c", "-rescan-interval", "100ms", "-max-cam", "30"}, {"ULMAR_AUTH_TOKEN=t"});
  // A slow start must not meet the signal before the node catches it.
  for (int k = 0; k < 2000 && !blocksTerm(c.pid()); ++k) std::this_thread::sleep_for(10ms);
  // The node must stay silent through these rescans; the check below requires an empty standard
  // error.
  std::this_thread::sleep_for(1500ms);  // a dozen rescans of absent indices
  EXPECT_EQ(c.err(), "");
  // A wait of 0 ms only polls, so a node that has already died fails the test here, before any
  // signal.
  if (auto early = c.waitExit(0ms)) FAIL() << "exited early with " << *early;
  c.signal(SIGTERM);
  // The shutdown must be under way before SIGINT is sent, so the second signal lands during
  // shutdown and not before it.
  ASSERT_TRUE(c.waitErr("All cameras stopped"));
  c.signal(SIGINT);  // a second signal during shutdown changes nothing
  auto st = c.waitExit(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  // The full text is compared, so the second signal added no line and did not change the exit
  // status of 0.
  EXPECT_EQ(unstamped(c.err()), "Shutting down...\nAll cameras stopped\n");
}

TEST(HollinProgram, ShippedProgramIgnoresTheTestCamerasVariable) {
  // Only the build for tests plays pictures; the shipped node neither reads the variable nor
  // fails on it, and finds no camera where none is.
  const std::string played = "900=" + picture;
  // A well-formed list, text that is no list at all, and a well-formed entry whose picture does
  // not exist.
  const std::string values[] = {played, "not a camera list", "900=/no/such/picture.png"};
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    // Only index 900 is scanned, and it is the index the variable names.
    Child c({hollinExe, "-camera-id", "c", "-rescan-interval", "100ms", "-min-cam", "900", "-max-cam", "900",
             "-drumet", "127.0.0.1:1"},
            {"ULMAR_AUTH_TOKEN=t", "HOLLIN_TEST_CAMERAS=" + value});
    // The loop also ends when the node has already exited, so a failed start does not wait out the
    // 2000 × 10 ms.
    for (int k = 0; k < 2000 && !blocksTerm(c.pid()) && !c.waitExit(0ms); ++k) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);  // several rescans of the index
    // The node's standard error is shown with the early exit so the reason is visible.
    if (auto early = c.waitExit(0ms)) FAIL() << "exited early with " << *early << ": " << c.err();
    c.signal(SIGTERM);
    auto st = c.waitExit(20s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0);
    EXPECT_EQ(unstamped(c.err()), "Shutting down...\nAll cameras stopped\n");
  }
  // The same played camera is found by the build for tests.
  Child t({hollinTestExe, "-camera-id", "c", "-min-cam", "900", "-max-cam", "900", "-drumet", "127.0.0.1:1",
           "-clip-duration", "1h"},
          {"ULMAR_AUTH_TOKEN=t", "HOLLIN_TEST_CAMERAS=" + played});
  EXPECT_TRUE(t.waitErr("Camera 900: started", 1, 20s)) << t.err();
  t.signal(SIGTERM);
  // Comparing with an optional holding 0 fails both when the node did not exit and when it exited
  // with another status.
  EXPECT_EQ(t.waitExit(20s), std::optional<int>(0));
}

TEST(HollinProgram, HexRangeReachesAPlayedCamera) {
  // 0x10 is 16, so index 15 is probed (0, 3, ... 15); with 10 it is not.
  Child c({hollinTestExe, "-camera-id", "c", "-max-cam", "0x10", "-drumet", "127.0.0.1:1", "-clip-duration", "1h"},
          {"ULMAR_AUTH_TOKEN=t", "HOLLIN_TEST_CAMERAS=15=" + picture});
  // The camera at index 15 starts only when max-cam reads "0x10" as 16.
  EXPECT_TRUE(c.waitErr("Camera 15: started", 1, 20s));
  c.signal(SIGTERM);
  auto st = c.waitExit(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
}

// Camera frames go to the motion node, and its clips go to the receiver; all three share the token
// and passphrase "pw", and they are started receiver first.
TEST(HollinProgram, PlayedCameraReachesTheReceiverThroughTheMotionNode) {
  // Each node gets its own free port on the loopback address.
  const int drumetPort = freePort(), sinkPort = freePort();
  const std::vector<std::string> env = {"ULMAR_AUTH_TOKEN=e2e-token"};
  Child sink({sinkExe, "-listen", loopback(sinkPort), "-passphrase", "pw"}, env);
  Child drumet({drumetExe, "-listen", loopback(drumetPort), "-sabrel", loopback(sinkPort), "-passphrase", "pw",
                "-pbkdf2-iters", "1000"},
               env);
  std::vector<std::string> henv = env;
  henv.push_back("HOLLIN_TEST_CAMERAS=0=" + picture);
  // Clips of one second make the first clip finish soon; indices 0 to 3 are scanned, and the
  // picture is played at 0.
  Child hollin({hollinTestExe, "-camera-id", "porch", "-drumet", loopback(drumetPort), "-clip-duration", "1s",
                "-passphrase", "pw", "-pbkdf2-iters", "1000", "-max-cam", "3"},
               henv);
  // Each wait checks one stage in turn: the link to the motion node, a clip sent, and the clip's
  // arrival.
  ASSERT_TRUE(hollin.waitErr("Camera 0: connected", 1, 20s)) << hollin.err();
  ASSERT_TRUE(hollin.waitErr("Camera 0: sent clip with", 1, 30s)) << hollin.err();
  // The receiver names the clip by the default user ulmar, camera id porch and index 0, giving
  // "ulmar--porch/0"; on failure the standard error of the receiver and of the motion node is
  // shown.
  ASSERT_TRUE(sink.waitOut("ulmar--porch/0", 1, 30s)) << sink.err() << drumet.err();
  hollin.signal(SIGTERM);
  auto st = hollin.waitExit(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  // Other lines from the running pipeline can come between these, so each line is only searched
  // for, and the whole text is not compared.
  const std::string err = hollin.err();
  EXPECT_NE(err.find("Camera 0: started"), std::string::npos);
  EXPECT_NE(err.find("Shutting down..."), std::string::npos);
  EXPECT_NE(err.find("Camera 0: stopped"), std::string::npos);
  EXPECT_NE(err.find("All cameras stopped"), std::string::npos);
}
