// The launcher building the nodes' executables it does not find: once, and never left running
// past a shutdown.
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

TEST_F(LauncherTest, BuildsMissingExecutablesOnce) {
  // The test build command: writes an idle node for "good", fails for "bad", records each run.
  writeFile(root_ / "bin" / "build-node",
            "#!/bin/sh\n"
            "echo \"$PWD $*\" >> " + (root_ / "build-log").string() + "\n"
            "[ \"$1\" = bad ] && exit 7\n"
            "{ echo '#!/bin/sh'; echo 'echo \"start $$\" >> events'; echo 'exec sleep 30'; } > \"$1.tmp\"\n"
            "chmod +x \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n",
            true);
  // These folders hold no executable, so the launcher must build them. "other" has its script from
  // node(), so it is not built.
  fs::create_directories(pipe_ / "good");
  fs::create_directories(pipe_ / "bad");
  node("other", "exit 0");
  pipeline(
      "nodes:\n"
      "  - {name: g, binary: good}\n"
      "  - {name: b, binary: bad}\n"
      "  - {name: o, binary: other}\n");
  start();
  ASSERT_TRUE(waitLine("building g (good)"));
  ASSERT_TRUE(waitLine("building b (bad)"));
  ASSERT_TRUE(waitLine("b build failed: exit status 7"));
  ASSERT_TRUE(waitLine("starting g (good)"));
  // The built script appends "start <pid>" to events in its working folder; one such line means
  // good ran once.
  ASSERT_TRUE(waitUntil([&] { return starts("good").size() == 1; }));
  // The others run on while the failed build is never tried again.
  ASSERT_TRUE(waitLine("starting o (other)", 3));
  // Each build-log line is "<working folder> <binary>". The two builds run side by side, so the
  // lines are sorted before comparing.
  auto builds = linesOf(fileText(root_ / "build-log"));
  std::sort(builds.begin(), builds.end());
  EXPECT_EQ(builds, (std::vector<std::string>{(pipe_ / "bad").string() + " bad",
                                              (pipe_ / "good").string() + " good"}));
  EXPECT_EQ(count("starting b (bad)"), 0);
  EXPECT_EQ(count("building o (other)"), 0);
}

TEST_F(LauncherTest, MissingBuildCommandFailsTheBuild) {
  fs::create_directories(pipe_ / "x");
  pipeline("nodes: [{name: x, binary: x}]\n");
  start();
  // start() puts root_/bin first in PATH, and nothing there is named build-node in this test.
  ASSERT_TRUE(waitLine("x build failed: exec: \"build-node\": executable file not found in $PATH"));
  // The launcher keeps running with no node left.
  std::this_thread::sleep_for(300ms);
  // A return of 0 from waitpid with WNOHANG means the launcher has not exited.
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0);
  term();
  // A SIGTERM with no nodes left still gives exit code 0.
  EXPECT_EQ(exitCode(waitExit()), 0);
}

TEST_F(LauncherTest, ShutdownKillsARunningBuild) {
  // The build records its pid and then execs sleep, so the recorded pid is the sleeping build
  // itself.
  writeFile(root_ / "bin" / "build-node",
            "#!/bin/sh\necho $$ > " + (root_ / "build-pid").string() + "\nexec sleep 60\n", true);
  fs::create_directories(pipe_ / "slow");
  node("fast", kIdle);
  pipeline("nodes: [{name: slow, binary: slow}, {name: fast, binary: fast}]\n");
  start();
  ASSERT_TRUE(waitLine("building slow (slow)"));
  // Waits for both the running build and the started fast node, so the SIGTERM finds both.
  ASSERT_TRUE(waitUntil([&] { return !fileText(root_ / "build-pid").empty() && starts("fast").size() == 1; }));
  pid_t build = std::atoi(fileText(root_ / "build-pid").c_str());
  term();
  EXPECT_EQ(exitCode(waitExit(10s)), 0);
  // ended also accepts a zombie, since nobody may be left to reap the build.
  EXPECT_TRUE(waitUntil([&] { return ended(build); }));
  EXPECT_EQ(count("starting slow (slow)"), 0);
  // The fast node gets exactly one SIGTERM during shutdown.
  EXPECT_TRUE(waitUntil([&] { return countEvents("fast", "term") == 1; }));
}

TEST_F(LauncherTest, NodeBuildCommandBuildsSharedExecutableOnce) {
  // A small CMake project with the repository's node build command: two entries share one
  // missing executable, so two builds of it run at once in the same folder.
  fs::copy_file(fs::path(ULMAR_SOURCE_DIR) / "scripts" / "build-node", root_ / "bin" / "build-node");
  writeFile(root_ / "CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.25)\n"
            "project(mini C)\n"
            "add_executable(hello pipe/hello/main.c)\n"
            "set_target_properties(hello PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_SOURCE_DIR}/pipe/hello)\n");
  writeFile(pipe_ / "hello" / "main.c",
            "#include <stdio.h>\n#include <unistd.h>\n"
            "int main(void) {\n"
            "  FILE* f = fopen(\"events\", \"a\");\n"
            "  fprintf(f, \"start %d\\n\", (int)getpid());\n"
            "  fclose(f);\n"
            "  sleep(60);\n"
            "  return 0;\n"
            "}\n");
  pipeline("nodes: [{name: a, binary: hello}, {name: b, binary: hello}]\n");
  start();
  // Compiling takes longer than a script build, hence the 120 s limit; stderr is shown on failure.
  ASSERT_TRUE(waitLine("starting a (hello)", 1, 120s)) << fileText(root_ / "stderr");
  ASSERT_TRUE(waitLine("starting b (hello)", 1, 120s)) << fileText(root_ / "stderr");
  // Each entry logs its own building line even though both share one executable.
  EXPECT_EQ(count("building a (hello)"), 1);
  EXPECT_EQ(count("building b (hello)"), 1);
  ASSERT_TRUE(waitUntil([&] { return starts("hello").size() == 2; }));
  for (auto& l : logLines()) EXPECT_EQ(l.find("build failed"), std::string::npos) << l;
  for (auto& l : logLines()) EXPECT_EQ(l.find("exited unexpectedly"), std::string::npos) << l;
  // Only the executable and the node's own files are left in the folder.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(pipe_ / "hello")) names.insert(e.path().filename().string());
  // No temporary or leftover files from the two builds at once: only the nodes' events, the source
  // and the executable.
  EXPECT_EQ(names, (std::set<std::string>{"events", "hello", "main.c"}));
}

TEST_F(LauncherTest, NodeBuildCommandFailsForAnUnknownTarget) {
  fs::copy_file(fs::path(ULMAR_SOURCE_DIR) / "scripts" / "build-node", root_ / "bin" / "build-node");
  // A project with no targets, so a build of "nothing" must fail. Its exit status is not fixed, so
  // only the message's start is checked.
  writeFile(root_ / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.25)\nproject(mini NONE)\n");
  fs::create_directories(pipe_ / "nothing");
  pipeline("nodes: [{name: n, binary: nothing}]\n");
  start();
  ASSERT_TRUE(waitUntil([&] {
    for (auto& l : logLines())
      if (l.rfind("n build failed: exit status ", 0) == 0) return true;
    return false;
  }, 120s)) << fileText(root_ / "stderr");
  EXPECT_EQ(count("starting n (nothing)"), 0);
}

TEST_F(LauncherTest, ShutdownKillsTheProcessesABuildStarted) {
  // The build command starts a compiler-like child and waits for it.
  writeFile(root_ / "bin" / "build-node",
            "#!/bin/sh\n"
            "sh -c 'echo $$ > " + (root_ / "child-pid").string() + "; exec sleep 300' &\n"
            "echo $$ > " + (root_ / "build-pid").string() + "\n"
            "wait\n",
            true);
  fs::create_directories(pipe_ / "slow");
  pipeline("nodes: [{name: slow, binary: slow}]\n");
  start();
  ASSERT_TRUE(waitUntil([&] {
    return !fileText(root_ / "build-pid").empty() && !fileText(root_ / "child-pid").empty();
  }));
  pid_t build = std::atoi(fileText(root_ / "build-pid").c_str());
  pid_t child = std::atoi(fileText(root_ / "child-pid").c_str());
  // Waits until the child has exec'd sleep, so it is the long-lived process that is checked, not
  // the short sh before it.
  ASSERT_TRUE(waitUntil([&] { return fileText("/proc/" + std::to_string(child) + "/cmdline").rfind("sleep", 0) == 0; }));
  term();
  EXPECT_EQ(exitCode(waitExit()), 0);
  EXPECT_TRUE(waitUntil([&] { return ended(build); }));
  // The launcher must end the build's whole process tree, not only the build script.
  EXPECT_TRUE(waitUntil([&] { return ended(child); })) << "the build's child outlived the launcher";
}

}  // namespace
}  // namespace ulmar::tessark
