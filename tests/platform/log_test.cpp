/*
 * Checks the logger in four ways: capturing messages for tests, the standard-error line written by
 * a fatal exit, appending to a file with microsecond timestamps, and the mode of a new log file.
 * The file tests call toFile inside EXPECT_EXIT children, so the test program's own logger keeps
 * writing to standard error. The parent then reads what the child left in the file.
 */
#include "platform/log.h"
#include "tests/support/files.h"

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ulmar {
namespace {

using ulmar::testing::fileText;

// The process id suffix keeps parallel runs of this test binary from sharing one file under the
// gtest temporary directory.
std::string tempPath(const char* name) {
  return ::testing::TempDir() + "/" + name + "-" + std::to_string(::getpid());
}

TEST(Log, CaptureTakesMessagesWithoutPrefix) {
  log::CaptureForTest cap;
  log::printf("Camera {}: started", 3);
  log::line("plain");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"Camera 3: started", "plain"}));
  EXPECT_TRUE(cap.contains("plain"));
  // contains matches whole captured lines only, so "pla" is not found even though "plain" begins
  // with it.
  EXPECT_FALSE(cap.contains("pla"));
  cap.clear();
  EXPECT_TRUE(cap.lines().empty());
}

TEST(Log, StandardErrorLineHasDateAndTime) {
  // The child writes one line to standard error and ends with status 1.
  EXPECT_EXIT(log::fatal("boom {}", 42), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} boom 42\n$");
}

// fatal ends the process with status 1 before the next statement. So "never" is not written, and
// the pattern requires "stop\n" to end the output.
TEST(Log, FatalRunsNothingAfter) {
  EXPECT_EXIT(
      {
        log::fatal("stop");
        log::line("never");
      },
      ::testing::ExitedWithCode(1), "stop\n$");
}

// Both lines must follow the existing "earlier" line even though toFile is called twice, so
// neither the first open nor the reopen truncates the file. Exit code 3 marks a failed toFile, and
// std::_Exit ends the child without running exit handlers.
TEST(Log, FileAppendsWithMicroseconds) {
  const std::string path = tempPath("ulmar-log");
  ::unlink(path.c_str());
  {
    // Seeds the file so the test can see whether toFile keeps earlier content.
    std::ofstream pre(path);
    pre << "earlier\n";
  }
  // Run in a child so the process-wide logger of this test program stays on stderr.
  EXPECT_EXIT(
      {
        if (!log::toFile(path)) std::_Exit(3);
        log::printf("first {}", 1);
        if (!log::toFile(path)) std::_Exit(3);
        log::line("second");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = fileText(path);
  const std::regex want(
      "earlier\n"
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} first 1\n"
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} second\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  ::unlink(path.c_str());
}

TEST(Log, FileCreatedWithMode644) {
  const std::string path = tempPath("ulmar-log-mode");
  ::unlink(path.c_str());
  // umask(0) in the child stops the process mask from clearing any bits, so the 0644 seen is the
  // mode the logger itself asked for.
  EXPECT_EXIT(
      {
        ::umask(0);
        std::_Exit(log::toFile(path) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::unlink(path.c_str());
}

// Opening in a directory that does not exist fails, and the error message must name the path.
TEST(Log, FileThatCannotOpenIsAnError) {
  auto r = log::toFile("/nonexistent-dir-ulmar/x.log");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("/nonexistent-dir-ulmar/x.log"), std::string::npos);
}

}  // namespace
}  // namespace ulmar
