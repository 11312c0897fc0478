#include "pkg/sentry/event.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace qel::sentry {
namespace {

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Event, EnvelopeCarriesHeaderItemAndEventWithExactLength) {
  auto cause = common::Error::New("disk full");
  Event ev = NewErrorEvent(common::Errorf("failed to save: {}", cause));
  ev.serverName = "node1";
  ev.tags = {{"storage_id", "s-1"}};
  std::string env =
      BuildEnvelope(ev, std::chrono::system_clock::time_point{std::chrono::milliseconds(1714558830123)});
  auto lines = Lines(env);
  ASSERT_EQ(lines.size(), 3u);
  auto header = nlohmann::json::parse(lines[0]);
  auto item = nlohmann::json::parse(lines[1]);
  auto event = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(header["event_id"], ev.eventId);
  EXPECT_EQ(header["sent_at"], "2024-05-01T10:20:30.123Z");
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], lines[2].size());
  EXPECT_TRUE(std::regex_match(ev.eventId, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(NewEventID(), ev.eventId);
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["server_name"], "node1");
  EXPECT_EQ(event["tags"]["storage_id"], "s-1");
  // The cause chain, innermost first; the last value is the error reported.
  ASSERT_EQ(event["exception"]["values"].size(), 2u);
  EXPECT_EQ(event["exception"]["values"][0]["value"], "disk full");
  EXPECT_EQ(event["exception"]["values"][1]["value"], "failed to save: disk full");
  EXPECT_FALSE(event.contains("message"));
}

TEST(Event, BadUtf8AndHugeTextsStillGiveValidSmallJson) {
  // Error texts can carry raw bytes of file names; the JSON writer must not throw.
  Event ev = NewMessageEvent("bad \xff\xfe name " + std::string(100'000, 'x'), Level::Warning);
  ev.tags = {{"k", "\xc3"}};
  std::string json;
  ASSERT_NO_THROW(json = EventJSON(ev));
  auto j = nlohmann::json::parse(json);
  EXPECT_EQ(j["level"], "warning");
  std::string text = j["message"]["formatted"];
  EXPECT_EQ(text.rfind("bad \xef\xbf\xbd\xef\xbf\xbd name ", 0), 0u);
  EXPECT_LT(json.size(), 20'000u);
}

}  // namespace
}  // namespace qel::sentry
