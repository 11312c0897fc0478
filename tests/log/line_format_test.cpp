// The console record line as a log collector reads it: tab-separated time,
// level, optional caller, message and JSON context.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "pkg/log/encode.hpp"
#include "pkg/log/log.hpp"
#include "tests/log/log_test_util.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::log {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::Split;

TEST(LineFormat, AllPartsWithCallerAndEveryFieldKind) {
  testutil::TempDir dir;
  std::string path = dir / "node.log";
  // Caller output is on, so the line gains a caller part between level and message: five parts.
  InitLogger("info", true, {path});
  // The caller is the line where the call starts, so this must stay directly above the Info call.
  const int line = __LINE__ + 1;
  Instance().Info("hello world", {String("s", "v"), Int("i", -3), Uint("u", 18446744073709551615u),
                                  Float("f", 1.5), Bool("b", false), Duration("d", 1500us),
                                  Err(common::Error::New("bad thing"))});
  std::string text = testutil::ReadFile(path);
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  auto parts = Split(lines[0], '\t');
  ASSERT_EQ(parts.size(), 5u) << lines[0];
  EXPECT_TRUE(std::regex_match(parts[0], std::regex(testing::kTimeRegex))) << parts[0];
  EXPECT_EQ(parts[1], "INFO");
  // Only the last directory and the file name of the source path are kept.
  EXPECT_EQ(parts[2], "log/line_format_test.cpp:" + std::to_string(line));
  EXPECT_EQ(parts[3], "hello world");
  // The duration 1500us is written as 1.5 milliseconds, and the error field goes out under the key
  // "error".
  EXPECT_EQ(parts[4],
            R"({"s": "v", "i": -3, "u": 18446744073709551615, "f": 1.5, "b": false, )"
            R"("d": 1.5, "error": "bad thing"})");
}

TEST(LineFormat, PartCountsFollowCallerAndFields) {
  struct Case {
    bool caller;
    bool fields;
    size_t parts;
  };
  // Three parts are always present (time, level, message); caller and context each add one.
  for (const Case& c : {Case{false, true, 4}, Case{false, false, 3}, Case{true, true, 5},
                        Case{true, false, 4}}) {
    SCOPED_TRACE(::testing::Message() << "caller=" << c.caller << " fields=" << c.fields);
    // A fresh directory per case keeps each file to the single record under test.
    testutil::TempDir dir;
    std::string path = dir / "node.log";
    InitLogger("info", c.caller, {path});
    if (c.fields) {
      Instance().Warn("node is starting", {Int("n", 1)});
    } else {
      Instance().Warn("node is starting");
    }
    std::string text = testutil::ReadFile(path);
    auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    auto parts = Split(lines[0], '\t');
    EXPECT_EQ(parts.size(), c.parts) << lines[0];
    EXPECT_EQ(parts[1], "WARN");
    if (!c.fields) {
      // Nothing, not even a blank or an empty object, after the message.
      EXPECT_TRUE(text.ends_with("\tnode is starting\n")) << text;
    }
  }
}

TEST(LineFormat, LevelNamesInCapitals) {
  testutil::TempDir dir;
  std::string path = dir / "node.log";
  InitLogger("debug", false, {path});
  auto l = Instance();
  l.Debug("m");
  l.Info("m");
  l.Warn("m");
  l.Error("m");
  l.Log(Level::DPanic, "m");
  l.Log(Level::Panic, "m");
  auto lines = Lines(testutil::ReadFile(path));
  std::vector<std::string> levels;
  // Caller output is off here, so the level is part 1; at throws if a line has no tab.
  for (const auto& line : lines) levels.push_back(Split(line, '\t').at(1));
  EXPECT_EQ(levels, (std::vector<std::string>{"DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC"}));
}

// The zone offset comes from the local time zone at the record's instant.
TEST(LineFormat, LocalTimeWithZoneOffset) {
  // The old value is copied because a later setenv may invalidate the pointer getenv returned.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    int64_t epoch_ms;
    const char* want;
  };
  // 2025-03-07T08:05:01.042Z is 1741334701042 ms.
  const Case cases[] = {
      {"UTC0", 1741334701042, "2025-03-07T08:05:01.042Z"},
      {"CET-1", 1741334702042, "2025-03-07T09:05:02.042+0100"},
      {"XYZ+5:30", 1741334703999, "2025-03-07T02:35:03.999-0530"},
      {"UTC0", 1741334704000, "2025-03-07T08:05:04.000Z"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // tzset makes the C library read the new TZ before AppendTime converts to local time.
    tzset();
    std::string out;
    AppendTime(out, std::chrono::system_clock::time_point(std::chrono::milliseconds(c.epoch_ms)));
    EXPECT_EQ(out, c.want) << c.tz;
  }
  // The failures above are EXPECT, not ASSERT, so this restore always runs and later tests see the
  // original zone.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(LineFormat, CallerKeepsLastDirectoryAndFileName) {
  testutil::TempDir dir;
  std::string path = dir / "node.log";
  InitLogger("info", true, {path});
  auto child = Instance().With({String("component", "Saver")});
  const int line = __LINE__ + 1;
  // A record from a child logger still reports the line of this call, not a line inside the
  // logger.
  child.Error("from a child");
  auto parts = Split(Lines(testutil::ReadFile(path)).at(0), '\t');
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[2], "log/line_format_test.cpp:" + std::to_string(line));
}

}  // namespace
}  // namespace qel::log
