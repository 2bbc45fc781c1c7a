/*
 * Tests for FlagSet. intOption, stringOption and durationOption return references that parse
 * writes through. parse returns an Outcome with the leftover arguments, an exit status, a help
 * mark and any text to print. usage lists the options sorted by name, and quote and escapeControls
 * render text for messages. parseOrExit reads a real argv and exits on failure or help;
 * blankInArgv afterwards overwrites a named option's values in that argv.
 */
#include "platform/flags.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/quote.h"

namespace ulmar {
namespace {

using namespace std::chrono_literals;

// The usage the Fixture's options must produce: sorted by name, each option line followed by an
// indented tab and its help, and no default printed for 0, an empty string or a zero duration.
const char* const kUsage =
    "Usage of prog:\n"
    "  -grace duration\n"
    "    \tgrace period\n"
    "  -listen string\n"
    "    \taddress to listen on (default \":8083\")\n"
    "  -passphrase string\n"
    "    \tpassphrase for the clips\n"
    "  -threshold int\n"
    "    \tpixel threshold\n"
    "  -wait duration\n"
    "    \thow long to wait (default 5s)\n"
    "  -workers int\n"
    "    \tworker tasks (default 4)\n";

// Members are initialised in declaration order, so flags exists before any option is added; each
// reference stays bound to the value that parse fills in.
struct Fixture {
  FlagSet flags;
  std::int64_t& workers = flags.intOption("workers", 4, "worker tasks");
  std::string& listen = flags.stringOption("listen", ":8083", "address to listen on");
  std::chrono::nanoseconds& wait = flags.durationOption("wait", 5s, "how long to wait");
  std::int64_t& threshold = flags.intOption("threshold", 0, "pixel threshold");
  std::string& passphrase = flags.stringOption("passphrase", "", "passphrase for the clips");
  std::chrono::nanoseconds& grace = flags.durationOption("grace", 0s, "grace period");

  // Prepends the program name, because parse takes a full argument vector whose first entry names
  // the program in the usage text.
  FlagSet::Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    return flags.parse(args);
  }
};

TEST(Flags, UsageListingByteForByte) {
  Fixture f;
  EXPECT_EQ(f.flags.usage("prog"), kUsage);
}

// String defaults are quoted, with quotes, backslashes and control bytes escaped. Durations print
// in their short form and integers in decimal. A newline in the help text goes on a new line with
// the same indent.
TEST(Flags, DefaultsQuotedAsText) {
  FlagSet flags;
  flags.stringOption("a", "x\"y\\z\tq\n", "t");
  flags.stringOption("b", "classifiers/*.xml", "u");
  flags.stringOption("c", "caf\u00e9 \x01\x7f\xff", "v");
  flags.durationOption("d", 1500ms, "w");
  flags.intOption("e", -3, "x");
  flags.durationOption("f", 90s, "multi\nline");
  EXPECT_EQ(flags.usage("/usr/bin/n"),
            "Usage of /usr/bin/n:\n"
            "  -a string\n    \tt (default \"x\\\"y\\\\z\\tq\\n\")\n"
            "  -b string\n    \tu (default \"classifiers/*.xml\")\n"
            "  -c string\n    \tv (default \"caf\u00e9 \\x01\\x7f\\xff\")\n"
            "  -d duration\n    \tw (default 1.5s)\n"
            "  -e int\n    \tx (default -3)\n"
            "  -f duration\n    \tmulti\n    \tline (default 1m30s)\n");
}

TEST(Flags, Quote) {
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("\a\b\f\r\v"), "\"\\a\\b\\f\\r\\v\"");
  EXPECT_EQ(quote("\u00a0\u200b\U0001F600"), "\"\\u00a0\\u200b\U0001F600\"");
  EXPECT_EQ(quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // a surrogate is not UTF-8
  EXPECT_EQ(quote("\xc0\xaf"), "\"\\xc0\\xaf\"");          // nor an overlong form
}

// escapeControls escapes the same way but adds no quotes and leaves quotes and backslashes alone.
// Embedded newlines, carriage returns and terminal escape sequences therefore show as text instead
// of acting.
TEST(Flags, EscapeControls) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"ulmar--cam/0", "ulmar--cam/0"},
      {"caf\u00e9 \"q\" \\ \U0001F600", "caf\u00e9 \"q\" \\ \U0001F600"},
      {"cam\n2026/12/16 09:00:00 forged", "cam\\n2026/12/16 09:00:00 forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"\u0085\u2028\u2029", "\\u0085\\u2028\\u2029"},
      {"\xff\xc0\xaf", "\\xff\\xc0\\xaf"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << quote(c.in);
}

// Rules covered: one or two dashes; a value after '=' or as the next argument, even one starting
// with a dash; later settings override earlier ones. Option parsing stops at the first non-option
// argument, at a lone "-", which stays in rest, or after "--", which is itself dropped.
TEST(Flags, ParsesValues) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t workers;
    std::string listen;
    std::chrono::nanoseconds wait;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, 4, ":8083", 5s, {}},
      {{"-workers", "8"}, 8, ":8083", 5s, {}},
      {{"--workers", "8"}, 8, ":8083", 5s, {}},
      {{"-workers=8"}, 8, ":8083", 5s, {}},
      {{"--workers=8", "-listen=:9"}, 8, ":9", 5s, {}},
      {{"-listen="}, 4, "", 5s, {}},
      {{"-listen=a=b"}, 4, "a=b", 5s, {}},
      {{"-listen", "-workers"}, 4, "-workers", 5s, {}},
      {{"-listen", ""}, 4, "", 5s, {}},
      {{"-workers=1", "-workers", "2"}, 2, ":8083", 5s, {}},
      {{"-wait=1m30s"}, 4, ":8083", 90s, {}},
      {{"-wait", "-1.5s"}, 4, ":8083", -1500ms, {}},
      {{"-wait=0"}, 4, ":8083", 0s, {}},
      {{"-workers", "3", "extra", "-workers=5"}, 3, ":8083", 5s, {"extra", "-workers=5"}},
      {{"-", "-workers=5"}, 4, ":8083", 5s, {"-", "-workers=5"}},
      {{"--", "-workers=5"}, 4, ":8083", 5s, {"-workers=5"}},
      {{"-workers=6", "--"}, 6, ":8083", 5s, {}},
      {{"-workers=6", "--", "--"}, 6, ":8083", 5s, {"--"}},
      {{"-workers=6", "--", "-nope"}, 6, ":8083", 5s, {"-nope"}},
      {{"x", "-nope"}, 4, ":8083", 5s, {"x", "-nope"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto out = f.run(c.args);
    // The joined arguments label each failure.
    std::string line = fmt::format("{}", fmt::join(c.args, " "));
    ASSERT_TRUE(out.ok()) << line << "\n" << out.output;
    EXPECT_EQ(out.output, "") << line;
    EXPECT_EQ(f.workers, c.workers) << line;
    EXPECT_EQ(f.listen, c.listen) << line;
    EXPECT_EQ(f.wait, c.wait) << line;
    EXPECT_EQ(out.rest, c.rest) << line;
  }
}

// Integer values take a sign, a leading 0 as octal, and 0o, 0x and 0b prefixes in either case.
// Underscores are allowed only between digits, where a prefix counts as a digit, so "0x_1F" is 31.
// Values must fit in int64, and both extremes are accepted in decimal and hex.
TEST(Flags, Integers) {
  const std::pair<const char*, std::int64_t> good[] = {
      {"0", 0},          {"-0", 0},       {"+5", 5},        {"017", 15},
      {"0o17", 15},      {"0O17", 15},    {"0x1F", 31},     {"0X1f", 31},
      {"0b101", 5},      {"0B11", 3},     {"1_000", 1000},  {"0x_1F", 31},
      {"-0x_1", -1},     {"0_7", 7},      {"1_2_3", 123},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},  {"-0x8000000000000000", INT64_MIN},
  };
  for (const auto& [text, want] : good) {
    Fixture f;
    auto out = f.run({std::string("-threshold=") + text});
    ASSERT_TRUE(out.ok()) << text << "\n" << out.output;
    EXPECT_EQ(f.threshold, want) << text;
  }
  // Each refusal prints one line with the value quoted, then the full usage, sets status 2 and
  // leaves threshold at its default 0. Malformed text reports "parse error" and too large a
  // magnitude reports "value out of range".
  const std::pair<const char*, const char*> bad[] = {
      {"", "parse error"},
      {"abc", "parse error"},
      {"1.5", "parse error"},
      {"08", "parse error"},
      {"0x", "parse error"},
      {"0b", "parse error"},
      {"0b2", "parse error"},
      {"1__0", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"0x_", "parse error"},
      {"--1", "parse error"},
      {"+-1", "parse error"},
      {" 1", "parse error"},
      {"1e3", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"99999999999999999999", "value out of range"},
      {"18446744073709551616", "value out of range"},
  };
  for (const auto& [text, why] : bad) {
    Fixture f;
    auto out = f.run({"-threshold", text});
    EXPECT_EQ(out.status, 2) << text;
    EXPECT_EQ(out.output, fmt::format("invalid value {} for flag -threshold: {}\n{}", quote(text), why, kUsage))
        << text;
    EXPECT_EQ(f.threshold, 0) << text;
  }
}

// Errors name the option with a single dash whatever was typed. Option names are case-sensitive,
// and parsing stops at the first unknown option. Three dashes or an empty name is a syntax error.
// Duration values go through the duration parser, so a bare number or an unknown unit fails. Every
// case ends in status 2 with the usage appended.
TEST(Flags, ErrorLinesAndStatus) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=3"}, "flag provided but not defined: -nope"},
      {{"-workers=2", "-nope", "x"}, "flag provided but not defined: -nope"},
      {{"-Workers=2"}, "flag provided but not defined: -Workers"},
      {{"---workers=2"}, "bad flag syntax: ---workers=2"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-workers"}, "flag needs an argument: -workers"},
      {{"-wait=1s", "--listen"}, "flag needs an argument: -listen"},
      {{"-workers=x"}, "invalid value \"x\" for flag -workers: parse error"},
      {{"-wait", "10"}, "invalid value \"10\" for flag -wait: parse error"},
      {{"-wait=1d"}, "invalid value \"1d\" for flag -wait: parse error"},
      {{"-wait="}, "invalid value \"\" for flag -wait: parse error"},
      {{"-workers=\t"}, "invalid value \"\\t\" for flag -workers: parse error"},
  };
  for (const auto& [args, want] : cases) {
    Fixture f;
    auto out = f.run(args);
    EXPECT_EQ(out.status, 2) << want;
    EXPECT_FALSE(out.help);
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.output, want + "\n" + kUsage);
  }
}

// -h and -help in any dash form, even with a value as in -help=1, end parsing with status 0 and
// the usage alone, even when a bad option follows. ok() is false here, as it is for an error.
TEST(Flags, HelpPrintsUsageAlone) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=1"}, {"-workers=3", "-h", "-nope"}}) {
    Fixture f;
    auto out = f.run(args);
    EXPECT_EQ(out.status, 0);
    EXPECT_TRUE(out.help);
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.output, kUsage);
  }
  // After the options, -h is just an ignored argument.
  Fixture f;
  // After the first non-option argument, -h is left in rest and not read as help.
  auto out = f.run({"x", "-h"});
  EXPECT_TRUE(out.ok());
}

// The usage header names the first argument as given, path included.
TEST(Flags, UsageNamesFirstArgument) {
  FlagSet flags;
  flags.intOption("n", 0, "count");
  auto out = flags.parse(std::vector<std::string>{"./drumet/drumet", "-x"});
  EXPECT_EQ(out.output, "flag provided but not defined: -x\nUsage of ./drumet/drumet:\n  -n int\n    \tcount\n");
}

// Builds a writable argv as main receives it.
struct Argv {
  // Each string is copied with its terminating NUL into its own buffer, and ptrs holds one pointer
  // per buffer plus a final null, as argv does.
  std::vector<std::vector<char>> store;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> args) {
    for (auto& a : args) store.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  // argc leaves out the trailing null pointer.
  int argc() const { return static_cast<int>(ptrs.size() - 1); }
  std::string at(std::size_t i) const { return std::string(store[i].data()); }
  // Checks that every byte of argument i, from offset from up to the final NUL, is zero. This
  // shows the value was wiped in place, not just cut short by one NUL.
  bool allZeroAfter(std::size_t i, std::size_t from) const {
    for (std::size_t k = from; k + 1 < store[i].size(); ++k)
      if (store[i][k] != 0) return false;
    return true;
  }
};

// blankInArgv zeroes the value of every occurrence of the option in argv, both the part after '='
// and a separate value argument. The parsed value keeps the last setting, other options' arguments
// stay untouched, and naming an option that was not given changes nothing.
TEST(Flags, BlankInArgvHidesValues) {
  Fixture f;
  Argv a({"prog", "-passphrase=hunter2", "-workers", "3", "--passphrase", "s3cret", "rest"});
  auto rest = f.flags.parseOrExit(a.argc(), a.ptrs.data());
  EXPECT_EQ(rest, std::vector<std::string>{"rest"});
  f.flags.blankInArgv("passphrase");
  EXPECT_EQ(f.passphrase, "s3cret");
  EXPECT_EQ(a.at(1), "-passphrase=");
  EXPECT_TRUE(a.allZeroAfter(1, std::strlen("-passphrase=")));
  EXPECT_EQ(a.at(2), "-workers");
  EXPECT_EQ(a.at(3), "3");
  EXPECT_EQ(a.at(4), "--passphrase");
  EXPECT_EQ(a.at(5), "");
  EXPECT_TRUE(a.allZeroAfter(5, 0));
  EXPECT_EQ(a.at(6), "rest");
  f.flags.blankInArgv("listen");  // not given: nothing changes
  EXPECT_EQ(a.at(6), "rest");
}

// On an unknown option parseOrExit writes the error and the usage to stderr and exits with 2; for
// help it prints the usage and exits with 0. std::exit(7) is reached only if it returns.
TEST(Flags, ParseOrExitStatuses) {
  EXPECT_EXIT(
      {
        Fixture f;
        Argv a({"prog", "-nope"});
        f.flags.parseOrExit(a.argc(), a.ptrs.data());
        std::exit(7);
      },
      ::testing::ExitedWithCode(2), "^flag provided but not defined: -nope\nUsage of prog:\n");
  EXPECT_EXIT(
      {
        Fixture f;
        Argv a({"prog", "-help"});
        f.flags.parseOrExit(a.argc(), a.ptrs.data());
        std::exit(7);
      },
      ::testing::ExitedWithCode(0), "^Usage of prog:\n  -grace duration\n");
}

}  // namespace
}  // namespace ulmar
