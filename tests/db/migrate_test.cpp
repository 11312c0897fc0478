// Schema migrations: upgrading old files, idempotence, the version table's
// reading rule, atomic failure and the progress records.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pkg/db/db.hpp"
#include "pkg/db/migrate.hpp"
#include "pkg/log/log.hpp"
#include "tests/db/db_test_util.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::db {
namespace {

using testing::Column;
using testing::Exec;
using testing::RawConn;

// Looks up one migration's SQL by version in the list from Migrations(); an unknown version
// records a test failure and returns an empty string.
std::string Script(int64_t version) {
  for (const auto& m : Migrations()) {
    if (m.version == version) return std::string(m.sql);
  }
  ADD_FAILURE() << "no migration " << version;
  return "";
}

// A file as an older release left it: the version-1 schema, its version rows
// (given as "(version, applied)" tuples) and rows of data.
void BuildVersion1(const std::string& path, const std::string& versionRows) {
  // The old file is built on a plain connection, so no migration runs on it before the test opens
  // it with DB::Open.
  auto c = RawConn(path);
  Exec(*c, Script(1));
  Exec(*c,
       "CREATE TABLE qel_db_version (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL, "
       "is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')))");
  // With an empty argument the version table exists but holds no rows, which is the "no rows" case
  // below.
  if (!versionRows.empty()) {
    Exec(*c, "INSERT INTO qel_db_version (version_id, is_applied) VALUES " + versionRows);
  }
  // The rows include a NULL flags and a NULL size; after the upgrade size keeps its value, flags
  // is gone from eo and stashed is 0 in every row.
  Exec(*c,
       "INSERT INTO eo (eo, ctime, size, flags) VALUES ('aa', 100, 10, 7), ('bb', 200, 20, NULL), "
       "('cc', 300, NULL, 1);"
       "INSERT INTO sh (eo, sh) VALUES ('aa', 'sender-a');"
       "INSERT INTO rh (eo, rh) VALUES ('aa', 'rcpt-1'), ('aa', 'rcpt-2')");
}

std::vector<std::string> VersionRows(const std::string& path) {
  // Each row is read as "version:is_applied" in insertion order, e.g. "2:0" for a reverted version
  // 2.
  return Column(*RawConn(path), "SELECT version_id || ':' || is_applied FROM qel_db_version ORDER BY id");
}

TEST(Migrate, UpgradesVersion1KeepingRowsUnstashed) {
  struct Case {
    std::string name;
    std::string versionRows;
    std::vector<std::string> after;
  } cases[] = {
      {"at version 1", "(0, 1), (1, 1)", {"0:1", "1:1", "2:1"}},
      // Version 2 was applied and reverted: its newest row decides.
      {"version 2 reverted", "(0, 1), (1, 1), (2, 1), (2, 0)", {"0:1", "1:1", "2:1", "2:0", "2:1"}},
      // No applied row at all counts as version 0; the scripts tolerate the tables.
      {"no rows", "", {"1:1", "2:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    std::string path = tmp / "index.db";
    BuildVersion1(path, c.versionRows);

    auto db = DB::Open(path, false);
    ASSERT_TRUE(db) << db.error().Text();
    // Opening appends one "<version>:1" row for each script it runs. In the reverted case the
    // newest row for 2 is "2:0", so migration 2 runs again and adds a second "2:1".
    EXPECT_EQ(VersionRows(path), c.after);
    auto raw = RawConn(path);
    EXPECT_EQ(Column(*raw, "SELECT eo || ':' || ctime || ':' || ifnull(size, 'NULL') || ':' || stashed "
                           "FROM eo ORDER BY ctime"),
              (std::vector<std::string>{"aa:100:10:0", "bb:200:20:0", "cc:300:NULL:0"}));
    EXPECT_EQ(Column(*raw, "SELECT name FROM pragma_table_info('eo') ORDER BY cid"),
              (std::vector<std::string>{"eo", "ctime", "size", "stashed"}));
    // Only indexes with SQL are listed, which leaves out the ones SQLite makes on its own for
    // constraints.
    EXPECT_EQ(Column(*raw, "SELECT name FROM sqlite_master WHERE tbl_name = 'eo' AND type = 'index' "
                           "AND sql IS NOT NULL ORDER BY name"),
              (std::vector<std::string>{"eo_index", "eo_index_ctime"}));
    // A table named eo_new must not remain once the migration has finished.
    EXPECT_EQ(Column(*raw, "SELECT count(*) FROM sqlite_master WHERE name = 'eo_new'"),
              (std::vector<std::string>{"0"}));
    // The rh and sh rows that refer to 'aa' come through the rebuild of eo unchanged.
    EXPECT_EQ(Column(*raw, "SELECT eo || ':' || rh FROM rh ORDER BY rowid"),
              (std::vector<std::string>{"aa:rcpt-1", "aa:rcpt-2"}));
    EXPECT_EQ(Column(*raw, "SELECT eo || ':' || sh FROM sh"), (std::vector<std::string>{"aa:sender-a"}));
  }
}

TEST(Migrate, SecondOpenChangesNothing) {
  testutil::TempDir tmp;
  std::string path = tmp / "index.db";
  {
    auto db = DB::Open(path, false);
    ASSERT_TRUE(db) << db.error().Text();
  }
  // A stashed row written between the two openings; the last check shows the second opening kept
  // its value.
  Exec(*RawConn(path), "INSERT INTO eo (eo, ctime, size, stashed) VALUES ('aa', 1, 2, 1)");
  auto before = VersionRows(path);

  auto db = DB::Open(path, false);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(VersionRows(path), before);
  // Calling Migrate directly on an up-to-date handle must add no version row either.
  ASSERT_TRUE(Migrate(**db));
  EXPECT_EQ(VersionRows(path), before);
  EXPECT_EQ(Column(*RawConn(path), "SELECT eo || ':' || stashed FROM eo"), (std::vector<std::string>{"aa:1"}));
}

TEST(Migrate, FailingMigrationIsRolledBackWhole) {
  testutil::TempDir tmp;
  std::string path = tmp / "index.db";
  BuildVersion1(path, "(0, 1), (1, 1)");
  // A view on `eo` makes the second script fail at its rename, after it has
  // dropped `eo`: only a rollback of the whole script keeps the rows.
  Exec(*RawConn(path), "CREATE VIEW eo_hashes AS SELECT eo FROM eo");

  auto db = DB::Open(path, false);
  // The whole open fails, and its message names the migration by version and name.
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Text().starts_with("failed to apply migration 2 stashed_flag: ")) << db.error().Text();

  auto raw = RawConn(path);
  // No row for version 2 was written, and the old columns, flags included, and all three rows are
  // still there.
  EXPECT_EQ(VersionRows(path), (std::vector<std::string>{"0:1", "1:1"}));
  EXPECT_EQ(Column(*raw, "SELECT name FROM pragma_table_info('eo') ORDER BY cid"),
            (std::vector<std::string>{"eo", "ctime", "size", "flags"}));
  EXPECT_EQ(Column(*raw, "SELECT count(*) FROM eo"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(Column(*raw, "SELECT count(*) FROM sqlite_master WHERE name = 'eo_new'"),
            (std::vector<std::string>{"0"}));
}

TEST(Migrate, ReportsProgressWithItsFields) {
  testutil::TempDir tmp;
  std::string logPath = tmp / "node.log";
  // The logger writes to a file for the two openings and is set back to stdout before the temp dir
  // goes away.
  log::InitLogger("info", false, {logPath});
  ASSERT_TRUE(DB::Open(tmp / "index.db", false));
  ASSERT_TRUE(DB::Open(tmp / "index.db", false));
  log::InitLogger("info", false, {"stdout"});

  std::ifstream in(logPath);
  std::string line;
  int applied = 0, tagged = 0, lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    bool fields = line.find("\"operation\"") != std::string::npos &&
                  line.find("\"migrations\"") != std::string::npos &&
                  line.find("\"statusTable\"") != std::string::npos &&
                  line.find("\"qel_db_version\"") != std::string::npos;
    if (fields) ++tagged;
    if (line.find("migration applied") != std::string::npos) ++applied;
    EXPECT_NE(line.find("INFO"), std::string::npos) << line;
  }
  // Both openings together log exactly two applied migrations, so the second opening applies none.
  EXPECT_EQ(applied, 2);
  // Every line in the file must carry both fields, so nothing else is logged while the index
  // opens.
  EXPECT_EQ(tagged, lines) << "every progress record carries both fields";
  EXPECT_GE(lines, 5);
}

}  // namespace
}  // namespace qel::db
