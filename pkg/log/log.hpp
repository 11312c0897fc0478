// The process logger: levelled records of a message and typed fields, one
// console line each, and the plain "[INFO]: " / "[FATAL]: " console writer used
// before the logger is configured.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/common/error.hpp"

namespace qel::log {

enum class Level { Debug, Info, Warn, Error, DPanic, Panic, Fatal };

// "debug", "info", "warn", "error", "dpanic" (exact); anything else is Info.
Level ParseLevel(std::string_view text);

// One typed field of a record.
struct Field {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, common::Error,
                             std::chrono::nanoseconds>;
  std::string key;
  Value value;
};

inline Field String(std::string key, std::string_view v) { return {std::move(key), std::string(v)}; }
inline Field Int(std::string key, int64_t v) { return {std::move(key), v}; }
inline Field Uint(std::string key, uint64_t v) { return {std::move(key), v}; }
inline Field Float(std::string key, double v) { return {std::move(key), v}; }
inline Field Bool(std::string key, bool v) { return {std::move(key), v}; }
inline Field Duration(std::string key, std::chrono::nanoseconds v) { return {std::move(key), v}; }
// The error field: key "error", value the error's text.
inline Field Err(const common::Error& e) { return {"error", e}; }

class Core;  // where records go; shared by a logger and its children

using Fields = std::initializer_list<Field>;
using Loc = std::source_location;

class Logger {
 public:
  explicit Logger(std::shared_ptr<Core> core);

  // False for records below the configured level; such records cost only this
  // comparison (plus building the fields the caller passed).
  bool Enabled(Level l) const { return l >= level_; }

  void Debug(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const {
    Log(Level::Debug, msg, f, loc);
  }
  void Info(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const {
    Log(Level::Info, msg, f, loc);
  }
  void Warn(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const {
    Log(Level::Warn, msg, f, loc);
  }
  void Error(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const {
    Log(Level::Error, msg, f, loc);
  }
  // Writes the record, then ends the process with exit code 1.
  [[noreturn]] void Fatal(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const;

  // Writes a record of any level when enabled; never exits (see Fatal).
  void Log(Level l, std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const {
    if (Enabled(l)) Write(l, msg, f, loc);
  }

  // A child that adds `fields` to every record, written before the record's
  // own. It writes through the same outputs as this logger for its whole life.
  Logger With(Fields fields) const;

 private:
  void Write(Level l, std::string_view msg, Fields f, const Loc& loc) const;

  std::shared_ptr<Core> core_;
  Level level_;
  std::string context_;  // the child's fields, encoded by core_ as JSON members
};

// The process logger: the configured one after InitLogger, else the default
// (info level, no caller, standard output). Created at most once.
Logger Instance();

// Builds and installs the process logger. Never fails: if an output cannot be
// opened it prints "ERROR: failed to init logger <err>" on standard output and
// installs the fallback JSON logger on standard error.
void InitLogger(std::string_view level, bool addCaller, const std::vector<std::string>& outputPaths);

// "[INFO]: <text>\n" on standard output.
void PrintInfoText(std::string_view text);
// "[FATAL]: <text>" on standard output (no line feed added), then exit(code).
[[noreturn]] void PrintFatalText(int code, std::string_view text);

template <class... Args>
void PrintInfo(fmt::format_string<Args...> f, Args&&... args) {
  PrintInfoText(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
[[noreturn]] void PrintFatalAndExit(int code, fmt::format_string<Args...> f, Args&&... args) {
  PrintFatalText(code, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace qel::log
