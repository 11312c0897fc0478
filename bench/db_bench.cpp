// Throughput of saving message rows (Meta::Save: one transaction with the
// message row, its sender and two recipients) into a fresh index file in WAL
// mode, from one and from four threads, with synchronous=FULL (SQLite's
// default for WAL in this build, and what the node runs with) against NORMAL.
//
// FULL syncs the WAL at every commit, so a 201 means the rows survive a power
// cut; NORMAL syncs only at checkpoints and may lose the last commits (never
// corrupt the file). Run on the disk the node will use: a tmpfs hides the cost.
// QEL_BENCH_DIR picks the directory (default: the system temporary directory).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "pkg/data/models/meta.hpp"
#include "pkg/db/db.hpp"

namespace {

using namespace qel;

std::filesystem::path g_dir;
std::atomic<uint64_t> g_next{0};

void Setup(bool full) {
  const char* base = std::getenv("QEL_BENCH_DIR");
  std::string tmpl =
      ((base && *base) ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
      "qeldbbench-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  g_dir = tmpl;
  auto db = db::DB::Open((g_dir / "index.db").string(), false);
  if (!db) {
    fmt::print(stderr, "open: {}\n", db.error().Text());
    std::abort();
  }
  // Only the writer connection commits, so its setting is the one that counts.
  auto w = (*db)->Write(common::Context::Background());
  if (!w || !(*w)->ExecScript(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) std::abort();
  db::SetForTesting(*db);
}

void Teardown() {
  db::SetForTesting(nullptr);
  std::filesystem::remove_all(g_dir);
}

void BM_MetaSave(benchmark::State& state) {
  bool full = state.range(0) == 1;
  if (state.thread_index() == 0) Setup(full);
  for (auto _ : state) {
    uint64_t n = g_next.fetch_add(1);
    models::Meta m = models::NewMeta();
    m.SetEmailObject(fmt::format("{:056x}", n), 76800, false)
        .SetSender("5e0d3f1c0f6b4b0d8d6a9f0e4c1b2a3d5e0d3f1c0f6b4b0d8d6a9f0e4c1b2a3d")
        .SetRcpt("a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90")
        .SetRcpt("0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0");
    auto saved = m.Save();
    if (!saved || !*saved) {
      state.SkipWithError(saved ? "row existed" : saved.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) Teardown();
}

BENCHMARK(BM_MetaSave)
    ->ArgName("syncFull")
    ->Arg(1)
    ->Arg(0)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
