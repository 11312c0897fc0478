// The sender against a real HTTP receiver: flush limits against a receiver that
// never answers, dropping instead of blocking, and 429 handling.
#include "pkg/sentry/transport.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/sentry/receiver.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::sentry {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Receiver;

class TransportTest : public ::testing::Test {
 protected:
  // libcurl is initialized once for the suite, before any Transport uses it.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  // An empty dsn means this fixture's receiver; capacity sets the queue size.
  std::unique_ptr<Transport> Make(size_t capacity = 100, const std::string& dsn = "") {
    auto d = ParseDsn(dsn.empty() ? receiver.Dsn() : dsn);
    EXPECT_TRUE(d);
    TransportOptions o;
    o.queueCapacity = capacity;
    return std::make_unique<Transport>(*d, "qel-node/test", o);
  }

  Receiver receiver;
};

TEST_F(TransportTest, FlushKeepsItsLimitWhenTheReceiverNeverAnswers) {
  receiver.SetMode(Receiver::Mode::Hang);
  auto t = Make();
  ASSERT_TRUE(t->Send("e1", "envelope"));
  // Waits until e1 is in flight and stuck before switching mode, so e2 queues behind it.
  ASSERT_TRUE(receiver.WaitForCount(1, 10'000));
  receiver.SetMode(Receiver::Mode::Ok);
  ASSERT_TRUE(t->Send("e2", "envelope"));

  auto start = Clock::now();
  // Returns false at its 300 ms limit because e1 never completes.
  EXPECT_FALSE(t->Flush(300ms));
  EXPECT_LT(Clock::now() - start, 5s);
  // The flush gave up the stuck transfer, so the next event goes out long
  // before the 30 s request time-out would have freed the sender.
  EXPECT_TRUE(receiver.WaitForCount(2, 15'000));
  EXPECT_TRUE(t->Flush(15s));

  // Hang again, so Close has a stuck transfer to abort.
  receiver.SetMode(Receiver::Mode::Hang);
  ASSERT_TRUE(t->Send("e3", "envelope"));
  ASSERT_TRUE(receiver.WaitForCount(3, 10'000));
  start = Clock::now();
  t->Close();  // aborts the stuck transfer too
  EXPECT_LT(Clock::now() - start, 15s);
}

TEST_F(TransportTest, SendNeverBlocksAndDropsWhenTheQueueIsFull) {
  receiver.SetMode(Receiver::Mode::Hang);
  // With one transfer stuck and a queue of 2, further sends are refused at once instead of
  // waiting.
  auto t = Make(2);
  int accepted = 0;
  auto start = Clock::now();
  for (int i = 0; i < 50; ++i) accepted += t->Send("e" + std::to_string(i), "envelope") ? 1 : 0;
  EXPECT_LT(Clock::now() - start, 5s);
  // Two wait in the queue and at most one is in the sender's hands.
  EXPECT_GE(accepted, 2);
  EXPECT_LE(accepted, 3);
  ASSERT_TRUE(receiver.WaitForCount(1, 10'000));
  // The stuck transfer keeps Flush from finishing, and only that first request ever arrived.
  EXPECT_FALSE(t->Flush(100ms));
  EXPECT_EQ(receiver.Count(), 1u);
}

TEST_F(TransportTest, RateLimitDropsEverythingUntilRetryAfter) {
  // Retry-After 3600 keeps the transport rate-limited for an hour, so e2 is refused by Send and
  // Flush has nothing pending.
  receiver.SetMode(Receiver::Mode::RateLimit, 3600);
  auto t = Make();
  ASSERT_TRUE(t->Send("e1", "envelope"));
  ASSERT_TRUE(t->Flush(10s));
  ASSERT_EQ(receiver.Count(), 1u);
  receiver.SetMode(Receiver::Mode::Ok);
  EXPECT_FALSE(t->Send("e2", "envelope"));
  EXPECT_TRUE(t->Flush(10s));
  EXPECT_EQ(receiver.Count(), 1u);
}

TEST_F(TransportTest, SendingResumesOnceRetryAfterHasPassed) {
  receiver.SetMode(Receiver::Mode::RateLimit, 1);
  auto t = Make();
  ASSERT_TRUE(t->Send("e1", "envelope"));
  ASSERT_TRUE(t->Flush(10s));
  receiver.SetMode(Receiver::Mode::Ok);
  // With Retry-After 1 the limit lifts after about a second; the loop keeps sending until one gets
  // through, for up to 20 s.
  bool resumed = testutil::WaitFor(
      [&] {
        t->Send("again", "envelope");
        return t->Flush(5s) && receiver.Count() >= 2;
      },
      20'000);
  EXPECT_TRUE(resumed);
}

TEST_F(TransportTest, FailedDeliveryIsDroppedNotRetried) {
  receiver.SetMode(Receiver::Mode::ServerError);
  auto t = Make();
  ASSERT_TRUE(t->Send("e1", "envelope"));
  // The 500 reply is counted once and the event is dropped, so Flush succeeds with nothing left.
  EXPECT_TRUE(t->Flush(20s));
  EXPECT_EQ(receiver.Count(), 1u);
  // The sender goes on with the next event.
  receiver.SetMode(Receiver::Mode::Ok);
  ASSERT_TRUE(t->Send("e2", "envelope"));
  EXPECT_TRUE(t->Flush(20s));
  EXPECT_EQ(receiver.Count(), 2u);
}

TEST_F(TransportTest, UnreachableReceiverCostsOnlyTheEvent) {
  Receiver gone;
  std::string dsn = gone.Dsn();
  // The port is taken from the receiver before it stops, so the transport targets a closed port.
  gone.Stop();  // connections to its port are now refused
  auto t = Make(100, dsn);
  ASSERT_TRUE(t->Send("e1", "envelope"));
  EXPECT_TRUE(t->Flush(20s));
}

TEST_F(TransportTest, ConcurrentSendersAllDeliveredAndTooBigDropped) {
  auto t = Make(200);
  // An envelope one byte over kMaxEnvelopeSize is refused before it is queued.
  EXPECT_FALSE(t->Send("big", std::string(kMaxEnvelopeSize + 1, 'x')));
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 25; ++j)
        if (t->Send(std::to_string(i * 100 + j), "body-" + std::to_string(i * 100 + j))) ++accepted;
    });
  for (auto& th : threads) th.join();
  // 4 threads times 25 sends gives 100, all within capacity 200; distinct bodies below show none
  // was lost or duplicated.
  EXPECT_EQ(accepted.load(), 100);
  EXPECT_TRUE(t->Flush(60s));
  auto reqs = receiver.Requests();
  ASSERT_EQ(reqs.size(), 100u);
  std::set<std::string> bodies;
  for (const auto& r : reqs) bodies.insert(r.body);
  EXPECT_EQ(bodies.size(), 100u);
}

}  // namespace
}  // namespace qel::sentry
