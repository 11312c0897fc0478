/*
 * Checks the common package's contexts, ticker and wait group across threads and timers.
 * Cancellations and deadlines spread from parent to child only, and waits end early when a context
 * ends. Done callbacks run once and unregister when their registration is dropped or replaced. The
 * ticker skips missed periods instead of queueing them, and the wait group releases only after
 * every Done.
 */
#include "pkg/common/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/common/ticker.hpp"
#include "pkg/common/waitgroup.hpp"

namespace qel::common {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  // Although its own timeout is an hour away, the grandchild ends at once with the cancel error,
  // not a deadline error.
  auto [grandchild, cancelGrand] = WithTimeout(child, 1h);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  // Cancellation never travels upward.
  EXPECT_FALSE(parent.Done());
  cancelParent();
  cancelParent();  // harmless twice
  EXPECT_TRUE(parent.Err().Is(ErrCanceled()));
}

TEST(Context, DeadlineEndsWaitAndReportsItself) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto start = Clock::now();
  EXPECT_TRUE(ctx.Err().IsNil());
  // Wait blocks until the 50 ms deadline and returns the deadline error; 45 ms leaves room for
  // timer rounding.
  EXPECT_TRUE(ctx.Wait().Is(ErrDeadlineExceeded()));
  EXPECT_GE(Clock::now() - start, 45ms);
  auto [child, c2] = WithCancel(ctx);
  EXPECT_TRUE(child.Done()) << "child of an ended context starts ended";
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
}

TEST(Context, CancelWakesBlockedWaiterFromOtherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> woke{false};
  std::thread t([&, c = ctx] {
    // True because the context ends after about 20 ms, well inside the hour.
    EXPECT_TRUE(c.WaitFor(1h));
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  cancel();
  t.join();
  EXPECT_TRUE(woke);
}

TEST(Context, OnDoneRunsOnceAndRegistrationUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0, dropped = 0;
  auto reg = ctx.OnDone([&] { ++calls; });
  { auto gone = ctx.OnDone([&] { ++dropped; }); }
  cancel();
  // A second cancel must not run the callback again.
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  auto late = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2) << "registered after the end runs at once";
}

// Under ASan this also guards the registration's hold on the context's state:
// assigning over a live registration once released it twice.
TEST(Context, MoveAssignedRegistrationReplacesTheOldOne) {
  int first = 0, second = 0;
  DoneRegistration reg;
  {
    auto [a, cancelA] = WithCancel(Context::Background());
    auto [b, cancelB] = WithCancel(Context::Background());
    reg = a.OnDone([&] { ++first; });
    // Assigning over reg unregisters the callback for a.
    reg = b.OnDone([&] { ++second; });
    cancelA();
    cancelB();
  }
  // reg has outlived both contexts; resetting it now releases what it still holds of b's state.
  reg = DoneRegistration();
  EXPECT_EQ(first, 0) << "the replaced callback is unregistered";
  EXPECT_EQ(second, 1);
}

TEST(Ticker, FirstTickAfterOnePeriodAndNoBacklog) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Ticker t(30ms);
  auto start = Clock::now();
  ASSERT_TRUE(t.Wait(ctx));
  EXPECT_GE(Clock::now() - start, 25ms);
  std::this_thread::sleep_for(200ms);  // a long pass: six periods
  ASSERT_TRUE(t.Wait(ctx));            // one pending tick at most
  auto before = Clock::now();
  ASSERT_TRUE(t.Wait(ctx));
  EXPECT_GE(Clock::now() - before, 20ms) << "missed ticks must not be queued";
  cancel();
  // Once cancelled, Wait returns false instead of waiting for a tick.
  EXPECT_FALSE(t.Wait(ctx));
}

TEST(WaitGroup, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // Add comes before each thread starts, so Wait cannot return before the count is complete.
    wg.Add();
    ts.emplace_back([&] {
      std::this_thread::sleep_for(10ms);
      ++n;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n, 4);
  // The threads still need joining after Wait.
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace qel::common
