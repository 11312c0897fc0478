// Cost of a log record: written (console line to /dev/null or a file) and
// filtered (below the level). Goals: filtered well under 100 ns, written
// under 2 µs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "pkg/log/log.hpp"

namespace {

using namespace qel;
using namespace std::chrono_literals;

// A realistic record of the saver: a message hash, a size and a duration.
constexpr const char* kHash = "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f";

void RecordThree(const log::Logger& l, bool debug, int64_t i) {
  log::Fields f = {log::String("hash", kHash), log::Int("size", i), log::Duration("took", 1234567ns)};
  if (debug) {
    l.Debug("message saved", f);
  } else {
    l.Info("message saved", f);
  }
}

// Installed before any benchmark runs, so that threads of one benchmark never
// race with InitLogger; the benchmarks that change it put it back.
[[maybe_unused]] const bool kDevNullLogger = (log::InitLogger("info", false, {"/dev/null"}), true);

void BM_InfoWritten_DevNull(benchmark::State& state) {
  auto l = log::Instance().With({log::String("component", "Saver")});
  int64_t i = 0;
  for (auto _ : state) RecordThree(l, false, ++i);
}
BENCHMARK(BM_InfoWritten_DevNull)->Threads(1)->Threads(2);

void BM_InfoWrittenWithCaller_DevNull(benchmark::State& state) {
  log::InitLogger("info", true, {"/dev/null"});
  auto l = log::Instance().With({log::String("component", "Saver")});
  int64_t i = 0;
  for (auto _ : state) RecordThree(l, false, ++i);
  log::InitLogger("info", false, {"/dev/null"});
}
BENCHMARK(BM_InfoWrittenWithCaller_DevNull);

// A real file on the temporary file system; bounded so the file stays small.
void BM_InfoWritten_TempFile(benchmark::State& state) {
  char path[] = "/tmp/qel-log-bench-XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  log::InitLogger("info", false, {path});
  auto l = log::Instance().With({log::String("component", "Saver")});
  int64_t i = 0;
  for (auto _ : state) RecordThree(l, false, ++i);
  log::InitLogger("info", false, {"/dev/null"});
  ::unlink(path);
}
BENCHMARK(BM_InfoWritten_TempFile)->Iterations(200000);

// Filtered: the fields are still built by the caller (the 56-character hash
// takes one heap allocation), the record is dropped at the level check.
void BM_DebugFiltered(benchmark::State& state) {
  auto l = log::Instance().With({log::String("component", "Saver")});
  int64_t i = 0;
  for (auto _ : state) RecordThree(l, true, ++i);
}
BENCHMARK(BM_DebugFiltered);

// Filtered with short texts only: no allocation at all.
void BM_DebugFiltered_ShortFields(benchmark::State& state) {
  auto l = log::Instance().With({log::String("component", "Saver")});
  int64_t i = 0;
  for (auto _ : state) {
    l.Debug("message saved", {log::String("id", "abc"), log::Int("size", ++i), log::Bool("ok", true)});
  }
}
BENCHMARK(BM_DebugFiltered_ShortFields);

}  // namespace
