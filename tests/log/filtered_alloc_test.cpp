// A record below the level must cost no allocation beyond the fields the
// caller builds. This binary replaces the global operator new to count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "pkg/log/log.hpp"
#include "tests/testutil/testutil.hpp"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<int> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// g++ -O2 sees malloc inside the replaced new and warns about the pairing;
// new and delete here are replaced together, so they do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace qel::log {
namespace {

TEST(Filtered, RecordBelowLevelAllocatesNothing) {
  testutil::TempDir dir;
  InitLogger("info", false, {dir / "node.log"});
  auto child = Instance().With({String("component", "Saver")});
  auto err = common::Error::New("some error");
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 100; ++i) {
    // Short keys and texts fit the strings' inline storage: the fields
    // themselves allocate nothing either.
    child.Debug("message saved", {String("hash", "abc"), Int("size", i), Err(err)});
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  // The counter works: a written record allocates at least once.
  g_counting = true;
  child.Info("message saved", {String("hash", "a longer text than the inline storage holds")});
  g_counting = false;
  EXPECT_GT(g_allocations.load(), 0);
  InitLogger("info", false, {"stdout"});
}

}  // namespace
}  // namespace qel::log
