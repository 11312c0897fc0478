// The signal listener in this process. SIGINT/SIGTERM are blocked before any
// test starts a thread, so they only ever reach the catcher.
#include "pkg/common/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pkg/common/tasks.hpp"

namespace qel::common {
namespace {

class BlockSignals : public ::testing::Environment {
 public:
  void SetUp() override { BlockStopSignals(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BlockSignals);

TEST(SignalsListener, ReturnsWithoutCallbackWhenTheContextEnds) {
  WaitGroup wg;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  FnWrapperWithContextAndCallback(SignalsListener, ctx, [&] { ++calls; }, wg);
  cancel();
  wg.Wait();
  EXPECT_EQ(calls.load(), 0);
}

TEST(SignalsListener, CallsTheCallbackOnceOnASignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    WaitGroup wg;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> calls{0};
    FnWrapperWithContextAndCallback(SignalsListener, ctx, [&] { ++calls; }, wg);
    // The listener may not be subscribed yet; a signal that finds none is
    // ignored, so send until one arrives.
    for (int i = 0; i < 600 && calls == 0; ++i) {
      ::kill(::getpid(), sig);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    wg.Wait();
    EXPECT_EQ(calls.load(), 1);
    cancel();
  }
}

}  // namespace
}  // namespace qel::common
