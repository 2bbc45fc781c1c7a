/*
 * Tests for Match, which checks one name against a shell-style pattern, and Glob, which expands a
 * path pattern against the file system. Match handles *, ?, bracket classes with ranges and
 * negation, and backslash escapes; it never lets * or ? cross a '/', and reports any malformed
 * pattern as ErrBadPattern. Glob returns cleaned paths in byte order within each directory. It
 * treats a missing path or an unreadable directory as no match and fails only on a malformed
 * pattern. GlobTest builds a fresh directory tree for each test and removes it afterwards.
 */
#include "platform/glob.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace ulmar {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// Each case gives a pattern, a name and whether they match. A leading dot is matched by *, and ?
// matches exactly one character, which may be two bytes long. A ']' or '-' outside a class is
// literal.
TEST(Match, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"*", ".hidden", true},
      {"*.xml", ".xml", true},
      {"*.xml", "face.xml", true},
      {"*.xml", "face.xmlx", false},
      {"*", "", true},
      {"*", "a/b", false},
      {"a/*", "a/b", true},
      {"a*/b", "abc/b", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"**x", "abx", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "/", false},
      {"?", "\xc3\xa9", true},  // one two-byte character
      {"??", "\xc3\xa9", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[abc]", "c", true},
      {"[a-cx-z]", "y", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[*?[]", "?", true},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"]", "]", true},
      {"a-b", "a-b", true},
      {"face.xml", "face.xml", true},
      {"face.xml", "Face.xml", false},
      {"", "", true},
      {"", "a", false},
  };
  // has_value is asserted before the value is read, so a wrongly refused pattern stops the loop
  // and names its text.
  for (const auto& c : cases) {
    auto got = Match(c.pattern, c.name);
    ASSERT_TRUE(got.has_value()) << c.pattern;
    EXPECT_EQ(*got, c.want) << "pattern " << c.pattern << " name " << c.name;
  }
}

// Every pattern here is malformed, so the error comes back for each name, even an empty one. An
// empty class, a range missing an end, a chained range and a trailing backslash all count.
TEST(Match, MalformedPatternsFailWhateverTheName) {
  const char* bad[] = {"[", "[a", "[]", "[]a]", "[^]", "[a-]", "[-a]", "[a-b-c]", "a\\", "[\\",
                       "*[", "x[z-", "ok*[^", "[\xff]"};
  for (const char* p : bad) {
    for (const char* name : {"", "a", "zzz"}) {
      auto got = Match(p, name);
      ASSERT_FALSE(got.has_value()) << p;
      EXPECT_TRUE(got.error().is(ErrBadPattern)) << p;
      EXPECT_EQ(got.error().message(), "syntax error in pattern");
    }
  }
  // A fault after a part that already fails to match is still reported.
  auto got = Match("b[", "a");
  ASSERT_FALSE(got.has_value());
}

// Forty stars before a final b, matched against 200 a's, can never succeed. The test would run far
// too long if each star retried every split of the name.
TEST(Match, ManyStarsStayFast) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "b";
  auto got = Match(pattern, std::string(200, 'a'));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

class GlobTest : public ::testing::Test {
 protected:
  // Creates ten one-byte files, some nested under d1, d2 and e, plus an empty directory d3. Names
  // differing in case, a leading dot and brackets test ordering and escaping.
  void SetUp() override {
    root_ = testing::makeTempDir("glob_test");
    ASSERT_FALSE(root_.empty());
    for (const char* f : {"b.xml", "a.xml", ".hidden.xml", "B.xml", "c.txt", "[x].xml", "d1/x.xml",
                          "d2/y.xml", "d2/a.xml", "e/z.xml"})
      touch(f);
    fs::create_directories(root_ / "d3");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates the parent directories first, then writes the file.
  void touch(const std::string& rel) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }
  // Runs Glob under root_; a refused pattern is recorded as a test failure and gives an empty
  // list.
  Paths glob(const std::string& rel) const {
    auto got = Glob(at(rel));
    EXPECT_TRUE(got.has_value()) << rel;
    return got ? *got : Paths{};
  }

  fs::path root_;
};

TEST_F(GlobTest, StarMatchesLeadingDotInByteOrder) {
  // In byte order '.', upper case and '[' all sort before lower case, which the expected order
  // follows.
  EXPECT_EQ(glob("*.xml"), (Paths{at(".hidden.xml"), at("B.xml"), at("[x].xml"), at("a.xml"), at("b.xml")}));
}

TEST_F(GlobTest, DirectoryPartWithSpecialCharacters) {
  // Directories in lexical order, names in lexical order within each; files are not descended.
  EXPECT_EQ(glob("d*/*.xml"), (Paths{at("d1/x.xml"), at("d2/a.xml"), at("d2/y.xml")}));
  EXPECT_EQ(glob("*/?.xml"), (Paths{at("d1/x.xml"), at("d2/a.xml"), at("d2/y.xml"), at("e/z.xml")}));
  // The negated class rules out d1, d2 and d3, leaving e, whose only entry is z.xml.
  EXPECT_EQ(glob("[^d]/*"), (Paths{at("e/z.xml")}));
}

// A pattern with no special characters is checked for existence and returned exactly as written,
// double slash included.
TEST_F(GlobTest, PlainPathNamesItselfWhenItExists) {
  std::string p = at("d1") + "//x.xml";  // given back as written
  auto got = Glob(p);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Paths{p});
  EXPECT_EQ(glob("d1/missing.xml"), Paths{});
  // An existing directory named without wildcards is returned as well.
  EXPECT_EQ(glob("d3"), Paths{at("d3")});
}

TEST_F(GlobTest, MatchedPathsAreCleaned) {
  // "." parts and repeated slashes are removed and ".." is resolved in the returned paths.
  EXPECT_EQ(glob(".//d1/./*.xml"), Paths{at("d1/x.xml")});
  EXPECT_EQ(glob("d1/../d2/y*"), Paths{at("d2/y.xml")});
}

TEST_F(GlobTest, EscapedSpecialCharacters) {
  // Both a backslash escape and a one-character class make the bracket literal.
  EXPECT_EQ(glob("\\[x\\].xml"), Paths{at("[x].xml")});
  EXPECT_EQ(glob("[[]x].xml"), Paths{at("[x].xml")});
}

TEST_F(GlobTest, NothingMatchedIsNoError) {
  EXPECT_EQ(glob("d3/*.xml"), Paths{});
  EXPECT_EQ(glob("nowhere/*.xml"), Paths{});
  // A file in the place of a directory gives no matches and no error.
  EXPECT_EQ(glob("a.xml/*"), Paths{});  // a file where a directory should be
  EXPECT_EQ(glob("*.none"), Paths{});
}

// Without root privileges, d1 is made unreadable with mode 0, and Glob must skip it and still
// return d2's files. The mode is restored before the asserts so that an early return cannot stop
// TearDown from removing the tree.
TEST_F(GlobTest, UnreadableDirectoryIsSkipped) {
  const Paths want{at("d2/a.xml"), at("d2/y.xml")};
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(at("d1").c_str(), 0), 0);
    auto got = Glob(at("d*/*.xml"));
    ::chmod(at("d1").c_str(), 0755);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
    return;
  }
  // Root reads every directory: look as an unprivileged user from a child process.
  ::chmod(root_.c_str(), 0755);
  ::chmod(at("d2").c_str(), 0755);
  ::chmod(at("d1").c_str(), 0700);
  // Root ignores mode bits, so a forked child drops to uid and gid 65534 before globbing. d1 is
  // 0700 and was created by root, so the child cannot read it, while root_ and d2 are opened to
  // everyone.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit skips the exit handlers and destructors copied from the parent, so the child reports
    // only through its status.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto got = Glob(at("d*/*.xml"));
    ::_exit(!got ? 2 : *got == want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong matches, 2: an error, 3: could not drop privileges";
}

// A relative pattern is read against the current directory and its results stay relative, with the
// leading "./" removed. The working directory is restored before any assert, so a failure cannot
// leave it changed.
TEST_F(GlobTest, RelativePatternGivesRelativePaths) {
  auto old = fs::current_path();
  fs::current_path(root_);
  auto got = Glob("*.txt");
  auto sub = Glob("./d1/*");
  fs::current_path(old);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Paths{"c.txt"});
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(*sub, Paths{"d1/x.xml"});
}

// Malformed patterns fail with ErrBadPattern whether the fault sits in a directory part or in the
// last part.
TEST_F(GlobTest, MalformedPatternIsTheOnlyError) {
  for (std::string p : {at("["), at("d[/*.xml"), at("*.xml[") , at("d1/x\\")}) {
    auto got = Glob(p);
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_TRUE(got.error().is(ErrBadPattern));
    EXPECT_EQ(got.error().message(), "syntax error in pattern");
  }
  // Malformed even where no directory exists to read.
  auto got = Glob("/nonexistent-dir-xyz/[");
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace ulmar
