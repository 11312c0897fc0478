/*
 * Builds the three kinds of event and turns them into the JSON the ingestion service takes. Error
 * events carry the cause chain of a common::Error, crash events carry one unhandled exception, and
 * message events carry a text. Each gets a fresh ID and the current time, and every text is cut to
 * kMaxText bytes. EventJSON renders an event. BuildEnvelope puts an envelope header and an item
 * header before it, one line each, with the item length being the byte size of the event JSON.
 */
#include "pkg/sentry/event.hpp"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "pkg/helpers/helpers.hpp"

namespace qel::sentry {
namespace {

// Texts longer than this are cut; the service truncates them anyway and a
// runaway error text must not push an event over the size limit.
constexpr size_t kMaxText = 8192;

std::string Truncate(std::string s) {
  if (s.size() <= kMaxText) return s;
  size_t n = kMaxText;
  // Do not cut a UTF-8 sequence in half.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  s += "...";
  return s;
}

std::string Dump(const nlohmann::json& j) {
  // No indent, no ASCII escaping, and invalid UTF-8 becomes a replacement character instead of an
  // exception.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Level ParseLevel(std::string_view t) {
  if (t == "debug") return Level::Debug;
  if (t == "warning" || t == "warn") return Level::Warning;
  if (t == "error") return Level::Error;
  if (t == "fatal") return Level::Fatal;
  return Level::Info;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  // Reached only for a value outside the enumerators.
  return "info";
}

std::string NewEventID() {
  auto bytes = helpers::GenerateRandomSlice(16);
  if (bytes) return helpers::ToHex(*bytes);
  // The CSPRNG failing must not cost the report; the ID needs no secrecy.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Two 64-bit values padded to 16 hex digits each make the same 32-character form as the random
  // bytes.
  return fmt::format("{:016x}{:016x}", gen(), gen());
}

Event NewErrorEvent(const common::Error& err) {
  Event ev;
  ev.eventId = NewEventID();
  ev.timestamp = std::chrono::system_clock::now();
  ev.level = Level::Error;
  std::vector<ExceptionValue> chain;
  // The loop walks from the outermost error along Cause() until an error tests false. An error
  // "load config" caused by "open file" gives [load config, open file].
  for (common::Error e = err; e; e = e.Cause()) chain.push_back({"error", Truncate(e.Text())});
  if (chain.empty()) chain.push_back({"error", "<nil>"});
  // The chain is reversed so the innermost cause comes first, as Event expects: [open file, load
  // config].
  ev.exception.assign(chain.rbegin(), chain.rend());
  return ev;
}

Event NewCrashEvent(std::string type, std::string what) {
  Event ev;
  ev.eventId = NewEventID();
  ev.timestamp = std::chrono::system_clock::now();
  ev.level = Level::Fatal;
  ev.exception.push_back({Truncate(std::move(type)), Truncate(std::move(what))});
  ev.unhandled = true;
  return ev;
}

Event NewMessageEvent(std::string text, Level level) {
  Event ev;
  ev.eventId = NewEventID();
  ev.timestamp = std::chrono::system_clock::now();
  ev.level = level;
  ev.message = Truncate(std::move(text));
  return ev;
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Seconds and the millisecond remainder are split from one count, so both come from the same
  // instant.
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string EventJSON(const Event& ev) {
  nlohmann::json j = {
      {"event_id", ev.eventId},        {"timestamp", FormatTimestamp(ev.timestamp)},
      {"platform", "native"},          {"level", LevelName(ev.level)},
      {"server_name", ev.serverName},  {"release", ev.release},
      {"environment", ev.environment}, {"tags", ev.tags},
  };
  if (!ev.exception.empty()) {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& x : ev.exception) {
      nlohmann::json v = {{"type", x.type}, {"value", x.value}};
      // Each value of an unhandled event is marked not handled.
      if (ev.unhandled) v["mechanism"] = {{"type", "panic"}, {"handled", false}};
      values.push_back(std::move(v));
    }
    j["exception"] = {{"values", std::move(values)}};
  }
  // The message key is added only when a message is set.
  if (ev.message) j["message"] = {{"formatted", *ev.message}};
  return Dump(j);
}

std::string BuildEnvelope(const Event& ev, std::chrono::system_clock::time_point sentAt) {
  std::string body = EventJSON(ev);
  nlohmann::json header = {{"event_id", ev.eventId}, {"sent_at", FormatTimestamp(sentAt)}};
  // length is the byte size of the body, so the body can hold any text without the service having
  // to look for its end.
  nlohmann::json item = {{"type", "event"}, {"length", body.size()}};
  return Dump(header) + "\n" + Dump(item) + "\n" + body + "\n";
}

}  // namespace qel::sentry
