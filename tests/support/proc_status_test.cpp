// The /proc readers that tests and benchmarks share, on real processes.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/proc_status.h"
#include "tests/support/temp_dir.h"

namespace ulmar::testing {
namespace {

namespace fs = std::filesystem;

// A program's name may hold blanks and parentheses: the fields after it still count from the
// last ')'.
TEST(StatFields, NamesWithParenthesesAndBlanks) {
  const fs::path dir = makeTempDir("proc_status_test");
  ASSERT_FALSE(dir.empty());
  for (const std::string name : {"plain", "a) S (b", "x)) 1 2", "two words"}) {
    fs::create_symlink("/bin/sleep", dir / name);
    Child c({(dir / name).string(), "30"});
    ASSERT_GT(c.pid(), 0) << name;
    const std::vector<std::string> f = statFields(c.pid());
    ASSERT_GE(f.size(), 15u) << name;
    EXPECT_EQ(f[0], std::to_string(c.pid())) << name;
    EXPECT_EQ(f[1], name) << name;
    EXPECT_EQ(f[3], std::to_string(::getpid())) << name;
  }
  fs::remove_all(dir);
}

TEST(StatFields, AGoneProcessHasNone) {
  Child c({"/bin/true"});
  ASSERT_TRUE(c.waitExit(std::chrono::seconds(30)).has_value());
  EXPECT_TRUE(statFields(c.pid()).empty());
}

}  // namespace
}  // namespace ulmar::testing
