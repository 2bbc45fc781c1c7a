/*
 * Table tests for parseDuration and formatDuration. Accepted texts are an optional sign followed
 * by number-and-unit pairs in any order, whose sum must fit in a signed 64-bit nanosecond count.
 * Refused texts give an error whose message quotes the whole input in fixed wording.
 * formatDuration writes the largest units first, and its output must parse back to the same value
 * and equal what the fmt formatter gives for nanoseconds.
 */
#include "platform/duration.h"

#include <gtest/gtest.h>

namespace ulmar {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// One accepted text and the nanosecond count it must give.
struct Good {
  const char* text;
  nanoseconds want;
};

TEST(ParseDuration, Accepts) {
  // A dot may stand with digits on only one side, as in "5.s" and ".5s". 9007199254740993 is
  // 2^53+1, which a double cannot hold, so the integer part must be kept exactly.
  // nanoseconds::min() is reachable only through the minus sign, because the same digits without
  // it overflow and are refused below.
  const Good cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"1m30s", 90s},
      {"1.5s", 1500ms},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", 9007199254740993ns},
      {"9223372036854775807ns", nanoseconds::max()},
      {"9223372036854775.807us", nanoseconds::max()},
      {"9223372036s854ms775us807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"-9223372036854775.808us", nanoseconds::min()},
      {"-2562047h47m16.854775808s", nanoseconds::min()},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    // ASSERT stops at the first refused text, so got-> is never read from an error.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// Every failure quotes the input as given. An unknown unit is also quoted on its own, including a
// leading space as in "1 s". A number without a unit is reported as a missing unit, even after a
// complete pair as in "1s2". Overflow gives the plain "invalid duration" text, not a separate
// range message.
TEST(ParseDuration, RefusesWithTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036s854ms775us808ns", R"(time: invalid duration "9223372036s854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& [text, want] : cases) {
    auto got = parseDuration(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
}

// Zero prints as "0s". Below one second the unit is the largest one with a whole part (ns, µs,
// ms). From one second up the form is h, m, s, with seconds carrying up to nine fraction digits;
// once there are hours, zero minutes and seconds are still written, as in "2h0m0s".
TEST(FormatDuration, GoForms) {
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {2200us, "2.2ms"},
      {100ms, "100ms"},
      {1700ms, "1.7s"},
      {3300ms, "3.3s"},
      {10s, "10s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {2h, "2h0m0s"},
      {8min + 1ns, "8m0.000000001s"},
      {-10s, "-10s"},
      {-1ns, "-1ns"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(formatDuration(d), want) << d.count();
    // The fmt formatter for nanoseconds must give the same text as formatDuration.
    EXPECT_EQ(fmt::format("{}", d), want);
  }
}

// Each value, formatted and parsed back, must give the same count, including microsecond forms
// written with the µ sign and a negative value.
TEST(FormatDuration, RoundTrips) {
  for (nanoseconds d : std::initializer_list<nanoseconds>{1ns, 999ns, 1us, 1234567ns, 59s, 61s, 3601s, 123456789012345ns, -7ms}) {
    auto back = parseDuration(formatDuration(d));
    ASSERT_TRUE(back) << formatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace ulmar
