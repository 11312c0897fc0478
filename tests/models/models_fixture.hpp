// A fresh index in a temporary directory, installed as the shared handle for
// the duration of one test, with raw helpers to look at its rows.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/data/models/email_object.hpp"
#include "pkg/db/db.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::models::testing {

// A valid message hash (56 lowercase hex characters) made from n.
inline std::string Hash(uint64_t n) { return fmt::format("{:056x}", n); }

class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open(tmp_ / "index.db", false);
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = *opened;
    db::SetForTesting(db_);
  }
  void TearDown() override { db::SetForTesting(nullptr); }

  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto lease = db_->Read(common::Context::Background());
    EXPECT_TRUE(lease);
    auto s = (*lease)->Prepare(sql);
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return out;
    while (true) {
      auto row = s->Step();
      EXPECT_TRUE(row) << row.error().Text();
      if (!row || !*row) break;
      out.push_back(s->IsNull(0) ? "NULL" : *s->Text(0));
    }
    return out;
  }

  void Exec(const std::string& sql) {
    auto lease = db_->Write(common::Context::Background());
    ASSERT_TRUE(lease);
    auto st = (*lease)->ExecScript(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().Text();
  }

  // A message row with a ctime of our choosing.
  void InsertRow(const std::string& hash, int64_t ctime, int64_t size, std::optional<bool> stashed) {
    EmailObject o;
    o.SetData(hash, size, stashed);
    o.Ctime = ctime;
    auto tx = db_->Begin(common::Context::Background());
    ASSERT_TRUE(tx) << tx.error().Text();
    auto inserted = o.InsertIfAbsent(common::Context::Background(), *tx);
    ASSERT_TRUE(inserted) << inserted.error().Text();
    ASSERT_TRUE(*inserted);
    ASSERT_TRUE(tx->Commit());
  }

  testutil::TempDir tmp_;
  std::shared_ptr<db::DB> db_;
};

}  // namespace qel::models::testing
