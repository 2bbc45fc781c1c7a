/*
 * Tests how a YAML "flags" mapping becomes command-line arguments, and the helpers that type and
 * format its scalars. Table cases go through render, which loads a document and passes its "flags"
 * node to buildArgs, while the later tests call buildArgs on a Map directly and check floatForm,
 * typePlainScalar and parseTimestamp on their own. The table fixes the rules: exact true values
 * give a bare flag, false values give nothing, null gives "<nil>", and sequences and maps have
 * their own written forms.
 */
#include "tessark/options.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ulmar::tessark {
namespace {

// When the document has no "flags" key the node passed on is undefined, and buildArgs then yields
// an empty list, as the EmptyAbsentAndNullFlagsGiveNothing test checks.
std::vector<std::string> render(const std::string& yaml) {
  return buildArgs(YAML::Load(yaml)["flags"]);
}

struct RenderCase {
  // Lines are written without indentation; the test body indents every line, nested ones included,
  // by two more spaces.
  std::string yaml;  // the flags mapping's entries, one per line
  std::vector<std::string> args;
};

// gtest calls this overload to name a failing parameter; newlines become " | " so a case such as
// "a: 1\nb: x" prints on one line as "a: 1 | b: x".
void PrintTo(const RenderCase& c, std::ostream* os) {
  for (char ch : c.yaml) *os << (ch == '\n' ? std::string(" | ") : std::string(1, ch));
}

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, Renders) {
  const auto& c = GetParam();
  // The document is rebuilt line by line so each entry sits under "flags:"; for example
  // "classifiers:\n  - a.xml" becomes "flags:\n  classifiers:\n    - a.xml\n".
  std::string doc = "flags:\n";
  std::size_t i = 0;
  while (i < c.yaml.size()) {
    std::size_t j = c.yaml.find('\n', i);
    // The last line has no newline of its own, so find returns npos and the slice runs to the end;
    // an empty case leaves the document as just "flags:\n".
    if (j == std::string::npos) j = c.yaml.size();
    doc += "  " + c.yaml.substr(i, j - i) + "\n";
    i = j + 1;
  }
  EXPECT_EQ(render(doc), c.args) << c.yaml;
}

// Only true, True and TRUE give a bare flag, and only false, False and FALSE drop it; yes, on or
// mixed-case spellings stay text. A leading 0 reads as octal when the digits allow it (017 gives
// 15, 08 gives 8). Values past int64 fall back to uint64 and then to a double, while hex past
// uint64 stays text. Top-level sequences join with commas, nested ones use brackets with spaces,
// and maps print as map[...] sorted by key.
INSTANTIATE_TEST_SUITE_P(
    Examples, RenderTest,
    ::testing::Values(
        RenderCase{"listen: \":9000\"", {"--listen=:9000"}},
        RenderCase{"listen: ':9000'", {"--listen=:9000"}},
        RenderCase{"threshold: 25", {"--threshold=25"}},
        RenderCase{"threshold: 25.0", {"--threshold=25"}},
        RenderCase{"pbkdf2-iters: 1e6", {"--pbkdf2-iters=1e+06"}},
        RenderCase{"pbkdf2-iters: 1000000", {"--pbkdf2-iters=1000000"}},
        RenderCase{"verbose: true", {"--verbose"}},
        RenderCase{"verbose: True", {"--verbose"}},
        RenderCase{"verbose: TRUE", {"--verbose"}},
        RenderCase{"verbose: false", {}},
        RenderCase{"verbose: False", {}},
        RenderCase{"verbose: FALSE", {}},
        RenderCase{"verbose: \"true\"", {"--verbose=true"}},
        RenderCase{"verbose: yes", {"--verbose=yes"}},
        RenderCase{"verbose: no", {"--verbose=no"}},
        RenderCase{"verbose: on", {"--verbose=on"}},
        RenderCase{"verbose: off", {"--verbose=off"}},
        RenderCase{"verbose: y", {"--verbose=y"}},
        RenderCase{"verbose: tRUE", {"--verbose=tRUE"}},
        RenderCase{"verbose: fALSE", {"--verbose=fALSE"}},
        RenderCase{"key:", {"--key=<nil>"}},
        RenderCase{"key: ~", {"--key=<nil>"}},
        RenderCase{"key: null", {"--key=<nil>"}},
        RenderCase{"key: Null", {"--key=<nil>"}},
        RenderCase{"key: NULL", {"--key=<nil>"}},
        RenderCase{"key: 'null'", {"--key=null"}},
        RenderCase{"key: nULL", {"--key=nULL"}},
        RenderCase{"classifiers: [a.xml, b.xml]", {"--classifiers=a.xml,b.xml"}},
        RenderCase{"classifiers:\n  - a.xml\n  - b.xml", {"--classifiers=a.xml,b.xml"}},
        RenderCase{"classifiers: []", {"--classifiers="}},
        RenderCase{"classifiers: [a.xml, ~, b.xml]", {"--classifiers=a.xml,<nil>,b.xml"}},
        RenderCase{"mix: [1.5, true]", {"--mix=1.5,true"}},
        RenderCase{"mix: [[a, b], {y: 2, x: 1}, 1e6, 7]", {"--mix=[a b],map[x:1 y:2],1e+06,7"}},
        RenderCase{"key: {b: 2, a: 1}", {"--key=map[a:1 b:2]"}},
        RenderCase{"key: {b: [1, 2], a: {d: ~, c: x}}", {"--key=map[a:map[c:x d:<nil>] b:[1 2]]"}},
        RenderCase{"key: {}", {"--key=map[]"}},
        RenderCase{"clip-duration: 10", {"--clip-duration=10"}},
        RenderCase{"clip-duration: 10s", {"--clip-duration=10s"}},
        RenderCase{"user: 017", {"--user=15"}},
        RenderCase{"user: '017'", {"--user=017"}},
        RenderCase{"user: !!str 017", {"--user=017"}},
        RenderCase{"user: |-\n    017", {"--user=017"}},
        RenderCase{"user: >-\n    017", {"--user=017"}},
        RenderCase{"\"\": true", {"--"}},
        RenderCase{"text: \"a b 'c' \\\"d\\\"\"", {"--text=a b 'c' \"d\""}},
        RenderCase{"text: a b c", {"--text=a b c"}},
        RenderCase{"a: 1\nb: x\nc: true", {"--a=1", "--b=x", "--c"}},
        // Integers in every base, with underscores and signs.
        RenderCase{"n: 0x1F", {"--n=31"}},
        RenderCase{"n: 0X1f", {"--n=31"}},
        RenderCase{"n: 0o17", {"--n=15"}},
        RenderCase{"n: 0b101", {"--n=5"}},
        RenderCase{"n: -0b101", {"--n=-5"}},
        RenderCase{"n: -0x10", {"--n=-16"}},
        RenderCase{"n: +42", {"--n=42"}},
        RenderCase{"n: -42", {"--n=-42"}},
        RenderCase{"n: 1_000_000", {"--n=1000000"}},
        RenderCase{"n: 0", {"--n=0"}},
        RenderCase{"n: -0", {"--n=0"}},
        RenderCase{"n: 9223372036854775807", {"--n=9223372036854775807"}},
        RenderCase{"n: -9223372036854775808", {"--n=-9223372036854775808"}},
        RenderCase{"n: 9223372036854775808", {"--n=9223372036854775808"}},
        RenderCase{"n: 18446744073709551615", {"--n=18446744073709551615"}},
        RenderCase{"n: 0xffffffffffffffff", {"--n=18446744073709551615"}},
        RenderCase{"n: 18446744073709551616", {"--n=1.8446744073709552e+19"}},
        RenderCase{"n: -9223372036854775809", {"--n=-9.223372036854776e+18"}},
        RenderCase{"n: 0x1ffffffffffffffff", {"--n=0x1ffffffffffffffff"}},
        RenderCase{"n: 08", {"--n=8"}},
        RenderCase{"n: 0x", {"--n=0x"}},
        RenderCase{"n: 12:30", {"--n=12:30"}},
        RenderCase{"n: _1", {"--n=_1"}},
        // Floats in the file.
        RenderCase{"f: 1.5", {"--f=1.5"}},
        RenderCase{"f: .5", {"--f=0.5"}},
        RenderCase{"f: -.5", {"--f=-0.5"}},
        RenderCase{"f: 5.0", {"--f=5"}},
        RenderCase{"f: 5.", {"--f=5"}},
        RenderCase{"f: 1e3", {"--f=1000"}},
        RenderCase{"f: 1E-7", {"--f=1e-07"}},
        RenderCase{"f: -0.0", {"--f=-0"}},
        RenderCase{"f: 1e400", {"--f=1e400"}},
        RenderCase{"f: .inf", {"--f=+Inf"}},
        RenderCase{"f: .Inf", {"--f=+Inf"}},
        RenderCase{"f: +.INF", {"--f=+Inf"}},
        RenderCase{"f: -.inf", {"--f=-Inf"}},
        RenderCase{"f: .nan", {"--f=NaN"}},
        RenderCase{"f: .NaN", {"--f=NaN"}},
        RenderCase{"f: .NAN", {"--f=NaN"}},
        RenderCase{"f: .nAn", {"--f=.nAn"}},
        RenderCase{"f: '1.5'", {"--f=1.5"}},
        RenderCase{"f: 1.5.2", {"--f=1.5.2"}},
        // Points in time.
        RenderCase{"t: 2001-12-14", {"--t=2001-12-14 00:00:00 +0000 UTC"}},
        RenderCase{"t: 2001-2-3", {"--t=2001-02-03 00:00:00 +0000 UTC"}},
        RenderCase{"t: 2001-12-14T21:59:43.10Z", {"--t=2001-12-14 21:59:43.1 +0000 UTC"}},
        RenderCase{"t: 2001-12-14t21:59:43Z", {"--t=2001-12-14 21:59:43 +0000 UTC"}},
        RenderCase{"t: 2001-12-14 21:59:43.10", {"--t=2001-12-14 21:59:43.1 +0000 UTC"}},
        RenderCase{"t: 2001-12-14T21:59:43.123456789123-05:00",
                   {"--t=2001-12-14 21:59:43.123456789 -0500 -0500"}},
        RenderCase{"t: 2001-12-14 21:59:43.10 -5", {"--t=2001-12-14 21:59:43.10 -5"}},
        RenderCase{"t: 2001-02-30", {"--t=2001-02-30"}},
        RenderCase{"t: 2000-02-29", {"--t=2000-02-29 00:00:00 +0000 UTC"}},
        RenderCase{"t: 2001-13-01", {"--t=2001-13-01"}},
        RenderCase{"t: 2001-12-14T21:59:43", {"--t=2001-12-14T21:59:43"}},
        RenderCase{"t: '2001-12-14'", {"--t=2001-12-14"}},
        RenderCase{"t: [2001-12-14]", {"--t=2001-12-14 00:00:00 +0000 UTC"}}));

// Empty mapping, null value, absent key and an empty Map all give no arguments.
TEST(BuildArgs, EmptyAbsentAndNullFlagsGiveNothing) {
  EXPECT_TRUE(render("flags: {}").empty());
  EXPECT_TRUE(render("flags:").empty());
  EXPECT_TRUE(render("other: 1").empty());
  EXPECT_TRUE(buildArgs(Map{}).empty());
}

// Keys that YAML types as numbers, booleans or null are written as their source text; a null key
// yields an empty name, hence "--=c".
TEST(BuildArgs, KeysAreTheirText) {
  EXPECT_EQ(render("flags: {5: a, true: b, ~: c}"),
            (std::vector<std::string>{"--5=a", "--true=b", "--=c"}));
}

// Each call must give the same list, so a map with mixed value kinds can be rendered repeatedly
// without its argument order drifting.
TEST(BuildArgs, SameListOnEveryCall) {
  auto flags = std::get<Map>(valueOf(YAML::Load("{a: 1, b: [x, y], c: true, d: 2.5}")).v);
  auto first = buildArgs(flags);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(buildArgs(flags), first);
}

TEST(BuildArgs, TypedValuesRenderByKind) {
  // Arguments come out in the Map's order (u before i), not sorted. The time value has 5000
  // nanoseconds and a 3600 s offset, so epoch 0 prints as 01:00:00.000005 at +0100, and with an
  // empty zone name the offset is written again in its place.
  Map flags = {{"u", Value{uint64_t{18446744073709551615u}}},
               {"i", Value{int64_t{-3}}},
               {"n", Value{Null{}}},
               {"t", Value{TimePoint{0, 5000, 3600, ""}}}};
  EXPECT_EQ(buildArgs(flags),
            (std::vector<std::string>{"--u=18446744073709551615", "--i=-3", "--n=<nil>",
                                      "--t=1970-01-01 01:00:00.000005 +0100 +0100"}));
}

struct FloatCase {
  double value;
  std::string text;
};

// The expected text doubles as the case's printed name.
void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.text; }

class FloatFormTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatFormTest, Form) { EXPECT_EQ(floatForm(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Table, FloatFormTest,
    ::testing::Values(FloatCase{2.0, "2"}, FloatCase{0.5, "0.5"}, FloatCase{100.0, "100"},
                      FloatCase{1e5, "100000"}, FloatCase{1000000.0, "1e+06"},
                      FloatCase{2.5e6, "2.5e+06"}, FloatCase{1000000.5, "1.0000005e+06"},
                      FloatCase{0.0001, "0.0001"}, FloatCase{0.00001, "1e-05"},
                      FloatCase{0.000015, "1.5e-05"}, FloatCase{1e21, "1e+21"},
                      FloatCase{-2.5, "-2.5"}, FloatCase{1.0 / 3.0, "0.3333333333333333"},
                      FloatCase{0.0, "0"}, FloatCase{-0.0, "-0"}, FloatCase{999999.0, "999999"},
                      FloatCase{123456.789, "123456.789"}, FloatCase{0.00012, "0.00012"},
                      FloatCase{1e100, "1e+100"}, FloatCase{1.5e-300, "1.5e-300"},
                      FloatCase{5e-324, "5e-324"},
                      FloatCase{std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
                      FloatCase{-1e-7, "-1e-07"}, FloatCase{0.1, "0.1"},
                      FloatCase{0.1 + 0.2, "0.30000000000000004"},
                      FloatCase{HUGE_VAL, "+Inf"}, FloatCase{-HUGE_VAL, "-Inf"},
                      FloatCase{std::nan(""), "NaN"}));

TEST(TypePlainScalar, Kinds) {
  EXPECT_EQ(typePlainScalar("true"), Value{true});
  EXPECT_EQ(typePlainScalar("42"), Value{int64_t{42}});
  // One past the int64 maximum, so the value is held as uint64 rather than as a double.
  EXPECT_EQ(typePlainScalar("9223372036854775808"), Value{uint64_t{9223372036854775808u}});
  EXPECT_EQ(typePlainScalar("2.5"), Value{2.5});
  EXPECT_EQ(typePlainScalar("abc"), Value{std::string("abc")});
  // An empty plain scalar is null, matching "key:" rendering as "<nil>" in the table.
  EXPECT_EQ(typePlainScalar(""), Value{Null{}});
  EXPECT_TRUE(std::holds_alternative<TimePoint>(typePlainScalar("2020-01-01").v));
}

TEST(ParseTimestamp, InstantAndZone) {
  TimePoint t;
  // The offset is subtracted to get the instant: 01:00 on day two at +01:00 is 00:00 UTC on day
  // two, 86400 seconds after the epoch.
  ASSERT_TRUE(parseTimestamp("1970-01-02T01:00:00+01:00", t));
  EXPECT_EQ(t.unixSeconds, 86400);
  EXPECT_EQ(t.offsetSeconds, 3600);
  ASSERT_TRUE(parseTimestamp("2001-12-14 21:59:43.5", t));
  EXPECT_EQ(t.unixSeconds, 1008367183);
  EXPECT_EQ(t.nanos, 500000000);
  // With no zone in the text the time is taken as UTC and named so.
  EXPECT_EQ(t.zoneName, "UTC");
  // Rejected: an hour of 25, an offset without a colon, and a year of fewer than four digits.
  EXPECT_FALSE(parseTimestamp("2001-12-14T25:00:00Z", t));
  EXPECT_FALSE(parseTimestamp("2001-12-14T21:59:43+0500", t));
  EXPECT_FALSE(parseTimestamp("201-12-14", t));
}

}  // namespace
}  // namespace ulmar::tessark
