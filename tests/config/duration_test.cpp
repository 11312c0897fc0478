/*
 * Tests that ParseDuration accepts and rejects duration texts in the forms and error wording of
 * Go's time package, and that FormatDuration writes the shortest such form. Each table-driven test
 * runs its cases under SCOPED_TRACE so that a failure names the input text. The format test also
 * feeds each output back through ParseDuration to check that the two functions agree.
 */
#include "pkg/config/duration.hpp"

#include <gtest/gtest.h>

namespace qel::config {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Fractions reach nanosecond precision: "1.000000001s" keeps its last digit, and one third of an
// hour written with 19 digits must come out as exactly 1200000000000ns, which is 20 minutes. The
// two int64 extremes are the ends of the accepted range.
TEST(ParseDuration, AcceptsGoForms) {
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration{0}},
      {"-0", Duration{0}},
      {"90s", seconds(90)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"-2s", seconds(-2)},
      {"+5m", minutes(5)},
      {"300ms", milliseconds(300)},
      {"1us", microseconds(1)},
      {"1\xC2\xB5s", microseconds(1)},  // micro sign
      {"1\xCE\xBCs", microseconds(1)},  // Greek mu
      {"15ns", nanoseconds(15)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"2h45m30.5s", hours(2) + minutes(45) + milliseconds(30500)},
      {"1.000000001s", nanoseconds(1000000001)},
      {"0.3333333333333333333h", nanoseconds(1200000000000)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    // ASSERT rather than EXPECT ends the case before d-> is read on an error result, and the
    // streamed text shows why parsing failed.
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    // Compares raw ticks of Duration, so seconds(90) and minutes(90) must have been converted
    // exactly on construction.
    EXPECT_EQ(d->count(), c.want.count());
  }
}

// Overflow is reported as a plain invalid duration. One past INT64_MAX nanoseconds fails this way,
// and so does 3000000h, which is 1.08e19ns against a limit near 9.22e18. A unit is all the text
// after the number up to the next digit, which is why "1h 30m" reports the unit "h ".
TEST(ParseDuration, RejectsWithGoTexts) {
  const struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"60", "time: missing unit in duration \"60\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
      {"--1s", "time: invalid duration \"--1s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Text(), c.err);
  }
}

// From one minute upward, lower units are written even when they are zero (1m0s), while smaller
// values use a single unit with a fraction, as in 1.5s.
TEST(FormatDuration, WritesShortestForm) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration{0}, "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {milliseconds(250), "250ms"},
      {milliseconds(1500), "1.5s"},
      {minutes(1), "1m0s"},
      {minutes(90), "1h30m0s"},
      {seconds(-2), "-2s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    if (c.d != nanoseconds(INT64_MIN)) {
      // The result is dereferenced without a check, so every listed value other than INT64_MIN
      // must format to text that ParseDuration accepts.
      EXPECT_EQ(ParseDuration(FormatDuration(c.d))->count(), c.d.count());
    }
  }
}

}  // namespace
}  // namespace qel::config
