/*
 * Provides loggers that hold a shared core plus a pre-encoded context of fields, and the
 * process-wide core they are taken from. Instance lazily installs an info-level stdout console
 * core; InitLogger builds a new core outside the lock and swaps it in, falling back to the JSON
 * core when an output can't be opened. Loggers already handed out keep the core they copied.
 */
#include "pkg/log/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "pkg/log/core.hpp"

namespace qel::log {

Level ParseLevel(std::string_view t) {
  if (t == "debug") return Level::Debug;
  if (t == "info") return Level::Info;
  if (t == "warn") return Level::Warn;
  if (t == "error") return Level::Error;
  if (t == "dpanic") return Level::DPanic;
  // "panic", "fatal" and any unknown text all give Info.
  return Level::Info;
}

Logger::Logger(std::shared_ptr<Core> core) : core_(std::move(core)), level_(core_->MinLevel()) {}

void Logger::Write(Level l, std::string_view msg, Fields f, const Loc& loc) const {
  core_->Write(l, msg, context_, f, loc);
}

void Logger::Fatal(std::string_view msg, Fields f, Loc loc) const {
  Write(Level::Fatal, msg, f, loc);
  // _Exit skips atexit handlers and stdio's own flushing, so buffered output is flushed here
  // first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

Logger Logger::With(Fields fields) const {
  Logger child = *this;
  // The child gets a copy of the parent's context and extends it, leaving the parent unchanged.
  core_->AppendContext(child.context_, fields);
  return child;
}

namespace {

// Never destroyed: records may still be written from static destructors and
// from tasks that outlive main.
struct Global {
  std::mutex mu;
  std::shared_ptr<Core> core;  // guarded by mu
};

Global& G() {
  static Global* g = new Global;
  return *g;
}

}  // namespace

Logger Instance() {
  Global& g = G();
  std::lock_guard lk(g.mu);
  // Cannot fail: "stdout" opens no file.
  if (!g.core) g.core = MakeConsoleCore(Level::Info, false, {"stdout"}).value();
  return Logger(g.core);
}

void InitLogger(std::string_view level, bool addCaller, const std::vector<std::string>& outputPaths) {
  std::vector<std::string> paths = outputPaths;
  if (paths.empty()) paths.push_back("stdout");
  auto core = MakeConsoleCore(ParseLevel(level), addCaller, paths);
  std::shared_ptr<Core> installed;
  if (core) {
    installed = *std::move(core);
  } else {
    // The failure goes to stdout as plain text because no working core exists yet.
    std::string line = "ERROR: failed to init logger " + core.error().Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    installed = MakeFallbackCore();
  }
  Global& g = G();
  std::lock_guard lk(g.mu);
  g.core = std::move(installed);
}

void PrintInfoText(std::string_view text) {
  std::string line = "[INFO]: ";
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void PrintFatalText(int code, std::string_view text) {
  std::string line = "[FATAL]: ";
  line.append(text);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace qel::log
