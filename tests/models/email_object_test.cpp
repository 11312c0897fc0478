// EmailObject: the queries over table `eo`.
#include "pkg/data/models/email_object.hpp"

#include <gtest/gtest.h>

#include "pkg/db/sqlite.hpp"
#include "tests/models/models_fixture.hpp"

namespace qel::models {
namespace {

using testing::Hash;
using testing::ModelsTest;

// Collects the Eo field of each row in the order returned, so order and limit checks can compare
// plain string vectors.
std::vector<std::string> Hashes(const std::vector<EmailObject>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Eo);
  return out;
}

class EmailObjectTest : public ModelsTest {
 protected:
  // Three rows inserted out of ctime order.
  void ThreeRows() {
    // Rows go in as 2, 1, 3, so rowid order differs from ctime order. A listing that fell back to
    // rowid order would fail the ascending checks.
    InsertRow(Hash(2), 200, 20, true);
    InsertRow(Hash(1), 100, 10, false);
    InsertRow(Hash(3), 300, 30, std::nullopt);
  }
};

TEST_F(EmailObjectTest, GetByID) {
  ThreeRows();
  auto got = NewEmailObject().GetByID(Hash(2));
  ASSERT_TRUE(got) << got.error().Text();
  // Hash(2) was inserted first, so its row gets rowid 1.
  EXPECT_EQ(got->RowID, 1);
  EXPECT_EQ(got->Eo, Hash(2));
  EXPECT_EQ(got->Ctime, 200);
  EXPECT_EQ(got->Size, 20);
  EXPECT_EQ(got->Stashed, std::optional<bool>(true));
  // The insert stores an absent flag as false; only a NULL column reads absent.
  EXPECT_EQ(NewEmailObject().GetByID(Hash(3))->Stashed, std::optional<bool>(false));
  // Raw SQL is the only way to get a NULL stashed column here, because the insert stores nullopt
  // as false.
  Exec(fmt::format("UPDATE eo SET stashed = NULL WHERE eo = '{}'", Hash(3)));
  EXPECT_EQ(NewEmailObject().GetByID(Hash(3))->Stashed, std::nullopt);

  auto missing = NewEmailObject().GetByID(Hash(9));
  ASSERT_FALSE(missing);
  // A missing hash gives an error that matches the database's no-rows value through Is; it does
  // not give an empty object.
  EXPECT_TRUE(missing.error().Is(db::ErrNoRows()));
}

TEST_F(EmailObjectTest, GetAllOrdersByCtimeAndLimits) {
  ThreeRows();
  struct Case {
    SortOrder order;
    int64_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {SortOrderAsc, 5, {Hash(1), Hash(2), Hash(3)}},
      {SortOrderAsc, 2, {Hash(1), Hash(2)}},
      {SortOrderDesc, 2, {Hash(3), Hash(2)}},
      {0, 5, {Hash(1), Hash(2), Hash(3)}},   // no direction: ascending
      {7, 1, {Hash(1)}},
      {SortOrderAsc, 0, {}},
  };
  // Orders 0 and 7 are neither SortOrderAsc nor SortOrderDesc, and both come back in ascending
  // ctime order. A limit of 0 gives an empty list, not an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("order {} limit {}", c.order, c.limit));
    auto rows = NewEmailObject().GetAll(c.order, c.limit);
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(Hashes(*rows), c.want);
  }
  auto rows = NewEmailObject().GetAll(SortOrderAsc, 1);
  // Checks that the other columns are read as well, not only Eo.
  EXPECT_EQ((*rows)[0].Size, 10);
  EXPECT_EQ((*rows)[0].Stashed, std::optional<bool>(false));
}

TEST_F(EmailObjectTest, ListingsFailOnARowTheyCannotRead) {
  ThreeRows();
  // A NULL size makes one row unreadable, and the whole listing then fails instead of leaving that
  // row out.
  Exec(fmt::format("UPDATE eo SET size = NULL WHERE eo = '{}'", Hash(2)));
  auto rows = NewEmailObject().GetAll(SortOrderAsc, 5);
  ASSERT_FALSE(rows) << "an error, never a shorter list";
  EXPECT_EQ(rows.error().Text(), "cannot read column size (NULL) as an integer");

  // Text stored in ctime breaks the ctime query too. The error names the column and the value's
  // storage class in parentheses.
  Exec(fmt::format("UPDATE eo SET ctime = 'soon' WHERE eo = '{}'", Hash(3)));
  auto newer = SelectEmailObjectsByCtime(-1);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().Text(), "cannot read column ctime (text) as an integer");
}

TEST_F(EmailObjectTest, GetTotalSize) {
  // The sum over an empty table comes back as 0, not as an error.
  auto empty = NewEmailObject().GetTotalSize();
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, 0);
  ThreeRows();
  // 5 << 32 is 21474836480, so the total must be 21474836540. That only works if sizes are summed
  // in 64 bits.
  InsertRow(Hash(4), 400, int64_t{5} << 32, false);  // beyond 32 bits
  EXPECT_EQ(*NewEmailObject().GetTotalSize(), 60 + (int64_t{5} << 32));
}

TEST_F(EmailObjectTest, SelectEmailObjectsByCtime) {
  ThreeRows();
  // -1 is below every ctime, so this returns all three rows in ascending ctime order.
  auto all = SelectEmailObjectsByCtime(-1);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(Hashes(*all), (std::vector<std::string>{Hash(1), Hash(2), Hash(3)}));
  for (const auto& r : *all) {
    // This query fills only Eo and Ctime. RowID and Size stay 0, and Stashed stays empty.
    EXPECT_EQ(r.RowID, 0);
    EXPECT_EQ(r.Size, 0);
    EXPECT_FALSE(r.Stashed.has_value());
  }
  EXPECT_EQ((*all)[1].Ctime, 200);
  // The bound is strict: 200 leaves only Hash(3) at 300, and 300 leaves nothing.
  EXPECT_EQ(Hashes(*SelectEmailObjectsByCtime(200)), (std::vector<std::string>{Hash(3)}));
  EXPECT_TRUE(SelectEmailObjectsByCtime(300)->empty());
}

TEST(EmailObject, SetDataTakesTheClockInMilliseconds) {
  auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // SetData stamps Ctime from the system clock in milliseconds. Reading the clock before and after
  // the call brackets the value.
  int64_t before = ms();
  EmailObject o;
  o.SetData(Hash(1), 42, std::nullopt);
  int64_t after = ms();
  EXPECT_GE(o.Ctime, before);
  EXPECT_LE(o.Ctime, after);
  EXPECT_EQ(o.Size, 42);
  // getStashed gives false when the flag is nullopt.
  EXPECT_FALSE(o.getStashed());
  // SetData returns the object, so a call can be chained onto it.
  EXPECT_TRUE(o.SetData(Hash(1), 0, true).getStashed());
}

}  // namespace
}  // namespace qel::models
