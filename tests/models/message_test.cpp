// Message: building, its file path, deleting file and rows, and the stashed flag.
#include "pkg/data/models/message.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/data/models/meta.hpp"
#include "pkg/db/sqlite.hpp"
#include "tests/models/models_fixture.hpp"

namespace qel::models {
namespace {

using testing::Hash;
using testing::ModelsTest;

TEST(NewMessage, OnlyTheLengthOfTheHashCounts) {
  struct Case {
    std::string hash;
    bool ok;
  } cases[] = {
      {"", false},
      {std::string(55, 'a'), false},
      {std::string(56, 'a'), true},
      {std::string(56, 'Z'), true},  // characters are not examined
      {std::string(57, 'a'), false},
      {std::string(64, 'f'), false},  // a SHA-256, not a message hash
  };
  // NewMessage accepts a hash of exactly 56 characters and rejects 55, 57 and 64. Which characters
  // are used makes no difference.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash.size());
    auto m = NewMessage(c.hash, 1234, true);
    ASSERT_EQ(m.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(m->Hash(), c.hash);
      EXPECT_EQ(m->Ctime(), 1234);
      EXPECT_EQ(m->Stashed(), std::optional<bool>(true));
      EXPECT_FALSE(m->Empty());
    } else {
      // The error text ends with the rejected hash itself, even when that hash is empty.
      EXPECT_EQ(m.error().Text(), "wrong hash size: " + c.hash);
    }
  }
  // A default Message is Empty, with ctime 0 and no stashed flag.
  Message empty;
  EXPECT_TRUE(empty.Empty());
  EXPECT_EQ(empty.Ctime(), 0);
  EXPECT_FALSE(empty.Stashed().has_value());
}

TEST(Message, FilepathUnderRoot) {
  // h is "ab12" plus 52 zeros, 56 characters in all. The path nests the file under its first two
  // characters and then the next two: root/ab/12/h.
  std::string h = "ab12" + std::string(52, '0');
  EXPECT_EQ(NewMessage(h, -1, std::nullopt)->Filepath("/data/store"), "/data/store/ab/12/" + h);
  // A trailing slash on the root does not produce a doubled separator.
  EXPECT_EQ(NewMessage(h, -1, std::nullopt)->Filepath("/data/store/"), "/data/store/ab/12/" + h);
  // A hash that cannot name a file gives no path at all.
  EXPECT_EQ(NewMessage("../" + std::string(53, 'a'), -1, std::nullopt)->Filepath("/data"), "");
  // A message with no hash has no file path either.
  EXPECT_EQ(Message().Filepath("/data"), "");
}

class MessageTest : public ModelsTest {
 protected:
  // Saves the rows of hash and writes its file under root; gives the path.
  std::string Store(const std::string& hash) {
    // Each stored hash gets one row in eo, one sender in sh and one recipient in rh, so Rows
    // counts 3 for a stored hash.
    auto saved = NewMeta().SetEmailObject(hash, 10, false).SetSender("s").SetRcpt("r").Save();
    EXPECT_TRUE(saved) << saved.error().Text();
    std::string path = NewMessage(hash, 1, std::nullopt)->Filepath(root_);
    // The two nested directories must exist before the file can be written.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testutil::WriteFile(path, "stored");
    return path;
  }
  int64_t Rows(const std::string& hash) {
    int64_t n = 0;
    // All three tables have an eo column naming the message, so one query shape counts the rows in
    // each of them.
    for (const char* table : {"eo", "sh", "rh"}) {
      n += std::stoll(Column(fmt::format("SELECT count(*) FROM {} WHERE eo = '{}'", table, hash))[0]);
    }
    return n;
  }
  // tmp_ belongs to the ModelsTest base, so it is built before this member and its path is ready
  // to join.
  std::string root_ = tmp_ / "store";
};

TEST_F(MessageTest, DeleteRemovesFileAndRows) {
  std::string h = Hash(1), other = Hash(2);
  std::string path = Store(h);
  std::string otherPath = Store(other);
  auto m = NewMessage(h, 1, std::nullopt);
  ASSERT_TRUE(m->Delete(root_)) << "first";
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(Rows(h), 0);
  // Deleting one message leaves another message's file and its three rows untouched.
  EXPECT_TRUE(std::filesystem::exists(otherPath));
  EXPECT_EQ(Rows(other), 3);

  // Neither file nor rows left: still no error.
  EXPECT_TRUE(m->Delete(root_));
}

TEST_F(MessageTest, DeleteWhenTheFileIsAlreadyGone) {
  std::string h = Hash(3);
  // Store returns the file path, so its file is removed and only the rows are left.
  std::filesystem::remove(Store(h));
  ASSERT_TRUE(NewMessage(h, 1, std::nullopt)->Delete(root_));
  EXPECT_EQ(Rows(h), 0);
}

TEST_F(MessageTest, DeleteReportsBothFailuresAsText) {
  std::string h = Hash(4);
  std::string path = Store(h);
  // A non-empty directory where the file should be cannot be removed.
  std::filesystem::remove(path);
  // A non-empty directory at the file's path makes the removal fail with "Directory not empty".
  std::filesystem::create_directories(path + "/inside");

  auto m = NewMessage(h, 1, std::nullopt);
  auto st = m->Delete(root_);
  ASSERT_FALSE(st);
  // The error text nests three contexts: the message, then the file, then the failed remove call.
  EXPECT_EQ(st.error().Text(), fmt::format("failed to delete message {}: failed to remove file {}: remove {}: "
                                           "Directory not empty",
                                           h, path, path));
  EXPECT_EQ(Rows(h), 0) << "the rows go even when the file stays";

  // Now the rows cannot be deleted either: both failures, the file's first,
  // and the rows stay whole.
  Store(Hash(5));
  std::filesystem::remove(NewMessage(Hash(5), 1, std::nullopt)->Filepath(root_));
  std::filesystem::create_directories(NewMessage(Hash(5), 1, std::nullopt)->Filepath(root_) + "/x");
  // With sh dropped, the metadata delete fails as well.
  Exec("DROP TABLE sh");
  st = NewMessage(Hash(5), 1, std::nullopt)->Delete(root_);
  ASSERT_FALSE(st);
  std::string text = st.error().Text();
  EXPECT_TRUE(text.starts_with(fmt::format("failed to delete message {}: failed to remove file ", Hash(5)))) << text;
  // The two failures are joined by ';' with no space, and the file's failure comes first.
  EXPECT_TRUE(text.ends_with(";failed to delete metadata: no such table: sh")) << text;
  EXPECT_TRUE(st.error().Cause().IsNil()) << "the text only, no wrapped cause";
  // The eo row of Hash(5) is still there, so the failed metadata delete left every table's rows in
  // place.
  EXPECT_EQ(Column(fmt::format("SELECT count(*) FROM eo WHERE eo = '{}'", Hash(5)))[0], "1");
}

TEST_F(MessageTest, UpdateStashedWritesOnlyTheFlag) {
  std::string h = Hash(6);
  InsertRow(h, 777, 4096, std::nullopt);
  // Ctime -1 in the message does not reach the row: only the stashed column changes, and ctime and
  // size keep 777 and 4096.
  ASSERT_TRUE(NewMessage(h, -1, true)->UpdateStashed(common::Context::Background()));
  EXPECT_EQ(Column("SELECT ctime || ':' || size || ':' || stashed FROM eo"),
            (std::vector<std::string>{"777:4096:1"}));
  ASSERT_TRUE(NewMessage(h, -1, false)->UpdateStashed(common::Context::Background()));
  EXPECT_EQ(Column("SELECT ctime || ':' || size || ':' || stashed FROM eo"),
            (std::vector<std::string>{"777:4096:0"}));
}

TEST_F(MessageTest, UpdateStashedFailures) {
  std::string h = Hash(7);
  InsertRow(h, 1, 1, false);

  // A message without a flag is rejected with an error that wraps ErrStashedFlagNotSet under the
  // message context.
  auto noFlag = NewMessage(h, -1, std::nullopt)->UpdateStashed(common::Context::Background());
  ASSERT_FALSE(noFlag);
  EXPECT_EQ(noFlag.error().Text(), fmt::format("failed to update message {}: stashed flag not set", h));
  EXPECT_TRUE(noFlag.error().Is(ErrStashedFlagNotSet()));

  std::string missing = Hash(8);
  // A hash with no row fails with no-rows and does not insert one, so the count stays 1.
  auto noRow = NewMessage(missing, -1, true)->UpdateStashed(common::Context::Background());
  ASSERT_FALSE(noRow);
  EXPECT_TRUE(noRow.error().Is(db::ErrNoRows())) << noRow.error().Text();
  EXPECT_TRUE(noRow.error().Text().starts_with(fmt::format("failed to update message {}: ", missing)));
  EXPECT_EQ(Column("SELECT count(*) FROM eo"), (std::vector<std::string>{"1"}));

  // The context is cancelled before the call, so UpdateStashed reports ErrCanceled and the stored
  // flag stays 0.
  auto [done, cancel] = common::WithCancel(common::Context::Background());
  cancel();
  auto cancelled = NewMessage(h, -1, true)->UpdateStashed(done);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(common::ErrCanceled())) << cancelled.error().Text();
  EXPECT_EQ(Column("SELECT stashed FROM eo"), (std::vector<std::string>{"0"}));
}

}  // namespace
}  // namespace qel::models
