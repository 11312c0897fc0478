// The JSON context of a record: child fields then record fields, JSON
// escaping, numbers, durations; and that every context parses as JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/log/log.hpp"
#include "tests/log/log_test_util.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::log {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::Split;

// Writes one record per entry of fields through a fresh file logger and
// returns the context part of each line.
class ContextTest : public ::testing::Test {
 protected:
  // Caller output is off, so each line has time, level, message and context: four tab-separated
  // parts.
  void SetUp() override {
    path_ = dir_ / "node.log";
    InitLogger("debug", false, {path_});
  }
  std::vector<std::string> Contexts() {
    std::vector<std::string> out;
    for (const auto& line : Lines(testutil::ReadFile(path_))) {
      auto parts = Split(line, '\t');
      // A line without context yields a marker that holds the whole line, so a failed comparison
      // shows what was written.
      out.push_back(parts.size() == 4 ? parts[3] : "<no context: " + line + ">");
    }
    return out;
  }
  testutil::TempDir dir_;
  std::string path_;
};

TEST_F(ContextTest, ChildFieldsComeFirstInOrder) {
  auto parent = Instance();
  // Child fields are kept in the order given and go before any record fields.
  auto child = parent.With({String("component", "Saver"), Int("a", 1)});
  auto grandchild = child.With({Bool("b", true)});
  // The duplicate key "a" is not merged: the child's value and the record's value both appear, in
  // that order.
  grandchild.Info("m", {String("c", "x"), Int("a", 2)});
  // A record without fields of its own still carries every inherited child field.
  grandchild.Info("m");
  child.Info("m", {Int("d", 4)});
  parent.Info("m", {Int("e", 5)});
  // With on an empty list adds nothing, so the context holds only the record's field.
  parent.With({}).Info("m", {Int("f", 6)});
  EXPECT_EQ(Contexts(), (std::vector<std::string>{
                            R"({"component": "Saver", "a": 1, "b": true, "c": "x", "a": 2})",
                            R"({"component": "Saver", "a": 1, "b": true})",
                            R"({"component": "Saver", "a": 1, "d": 4})",
                            R"({"e": 5})",
                            R"({"f": 6})",
                        }));
}

TEST_F(ContextTest, StringsAreEscapedAsJSON) {
  struct Case {
    std::string in;
    std::string encoded;  // as written, quotes included
    std::string decoded;  // what a JSON reader gets back
  };
  const Case cases[] = {
      {"plain", R"("plain")", "plain"},
      {"q\"b\\s/", R"("q\"b\\s/")", "q\"b\\s/"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")", "a\nb\tc\rd"},
      {std::string("\x01\x1f\0z", 4), R"("\u0001\u001f\u0000z")", std::string("\x01\x1f\0z", 4)},
      {"é€😀", "\"é€😀\"", "é€😀"},
      {"<b>&\x7f", "\"<b>&\x7f\"", "<b>&\x7f"},
      // Bytes that are not UTF-8 become U+FFFD, one per byte.
      {"a\xff", R"("a\ufffd")", "a\xef\xbf\xbd"},
      {"\xc3", R"("\ufffd")", "\xef\xbf\xbd"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  // Each case is one record with the single field "k", so got[i] lines up with cases[i].
  for (const auto& c : cases) Instance().Info("m", {String("k", c.in)});
  // Keys pass through the same escaping as values.
  Instance().Info("m", {String("we\"ird\nkey", "v")});
  auto got = Contexts();
  // ASSERT rather than EXPECT, so the loop below never indexes past what was written.
  ASSERT_EQ(got.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].encoded);
    EXPECT_EQ(got[i], "{\"k\": " + cases[i].encoded + "}");
    // Parsing with exceptions off returns a discarded value on invalid JSON instead of throwing,
    // and that is checked before reading "k".
    auto j = nlohmann::json::parse(got[i], nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << got[i];
    EXPECT_EQ(j["k"].get<std::string>(), cases[i].decoded);
  }
  EXPECT_EQ(got.back(), R"({"we\"ird\nkey": "v"})");
}

TEST_F(ContextTest, NumbersAndDurations) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    Field field;
    std::string value;
  };
  const Case cases[] = {
      {Int("v", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Uint("v", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Float("v", 1.5), "1.5"},
      {Float("v", -0.25), "-0.25"},
      {Float("v", 3), "3"},
      {Float("v", 1e20), "1e+20"},
      {Float("v", 0.1 + 0.2), "0.30000000000000004"},
      // JSON has no NaN or infinity: they go out as strings.
      {Float("v", std::nan("")), R"("NaN")"},
      {Float("v", kInf), R"("+Inf")"},
      {Float("v", -kInf), R"("-Inf")"},
      {Bool("v", true), "true"},
      // Durations: milliseconds, a fraction only when needed.
      {Duration("v", 0ns), "0"},
      {Duration("v", 1500ms), "1500"},
      {Duration("v", 90min), "5400000"},
      {Duration("v", 1500us), "1.5"},
      {Duration("v", 1234567ns), "1.234567"},
      {Duration("v", 1ns), "0.000001"},
      {Duration("v", -2500us), "-2.5"},
      {Duration("v", std::chrono::nanoseconds::max()), "9223372036854.775807"},
  };
  for (const auto& c : cases) Instance().Info("m", {c.field});
  auto got = Contexts();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i], "{\"v\": " + cases[i].value + "}");
    // Checks that the quoted NaN and infinity forms keep the line valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(got[i])) << got[i];
  }
}

TEST_F(ContextTest, ErrorFieldCarriesTheWholeChain) {
  auto cause = common::Error::New("disk full");
  // The cause is wrapped in a formatted error, and the "error" field must show the full text, the
  // outer message followed by the cause.
  auto err = common::Errorf("failed to save: {}", cause);
  Instance().With({String("component", "Saver")}).Error("save failed", {Err(err)});
  EXPECT_EQ(Contexts(), (std::vector<std::string>{
                            R"({"component": "Saver", "error": "failed to save: disk full"})"}));
}

}  // namespace
}  // namespace qel::log
