// The central check of the format: streams serialised by the node and read
// back by the real qel-decrypt program with the registry's private key give
// the plain containers byte for byte, in order, without the dropped ones; and
// every kind of damage or wrong key makes qel-decrypt fail loudly.
#include <gtest/gtest.h>

#include <fstream>

#include "pkg/log/log.hpp"
#include "pkg/protocol/serializer.hpp"
#include "pkg/protocol/stream.hpp"
#include "tests/format/support.hpp"

namespace qel::protocol {
namespace {

using formattest::Container;
using formattest::StreamHeader;

// Suite-wide state: one temp directory, the registry key pair whose public half feeds the
// serializer, a second unrelated pair for the wrong-key case, and one serializer reused by every
// test.
class RoundTripTest : public ::testing::Test {
 protected:
  // Runs once before all tests; the objects sit behind raw static pointers so they outlive single
  // tests, and the serializer takes the PKCS#1 public key while the tests decrypt with both the
  // PKCS#1 and PKCS#8 private forms.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    keys_ = new formattest::KeyFiles(formattest::MakeKeys(*dir_, "registry"));
    other_ = new formattest::KeyFiles(formattest::MakeKeys(*dir_, "other"));
    log::InitLogger("dpanic", false, {"stderr"});  // the dropped containers' warnings are expected
    auto s = NewSerializer(keys_->pubPKCS1);
    ASSERT_TRUE(s) << s.error().Text();
    serializer_ = new std::shared_ptr<Serializer>(*s);
  }
  static void TearDownTestSuite() {
    // Deletes in reverse order of creation, the temp directory last.
    delete serializer_;
    delete other_;
    delete keys_;
    delete dir_;
  }

  // Serialises `in` into a file named by the message hash; returns its path.
  static std::string Store(const std::string& in, const std::string& subdir) {
    std::filesystem::create_directories(dir_->Path() / subdir);
    common::BytesReader r(in);
    common::VectorWriter w;
    auto resp = (*serializer_)->Serialize(r, w);
    EXPECT_TRUE(resp) << resp.error().Text();
    // The EXPECT has already marked the test failed; the empty path lets callers stop with
    // ASSERT_FALSE(file.empty()).
    if (!resp) return "";
    // The name is the message hash from the response, and qel-decrypt compares the two, as the
    // renamed case in the damage test shows.
    std::string path = (dir_->Path() / subdir / resp->Mac).string();
    testutil::WriteFile(path, w.Str());
    return path;
  }

  // Runs the built qel-decrypt binary as a child process with the key and the file last;
  // messageOnly asks for the bare message instead of the whole plain stream.
  static testutil::RunResult Decrypt(const std::string& key, const std::string& file, bool messageOnly = false) {
    std::vector<std::string> argv = {testutil::BinPath("qel-decrypt"), "--key", key};
    if (messageOnly) argv.push_back("--message-only");
    argv.push_back(file);
    return testutil::Run(argv);
  }

  static testutil::TempDir* dir_;
  static formattest::KeyFiles* keys_;
  static formattest::KeyFiles* other_;
  static std::shared_ptr<Serializer>* serializer_;
};
testutil::TempDir* RoundTripTest::dir_ = nullptr;
formattest::KeyFiles* RoundTripTest::keys_ = nullptr;
formattest::KeyFiles* RoundTripTest::other_ = nullptr;
std::shared_ptr<Serializer>* RoundTripTest::serializer_ = nullptr;

// Every named code and a few unnamed ones, each before the message; returns
// the upload and, in `plain`, what must come back.
std::string EveryKind(uint8_t version, const std::string& message, std::string& plain) {
  // `in` is the upload and `plain` what qel-decrypt must print: the same header, then only the
  // containers whose code has an encrypted twin, since every other code is dropped.
  std::string in = StreamHeader(version);
  plain = StreamHeader(version);
  const uint8_t codes[] = {0x22, 0x23, 0x25, 0x44, 0x45, 0x48, 0x49, 0x52, 0x54, 0x55, 0x66, 0x68, 0x69, 0x70,
                           0x72, 0x73, 0x74, 0x75, 0x80, 0x81, 0x82, 0x83, 0x88, 0x89, 0x90, 0xF0, 0xFF, 0x24,
                           0x00, 0x72, 0x44};
  // Data for index i is empty when i is a multiple of 5, else the code's name, " #i" and 3*i dots;
  // for i = 1 and code 0x23 that is "MAC(0x23) #1...".
  int i = 0;
  for (uint8_t code : codes) {
    // Sizes vary, empty data included.
    std::string data = (i % 5 == 0) ? "" : CTypeStr(code) + " #" + std::to_string(i) + std::string(i * 3, '.');
    ++i;
    in += Container(code, data);
    // Codes listed twice, such as 0x72 and 0x44, land twice in both strings, so duplicates must
    // come back in order.
    if (EncryptedTwin(code)) plain += Container(code, data);
  }
  in += Container(kEmailMessage, message);
  plain += Container(kEmailMessage, message);
  // Nothing after the message is stored.
  in += Container(kSMTPMailFrom, "late@example.org") + Container(kEmailMessage, "second message");
  return in;
}

std::string BigMessage(size_t n) {
  // Fills n bytes from a xorshift generator with a fixed seed, so the message is the same on every
  // run yet has no repeating pattern, and a misplaced or doubled chunk changes the output.
  std::string m(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : m) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Keeps only the low byte of the state.
    c = static_cast<char>(x);
  }
  return m;
}

TEST_F(RoundTripTest, BothVersionsEveryKindBothKeyForms) {
  // Both versions share the message and therefore the hash-derived file name, so each is stored in
  // its own subdirectory to keep the two files apart.
  for (uint8_t version : {1, 2}) {
    SCOPED_TRACE("version " + std::to_string(version));
    std::string plain;
    // 716803 bytes, an odd count, so the length sits on no power-of-two boundary.
    const std::string message = BigMessage(700 * 1024 + 3);  // several copy chunks
    const std::string file = Store(EveryKind(version, message, plain), "v" + std::to_string(version));
    ASSERT_FALSE(file.empty());
    // Each private key form must turn the same stored file into the same plain stream, with
    // nothing on stderr.
    for (const auto& key : {keys_->privPKCS1, keys_->privPKCS8}) {
      auto r = Decrypt(key, file);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      // Compared with == and a size note rather than EXPECT_EQ, so a failure does not print two
      // strings of some 700 KiB.
      EXPECT_TRUE(r.out == plain) << "plain stream differs, " << r.out.size() << " vs " << plain.size() << " bytes";
      EXPECT_EQ(r.err, "");
    }
    // With --message-only the output is the decrypted body alone, without header or envelope
    // containers.
    auto m = Decrypt(keys_->privPKCS8, file, true);
    ASSERT_EQ(m.exit_code, 0) << m.err;
    EXPECT_TRUE(m.out == message);
  }
}

TEST_F(RoundTripTest, EmptyMessage) {
  // The one envelope code has a twin and the message is empty, so the plain stream must equal the
  // upload byte for byte.
  const std::string in = StreamHeader(2) + Container(kSMTPRecipients, "r@x") + Container(kEmailMessage, "");
  const std::string file = Store(in, "empty");
  // The stored name is the digest of the empty message, the same value the serializer tests expect
  // as resp->Mac.
  EXPECT_EQ(std::filesystem::path(file).filename(), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  auto r = Decrypt(keys_->privPKCS1, file);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, in);
}

TEST_F(RoundTripTest, DamageAndWrongKeysFailClearly) {
  std::string plain;
  const std::string file = Store(EveryKind(2, "the message body", plain), "damage");
  ASSERT_FALSE(file.empty());
  const std::string stored = testutil::ReadFile(file);
  const std::string name = std::filesystem::path(file).filename();
  // Offset of the wrapped key's data: 4 bytes of stream header, 5 of fingerprint container header,
  // 32 of fingerprint, 5 of key container header, so 46; the key data then runs 256 bytes.
  const size_t wrappedKeyAt = 4 + 5 + 32 + 5;

  // Each damaged copy goes into its own subdirectory so it can keep the original file name, which
  // qel-decrypt checks against the message hash.
  auto variant = [&](const std::string& label, const std::string& content, const std::string& fileName) {
    std::filesystem::create_directories(dir_->Path() / label);
    std::string path = (dir_->Path() / label / fileName).string();
    testutil::WriteFile(path, content);
    return path;
  };
  // Returns a copy of the stored file with the lowest bit of one byte inverted.
  auto flip = [&](size_t at) {
    std::string s = stored;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };

  struct Case {
    std::string label;
    std::string key;
    std::string path;
    std::string want;  // part of stderr
  };
  // Byte 10 lies in the fingerprint data (bytes 9 to 40) and the last bytes in the encrypted
  // message; the cuts fall inside the 4-byte header, right after it, inside the fingerprint,
  // inside the wrapped key, right after it, 7 data bytes into the next container, and one byte
  // before the end.
  const std::vector<Case> cases = {
      {"wrong key", other_->privPKCS8, file, "wrong key: the file is encrypted for the key with fingerprint"},
      {"flipped wrapped key", keys_->privPKCS8, variant("wk", flip(wrappedKeyAt + 100), name),
       "failed to unwrap message key"},
      {"flipped fingerprint", keys_->privPKCS8, variant("fp", flip(10), name), "wrong key"},
      {"flipped message byte", keys_->privPKCS8, variant("msg", flip(stored.size() - 3), name),
       "message hash mismatch"},
      {"renamed", keys_->privPKCS8, variant("renamed", stored, std::string(56, 'a')), "message hash mismatch"},
      {"trailing garbage", keys_->privPKCS8, variant("trail", stored + "x", name),
       "unexpected data after EncryptedEmailMessage(0x45)"},
      {"cut in header", keys_->privPKCS8, variant("t1", stored.substr(0, 3), name),
       "failed to read stream magic and version (4 bytes): unexpected EOF"},
      {"cut after header", keys_->privPKCS8, variant("t2", stored.substr(0, 4), name), "truncated file"},
      {"cut in fingerprint", keys_->privPKCS8, variant("t3", stored.substr(0, 20), name), "truncated file"},
      {"cut in wrapped key", keys_->privPKCS8, variant("t4", stored.substr(0, wrappedKeyAt + 9), name),
       "truncated file"},
      {"cut after wrapped key", keys_->privPKCS8, variant("t5", stored.substr(0, wrappedKeyAt + 256), name),
       "truncated file"},
      {"cut in a container", keys_->privPKCS8, variant("t6", stored.substr(0, wrappedKeyAt + 256 + 12), name),
       "truncated file"},
      {"cut in the message", keys_->privPKCS8, variant("t7", stored.substr(0, stored.size() - 1), name),
       "truncated file"},
      {"not a stored file", keys_->privPKCS8,
       variant("upload", StreamHeader(2) + Container(kEmailMessage, "plain"), name), "not a stored message"},
      {"public key given", keys_->pubPKCS1, file, "failed to parse RSA private key"},
      {"missing file", keys_->privPKCS8, (dir_->Path() / "nope").string(), "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = Decrypt(c.key, c.path);
    // Every failure must exit with status 1 and start stderr with the program name.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with("qel-decrypt: ")) << r.err;
  }
  // The undamaged file still reads.
  EXPECT_EQ(Decrypt(keys_->privPKCS8, file).exit_code, 0);
  // No key, no work.
  auto usage = testutil::Run({testutil::BinPath("qel-decrypt"), file});
  EXPECT_NE(usage.exit_code, 0);
}

}  // namespace
}  // namespace qel::protocol
