/*
 * Tests the task helpers: each of the three FnWrapper forms starts a function counted by a
 * WaitGroup, a cancel from WithCancel ends the contexts they wait on, and an exception escaping a
 * task reaches the hook from SetTaskPanicHook before the process ends.
 */
#include "pkg/common/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace qel::common {
namespace {

TEST(Tasks, WaitGroupCountsEachTaskUntilItsFunctionIsGone) {
  WaitGroup wg;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> destroyed{0};
  struct Guard {
    explicit Guard(std::atomic<int>* counter) : n(counter) {}
    ~Guard() { ++*n; }
    std::atomic<int>* n;
  };
  // Each of the three tasks captures a copy of this shared guard, so the Guard is destroyed once,
  // when the last capture is released.
  auto guard = std::make_shared<Guard>(&destroyed);

  std::atomic<bool> gotCallback{false};
  FnWrapper([g = guard, ctx = ctx] { ctx.Wait(); }, wg);
  FnWrapperWithContext([g = guard](const Context& c) { c.Wait(); }, ctx, wg);
  FnWrapperWithContextAndCallback(
      [g = guard](const Context& c, const std::function<void()>& cb) {
        c.Wait();
        cb();
      },
      ctx, [&] { gotCallback = true; }, wg);
  // After this only the task captures own the guard.
  guard.reset();
  // Counted before the wrappers return, not when the threads get going.
  EXPECT_EQ(wg.Count(), 3);

  cancel();
  wg.Wait();
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_TRUE(gotCallback);
  // A count of one after wg.Wait shows every capture was released before the WaitGroup reached
  // zero.
  EXPECT_EQ(destroyed.load(), 1);  // captures released before the count dropped
}

TEST(TasksDeathTest, EscapingExceptionGoesToThePanicHookThenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SetTaskPanicHook([] {
          try {
            // Rethrows the exception being handled, so the hook is shown to run while the task's
            // exception is still active.
            throw;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "hook saw: %s\n", e.what());
          }
        });
        WaitGroup wg;
        FnWrapper([] { throw std::runtime_error("boom"); }, wg);
        wg.Wait();
      },
      "hook saw: boom");
}

TEST(TasksDeathTest, WithoutHookAnEscapingExceptionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SetTaskPanicHook(nullptr);
        WaitGroup wg;
        FnWrapper([] { throw std::runtime_error("unhandled"); }, wg);
        wg.Wait();
      },
      "");
}

}  // namespace
}  // namespace qel::common
