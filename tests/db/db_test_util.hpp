// Helpers of the index tests: raw access to a database file beside the handle
// under test, to build old schemas and look at what was written.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pkg/db/db.hpp"
#include "pkg/db/sqlite.hpp"

namespace qel::db::testing {

// A connection of its own that leaves the journal mode alone.
inline std::unique_ptr<Conn> RawConn(const std::string& path) {
  auto c = Conn::Open(path, /*disableWAL=*/true);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

inline void Exec(Conn& c, const std::string& sql) {
  auto st = c.ExecScript(sql);
  ASSERT_TRUE(st) << sql << ": " << st.error().Text();
}

// The first column of every row of a query, as text.
inline std::vector<std::string> Column(Conn& c, const std::string& sql) {
  std::vector<std::string> out;
  auto s = c.Prepare(sql);
  EXPECT_TRUE(s) << sql << ": " << s.error().Text();
  if (!s) return out;
  for (;;) {
    auto row = s->Step();
    EXPECT_TRUE(row) << row.error().Text();
    if (!row || !*row) break;
    out.push_back(s->IsNull(0) ? "NULL" : *s->Text(0));
  }
  return out;
}

inline std::string JournalMode(Conn& c) {
  auto v = Column(c, "PRAGMA journal_mode");
  return v.empty() ? "" : v[0];
}

}  // namespace qel::db::testing
