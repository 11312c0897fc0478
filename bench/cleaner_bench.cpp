// One cleaner pass that deletes 10,000 messages: the index holds 10,000 rows
// of 76800 bytes each (with their files) and the soft quota is 0, so the first
// batch selects all of them. Each deletion removes a file and runs one
// transaction on the index, so the figure is bounded by the index's commit
// rate on the disk used. QEL_BENCH_DIR picks the directory (default: the
// system temporary directory); run on the node's disk, a tmpfs hides the cost.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/db/db.hpp"
#include "pkg/helpers/helpers.hpp"
#include "pkg/processes/cleaner/cleaner.hpp"

namespace {

using namespace qel;
namespace fs = std::filesystem;

constexpr int kMessages = 10000;

fs::path MakeDir() {
  const char* base = std::getenv("QEL_BENCH_DIR");
  std::string tmpl =
      ((base && *base) ? fs::path(base) : fs::temp_directory_path()) / "qelcleanerbench-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void Fill(const fs::path& dir, const std::string& root) {
  auto db = db::DB::Open((dir / "index.db").string(), false);
  if (!db) {
    fmt::print(stderr, "open: {}\n", db.error().Text());
    std::abort();
  }
  db::SetForTesting(*db);
  auto tx = db::TheDB().Begin(common::Context::Background());
  if (!tx) std::abort();
  for (int i = 0; i < kMessages; ++i) {
    std::string hash = fmt::format("{:02x}{:02x}{:052x}", i % 256, (i / 256) % 256, i);
    auto st = tx->Prepare("INSERT INTO eo (eo, ctime, size, stashed) VALUES(?,?,?,?)");
    if (!st || !st->BindAll(hash, int64_t{1000} + i, int64_t{76800}, false) || !st->Exec()) std::abort();
    auto sh = tx->Prepare("INSERT INTO sh (eo, sh) VALUES(?,?)");
    if (!sh || !sh->BindAll(hash, std::string(64, 'a')) || !sh->Exec()) std::abort();
    std::string path = *helpers::BuildFilePath(root, hash);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "stored message";
  }
  if (!tx->Commit()) std::abort();
}

void BM_CleanerPassDeleting10000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = MakeDir();
    std::string root = (dir / "store").string();
    Fill(dir, root);
    cleaner::DeleteQueue queue(kMessages);
    auto c = cleaner::NewCleaner(root, std::chrono::minutes(1), queue, 1.0f, 0.0f);
    state.ResumeTiming();

    auto st = c.clean(common::Context::Background());

    state.PauseTiming();
    if (!st || queue.Size() != kMessages) {
      state.SkipWithError(st ? "not every message was deleted" : st.error().Text().c_str());
    }
    db::SetForTesting(nullptr);
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["msgs_per_s"] =
      benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CleanerPassDeleting10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
