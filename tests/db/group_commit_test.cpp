/*
 * Exercises DB::WriteGrouped, which runs the write functions of many callers inside shared
 * transactions and reports through a GroupPhase where a failure happened. One test has 16 threads
 * make 20 writes each, every fifth refused after its insert, and checks that exactly the other
 * rows survive. Another checks that an already-ended context fails at the begin phase without
 * calling the function. The helpers open a DB, insert one `eo` row and count `eo` rows through a
 * read lease.
 */
#include "pkg/db/group_commit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/db/db.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::db {
namespace {

using common::Context;
using common::Status;

std::shared_ptr<DB> OpenOrDie(const std::string& path) {
  auto db = DB::Open(path, false);
  EXPECT_TRUE(db) << db.error().Text();
  return db ? *db : nullptr;
}

Status InsertRow(Tx& tx, const std::string& hash) {
  auto s = QEL_TRY(tx.Prepare("INSERT INTO `eo` (`eo`, `ctime`, `size`, `stashed`) VALUES(?,?,?,?)"));
  QEL_TRY_VOID(s.BindAll(hash, int64_t{1}, int64_t{10}, false));
  return s.Exec();
}

// `where` is appended verbatim after the table name, so it must start with a space, e.g. " WHERE
// `stashed` = 1".
int64_t CountRows(DB& db, const std::string& where = "") {
  auto lease = db.Read(Context::Background());
  EXPECT_TRUE(lease);
  auto s = (*lease)->Prepare("SELECT COUNT(*) FROM `eo`" + where);
  EXPECT_TRUE(s);
  EXPECT_TRUE(*s->Step());
  return *s->Int64(0);
}

// Writers share transactions; one that fails after writing leaves no row of
// its own and takes nobody else's with it.
TEST(GroupCommit, FailingWriterRollsBackOnlyItself) {
  testutil::TempDir tmp;
  auto db = OpenOrDie(tmp / "index.db");
  constexpr int kThreads = 16, kEach = 20;
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // i = 0, 5, 10 and 15 fail, so 4 of each thread's 20 writes are refused, hence the 4/5 in
        // the final count.
        bool failing = (i % 5 == 0);
        std::string hash = fmt::format("{}-{}", t, i);
        GroupPhase phase = GroupPhase::kNone;
        auto st = db->WriteGrouped(
            Context::Background(),
            [&](Tx& tx) -> Status {
              QEL_TRY_VOID(InsertRow(tx, hash));
              if (failing) return common::Failf("refused {}", hash);
              return {};
            },
            &phase);
        if (failing) {
          // A refused write must come back with its own error text and the kWork phase; any other
          // outcome is counted.
          if (st || phase != GroupPhase::kWork || st.error().Text() != "refused " + hash) ++unexpected;
        } else if (!st) {
          ADD_FAILURE() << st.error().Text();
          ++unexpected;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected, 0);
  // 16 × 20 × 4 / 5 = 256 rows: every accepted insert and none of the refused ones.
  EXPECT_EQ(CountRows(*db), kThreads * kEach * 4 / 5);
}

TEST(GroupCommit, EndedContextFailsBeforeAnyWork) {
  testutil::TempDir tmp;
  auto db = OpenOrDie(tmp / "index.db");
  auto [ctx, cancel] = common::WithCancel(Context::Background());
  cancel();
  bool ran = false;
  GroupPhase phase = GroupPhase::kNone;
  auto st = db->WriteGrouped(ctx, [&](Tx&) -> Status { ran = true; return {}; }, &phase);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(common::ErrCanceled()));
  // The phase shows the failure came at the start of the transaction, before the function could
  // run.
  EXPECT_EQ(phase, GroupPhase::kBegin);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qel::db
