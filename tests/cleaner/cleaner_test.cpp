// The cleaner against a real SQLite index and real message files in a
// temporary directory.
#include "pkg/processes/cleaner/cleaner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "pkg/data/models/email_object.hpp"
#include "pkg/db/db.hpp"
#include "pkg/helpers/helpers.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::cleaner {
namespace {

namespace fs = std::filesystem;

// A distinct lowercase-hex hash per index, spread over the directory levels.
std::string HashOf(int i) { return fmt::format("{:02x}{:02x}{:052x}", i % 256, (i * 7) % 256, i); }

// Each test gets a temporary directory, with the message store under store/ and index files under
// index/, and a fresh index made the shared handle.
class CleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "store";
    FreshIndex();
  }

  // A new, empty index file, made the shared handle.
  void FreshIndex() {
    // The counter gives each call its own file (eo1.db, eo2.db, ...), so every case of a
    // table-driven test starts from an empty index. A failed ASSERT here leaves only this helper.
    auto db = db::DB::Open((dir_.Path() / "index" / fmt::format("eo{}.db", ++indexes_)).string(), false);
    ASSERT_TRUE(db) << db.error().Text();
    db::SetForTesting(*db);
  }

  // One row to insert. A null stashed binds SQL NULL, and noFile inserts the row without writing
  // its message file.
  struct RowSpec {
    std::string hash;
    int64_t ctime;
    int64_t size;
    std::optional<bool> stashed;
    bool noFile = false;
  };

  // Rows with chosen ctimes, in one transaction, and their files.
  void AddRows(const std::vector<RowSpec>& rows) {
    // All rows share one transaction; a failed ASSERT returns before Commit.
    auto tx = db::TheDB().Begin(common::Context::Background());
    ASSERT_TRUE(tx);
    for (const auto& r : rows) {
      auto stmt = tx->Prepare("INSERT INTO eo (eo, ctime, size, stashed) VALUES(?,?,?,?)");
      ASSERT_TRUE(stmt);
      if (r.stashed) {
        ASSERT_TRUE(stmt->BindAll(r.hash, r.ctime, r.size, *r.stashed));
      } else {
        ASSERT_TRUE(stmt->BindAll(r.hash, r.ctime, r.size, std::nullopt));
      }
      ASSERT_TRUE(stmt->Exec());
      if (r.noFile) continue;
      // Each file goes to the path built from its hash, and its parent directories are created
      // first.
      auto path = helpers::BuildFilePath(root_, r.hash);
      ASSERT_TRUE(path) << path.error().Text();
      fs::create_directories(fs::path(*path).parent_path());
      testutil::WriteFile(*path, "stored");
    }
    ASSERT_TRUE(tx->Commit());
  }
  void AddRow(const std::string& hash, int64_t ctime, int64_t size, std::optional<bool> stashed,
              bool noFile = false) {
    AddRows({{hash, ctime, size, stashed, noFile}});
  }

  bool HasRow(const std::string& hash) {
    auto r = models::NewEmailObject().GetByID(hash);
    return r.has_value();
  }
  // Dereferences the path result, so only well-formed hashes may be passed.
  bool HasFile(const std::string& hash) { return fs::exists(*helpers::BuildFilePath(root_, hash)); }
  int64_t RowCount() {
    auto all = models::NewEmailObject().GetAll(models::SortOrderAsc, 1000000);
    EXPECT_TRUE(all);
    // -1 on failure makes any count comparison fail as well.
    return all ? static_cast<int64_t>(all->size()) : -1;
  }
  // Empties the delete queue in the order the cleaner pushed the messages.
  std::vector<models::Message> Drain() {
    std::vector<models::Message> out;
    while (auto m = queue_.TryPop()) out.push_back(*m);
    return out;
  }

  testutil::TempDir dir_;
  std::string root_;
  int indexes_ = 0;
  DeleteQueue queue_{3000};
};

// The expected bytes are the float value times 2^30 exactly. For example, 0.1f is 13421773/2^27
// and gives 107374184, where the decimal 0.1 would give 107374182.4.
TEST(QuotaBytes, ConvertsIn32BitFloat) {
  struct {
    float gb;
    int64_t bytes;
  } cases[] = {{1.5f, 1610612736}, {0.1f, 107374184}, {2.3f, 2469606144},
               {0.0f, 0},          {1.0f, 1073741824}, {1e-9f, 1}};
  for (auto c : cases) {
    SCOPED_TRACE(c.gb);
    EXPECT_EQ(QuotaBytes(c.gb), c.bytes);
  }
  DeleteQueue q(1);
  // The arguments are root, interval, queue, hard quota and soft quota in GB, as the getters below
  // show.
  auto c = NewCleaner("/r", std::chrono::seconds(3), q, 2.3f, 0.1f);
  EXPECT_EQ(c.HardQuotaBytes(), 2469606144);
  EXPECT_EQ(c.SoftQuotaBytes(), 107374184);
  EXPECT_EQ(c.Interval(), std::chrono::seconds(3));
}

TEST(QuotaBytes, NonFiniteValuesDoNotOverflow) {
  // NaN maps to 0, and infinity saturates at the int64 maximum instead of converting out of range.
  EXPECT_EQ(QuotaBytes(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(QuotaBytes(std::numeric_limits<float>::infinity()), std::numeric_limits<int64_t>::max());
}

TEST(NewCleaner, NonPositiveIntervalGetsTheDefault) {
  DeleteQueue q(1);
  for (auto iv : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    EXPECT_EQ(NewCleaner("/r", iv, q, 1, 1).Interval(), kDefaultInterval);
  }
}

TEST(AppendError, KeepsTheFirstTen) {
  std::vector<std::string> errs;
  // Twelve appends keep the first ten; the eleventh and twelfth are the ones dropped.
  for (int i = 0; i < 12; ++i) appendError(errs, std::to_string(i));
  ASSERT_EQ(errs.size(), 10u);
  EXPECT_EQ(errs.front(), "0");
  EXPECT_EQ(errs.back(), "9");
}

TEST_F(CleanerTest, NothingDeletedWithinSoftQuotaAndTolerance) {
  const float softGb = 0.001f;
  const int64_t soft = QuotaBytes(softGb);
  struct {
    const char* name;
    int64_t total;
  } cases[] = {{"empty store", 0}, {"below soft", soft - 1}, {"at soft", soft},
               {"soft plus tolerance", soft + kAverageMessageSize}};
  // The total may exceed the soft quota by up to kAverageMessageSize before anything is deleted.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    FreshIndex();
    if (c.total > 0) {
      // The two rows sum to the case total; the older one is later checked to still have its file.
      AddRow(HashOf(1), 1000, c.total - 1, false);
      AddRow(HashOf(2), 2000, 1, false);
    }
    // A tiny hard quota must not change anything.
    auto cl = NewCleaner(root_, std::chrono::seconds(1), queue_, 0.0f, softGb);
    auto st = cl.clean(common::Context::Background());
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(RowCount(), c.total > 0 ? 2 : 0);
    if (c.total > 0) {
      EXPECT_TRUE(HasFile(HashOf(1)));
    }
    EXPECT_TRUE(Drain().empty());
  }
}

TEST_F(CleanerTest, DeletesOldestFirstUntilTheExcessIsGone) {
  const int64_t soft = QuotaBytes(0.001f);  // 1073741 bytes
  // Inserted newest first, so only the ctime can give the order.
  for (int i = 29; i >= 0; --i) AddRow(HashOf(i), 1000 + i, 100000, false);
  const int64_t excess = 30 * 100000 - soft;  // 1926259: the 20 oldest must go
  auto cl = NewCleaner(root_, std::chrono::seconds(1), queue_, 1.0f, 0.001f);
  auto st = cl.clean(common::Context::Background());
  ASSERT_TRUE(st) << st.error().Text();
  // 19 rows free 1900000 bytes, short of 1926259, and 20 rows free 2000000, so exactly the rows
  // with ctime 1000 to 1019 go.
  ASSERT_GT(20 * 100000, excess);
  ASSERT_LT(19 * 100000, excess);
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(HasRow(HashOf(i)), i >= 20);
    EXPECT_EQ(HasFile(HashOf(i)), i >= 20);
  }
  auto queued = Drain();
  // Messages come out oldest first and carry each row's ctime.
  ASSERT_EQ(queued.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(queued[i].Hash(), HashOf(i));
    EXPECT_EQ(queued[i].Ctime(), 1000 + i);
  }
}

TEST_F(CleanerTest, SmallMessagesAreClearedInSeveralBatches) {
  // Rows of 40000 bytes, excess 4000000: the batches select 52, 25, 11, 6, 3,
  // 1 and 1 rows, then 40000 bytes are left, within the tolerance.
  std::vector<RowSpec> rows;
  for (int i = 0; i < 100; ++i) rows.push_back({HashOf(i), 1000 + i, 40000, false});
  AddRows(rows);
  auto cl = NewCleaner(root_, std::chrono::seconds(1), queue_, 1.0f, 0.0f);
  ASSERT_TRUE(cl.clean(common::Context::Background()));
  EXPECT_EQ(RowCount(), 1);
  EXPECT_TRUE(HasRow(HashOf(99)));
  EXPECT_EQ(Drain().size(), 99u);
}

TEST_F(CleanerTest, APassMakesAtMostTenBatches) {
  // Rows of 10000 bytes: a batch of left / 76800 rows clears about 13% of
  // what is left, so ten batches leave most of the excess for the next pass.
  std::vector<RowSpec> rows;
  for (int i = 0; i < 200; ++i) rows.push_back({HashOf(i), 1000 + i, 10000, false});
  AddRows(rows);
  // Replays the batch rule: each batch takes left / kAverageMessageSize rows, and the pass stops
  // after ten batches or once left is within one average message. Here the batches take 26, 22,
  // 19, 17, 15, 13, 11, 10, 8 and 7 rows, 148 in all, leaving 520000 bytes.
  int64_t left = 200 * 10000, deleted = 0;
  for (int b = 0; b < 10 && left > kAverageMessageSize; ++b) {
    int64_t n = left / kAverageMessageSize;
    deleted += n;
    left -= n * 10000;
  }
  ASSERT_GT(left, kAverageMessageSize);
  auto cl = NewCleaner(root_, std::chrono::seconds(1), queue_, 1.0f, 0.0f);
  ASSERT_TRUE(cl.clean(common::Context::Background()));
  // 200 - 148 = 52 rows remain.
  EXPECT_EQ(RowCount(), 200 - deleted);
  // Rows go oldest first, so index deleted - 1 is the last row removed and index deleted is the
  // first row kept.
  EXPECT_FALSE(HasRow(HashOf(static_cast<int>(deleted) - 1)));
  EXPECT_TRUE(HasRow(HashOf(static_cast<int>(deleted))));
}

TEST_F(CleanerTest, StashedRowsAreNeverDeleted) {
  // Alternating stashed and unstashed rows; the unstashed ones go in order.
  for (int i = 0; i < 20; ++i) AddRow(HashOf(i), 1000 + i, 100000, i % 2 == 0);
  // A soft quota of 0 makes the whole store excess, so every unstashed row must go.
  auto cl = NewCleaner(root_, std::chrono::seconds(1), queue_, 1.0f, 0.0f);
  ASSERT_TRUE(cl.clean(common::Context::Background()));
  for (int i = 0; i < 20; i += 2) {
    EXPECT_TRUE(HasRow(HashOf(i)));
    EXPECT_TRUE(HasFile(HashOf(i)));
  }
  for (int i = 1; i < 20; i += 2) EXPECT_FALSE(HasRow(HashOf(i)));
  // substr(4) skips the two 2-digit prefixes of HashOf and leaves i in hex; only odd, unstashed
  // indexes may appear.
  for (const auto& m : Drain()) EXPECT_NE(std::stoull(m.Hash().substr(4), nullptr, 16) % 2, 0);
}

TEST_F(CleanerTest, AllOldestStashedEndsAfterTenBatchesWithoutProgress) {
  // 100 stashed rows of 1000 bytes are the oldest; 10 newer unstashed rows of
  // 76800 bytes bring the excess to 868000 bytes, so each batch selects only
  // 11 rows, all stashed.
  std::vector<RowSpec> rows;
  for (int i = 0; i < 100; ++i) rows.push_back({HashOf(i), 1000 + i, 1000, true});
  for (int i = 100; i < 110; ++i) rows.push_back({HashOf(i), 5000 + i, 76800, false});
  AddRows(rows);
  struct {
    const char* name;
    float hardGb;
    std::string err;
  } cases[] = {
      {"excess below half the quota gap: no report", 1.0f, ""},
      {"excess above half the quota gap: reported", 0.0001f,
       "after 10 iterations 847 KB still hasn't been cleared, should have been cleared 847 KB"},
  };
  // All 11 selected rows are stashed, so no batch deletes anything and the pass stops after ten.
  // 868000 bytes shows as 847 KB after integer division by 1024.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a 1 GB hard quota the leftover is below half of hard minus soft, and clean succeeds.
    // With 0.0001 GB, about 107 KB, the leftover is above that half and clean returns the error.
    auto cl = NewCleaner(root_, std::chrono::seconds(1), queue_, c.hardGb, 0.0f);
    auto st = cl.clean(common::Context::Background());
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.err);
    }
    // Nothing is deleted in either case.
    EXPECT_EQ(RowCount(), 110);
    EXPECT_TRUE(Drain().empty());
  }
}

TEST_F(CleanerTest, RowWithBadHashIsKeptAndNotCounted) {
  // One character short of the 56-character hash, so no file path can be built for it.
  const std::string bad = HashOf(0).substr(0, 55);
  AddRow(bad, 500, 200000, false, /*noFile=*/true);
  AddRow(HashOf(1), 1000, 100000, false);
  AddRow(HashOf(2), 2000, 100000, false);
  AddRow(HashOf(3), 3000, 100000, false);
  // Excess 500000 - 250000: the bad row would cover it, but is skipped.
  auto cl = NewCleaner(root_, std::chrono::seconds(1), queue_, 1.0f, 0.0f);
  const int64_t soft = 250000;
  // realClean takes the rows in order and the bytes to clear. left is what remains, negative when
  // the deletions overshoot.
  auto batch = cl.realClean(common::Context::Background(),
                            {{bad, 500, 200000, false},
                             {HashOf(1), 1000, 100000, false},
                             {HashOf(2), 2000, 100000, false},
                             {HashOf(3), 3000, 100000, false}},
                            500000 - soft);
  EXPECT_FALSE(batch.err) << batch.err.Text();
  // The bad row is skipped and rows 1 to 3 free 300000, so 250000 - 300000 = -50000 remains.
  EXPECT_EQ(batch.left, 250000 - 300000);
  EXPECT_TRUE(HasRow(bad));
  EXPECT_FALSE(HasRow(HashOf(3)));
  EXPECT_EQ(Drain().size(), 3u);
  // And through a whole pass: nothing but the bad row is left.
  ASSERT_TRUE(cl.clean(common::Context::Background()));
  EXPECT_TRUE(HasRow(bad));
}

TEST_F(CleanerTest, FailedDeletionsListOnlyTheFirstTen) {
  // A non-empty directory where a message file should be cannot be removed.
  for (int i = 0; i < 12; ++i) {
    AddRow(HashOf(i), 1000 + i, 100000, false, /*noFile=*/true);
    auto path = *helpers::BuildFilePath(root_, HashOf(i));
    // The message path itself becomes a directory with a file in it, so removing it as a file
    // fails.
    fs::create_directories(path);
    testutil::WriteFile(path + "/blocker", "x");
  }
  // Newer than all twelve blocked rows, so the pass reaches it only after the failures.
  AddRow(HashOf(12), 2000, 100000, false);
  auto cl = NewCleaner(root_, std::chrono::seconds(1), queue_, 1.0f, 0.0f);
  auto st = cl.clean(common::Context::Background());
  ASSERT_FALSE(st);
  const std::string& text = st.error().Text();
  const std::string prefix = "error deleting objects: error during cleanup procedure: ";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  std::vector<std::string> parts;
  size_t pos = prefix.size();
  for (;;) {
    // Joined errors are separated by ';', so the text is split before each "failed to delete
    // message", and pos skips just the separator.
    size_t semi = text.find(";failed to delete message", pos);
    parts.push_back(text.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  // Twelve deletions failed, but only the first ten are reported.
  ASSERT_EQ(parts.size(), 10u) << text;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(parts[i]);
    EXPECT_EQ(parts[i].rfind("failed to delete message " + HashOf(i) + ": failed to remove file ", 0), 0u);
    EXPECT_TRUE(parts[i].ends_with(" for object " + HashOf(i)));
  }
  // The batch went on past the failures: the good row is gone and queued alone.
  EXPECT_FALSE(HasRow(HashOf(12)));
  auto queued = Drain();
  // Rows whose files could not be removed are not queued.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].Hash(), HashOf(12));
}

TEST_F(CleanerTest, SizeErrorWhenTheIndexIsBroken) {
  {
    // The write lease is released at the end of this block, before clean uses the index.
    auto lease = db::TheDB().Write(common::Context::Background());
    ASSERT_TRUE(lease);
    ASSERT_TRUE(lease->conn().ExecScript("DROP TABLE eo"));
  }
  auto cl = NewCleaner(root_, std::chrono::seconds(1), queue_, 1.0f, 0.0f);
  auto st = cl.clean(common::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("error getting current size: ", 0), 0u) << st.error().Text();
}

TEST_F(CleanerTest, RunCleansOnTicksAndStops) {
  for (int i = 0; i < 5; ++i) AddRow(HashOf(i), 1000 + i, 100000, false);
  auto cl = NewCleaner(root_, std::chrono::milliseconds(20), queue_, 1.0f, 0.0f);
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::thread t([&, c = ctx] { cl.Run(c); });
  // Under soft quota 0 all five rows go, so five queued messages show that a tick ran a pass.
  EXPECT_TRUE(testutil::WaitFor([&] { return queue_.Size() == 5; }, 30000));
  // Cancelling ends Run, and join waits for it to return.
  cancel();
  t.join();
  EXPECT_EQ(RowCount(), 0);
}

TEST_F(CleanerTest, StopWhileBlockedOnAFullQueue) {
  for (int i = 0; i < 5; ++i) AddRow(HashOf(i), 1000 + i, 100000, false);
  DeleteQueue full(1);
  // The only slot is taken, so the cleaner's first push has to wait.
  ASSERT_TRUE(full.TryPush(*models::NewMessage(HashOf(99), 1, std::nullopt)));
  auto cl = NewCleaner(root_, std::chrono::milliseconds(20), full, 1.0f, 0.0f);
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::atomic<bool> returned{false};
  std::thread t([&, c = ctx] {
    cl.Run(c);
    returned = true;
  });
  // The first deletion happens, then the send waits for room that never comes.
  ASSERT_TRUE(testutil::WaitFor([&] { return !HasRow(HashOf(0)); }, 30000));
  // Gives Run time to return if it were not blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  cancel();
  ASSERT_TRUE(testutil::WaitFor([&] { return returned.load(); }, 30000));
  t.join();
  // The pass stopped at the message it could not queue.
  EXPECT_EQ(RowCount(), 4);
  // The blocked message never entered the queue.
  EXPECT_EQ(full.Size(), 1u);
}

}  // namespace
}  // namespace qel::cleaner
