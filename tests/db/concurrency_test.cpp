// Sharing one handle between tasks: readers beside a writer, writers queued,
// waits bounded by the caller's context and by the busy timeout, and a second
// handle on the same file standing in for another process.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pkg/db/db.hpp"
#include "tests/db/db_test_util.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::db {
namespace {

using namespace std::chrono_literals;
using common::Context;
using testing::Column;
using testing::RawConn;

std::shared_ptr<DB> OpenOrDie(const std::string& path, bool disableWAL = false) {
  auto db = DB::Open(path, disableWAL);
  EXPECT_TRUE(db) << db.error().Text();
  return db ? *db : nullptr;
}

common::Status Insert(Tx& tx, const std::string& hash, int64_t ctime) {
  auto s = QEL_TRY(tx.Prepare("INSERT INTO eo (eo, ctime, size) VALUES (?, ?, ?)"));
  QEL_TRY_VOID(s.BindAll(hash, ctime, int64_t{1}));
  return s.Exec();
}

common::Result<int64_t> Count(DB& db) {
  auto lease = QEL_TRY(db.Read(Context::Background()));
  auto s = QEL_TRY(lease->Prepare("SELECT count(*) FROM eo"));
  QEL_TRY(s.Step());
  return s.Int64(0);
}

TEST(Concurrency, ReadersSeeTheLastCommitWhileAWriteIsOpen) {
  testutil::TempDir tmp;
  auto db = OpenOrDie(tmp / "index.db");
  {
    auto tx = db->Begin(Context::Background());
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(Insert(*tx, "committed", 1));
    ASSERT_TRUE(tx->Commit());
  }
  auto tx = db->Begin(Context::Background());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(Insert(*tx, "pending", 2));
  // If reads waited for the writer, this would only end when the writer,
  // blocked here, gave up: a deadlock, not a slow read.
  auto reader = std::async(std::launch::async, [&] { return Count(*db); });
  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  auto n = reader.get();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(*Count(*db), 2);
}

TEST(Concurrency, UncommittedTransactionRollsBack) {
  testutil::TempDir tmp;
  auto db = OpenOrDie(tmp / "index.db");
  {
    auto tx = db->Begin(Context::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(Insert(*tx, "dropped", 1));
  }
  EXPECT_EQ(*Count(*db), 0);
  {
    // Once the caller's context has ended nothing commits.
    auto [ctx, cancel] = common::WithCancel(Context::Background());
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(Insert(*tx, "late", 1));
    cancel();
    auto st = tx->Commit();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(common::ErrCanceled())) << st.error().Text();
  }
  EXPECT_EQ(*Count(*db), 0);
  // The writer is free again and clean.
  auto tx = db->Begin(Context::Background());
  ASSERT_TRUE(tx) << tx.error().Text();
  EXPECT_TRUE(tx->Commit());
}

// Waits for the writer of the same handle, and for the lock of another
// handle (as another process would hold it), end with the caller's context,
// or else after the busy timeout.
TEST(Concurrency, LockWaitsEndWithContextOrBusyTimeout) {
  testutil::TempDir tmp;
  std::string path = tmp / "index.db";
  auto db = OpenOrDie(path);
  auto other = OpenOrDie(path);
  auto held = db->Begin(Context::Background());
  ASSERT_TRUE(held);

  for (DB* waiter : {db.get(), other.get()}) {
    SCOPED_TRACE(waiter == db.get() ? "same handle" : "other handle");
    auto [deadlined, c1] = common::WithTimeout(Context::Background(), 100ms);
    auto r = waiter->Begin(deadlined);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(common::ErrDeadlineExceeded())) << r.error().Text();

    auto [cancelled, cancel] = common::WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto r2 = waiter->Begin(cancelled);
    canceller.join();
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().Is(common::ErrCanceled())) << r2.error().Text();

    auto start = std::chrono::steady_clock::now();
    auto r3 = waiter->Begin(Context::Background());
    ASSERT_FALSE(r3);
    EXPECT_TRUE(r3.error().Is(ErrBusy())) << r3.error().Text();
    EXPECT_GE(std::chrono::steady_clock::now() - start, kBusyTimeout - 50ms);
  }
  ASSERT_TRUE(held->Commit());
  auto after = other->Begin(Context::Background());
  ASSERT_TRUE(after) << after.error().Text();
}

TEST(Concurrency, WritersFromManyThreadsAndTwoHandlesAllCommit) {
  testutil::TempDir tmp;
  std::string path = tmp / "index.db";
  auto db = OpenOrDie(path);
  auto other = OpenOrDie(path);
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Two of the threads write through the second handle.
    DB* h = t < 2 ? other.get() : db.get();
    threads.emplace_back([&, h, t] {
      for (int i = 0; i < kEach; ++i) {
        auto tx = h->Begin(Context::Background());
        auto st = tx ? Insert(*tx, fmt::format("{}-{}", t, i), i) : common::Status(common::Fail(tx.error()));
        if (st) st = tx->Commit();
        if (!st) {
          ADD_FAILURE() << st.error().Text();
          ++failures;
        }
        if (auto n = Count(*h); !n) ADD_FAILURE() << n.error().Text();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(*Count(*db), kThreads * kEach);
}

}  // namespace
}  // namespace qel::db
