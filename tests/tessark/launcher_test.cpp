// The launcher as a user meets it first: its options, and the pipeline files it refuses.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tessark/launcher.h"

namespace ulmar::tessark {
namespace {

TEST_F(LauncherTest, NoNodesIsFatal) {
  for (const char* yaml : {"", "nodes: []\n", "nodes:\n", "other: 1\n"}) {
    pipeline(yaml);
    start();
    EXPECT_EQ(exitCode(waitExit()), 1) << yaml;
    EXPECT_EQ(logLines(), std::vector<std::string>{"no nodes defined in config"}) << yaml;
  }
}

TEST_F(LauncherTest, MissingFileIsFatal) {
  start({"-config", (pipe_ / "nope.yaml").string()});
  EXPECT_EQ(exitCode(waitExit()), 1);
  EXPECT_EQ(logLines(), std::vector<std::string>{"read config: open " + (pipe_ / "nope.yaml").string() +
                                                 ": no such file or directory"});
}

TEST_F(LauncherTest, DirectoryAsFileIsFatal) {
  start({"--config=" + pipe_.string()});
  EXPECT_EQ(exitCode(waitExit()), 1);
  EXPECT_EQ(logLines(), std::vector<std::string>{"read config: read " + pipe_.string() + ": is a directory"});
}

TEST_F(LauncherTest, EndlessFileIsFatal) {
  start({"-config", "/dev/zero"});
  EXPECT_EQ(exitCode(waitExit()), 1);
  EXPECT_EQ(logLines(), std::vector<std::string>{"read config: read /dev/zero: larger than 16777216 bytes"});
}

TEST_F(LauncherTest, BadShapesAndRepeatedKeysAreFatal) {
  node("a", kIdle);
  for (const char* yaml : {"nodes:\n  - name: a\n    binary: a\n    flags: [x, y]\n",
                           "nodes:\n  - name: a\n    binary: a\n    flags:\n      x: 1\n      x: 2\n",
                           "nodes:\n  - {name: a, binary: a}\nnodes: []\n",
                           "nodes: [\n"}) {
    pipeline(yaml);
    start();
    EXPECT_EQ(exitCode(waitExit()), 1) << yaml;
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u) << yaml;
    EXPECT_EQ(lines[0].rfind("parse config: ", 0), 0u) << lines[0];
  }
  EXPECT_TRUE(events("a").empty());
}

TEST_F(LauncherTest, OptionErrorsAndHelp) {
  start({"-bogus"});
  EXPECT_EQ(exitCode(waitExit()), 2);
  std::string err = fileText(root_ / "stderr");
  EXPECT_EQ(err.rfind("flag provided but not defined: -bogus\nUsage of ", 0), 0u) << err;
  EXPECT_NE(err.find("  -config string\n    \tpath to pipeline configuration (default \"config.yaml\")\n"),
            std::string::npos)
      << err;

  reaped_ = false;
  start({"-h"});
  EXPECT_EQ(exitCode(waitExit()), 0);
  err = fileText(root_ / "stderr");
  EXPECT_EQ(err, std::string("Usage of ") + TESSARK_EXE +
                     ":\n  -config string\n    \tpath to pipeline configuration (default \"config.yaml\")\n");
}

TEST_F(LauncherTest, DefaultConfigIsConfigYamlInWorkingDirectory) {
  // A lone "--" ends the options, so the default applies.
  start({"--", "-config", "ignored"}, pipe_);
  EXPECT_EQ(exitCode(waitExit()), 1);
  EXPECT_EQ(logLines(), std::vector<std::string>{"read config: open " + (pipe_ / "config.yaml").string() +
                                                 ": no such file or directory"});
}

TEST_F(LauncherTest, HostileFilesFailToParse) {
  node("a", kIdle);
  std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    laughs += fmt::format("l{}: &l{} [", i, i);
    for (int j = 0; j < 10; ++j) laughs += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    laughs += "]\n";
  }
  struct {
    std::string yaml;
    std::string line;
  } cases[] = {
      {"junk: &a [*a]\nnodes: [{name: a, binary: a}]\n",
       "parse config: line 1: an alias refers to a node that contains it"},
      {"nodes: [{name: a, binary: a, flags: &f {k: *f}}]\n",
       "parse config: line 1: an alias refers to a node that contains it"},
      {laughs + "nodes: [{name: a, binary: a, flags: {k: *l9}}]\n",
       "parse config: line 1: aliases expand the document beyond"},
      {"nodes: [{name: a, binary: a, flags: {pass: \"secret\\0tail\"}}]\n",
       "parse config: line 1: a flags value holds a NUL byte"},
      {"nodes: [{name: a, binary: \"a\\0b\"}]\n", "parse config: line 1: binary holds a NUL byte"},
  };
  for (const auto& c : cases) {
    pipeline(c.yaml);
    reaped_ = false;
    start();
    EXPECT_EQ(exitCode(waitExit(60s)), 1) << c.yaml;
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u) << c.yaml;
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
  }
  EXPECT_TRUE(events("a").empty());
}

TEST_F(LauncherTest, StopSignalEndsALauncherStillReadingItsFile) {
  node("a", kIdle);
  for (int sig : {SIGTERM, SIGINT}) {
    fs::path fifo = root_ / ("pipeline-" + std::to_string(sig) + ".yaml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    reaped_ = false;
    start({"-config", fifo.string()});
    // Once the launcher has the FIFO open, hold a writer that never writes: it waits in its read.
    int writer = -1;
    ASSERT_TRUE(waitUntil([&] { return (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(pid_, sig), 0);
    int status = waitExit();
    ::close(writer);
    ASSERT_NE(status, -1) << "still running after signal " << sig;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(logLines().empty());
  }
  EXPECT_TRUE(events("a").empty());
}

TEST_F(LauncherTest, MissingNodeFolderIsNamed) {
  writeFile(root_ / "bin" / "build-node", "#!/bin/sh\nexit 0\n", true);
  writeFile(pipe_ / "file", "not a folder\n");
  pipeline("nodes: [{name: gone, binary: gone}, {name: file, binary: file}]\n");
  start();
  ASSERT_TRUE(waitLine("gone build failed: chdir " + (pipe_ / "gone").string() + ": no such file or directory"))
      << fileText(root_ / "stderr");
  ASSERT_TRUE(waitLine("file build failed: chdir " + (pipe_ / "file").string() + ": not a directory"))
      << fileText(root_ / "stderr");
}

}  // namespace
}  // namespace ulmar::tessark
