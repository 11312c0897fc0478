// Sampling of the fallback logger, on a clock the test controls.
#include "pkg/log/sampler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::log {
namespace {

using namespace std::chrono_literals;

// The 1-based positions of the records let through out of n at time t.
std::vector<int> Allowed(Sampler& s, Level l, const std::string& msg, int n,
                         Sampler::Clock::time_point t) {
  std::vector<int> out;
  for (int i = 1; i <= n; ++i)
    if (s.Allow(l, msg, t)) out.push_back(i);
  return out;
}

TEST(Sampler, FirstHundredPerSecondThenEveryHundredth) {
  Sampler s;
  auto t0 = Sampler::Clock::time_point(100s);
  auto got = Allowed(s, Level::Info, "same", 250, t0);
  ASSERT_EQ(got.size(), 101u);
  EXPECT_EQ(got[99], 100);
  EXPECT_EQ(got[100], 200);
  // Still the same second: counting goes on (251..350 → 300 passes).
  EXPECT_EQ(Allowed(s, Level::Info, "same", 100, t0 + 999ms), (std::vector<int>{50}));
  // A new second starts a new count.
  EXPECT_EQ(Allowed(s, Level::Info, "same", 150, t0 + 1s).size(), 100u);
}

TEST(Sampler, LevelAndMessageCountSeparately) {
  Sampler s;
  auto t0 = Sampler::Clock::time_point(100s);
  Allowed(s, Level::Info, "same", 150, t0);
  EXPECT_TRUE(s.Allow(Level::Warn, "same", t0));
  EXPECT_TRUE(s.Allow(Level::Info, "other", t0));
  EXPECT_TRUE(s.Allow(Level::Info, "sam", t0));
  EXPECT_FALSE(s.Allow(Level::Info, "same", t0));
}

TEST(Sampler, ManyDistinctMessagesStayExact) {
  // Past the table's pruning size, live counters must survive pruning.
  Sampler s;
  auto t0 = Sampler::Clock::time_point(100s);
  for (int i = 0; i < 10000; ++i) s.Allow(Level::Info, "m" + std::to_string(i), t0);
  for (int i = 0; i < 10000; i += 997) {
    EXPECT_EQ(Allowed(s, Level::Info, "m" + std::to_string(i), 100, t0).size(), 99u) << i;
  }
  EXPECT_EQ(Allowed(s, Level::Info, "m1", 100, t0 + 2s).size(), 100u);
}

}  // namespace
}  // namespace qel::log
