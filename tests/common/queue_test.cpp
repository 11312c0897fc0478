/*
 * Checks the bounded queue's order, its capacity, and its blocking Push and Pop, which wait on a
 * context and give up when it is cancelled.
 */
#include "pkg/common/queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qel::common {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, FifoAndCapacity) {
  BoundedQueue<int> q(2);
  auto ctx = Context::Background();
  EXPECT_TRUE(q.Push(ctx, 1));
  EXPECT_TRUE(q.Push(ctx, 2));
  // At capacity TryPush fails instead of waiting.
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(*q.Pop(ctx), 1);
  EXPECT_EQ(*q.Pop(ctx), 2);
  // TryPop on an empty queue returns an empty optional.
  EXPECT_FALSE(q.TryPop());
}

TEST(BoundedQueue, BlockedProducerAndConsumerComeFreeAtCancel) {
  BoundedQueue<int> full(1), empty(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(full.Push(ctx, 1));
  bool pushed = true;
  // Start values that the cancelled calls must overwrite.
  std::optional<int> popped = 7;
  std::thread producer([&, c = ctx] { pushed = full.Push(c, 2); });
  std::thread consumer([&, c = ctx] { popped = empty.Pop(c); });
  std::this_thread::sleep_for(30ms);
  cancel();
  producer.join();
  consumer.join();
  EXPECT_FALSE(pushed);
  EXPECT_FALSE(popped.has_value());
  // The refused push left the full queue at one item.
  EXPECT_EQ(full.Size(), 1u);
}

TEST(BoundedQueue, WaitingProducerProceedsWhenRoomComes) {
  BoundedQueue<int> q(1);
  auto ctx = Context::Background();
  ASSERT_TRUE(q.Push(ctx, 1));
  // This push blocks until the Pop below makes room.
  std::thread producer([&] { EXPECT_TRUE(q.Push(ctx, 2)); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*q.Pop(ctx), 1);
  producer.join();
  EXPECT_EQ(*q.Pop(ctx), 2);
}

}  // namespace
}  // namespace qel::common
