// The classifier node's command line and start-up checks, against the built executable.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child.h"

namespace ulmar {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::freePort;
using testing::loopback;
using testing::program;
namespace fs = std::filesystem;

// System OpenCV cascades; SetUp copies them into the fixture folder.
const std::string cascades = "/usr/share/opencv4/haarcascades/";
const std::string faceXml = cascades + "haarcascade_frontalface_default.xml";
const std::string eyeXml = cascades + "haarcascade_eye.xml";

// Keeps only lines that begin with a four-digit-year date, a time and a space, with that prefix
// removed. Usage text and other unstamped lines are dropped, so tests compare just the node's log
// messages.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(start, end - start);
    if (std::regex_search(l, stamp)) out.push_back(std::regex_replace(l, stamp, ""));
    start = end + 1;
  }
  return out;
}

// The exact usage text, flags in alphabetical order, each with a tab-indented description.
// Rejected command lines must print it byte for byte after their one error line.
std::string usage(const std::string& argv0) {
  return "Usage of " + argv0 +
         ":\n"
         "  -auth-token string\n"
         "    \tshared pipeline auth token (or ULMAR_AUTH_TOKEN)\n"
         "  -classifiers string\n"
         "    \tglob pattern for Haar cascade XMLs (default \"classifiers/*.xml\")\n"
         "  -listen string\n"
         "    \taddress to listen for incoming clips (default \":8081\")\n"
         "  -motion-percent int\n"
         "    \tminimum highest motion percent [0-100] required to classify and forward (0 = always classify)\n"
         "  -passphrase string\n"
         "    \tdecryption passphrase (empty = no encryption)\n"
         "  -pbkdf2-iters int\n"
         "    \tPBKDF2 iterations for clip encryption (1..1000000) (default 600000)\n"
         "  -sendoff string\n"
         "    \taddress to forward classified clips (default \"127.0.0.1:8082\")\n";
}

// Builds a per-run folder holding two/ (face and eye cascades, named so that a-*.xml matches one),
// empty/ (no files) and not-a-cascade.xml, which is valid XML but no cascade.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps runs in parallel processes from sharing a folder.
    dir_ = fs::temp_directory_path() / ("sabrel-options-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "two");
    fs::create_directories(dir_ / "empty");
    fs::copy_file(faceXml, dir_ / "two" / "a-face.xml");
    fs::copy_file(eyeXml, dir_ / "two" / "b-eye.xml");
    std::ofstream(dir_ / "not-a-cascade.xml") << "<opencv_storage></opencv_storage>\n";
  }
  // Removes the whole tree, including any node/ folder a test added.
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces {addr}, {face} and {dir} in the arguments.
  std::vector<std::string> expand(const std::vector<std::string>& args, const std::string& addr) const {
    std::vector<std::string> out{program("sabrel/sabrel")};
    for (std::string a : args) {
      for (const auto& [key, value] : {std::pair<std::string, std::string>{"{addr}", addr}, {"{face}", faceXml},
                                       {"{dir}", dir_.string()}}) {
        for (auto p = a.find(key); p != std::string::npos; p = a.find(key)) a.replace(p, key.size(), value);
      }
      out.push_back(a);
    }
    return out;
  }

  fs::path dir_;
};

// Help requests exit 0 with only the usage. Every parse error exits 2 with one line and then the
// usage, all on stderr, with stdout left empty.
TEST_F(OptionsTest, RejectedCommandLinesAndHelp) {
  const std::string argv0 = program("sabrel/sabrel");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // empty: the usage alone
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-listen", ":1", "-help"}, 0, ""},
      {{"-bogus", "1"}, 2, "flag provided but not defined: -bogus"},
      {{"-motion-percent", "x"}, 2, "invalid value \"x\" for flag -motion-percent: parse error"},
      {{"-motion-percent="}, 2, "invalid value \"\" for flag -motion-percent: parse error"},
      {{"-pbkdf2-iters", "9223372036854775808"}, 2,
       "invalid value \"9223372036854775808\" for flag -pbkdf2-iters: value out of range"},
      {{"-listen"}, 2, "flag needs an argument: -listen"},
      {{"---listen=x"}, 2, "bad flag syntax: ---listen=x"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    Child c(expand(tc.args, ""), {"ULMAR_AUTH_TOKEN=tok"});
    ASSERT_EQ(c.waitExit(30s), tc.status);
    // Compares the whole of stderr, so any extra line or stamped log message fails the case.
    EXPECT_EQ(c.err(), (tc.firstLine.empty() ? "" : tc.firstLine + "\n") + usage(argv0));
    EXPECT_EQ(c.out(), "");
  }
}

// Each case fails a start-up check, exits 1 and writes exactly one stamped line. The iteration
// count is checked before motion-percent, and "0x65" is read as hex, giving 101.
TEST_F(OptionsTest, StartUpChecksInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string line;  // the only line written
  } cases[] = {
      {{"-motion-percent", "101"}, {}, "motion-percent must be in [0, 100], got 101"},
      {{"-motion-percent", "-1"}, {}, "motion-percent must be in [0, 100], got -1"},
      {{"-motion-percent=0x65"}, {}, "motion-percent must be in [0, 100], got 101"},
      {{"-pbkdf2-iters", "0"}, {}, "pbkdf2-iters must be in [1, 1000000], got 0"},
      {{"-pbkdf2-iters", "1000001"}, {}, "pbkdf2-iters must be in [1, 1000000], got 1000001"},
      // Both wrong: only the iteration count is reported.
      {{"-pbkdf2-iters", "0", "-motion-percent", "101"}, {}, "pbkdf2-iters must be in [1, 1000000], got 0"},
      {{"-classifiers", "{face}"}, {"ULMAR_AUTH_TOKEN="},
       "authentication required: set -auth-token or ULMAR_AUTH_TOKEN"},
      {{"-classifiers", "{face}", "-auth-token", ""}, {"ULMAR_AUTH_TOKEN="},
       "authentication required: set -auth-token or ULMAR_AUTH_TOKEN"},
      {{"-classifiers", "{dir}/empty/*.xml"}, {}, "LoadClassifiers: classifier pattern \"{dir}/empty/*.xml\" matched no files"},
      {{"-classifiers", "{dir}/nothing.xml"}, {}, "LoadClassifiers: classifier pattern \"{dir}/nothing.xml\" matched no files"},
      {{"-classifiers", "{dir}/[.xml"}, {}, "LoadClassifiers: bad classifier pattern \"{dir}/[.xml\": syntax error in pattern"},
      {{"-classifiers", "{dir}/not-a-cascade.xml"}, {}, "LoadClassifiers: cannot load cascade \"{dir}/not-a-cascade.xml\""},
      {{"-classifiers", "{dir}/empty"}, {}, "LoadClassifiers: cannot load cascade \"{dir}/empty\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    // Cases without their own environment get a token, so only the case's own fault can stop the
    // node.
    std::vector<std::string> env = tc.env.empty() ? std::vector<std::string>{"ULMAR_AUTH_TOKEN=tok"} : tc.env;
    // A listener it would open: nothing may get that far.
    const std::string addr = loopback(freePort());
    auto args = tc.args;
    // The free-port -listen goes first, so any -listen in the case would override it.
    args.insert(args.begin(), {"-listen", addr});
    Child c(expand(args, addr), env);
    ASSERT_EQ(c.waitExit(30s), 1) << c.err();
    // expand puts the program path at [0]; [1] is the expected line with {dir} and {addr} filled
    // in.
    EXPECT_EQ(messages(c.err()), std::vector<std::string>{expand({tc.line}, addr)[1]}) << c.err();
  }
}

// Each case must open its listener, stop on SIGTERM with status 0 and log exactly four messages,
// with loaded being the number of cascades matched. Underscored digits are accepted, "--" prefixes
// work, the last repeated option wins, and parsing stops at the first non-option.
TEST_F(OptionsTest, AcceptedCommandLinesStart) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int loaded;
  } cases[] = {
      {{"-listen", "{addr}", "-classifiers", "{face}", "-motion-percent", "0"}, {}, 1},
      {{"-listen", "{addr}", "-classifiers", "{face}", "-motion-percent", "100"}, {}, 1},
      {{"-listen", "{addr}", "-classifiers", "{face}", "-pbkdf2-iters", "1"}, {}, 1},
      {{"-listen", "{addr}", "-classifiers", "{face}", "-pbkdf2-iters", "1_000_000"}, {}, 1},
      // The variable stands in for an empty option; white space alone passes the check.
      {{"-listen", "{addr}", "-classifiers", "{face}", "-auth-token", ""}, {"ULMAR_AUTH_TOKEN=from-env"}, 1},
      {{"-listen", "{addr}", "-classifiers", "{face}", "-auth-token", "   "}, {"ULMAR_AUTH_TOKEN="}, 1},
      {{"-listen", "{addr}", "-classifiers", "{dir}/two/*.xml"}, {}, 2},
      {{"-classifiers={dir}/two/a-*.xml", "--listen={addr}"}, {}, 1},
      // The last of a repeated option wins.
      {{"-listen", "127.0.0.1:1", "-listen", "{addr}", "-classifiers", "{face}"}, {}, 1},
      // Reading stops at the first argument that is not an option.
      {{"-listen", "{addr}", "-classifiers", "{face}", "extra", "-bogus"}, {}, 1},
      {{"-listen", "{addr}", "-classifiers", "{face}", "-", "-bogus"}, {}, 1},
      {{"-listen", "{addr}", "-classifiers", "{face}", "--", "-bogus"}, {}, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    std::vector<std::string> env = tc.env.empty() ? std::vector<std::string>{"ULMAR_AUTH_TOKEN=tok"} : tc.env;
    const std::string addr = loopback(freePort());
    Child c(expand(tc.args, addr), env);
    ASSERT_TRUE(c.waitErr("Listening on " + addr)) << c.err();
    c.signal(SIGTERM);
    ASSERT_EQ(c.waitExit(30s), 0) << c.err();
    EXPECT_EQ(messages(c.err()),
              (std::vector<std::string>{"Loaded " + std::to_string(tc.loaded) + " classifier(s)", "Listening on " + addr,
                                        "Shutting down...", "Exiting"}));
  }
}

TEST_F(OptionsTest, DefaultPatternIsRelativeToTheWorkingDirectory) {
  // The node's own folder, where the build puts the frontal-face cascade.
  const std::string addr = loopback(freePort());
  // exec makes the node replace the shell, so signal and waitExit reach the node itself.
  Child own({"/bin/sh", "-c", "cd '" + program("sabrel") + "' && exec ./sabrel -listen " + addr},
            {"ULMAR_AUTH_TOKEN=tok"});
  ASSERT_TRUE(own.waitErr("Listening on " + addr)) << own.err();
  EXPECT_EQ(messages(own.err())[0], "Loaded 1 classifier(s)");
  own.signal(SIGTERM);
  EXPECT_EQ(own.waitExit(30s), 0);

  // Another folder with two cascades in its classifiers/ folder.
  fs::create_directories(dir_ / "node");
  // Copies both fixture cascades into the folder the default pattern looks in, giving 2.
  fs::copy(dir_ / "two", dir_ / "node" / "classifiers");
  const std::string addr2 = loopback(freePort());
  Child other({"/bin/sh", "-c", "cd '" + (dir_ / "node").string() + "' && exec '" + program("sabrel/sabrel") +
                                    "' -listen " + addr2},
              {"ULMAR_AUTH_TOKEN=tok"});
  ASSERT_TRUE(other.waitErr("Listening on " + addr2)) << other.err();
  EXPECT_EQ(messages(other.err())[0], "Loaded 2 classifier(s)");
  other.signal(SIGTERM);
  EXPECT_EQ(other.waitExit(30s), 0);

  // An empty folder: nothing to load.
  Child none({"/bin/sh", "-c", "cd '" + (dir_ / "empty").string() + "' && exec '" + program("sabrel/sabrel") + "'"},
             {"ULMAR_AUTH_TOKEN=tok"});
  EXPECT_EQ(none.waitExit(30s), 1);
  EXPECT_EQ(messages(none.err()),
            std::vector<std::string>{"LoadClassifiers: classifier pattern \"classifiers/*.xml\" matched no files"});
}

// Both a taken port and an address without a port fail only after the cascade loaded. That gives
// exactly two messages and exit 1.
TEST_F(OptionsTest, ListenerThatCannotOpenIsFatalAfterTheCascadesLoaded) {
  // A port that is taken, and an address that is no address.
  auto taken = loopback(freePort());
  // This first node holds the port that the loop then asks for again.
  Child first({program("sabrel/sabrel"), "-listen", taken, "-classifiers", faceXml}, {"ULMAR_AUTH_TOKEN=tok"});
  ASSERT_TRUE(first.waitErr("Listening on " + taken)) << first.err();
  for (const std::string& addr : {taken, std::string("no-port-here")}) {
    SCOPED_TRACE(addr);
    Child c({program("sabrel/sabrel"), "-listen", addr, "-classifiers", faceXml}, {"ULMAR_AUTH_TOKEN=tok"});
    ASSERT_EQ(c.waitExit(30s), 1) << c.err();
    const auto msgs = messages(c.err());
    ASSERT_EQ(msgs.size(), 2u) << c.err();
    EXPECT_EQ(msgs[0], "Loaded 1 classifier(s)");
    EXPECT_THAT(msgs[1], ::testing::StartsWith("Listen " + addr + ": "));
  }
  first.signal(SIGTERM);
  EXPECT_EQ(first.waitExit(30s), 0);
}

TEST_F(OptionsTest, TasksThatCannotStartEndTheNodeWithAFatalLine) {
  // This address-space limit leaves room for the cascades and the listener, not for the
  // stacks of the node's tasks.
  const std::string addr = loopback(freePort());
  // prlimit caps the address space at 70,000,000 bytes, so the failure comes when the node starts
  // its tasks, and that is the last line it logs.
  Child c({"/usr/bin/prlimit", "--as=70000000", program("sabrel/sabrel"), "-listen", addr, "-classifiers", faceXml},
          {"ULMAR_AUTH_TOKEN=tok"});
  ASSERT_EQ(c.waitExit(30s), 1) << c.err();
  const auto msgs = messages(c.err());
  ASSERT_FALSE(msgs.empty()) << c.err();
  EXPECT_THAT(msgs.back(), ::testing::StartsWith("start tasks: ")) << c.err();
}

// Secrets given as arguments must be gone from /proc/pid/cmdline once the node listens, while
// ordinary options like -listen remain. They must not appear in its log either.
TEST_F(OptionsTest, SecretsLeaveTheArgumentMemory) {
  const std::string addr = loopback(freePort());
  Child c({program("sabrel/sabrel"), "-listen", addr, "-classifiers", faceXml, "-passphrase", "pass-SECRET-1",
           "--auth-token=tok-SECRET-2"},
          {"ULMAR_AUTH_TOKEN="});
  ASSERT_TRUE(c.waitErr("Listening on " + addr)) << c.err();
  std::ifstream f("/proc/" + std::to_string(c.pid()) + "/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_THAT(cmdline, ::testing::HasSubstr("-listen"));
  EXPECT_THAT(cmdline, ::testing::Not(::testing::HasSubstr("SECRET")));
  c.signal(SIGTERM);
  EXPECT_EQ(c.waitExit(30s), 0);
  EXPECT_THAT(c.err(), ::testing::Not(::testing::HasSubstr("SECRET")));
}

}  // namespace
}  // namespace ulmar
