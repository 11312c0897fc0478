// Meta: saving and deleting the rows of one message in one transaction.
#include "pkg/data/models/meta.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/models/models_fixture.hpp"

namespace qel::models {
namespace {

using testing::Hash;
using testing::ModelsTest;

class MetaTest : public ModelsTest {
 protected:
  std::vector<std::string> Rcpts(const std::string& h) {
    // ORDER BY rowid gives the order of insertion, so the recipients must come back in the order
    // SetRcpt was called.
    return Column(fmt::format("SELECT rh FROM rh WHERE eo = '{}' ORDER BY rowid", h));
  }
  std::vector<std::string> Senders(const std::string& h) {
    return Column(fmt::format("SELECT sh FROM sh WHERE eo = '{}'", h));
  }
  std::string Row(const std::string& h) {
    // ctime, size and stashed joined with ':' into one text. An absent row gives the empty string.
    auto v = Column(fmt::format("SELECT ctime || ':' || size || ':' || stashed FROM eo WHERE eo = '{}'", h));
    return v.empty() ? "" : v[0];
  }
};

TEST_F(MetaTest, SaveWritesRowSenderAndRecipientsInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> rcpts;
  } cases[] = {
      {"no recipients", {}},
      {"one recipient", {"r1"}},
      {"three recipients", {"r3", "r1", "r2"}},
  };
  // n counts the cases, so each case gets its own hash and the size 1000 + n.
  uint64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string h = Hash(++n);
    Meta meta = NewMeta();
    // The second argument of SetEmailObject is the size; ctime is stamped by Save and read back
    // through Email().
    meta.SetEmailObject(h, 1000 + n, false).SetSender("sender-" + h);
    for (const auto& r : c.rcpts) meta.SetRcpt(r);
    auto before = std::chrono::system_clock::now();
    auto saved = meta.Save();
    ASSERT_TRUE(saved) << saved.error().Text();
    // Save returns true when it inserted a new message row.
    EXPECT_TRUE(*saved) << "a new row";
    EXPECT_EQ(Rcpts(h), c.rcpts);
    EXPECT_EQ(Senders(h), (std::vector<std::string>{"sender-" + h}));
    // The stashed value false is stored as 0, and the row's ctime equals the one Save set on the
    // object.
    EXPECT_EQ(Row(h), fmt::format("{}:{}:0", meta.Email().Ctime, 1000 + n));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    EXPECT_GE(meta.Email().Ctime, ms - 1) << "ctime is the save's clock in milliseconds";
  }
}

TEST_F(MetaTest, SavingAKnownHashChangesNothing) {
  std::string h = Hash(1);
  Meta first = NewMeta();
  first.SetEmailObject(h, 100, true).SetSender("s1").SetRcpt("r1");
  // The first save of the hash inserts its row, sender and recipient.
  ASSERT_TRUE(*first.Save());
  std::string row = Row(h);

  Meta again = NewMeta();
  again.SetEmailObject(h, 999, false).SetSender("s2").SetRcpt("r2").SetRcpt("r3");
  auto saved = again.Save();
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_FALSE(*saved) << "the row was there already: not this save's to roll back";
  // The second save's size, flag, sender and recipients reach none of the tables.
  EXPECT_EQ(Row(h), row);
  EXPECT_EQ(Rcpts(h), (std::vector<std::string>{"r1"}));
  EXPECT_EQ(Senders(h), (std::vector<std::string>{"s1"}));
}

TEST_F(MetaTest, FailedInsertLeavesNothing) {
  // With rh dropped, the recipient insert fails after the message and sender inserts in the same
  // transaction.
  Exec("DROP TABLE rh");
  std::string h = Hash(1);
  Meta meta = NewMeta();
  meta.SetEmailObject(h, 1, false).SetSender("s").SetRcpt("r");
  auto saved = meta.Save();
  ASSERT_FALSE(saved);
  // The error text is the database's message after a fixed context.
  EXPECT_EQ(saved.error().Text(), "failed to insert metadata: no such table: rh");
  EXPECT_EQ(Row(h), "") << "the message row went with the transaction";
  EXPECT_EQ(Senders(h).size(), 0u);

  // Without recipients no statement touches `rh`.
  Meta bare = NewMeta();
  bare.SetEmailObject(h, 1, false).SetSender("s");
  EXPECT_TRUE(bare.Save());
}

TEST_F(MetaTest, DeleteRemovesTheRowsOfOneHashOnly) {
  for (uint64_t i : {1, 2}) {
    Meta m = NewMeta();
    m.SetEmailObject(Hash(i), 1, false).SetSender("s").SetRcpt("r1").SetRcpt("r2");
    ASSERT_TRUE(m.Save());
  }
  Meta del = NewMeta();
  // Delete needs only the hash, so size 0 and no flag are enough.
  del.SetEmailObject(Hash(1), 0, std::nullopt);
  ASSERT_TRUE(del.Delete());
  EXPECT_EQ(Row(Hash(1)), "");
  EXPECT_EQ(Rcpts(Hash(1)).size(), 0u);
  EXPECT_EQ(Senders(Hash(1)).size(), 0u);
  EXPECT_EQ(Rcpts(Hash(2)).size(), 2u);
  EXPECT_EQ(Senders(Hash(2)).size(), 1u);
  EXPECT_TRUE(del.Delete()) << "no rows is no error";
}

TEST_F(MetaTest, FailedDeleteLeavesEverything) {
  std::string h = Hash(1);
  Meta m = NewMeta();
  m.SetEmailObject(h, 5, false).SetSender("s").SetRcpt("r");
  ASSERT_TRUE(m.Save());
  Exec("DROP TABLE sh");  // the last of the three deletes fails
  auto st = m.Delete();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to delete metadata: no such table: sh");
  EXPECT_NE(Row(h), "");
  // The eo row and the recipient are still there after the failed delete, so every delete was
  // rolled back.
  EXPECT_EQ(Rcpts(h), (std::vector<std::string>{"r"}));
}

// Upload requests save at the same time: distinct messages and the same
// message posted by several at once, while other tasks read.
TEST_F(MetaTest, ConcurrentSavesAllSucceed) {
  // 8 threads times 25 saves each gives 200 distinct hashes, plus one shared hash: 201 message
  // rows.
  constexpr int kThreads = 8, kEach = 25;
  const std::string shared = Hash(0xfff);
  // Failures are counted in an atomic because they are recorded from several threads.
  std::atomic<int> sharedInserted{0}, failures{0};
  std::atomic<bool> stop{false};
  // The reader keeps reading sizes and listings until stop is set, so its reads overlap every
  // write.
  std::thread reader([&] {
    while (!stop) {
      if (auto s = NewEmailObject().GetTotalSize(); !s) {
        ADD_FAILURE() << s.error().Text();
        ++failures;
      }
      if (auto all = NewEmailObject().GetAll(SortOrderAsc, 100); !all) {
        ADD_FAILURE() << all.error().Text();
        ++failures;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each step saves the thread's own hash and then the shared one. Since i is below 1000, t
        // * 1000 + i never repeats across threads.
        for (const std::string& h : {Hash(static_cast<uint64_t>(t * 1000 + i)), shared}) {
          Meta m = NewMeta();
          m.SetEmailObject(h, 10, false).SetSender("s").SetRcpt("r1").SetRcpt("r2");
          auto saved = m.Save();
          if (!saved) {
            ADD_FAILURE() << saved.error().Text();
            ++failures;
          } else if (h == shared && *saved) {
            ++sharedInserted;
          }
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  // stop is set only after every writer has joined, so the reader covers the whole run.
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(sharedInserted, 1);
  // 201 rows in eo and sh, and twice as many in rh because each save has two recipients.
  int rows = kThreads * kEach + 1;
  EXPECT_EQ(Column("SELECT count(*) FROM eo"), (std::vector<std::string>{std::to_string(rows)}));
  EXPECT_EQ(Column("SELECT count(*) FROM sh"), (std::vector<std::string>{std::to_string(rows)}));
  EXPECT_EQ(Column("SELECT count(*) FROM rh"), (std::vector<std::string>{std::to_string(2 * rows)}));
}

}  // namespace
}  // namespace qel::models
