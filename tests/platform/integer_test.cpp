#include "platform/integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ulmar {
namespace {

// What one text gives: a value, or the error's text.
std::string outcome(const Result<std::int64_t>& r) {
  return r ? std::to_string(*r) : r.error().message();
}
std::string outcome(const Result<std::uint64_t>& r) {
  return r ? std::to_string(*r) : r.error().message();
}

// The two rules part only where underscores stand; a YAML reader takes them anywhere.
TEST(IntegerText, RulesDifferOnlyInUnderscores) {
  struct Case {
    const char* text;
    const char* betweenDigits;
    const char* dropped;
  };
  const Case cases[] = {
      {"0", "0", "0"},
      {"-17", "-17", "-17"},
      {"+0x1F", "31", "31"},
      {"017", "15", "15"},
      {"0o17", "15", "15"},
      {"0B101", "5", "5"},
      {"1_000", "1000", "1000"},
      {"0x_1F", "31", "31"},
      {"_1", "parse error", "1"},
      {"1_", "parse error", "1"},
      {"1__0", "parse error", "10"},
      {"-_1", "parse error", "-1"},
      {"_-1", "parse error", "-1"},
      {"0x_", "parse error", "parse error"},
      {"08", "parse error", "parse error"},
      {"0x", "parse error", "parse error"},
      {"0xg", "parse error", "parse error"},
      {"", "parse error", "parse error"},
      {"_", "parse error", "parse error"},
      {"1.5", "parse error", "parse error"},
      {"-0x8000000000000000", "-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "value out of range", "value out of range"},
      {"-9_223_372_036_854_775_809", "value out of range", "value out of range"},
      // Misplaced underscores are found before the signed range is checked.
      {"_9223372036854775808", "parse error", "value out of range"},
      // Past 64 bits the range ends the reading, before a later bad digit.
      {"99999999999999999999x", "value out of range", "value out of range"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(parseInteger(c.text, Underscores::BetweenDigits)), c.betweenDigits) << c.text;
    EXPECT_EQ(outcome(parseInteger(c.text, Underscores::Dropped)), c.dropped) << c.text;
  }
}

TEST(IntegerText, UnsignedMagnitudeTakesNoSign) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"9223372036854775808", "9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"0xffff_ffff_ffff_ffff", "18446744073709551615"},
      {"18446744073709551616", "value out of range"},
      {"+1", "parse error"},
      {"-1", "parse error"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(parseUnsignedInteger(c.text, Underscores::Dropped)), c.want) << c.text;
}

}  // namespace
}  // namespace ulmar
