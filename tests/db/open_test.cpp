// Opening the index: directory and file creation, journal mode, refusals, and
// the process-wide handle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "pkg/config/config.hpp"
#include "pkg/db/db.hpp"
#include "pkg/db/migrate.hpp"
#include "tests/db/db_test_util.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::db {
namespace {

using testing::Column;
using testing::JournalMode;
using testing::RawConn;

// The umask can be read only by setting it, so it is set to 0 and the old value is put back at
// once.
mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Only the permission bits are kept, for comparison with modes such as 0750.
  return st.st_mode & 0777;
}

TEST(Open, FreshPathCreatesDirectoriesFileAndFullSchema) {
  testutil::TempDir tmp;
  std::string path = tmp / "var/lib/qel/index.db";
  auto db = DB::Open(path, false);
  ASSERT_TRUE(db) << db.error().Text();

  // Created directories get 0750 and the file 0600, each reduced by the umask: with umask 077 that
  // gives 0700 and 0600.
  EXPECT_EQ(ModeOf(tmp / "var"), 0750 & ~Umask());
  EXPECT_EQ(ModeOf(tmp / "var/lib/qel"), 0750 & ~Umask());
  EXPECT_EQ(ModeOf(path), 0600 & ~Umask()) << "index holds data: owner only";

  auto raw = RawConn(path);
  // The file was opened with WAL enabled, and the mode is read through a connection that does not
  // change it.
  EXPECT_EQ(JournalMode(*raw), "wal");
  EXPECT_EQ(Column(*raw, "SELECT version_id || ':' || is_applied FROM qel_db_version ORDER BY id"),
            (std::vector<std::string>{"0:1", "1:1", "2:1"}));
  EXPECT_EQ(Column(*raw, "SELECT name FROM pragma_table_info('eo') ORDER BY cid"),
            (std::vector<std::string>{"eo", "ctime", "size", "stashed"}));
  // A fresh file has all six declared indexes, spread over eo, rh and sh.
  EXPECT_EQ(Column(*raw, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"eo_index", "eo_index_ctime", "rh_eo_index", "rh_rh_index",
                                      "sh_eo_index", "sh_sh_index"}));
  // A row inserted without stashed gets the column default 0.
  EXPECT_EQ(Column(*raw, "SELECT dflt_value FROM pragma_table_info('eo') WHERE name = 'stashed'"),
            (std::vector<std::string>{"0"}));
}

TEST(Open, RelativeNameInWorkingDirectory) {
  testutil::TempDir tmp;
  auto cwd = std::filesystem::current_path();
  // The working directory is process-wide, so it is restored straight after the open and before an
  // assertion that could return early.
  std::filesystem::current_path(tmp.Path());
  auto db = DB::Open("index.db", false);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_TRUE(std::filesystem::exists(tmp / "index.db"));
}

TEST(Open, DisableWALLeavesTheJournalModeAlone) {
  testutil::TempDir tmp;
  // A file that once ran in WAL keeps it: SQLite stores the mode in the file.
  std::string walFile = tmp / "wal.db";
  ASSERT_TRUE(DB::Open(walFile, false));
  // Reopening with WAL disabled must still succeed on a file that is in WAL mode.
  auto reopened = DB::Open(walFile, true);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  EXPECT_EQ(JournalMode(*RawConn(walFile)), "wal");

  // A fresh file opened with WAL disabled stays in SQLite's default mode.
  std::string plain = tmp / "plain.db";
  ASSERT_TRUE(DB::Open(plain, true));
  EXPECT_EQ(JournalMode(*RawConn(plain)), "delete");
}

TEST(Open, Refusals) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "a-file", "x");
  // 8 KiB of text with no SQLite header, for the "not a database" case.
  testutil::WriteFile(tmp / "garbage.db", std::string(8192, 'g'));
  struct Case {
    std::string name;
    std::string path;
    std::string error;  // exact text, or a part of it when partial
    bool partial;
  } cases[] = {
      {"empty name", "", "error opening database: index file can't be empty", false},
      {"directory below a file", tmp / "a-file/sub/index.db",
       "mkdir " + (tmp / "a-file") + ": Not a directory", false},
      {"name is a directory", tmp.Path().string(), "unable to open database file", true},
      {"not a database", tmp / "garbage.db", "file is not a database", true},
  };
  // Partial cases compare a substring because the SQLite message may carry more text than the part
  // given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = DB::Open(c.path, false);
    ASSERT_FALSE(db);
    if (c.partial) {
      EXPECT_NE(db.error().Text().find(c.error), std::string::npos) << db.error().Text();
    } else {
      EXPECT_EQ(db.error().Text(), c.error);
    }
  }
  // The failed case created nothing below the regular file.
  EXPECT_FALSE(std::filesystem::exists(tmp / "a-file/sub"));
}

TEST(Open, NameLookingLikeAURIIsAPlainPath) {
  testutil::TempDir tmp;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.Path());
  // The name is taken as a file name, not a SQLite URI, so "?mode=ro" is part of the name and a
  // file of that exact name is created.
  auto db = DB::Open("file:index.db?mode=ro", false);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_TRUE(std::filesystem::exists(tmp / "file:index.db?mode=ro"));
}

// The process-wide handle opens once, from the configuration, whoever asks first.
TEST(TheDB, OpensOnceFromConfiguration) {
  testutil::TempDir tmp;
  // Clears the process-wide handle, so TheDB opens anew from the configuration set below.
  SetForTesting(nullptr);
  config::Instance().Saver.IndexFileName = tmp / "idx/index.db";
  config::Instance().Saver.DisableWAL = false;

  std::vector<DB*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads race to the first call, and each must get the same DB object.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &TheDB(); });
  for (auto& t : threads) t.join();
  for (DB* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->Path(), tmp / "idx/index.db");
  EXPECT_TRUE(InitTheDB());
  // Three version rows show the migrations ran once, not once per thread.
  EXPECT_EQ(Column(*RawConn(tmp / "idx/index.db"), "SELECT count(*) FROM qel_db_version"),
            (std::vector<std::string>{"3"}));
  SetForTesting(nullptr);
}

TEST(TheDBDeathTest, FailedFirstOpeningEndsTheProcess) {
  // The threadsafe style re-runs the test binary for the death test, which suits a process that
  // may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SetForTesting(nullptr);
  config::Instance().Saver.IndexFileName = "";
  // In the child, the first TheDB call with an empty file name exits with code 1 and prints the
  // opening error.
  EXPECT_EXIT(TheDB(), ::testing::ExitedWithCode(1),
              "error opening database: index file can't be empty");
  // Start-up code that reports the failure itself gets it as a value, and
  // the same one again: there is no second attempt.
  auto first = InitTheDB();
  ASSERT_FALSE(first);
  // The name is now usable, yet the second call returns the stored error from the first.
  config::Instance().Saver.IndexFileName = "/tmp/never-used.db";
  auto second = InitTheDB();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  SetForTesting(nullptr);
}

}  // namespace
}  // namespace qel::db
