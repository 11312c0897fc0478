#include "pkg/log/log.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "pkg/log/core.hpp"
#include "pkg/log/encode.hpp"

namespace qel::log {

Level ParseLevel(std::string_view t) {
  if (t == "debug") return Level::Debug;
  if (t == "info") return Level::Info;
  if (t == "warn") return Level::Warn;
  if (t == "error") return Level::Error;
  if (t == "dpanic") return Level::DPanic;
  return Level::Info;
}

Logger::Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}

bool Logger::Enabled(Level l) const { return core_->Enabled(l); }

void Logger::Log(Level l, std::string_view msg, Fields f, Loc loc) const {
  if (!core_->Enabled(l)) return;
  core_->Write(l, msg, context_, f, loc);
}

void Logger::Fatal(std::string_view msg, Fields f, Loc loc) const {
  core_->Write(Level::Fatal, msg, context_, f, loc);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

Logger Logger::With(Fields fields) const {
  Logger child = *this;
  for (const auto& f : fields) {
    if (!child.context_.empty()) child.context_ += ", ";
    AppendMember(child.context_, f);
  }
  return child;
}

namespace {
std::mutex g_mu;
std::shared_ptr<Core> g_core;  // guarded by g_mu
}  // namespace

Logger Instance() {
  std::lock_guard lk(g_mu);
  if (!g_core) g_core = MakeConsoleCore(Level::Info, false, {"stdout"}).value();
  return Logger(g_core);
}

void InitLogger(std::string_view level, bool addCaller, const std::vector<std::string>& outputPaths) {
  std::vector<std::string> paths = outputPaths;
  if (paths.empty()) paths.push_back("stdout");
  auto core = MakeConsoleCore(ParseLevel(level), addCaller, paths);
  std::shared_ptr<Core> installed;
  if (core) {
    installed = *core;
  } else {
    std::string line = "ERROR: failed to init logger " + core.error().Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    installed = MakeFallbackCore();
  }
  std::lock_guard lk(g_mu);
  g_core = installed;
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
