// The saver with the real serializer (a test RSA key made with openssl), a
// real SQLite index and real files in a temporary directory.
#include "pkg/processes/saver/default_saver.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "pkg/data/models/email_object.hpp"
#include "pkg/db/db.hpp"
#include "pkg/helpers/helpers.hpp"
#include "pkg/protocol/stream.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::saver {

using testutil::FilesUnder;
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef01234567";

std::string Container(uint8_t type, std::string_view data) {
  std::string c(5, '\0');
  c[0] = static_cast<char>(type);
  uint32_t n = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) c[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  return c.append(data);
}

struct Msg {
  std::optional<std::string> from;
  std::vector<std::string> rcpts;
  std::string body;
};

std::string Stream(const Msg& m, char version = 2) {
  std::string s = "\xEA\xFF\xE6";
  s.push_back(version);
  if (m.from) s += Container(protocol::kSMTPMailFrom, *m.from);
  for (const auto& r : m.rcpts) s += Container(protocol::kSMTPRecipients, r);
  s += Container(protocol::kSMTPHelo, "mx.example");
  s += Container(protocol::kEmailSubject, "dropped");
  return s + Container(protocol::kEmailMessage, m.body);
}

std::string Sha224Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha224(), nullptr);
  return helpers::ToHex(std::span(md, len));
}

// A reader that hands out its data, then fails as a broken connection would.
class FailingReader : public common::Reader {
 public:
  explicit FailingReader(std::string data) : data_(std::move(data)), r_(data_) {}
  common::IoResult Read(std::span<uint8_t> buf) override {
    auto res = r_.Read(buf);
    if (res.err) return {0, common::Error::New("connection reset by peer")};
    return res;
  }

 private:
  std::string data_;
  common::BytesReader r_;
};

class SaverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new testutil::TempDir();
    ASSERT_EQ(testutil::MakeRSAKeyPair(keys_->Path().string()), "");
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    auto ser = protocol::NewSerializer(*keys_ / "pub.pem");
    ASSERT_TRUE(ser) << ser.error().Text();
    serializer_ = *ser;
    auto db = db::DB::Open(dir_ / "index.db", false);
    ASSERT_TRUE(db) << db.error().Text();
    db::SetForTesting(*db);
    root_ = dir_ / "data/store";
    spool_ = dir_ / "data/spool";
  }

  std::shared_ptr<DefaultSaver> MakeSaver(const std::string& root) {
    config::Saver settings;
    settings.RootDir = root;
    settings.AddressHashKey = kKey;
    auto s = NewDefaultSaver(serializer_, settings);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }

  common::Status Save(DefaultSaver& s, const std::string& stream) {
    common::BytesReader r(stream);
    return s.Save(r);
  }

  // Rows of a one-column query for hash, in insertion order.
  std::vector<std::string> Column(const std::string& sql, const std::string& hash) {
    std::vector<std::string> out;
    auto lease = db::TheDB().Read(common::Context::Background());
    EXPECT_TRUE(lease);
    auto st = lease->conn().Prepare(sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->BindAll(hash));
    for (;;) {
      auto row = st->Step();
      EXPECT_TRUE(row);
      if (!row || !*row) break;
      out.push_back(*st->Text(0));
    }
    return out;
  }
  int64_t EoRows() {
    auto all = models::NewEmailObject().GetAll(models::SortOrderAsc, 1000);
    EXPECT_TRUE(all);
    return all ? static_cast<int64_t>(all->size()) : -1;
  }

  static testutil::TempDir* keys_;
  testutil::TempDir dir_;
  std::shared_ptr<protocol::Serializer> serializer_;
  std::string root_, spool_;
};
testutil::TempDir* SaverTest::keys_ = nullptr;

TEST(SpoolDirFor, LexicalParentPlusSpool) {
  struct {
    std::string root, spool;
  } cases[] = {
      {"/data/store", "/data/spool"},  {"/data/store/", "/data/store/spool"},
      {"store", "spool"},              {"/", "/spool"},
      {"/data//store", "/data/spool"}, {"a/b/../store", "a/spool"},
  };
  for (const auto& c : cases) EXPECT_EQ(SpoolDirFor(c.root), c.spool) << c.root;
}

TEST_F(SaverTest, RefusesMissingSerializerAndBadKeys) {
  config::Saver settings;
  settings.RootDir = root_;
  settings.AddressHashKey = kKey;
  auto none = NewDefaultSaver(nullptr, settings);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "serializer is nil");

  for (std::string key : {std::string(), std::string(kKey).substr(0, 39), std::string(kKey) + "8",
                          std::string("0123456789ABCDEF0123456789abcdef01234567"),
                          std::string("0123456789abcdef0123456789abcdef0123456g")}) {
    SCOPED_TRACE(key);
    settings.AddressHashKey = key;
    auto s = NewDefaultSaver(serializer_, settings);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text().rfind("invalid address hash key: ", 0), 0u) << s.error().Text();
    if (!key.empty()) {
      EXPECT_EQ(s.error().Text().find(key), std::string::npos);
    }
  }
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(SaverTest, StartEmptiesTheSpoolAndKeepsTheStore) {
  fs::create_directories(spool_ + "/sub");
  testutil::WriteFile(spool_ + "/saver123", "left over");
  testutil::WriteFile(spool_ + "/sub/x", "left over");
  fs::create_directories(root_ + "/ab/cd");
  testutil::WriteFile(root_ + "/ab/cd/kept", "stored");
  auto s = MakeSaver(root_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SpoolDir(), spool_);
  EXPECT_TRUE(fs::is_directory(spool_));
  EXPECT_TRUE(fs::is_empty(spool_));
  EXPECT_EQ(testutil::ReadFile(root_ + "/ab/cd/kept"), "stored");
}

TEST_F(SaverTest, SaveStoresOneFileAndItsRows) {
  auto s = MakeSaver(root_);
  ASSERT_TRUE(s);
  Msg m{"from@example.org", {"r1@x", "r2@y", "r3@z"}, "Subject: hi\r\n\r\nhello\r\n"};
  ASSERT_TRUE(Save(*s, Stream(m)));

  const std::string hash = Sha224Hex(m.body);
  const std::string path = root_ + "/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash;
  EXPECT_EQ(FilesUnder(root_), std::vector<std::string>{path});
  EXPECT_TRUE(fs::is_empty(spool_));
  std::string file = testutil::ReadFile(path);
  EXPECT_EQ(file.substr(0, 4), "\xEA\xFF\xE6\x02");
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  auto row = models::NewEmailObject().GetByID(hash);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Size, static_cast<int64_t>(file.size()));
  EXPECT_EQ(row->Stashed, std::optional<bool>(false));
  EXPECT_EQ(Column("SELECT sh FROM sh WHERE eo = ?", hash),
            std::vector<std::string>{helpers::MakeSHA256Hash(kKey, "from@example.org")});
  EXPECT_EQ(Column("SELECT rh FROM rh WHERE eo = ? ORDER BY rowid", hash),
            (std::vector<std::string>{helpers::MakeSHA256Hash(kKey, "r1@x"),
                                      helpers::MakeSHA256Hash(kKey, "r2@y"),
                                      helpers::MakeSHA256Hash(kKey, "r3@z")}));
}

TEST_F(SaverTest, NoSenderIsStoredAsTheHashOfEmptyInput) {
  auto s = MakeSaver(root_);
  ASSERT_TRUE(s);
  Msg m{std::nullopt, {}, "no sender"};
  ASSERT_TRUE(Save(*s, Stream(m, 1)));
  const std::string hash = Sha224Hex(m.body);
  EXPECT_EQ(Column("SELECT sh FROM sh WHERE eo = ?", hash),
            std::vector<std::string>{helpers::MakeSHA256Hash(kKey, "")});
  EXPECT_TRUE(Column("SELECT rh FROM rh WHERE eo = ?", hash).empty());
}

TEST_F(SaverTest, FailedUploadsLeaveNothingBehind) {
  auto s = MakeSaver(root_);
  ASSERT_TRUE(s);
  std::string good = Stream({"a@b", {"c@d"}, std::string(200000, 'x')});
  struct {
    const char* name;
    std::string body;
    bool wrongHeader;
  } cases[] = {
      {"wrong magic", "\xEA\xFF\xE7\x02" + good.substr(4), true},
      {"version 03", "\xEA\xFF\xE6\x03" + good.substr(4), true},
      {"empty body", "", false},
      {"no message container", good.substr(0, 40), false},
      {"cut inside the message", good.substr(0, good.size() - 1000), false},
      {"length beyond the data", "\xEA\xFF\xE6\x02" + Container(protocol::kEmailMessage, "abc").substr(0, 1) +
                                     std::string("\x7F\xFF\xFF\xFF", 4) + "abc",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Save(*s, c.body);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text().rfind("failed to serialize: ", 0), 0u) << st.error().Text();
    EXPECT_EQ(st.error().Is(protocol::ErrWrongStreamHeader()), c.wrongHeader) << st.error().Text();
  }
  FailingReader broken(good.substr(0, 100000));
  EXPECT_FALSE(s->Save(broken));
  EXPECT_TRUE(FilesUnder(dir_ / "data").empty());
  EXPECT_EQ(EoRows(), 0);
  // And the saver still works.
  ASSERT_TRUE(Save(*s, good));
  EXPECT_EQ(EoRows(), 1);
}

TEST_F(SaverTest, SavingAgainKeepsTheRowAndReplacesTheFile) {
  auto s = MakeSaver(root_);
  ASSERT_TRUE(s);
  Msg m{"a@b", {"r1@x"}, "same message"};
  ASSERT_TRUE(Save(*s, Stream(m)));
  const std::string hash = Sha224Hex(m.body);
  auto first = models::NewEmailObject().GetByID(hash);
  ASSERT_TRUE(first);
  const std::string path = FilesUnder(root_).at(0);
  std::string firstFile = testutil::ReadFile(path);

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Msg again{"other@b", {"r2@x", "r3@x"}, m.body};
  ASSERT_TRUE(Save(*s, Stream(again)));
  auto second = models::NewEmailObject().GetByID(hash);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Ctime, first->Ctime);
  EXPECT_EQ(second->Size, first->Size);
  EXPECT_EQ(Column("SELECT rh FROM rh WHERE eo = ?", hash),
            std::vector<std::string>{helpers::MakeSHA256Hash(kKey, "r1@x")});
  EXPECT_EQ(Column("SELECT sh FROM sh WHERE eo = ?", hash).size(), 1u);
  EXPECT_EQ(FilesUnder(root_), std::vector<std::string>{path});
  EXPECT_NE(testutil::ReadFile(path), firstFile);  // new key, new file
  EXPECT_TRUE(fs::is_empty(spool_));
}

TEST_F(SaverTest, FailingRenameRemovesOnlyRowsThisSaveCreated) {
  auto s = MakeSaver(root_);
  ASSERT_TRUE(s);
  Msg m{"a@b", {"r@x"}, "cannot be moved"};
  const std::string hash = Sha224Hex(m.body);
  const std::string target = *helpers::BuildFilePath(root_, hash);
  // A non-empty directory where the file should go: every rename fails.
  fs::create_directories(target);
  testutil::WriteFile(target + "/blocker", "x");

  auto start = std::chrono::steady_clock::now();
  auto st = Save(*s, Stream(m));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("failed to move file: failed to move file to ", 0), 0u);
  EXPECT_NE(st.error().Text().find("operation failed 3 times"), std::string::npos) << st.error().Text();
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_EQ(EoRows(), 0);
  EXPECT_TRUE(Column("SELECT sh FROM sh WHERE eo = ?", hash).empty());
  EXPECT_TRUE(Column("SELECT rh FROM rh WHERE eo = ?", hash).empty());
  EXPECT_TRUE(fs::is_empty(spool_));

  // Stored before: a failing re-save keeps the earlier rows.
  fs::remove_all(target);
  ASSERT_TRUE(Save(*s, Stream(m)));
  auto before = models::NewEmailObject().GetByID(hash);
  ASSERT_TRUE(before);
  fs::remove(target);
  fs::create_directories(target + "/blocker");
  ASSERT_FALSE(Save(*s, Stream(m)));
  auto after = models::NewEmailObject().GetByID(hash);
  ASSERT_TRUE(after) << "the rows of the stored copy were removed";
  EXPECT_EQ(after->Ctime, before->Ctime);
  EXPECT_EQ(Column("SELECT rh FROM rh WHERE eo = ?", hash).size(), 1u);
  EXPECT_TRUE(fs::is_empty(spool_));
}

TEST_F(SaverTest, SameMessageFromManyThreadsAtOnce) {
  auto s = MakeSaver(root_);
  ASSERT_TRUE(s);
  Msg m{"a@b", {"r@x", "q@y"}, std::string(300000, 'z')};
  const std::string stream = Stream(m);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::vector<std::string> errors(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto st = Save(*s, stream);
      if (st) {
        ++ok;
      } else {
        errors[i] = st.error().Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(EoRows(), 1);
  EXPECT_EQ(FilesUnder(root_).size(), 1u);
  EXPECT_TRUE(fs::is_empty(spool_));
  const std::string hash = Sha224Hex(m.body);
  EXPECT_EQ(Column("SELECT rh FROM rh WHERE eo = ?", hash).size(), 2u);
  EXPECT_EQ(Column("SELECT sh FROM sh WHERE eo = ?", hash).size(), 1u);
}

// A small tmpfs mounted for one test; skipped where mounting is not allowed.
class SmallFs {
 public:
  SmallFs(const std::string& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0750").c_str()) == 0;
  }
  ~SmallFs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

TEST_F(SaverTest, FullDiskFailsCleanly) {
  SmallFs small(dir_ / "data", "256k");
  if (!small.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  auto s = MakeSaver(root_);
  ASSERT_TRUE(s);
  auto st = Save(*s, Stream({"a@b", {"r@x"}, std::string(1 << 20, 'x')}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("No space left on device"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(FilesUnder(dir_ / "data").empty());
  EXPECT_EQ(EoRows(), 0);
  // The space is given back: a small message fits again.
  ASSERT_TRUE(Save(*s, Stream({"a@b", {"r@x"}, std::string(1000, 'y')})));
  EXPECT_EQ(EoRows(), 1);
}

TEST_F(SaverTest, StoreOnAnotherFileSystemFailsAfterThreeAttempts) {
  // The spool stays on the temporary directory's file system, the store is
  // a mount of its own: a rename cannot cross.
  SmallFs other(root_, "1m");
  if (!other.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  auto s = MakeSaver(root_);
  ASSERT_TRUE(s);
  auto st = Save(*s, Stream({"a@b", {"r@x"}, "crossing"}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("operation failed 3 times"), std::string::npos);
  EXPECT_NE(st.error().Text().find("Invalid cross-device link"), std::string::npos) << st.error().Text();
  EXPECT_EQ(EoRows(), 0);
  EXPECT_TRUE(fs::is_empty(spool_));
}

}  // namespace
}  // namespace qel::saver
