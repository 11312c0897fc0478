// Events as the ingestion service takes them (one JSON object each), and the
// envelope that carries one event in a POST body.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.hpp"

namespace qel::sentry {

enum class Level { Debug, Info, Warning, Error, Fatal };

// "debug", "info", "warning" (or "warn"), "error", "fatal"; anything else is Info.
Level ParseLevel(std::string_view text);
const char* LevelName(Level l);

using Tags = std::map<std::string, std::string>;

struct ExceptionValue {
  std::string type;
  std::string value;
};

struct Event {
  std::string eventId;  // 32 lowercase hex characters
  std::chrono::system_clock::time_point timestamp;
  Level level = Level::Error;
  std::string serverName;
  std::string release;
  std::string environment;
  Tags tags;
  // Either an exception chain (innermost cause first) or a message.
  std::vector<ExceptionValue> exception;
  std::optional<std::string> message;
  // Set on an exception that nothing handled (a crash).
  bool unhandled = false;
};

// 16 random bytes as 32 lowercase hex characters.
std::string NewEventID();

// An error event for err: one exception value per error in its cause chain.
Event NewErrorEvent(const common::Error& err);
// A fatal event for an exception that escaped a task.
Event NewCrashEvent(std::string type, std::string what);
Event NewMessageEvent(std::string text, Level level);

// The event as JSON text. Invalid UTF-8 in any text is replaced, never thrown on.
std::string EventJSON(const Event& ev);
// Envelope header, item header and event, one per line.
std::string BuildEnvelope(const Event& ev, std::chrono::system_clock::time_point sentAt);

// RFC 3339 UTC with milliseconds: 2024-05-01T10:20:30.123Z
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace qel::sentry
