// A small program around the process logger, so that tests can see what a
// real process writes on standard output and error and how it exits.
//
//   log_probe fallback <path>          init with an output that cannot open, then log
//   log_probe sample <n>               the fallback logger fed n identical records
//   log_probe default                  records through the default logger
//   log_probe child-before-init <path> a child taken before InitLogger, then init
//   log_probe fatal                    a fatal record, then a record that must not appear
//   log_probe print-info <text>
//   log_probe print-fatal <code> <text>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/common/error.hpp"
#include "pkg/log/log.hpp"

using namespace qel;  // log:: below is qel::log

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string_view cmd = argv[1];
  if (cmd == "fallback" && argc == 3) {
    log::InitLogger("debug", true, {"stdout", argv[2]});
    auto l = log::Instance().With({log::String("component", "probe")});
    l.Debug("dropped debug");
    l.Info("probe info", {log::String("k", "v"), log::Int("n", 7)});
    l.Error("probe error", {log::Err(common::Error::New("boom"))});
    return 0;
  }
  if (cmd == "sample" && argc == 3) {
    log::InitLogger("info", false, {"/nonexistent-qel-dir/x.log"});
    int n = std::atoi(argv[2]);
    auto l = log::Instance();
    for (int i = 0; i < n; ++i) l.Info("same message", {log::Int("i", i)});
    l.Info("other message");
    l.Warn("same message");
    return 0;
  }
  if (cmd == "default" && argc == 2) {
    auto l = log::Instance();
    l.Debug("dropped debug");
    l.Info("default info", {log::Bool("b", true)});
    l.Warn("default warn");
    return 0;
  }
  if (cmd == "child-before-init" && argc == 3) {
    auto early = log::Instance().With({log::String("component", "early")});
    log::InitLogger("debug", false, {argv[2]});
    early.Debug("early debug");  // the default logger stays at info
    early.Info("early info");
    log::Instance().Debug("late debug");
    return 0;
  }
  if (cmd == "fatal" && argc == 2) {
    auto l = log::Instance().With({log::String("component", "probe")});
    l.Fatal("fatal record", {log::Int("code", 3)});
  }
  if (cmd == "print-info" && argc == 3) {
    log::PrintInfo("{} {}", argv[2], 42);
    return 0;
  }
  if (cmd == "print-fatal" && argc == 4) {
    log::PrintFatalAndExit(std::atoi(argv[2]), "{}", argv[3]);
  }
  std::fprintf(stderr, "log_probe: bad arguments\n");
  return 2;
}
