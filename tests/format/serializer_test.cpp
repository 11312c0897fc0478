// The serializer: stored-file layout, what it collects for the index, which
// containers it drops, its exact errors on broken input and broken output,
// and that envelope data never reaches the log in clear.
#include "pkg/protocol/serializer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/crypt/decrypter.hpp"
#include "pkg/helpers/helpers.hpp"
#include "pkg/log/log.hpp"
#include "pkg/protocol/stream.hpp"
#include "tests/format/support.hpp"

namespace qel::protocol {
namespace {

using formattest::Container;
using formattest::ContainerHeader;
using formattest::ParseContainers;
using formattest::SHA224Hex;
using formattest::Str;
using formattest::StreamHeader;

// Suite state: a registry key pair, a debug log file to search, one serializer from the PKCS#1
// public key and an RSA decrypter from the matching PKCS#8 private key to open what the serializer
// wrote.
class SerializerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    keys_ = new formattest::KeyFiles(formattest::MakeKeys(*dir_, "reg"));
    // All tests append to this one file, so LogText also sees records of earlier tests.
    logPath_ = new std::string(*dir_ / "node.log");
    // Debug level into a file, so that the records can be inspected.
    log::InitLogger("debug", false, {*logPath_});
    auto s = NewSerializer(keys_->pubPKCS1);
    ASSERT_TRUE(s) << s.error().Text();
    serializer_ = new std::shared_ptr<Serializer>(*s);
    auto d = crypt::NewRSADecrypterFromFile(keys_->privPKCS8);
    ASSERT_TRUE(d) << d.error().Text();
    decrypter_ = new crypt::RSADecrypter(std::move(*d));
  }
  static void TearDownTestSuite() {
    // The logger returns to stdout before the directory holding its file is deleted.
    log::InitLogger("info", false, {"stdout"});
    delete serializer_;
    delete decrypter_;
    delete logPath_;
    delete keys_;
    delete dir_;
  }

  // Holds the result and whatever bytes reached the writer, which after a failure may be a partial
  // file.
  struct Out {
    common::Result<SerializeResp> resp;
    std::string file;
  };
  // Serialises from memory into memory with the shared serializer; the concurrency test calls it
  // from four threads at once.
  static Out Run(const std::string& in) {
    common::BytesReader r(in);
    common::VectorWriter w;
    auto resp = (*serializer_)->Serialize(r, w);
    return {std::move(resp), w.Str()};
  }

  // Decrypts the data of an encrypted container of file with its wrapped key.
  static std::string Decrypt(const std::vector<formattest::ParsedContainer>& cs, const std::string& data) {
    // Container 1 of a stored file is the wrapped message key; each call unwraps it anew and reads
    // exactly the container's data length, 16 bytes of IV plus ciphertext.
    auto hd = crypt::NewHybridDecrypter(*decrypter_, formattest::Bytes(cs.at(1).data));
    EXPECT_TRUE(hd) << hd.error().Text();
    common::BytesReader r(data);
    common::VectorWriter w;
    // The returned mac is only checked for success; the plaintext comes from the writer.
    auto mac = hd->Decrypt(r, w, data.size());
    EXPECT_TRUE(mac) << mac.error().Text();
    return w.Str();
  }

  // Rereads the whole log file on each call.
  static std::string LogText() { return testutil::ReadFile(*logPath_); }

  static testutil::TempDir* dir_;
  static formattest::KeyFiles* keys_;
  static std::string* logPath_;
  static std::shared_ptr<Serializer>* serializer_;
  static crypt::RSADecrypter* decrypter_;
};
testutil::TempDir* SerializerTest::dir_ = nullptr;
formattest::KeyFiles* SerializerTest::keys_ = nullptr;
std::string* SerializerTest::logPath_ = nullptr;
std::shared_ptr<Serializer>* SerializerTest::serializer_ = nullptr;
crypt::RSADecrypter* SerializerTest::decrypter_ = nullptr;

TEST_F(SerializerTest, StoredFileLayout) {
  const std::string message(100, 'm');
  const std::string in = StreamHeader(2) + Container(kSMTPMailFrom, "a@b") + Container(kSMTPRecipients, "r1@x") +
                         Container(kSMTPRecipients, "second@y") + Container(kEmailSubject, "Hello") +
                         Container(kEmailMessage, message);
  auto [resp, file] = Run(in);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(file.substr(0, 4), StreamHeader(2));

  auto cs = ParseContainers(file);
  std::vector<std::pair<int, size_t>> layout;
  for (const auto& c : cs) layout.emplace_back(c.type, c.data.size());
  // Fingerprint 32 bytes, wrapped key 256, and each encrypted container 16 bytes of IV plus as
  // many bytes as its plain data: "a@b" 3 gives 19, "r1@x" 4 gives 20, "second@y" 8 gives 24, the
  // 100-byte message 116.
  const std::vector<std::pair<int, size_t>> want = {{0x22, 32}, {0x25, 256}, {0x83, 19},
                                                    {0x82, 20}, {0x82, 24},  {0x45, 116}};
  EXPECT_EQ(layout, want);
  // The fingerprint container holds raw bytes whose hex form equals the public key's fingerprint.
  EXPECT_EQ(helpers::ToHex(formattest::Bytes(cs[0].data)), *helpers::Fingerprint(keys_->pubPKCS1));

  EXPECT_EQ(Decrypt(cs, cs[2].data), "a@b");
  EXPECT_EQ(Decrypt(cs, cs[3].data), "r1@x");
  EXPECT_EQ(Decrypt(cs, cs[4].data), "second@y");
  EXPECT_EQ(Decrypt(cs, cs[5].data), message);

  // The response carries the plain sender and the recipients in input order for the index.
  ASSERT_TRUE(resp->SMTPMailFrom);
  EXPECT_EQ(Str(*resp->SMTPMailFrom), "a@b");
  ASSERT_EQ(resp->SMTPRecipients.size(), 2u);
  EXPECT_EQ(Str(resp->SMTPRecipients[0]), "r1@x");
  EXPECT_EQ(Str(resp->SMTPRecipients[1]), "second@y");
  // Mac is the SHA-224 hex of the plain message alone; Size is the length of the whole stored
  // file.
  EXPECT_EQ(resp->Mac, SHA224Hex(message));
  EXPECT_EQ(resp->Size, static_cast<int64_t>(file.size()));
  // EmailSubject has no encrypted twin, so it is dropped and named in a log record.
  EXPECT_NE(LogText().find("un-processable container type"), std::string::npos);
  EXPECT_NE(LogText().find("EmailSubject(0x74)"), std::string::npos);
}

TEST_F(SerializerTest, VersionByteIsKept) {
  for (uint8_t v : {1, 2}) {
    // With no envelope the file holds just fingerprint, wrapped key and message, and the index
    // fields stay empty.
    auto [resp, file] = Run(StreamHeader(v) + Container(kEmailMessage, "x"));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(file.substr(0, 4), StreamHeader(v));
    EXPECT_EQ(ParseContainers(file).size(), 3u);
    EXPECT_FALSE(resp->SMTPMailFrom);
    EXPECT_TRUE(resp->SMTPRecipients.empty());
  }
}

TEST_F(SerializerTest, EveryEnvelopeKindGetsItsTwin) {
  // Each plain envelope code paired with its encrypted twin code.
  const std::pair<uint8_t, uint8_t> kinds[] = {{kEmailDirection, 0x90}, {kRemoteClientHostname, 0x80},
                                               {kRemoteClientIP, 0x81}, {kSMTPHelo, 0x88},
                                               {kSMTPAuth, 0x89},       {kSMTPRecipients, 0x82},
                                               {kSMTPMailFrom, 0x83}};
  std::string in = StreamHeader(1);
  for (auto [plain, twin] : kinds) in += Container(plain, "data of " + CTypeStr(plain));
  in += Container(kEmailMessage, "");
  auto [resp, file] = Run(in);
  ASSERT_TRUE(resp) << resp.error().Text();
  auto cs = ParseContainers(file);
  // Two key containers, seven twins in input order, then the message: 10 in all.
  ASSERT_EQ(cs.size(), 2u + std::size(kinds) + 1u);
  for (size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(cs[2 + i].type, kinds[i].second);
    EXPECT_EQ(Decrypt(cs, cs[2 + i].data), "data of " + CTypeStr(kinds[i].first));
  }
  // An empty message: the IV alone, and the digest of empty input.
  EXPECT_EQ(cs.back().type, 0x45);
  EXPECT_EQ(cs.back().data.size(), 16u);
  EXPECT_EQ(resp->Mac, "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
}

TEST_F(SerializerTest, DropsWhatItHasNoUseFor) {
  std::string in = StreamHeader(2);
  // Already-encrypted and stored-file-only types, names without a role, unknown codes.
  for (uint8_t t : {0x83, 0x22, 0x25, 0x45, 0x23, 0xF0, 0xFF, 0x24, 0x52, 0x54, 0x55, 0x66, 0x70, 0x74, 0x75, 0x00}) {
    in += Container(t, "dropped " + std::to_string(t));
  }
  // Built apart so its length can be compared with what is left in the reader afterwards.
  const std::string trailing = Container(kSMTPMailFrom, "after@message") + "garbage";
  in += Container(kEmailMessage, "body") + trailing;
  common::BytesReader r(in);
  common::VectorWriter w;
  auto resp = (*serializer_)->Serialize(r, w);
  ASSERT_TRUE(resp) << resp.error().Text();
  auto cs = ParseContainers(w.Str());
  // Of sixteen input containers none survives, not even an already-encrypted 0x83 or 0x45, so only
  // the two key containers and the message twin remain.
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[2].type, 0x45);
  EXPECT_FALSE(resp->SMTPMailFrom);
  // Nothing after the message is read.
  EXPECT_EQ(r.Remaining(), trailing.size());
  // No plain data of a dropped container reaches the output.
  EXPECT_EQ(w.Str().find("dropped"), std::string::npos);
}

TEST_F(SerializerTest, LastSenderWinsAndBothAreStored) {
  auto [resp, file] = Run(StreamHeader(2) + Container(kSMTPMailFrom, "first@a") + Container(kSMTPMailFrom, "second@b") +
                          Container(kEmailMessage, "m"));
  ASSERT_TRUE(resp);
  auto cs = ParseContainers(file);
  // Both senders are stored as encrypted containers in input order, while the index keeps only the
  // last.
  ASSERT_EQ(cs.size(), 5u);
  EXPECT_EQ(Decrypt(cs, cs[2].data), "first@a");
  EXPECT_EQ(Decrypt(cs, cs[3].data), "second@b");
  EXPECT_EQ(Str(*resp->SMTPMailFrom), "second@b");
}

TEST_F(SerializerTest, SameMessageSameHashDifferentFile) {
  const std::string in = StreamHeader(2) + Container(kSMTPHelo, "mx.example") + Container(kEmailMessage, "body");
  // Mac depends only on the message, while each run draws a new message key and IV, so the two
  // files differ.
  auto a = Run(in), b = Run(in);
  ASSERT_TRUE(a.resp && b.resp);
  EXPECT_EQ(a.resp->Mac, b.resp->Mac);
  EXPECT_NE(a.file, b.file);
  auto ca = ParseContainers(a.file), cb = ParseContainers(b.file);
  EXPECT_NE(ca[1].data, cb[1].data);  // a new message key
  // The first 16 bytes of the first encrypted container are its IV.
  EXPECT_NE(ca[2].data.substr(0, 16), cb[2].data.substr(0, 16));
}

TEST_F(SerializerTest, BrokenInput) {
  const std::string h = StreamHeader(2);
  // Each case gives the input, the exact error text, a sentinel the chain must hold and whether
  // the writer must stay empty.
  struct Case {
    const char* name;
    std::string in;
    std::string err;
    const common::Error* is;  // a cause the chain must hold, or null
    bool nothingWritten;
  };
  // Only a broken stream header leaves the output empty; every later failure comes after the
  // fingerprint and key containers are written. A clean end before a header gives "EOF", a cut one
  // "unexpected EOF".
  const std::vector<Case> cases = {
      {"empty", "", "failed to read stream magic and version (4 bytes): EOF", &common::ErrEOF(), true},
      {"wrong magic", std::string("\xEA\xFF\xE7\x02", 4) + Container(kEmailMessage, "x"), "wrong stream header",
       &ErrWrongStreamHeader(), true},
      {"wrong version", StreamHeader(3) + Container(kEmailMessage, "x"),
       "wrong stream header: unsupported protocol version: 0x3", &ErrWrongStreamHeader(), true},
      {"no message", h + Container(kSMTPMailFrom, "a@b"), "failed to read container header: EOF", &common::ErrEOF(),
       false},
      {"header only", h, "failed to read container header: EOF", &common::ErrEOF(), false},
      {"cut container header", h + std::string("\x65\x00", 2), "failed to read container header: unexpected EOF",
       &common::ErrUnexpectedEOF(), false},
      {"small data missing", h + ContainerHeader(kSMTPHelo, 10),
       "SMTPHelo(0x68): failed to read container data: EOF", &common::ErrEOF(), false},
      {"small data short", h + ContainerHeader(kSMTPHelo, 10) + "abc",
       "SMTPHelo(0x68): failed to read container data: unexpected EOF", &common::ErrUnexpectedEOF(), false},
      {"huge announced small container", h + ContainerHeader(kSMTPRecipients, 0xFFFFFFFF) + "0123456789",
       "SMTPRecipients(0x72): failed to read container data: unexpected EOF", &common::ErrUnexpectedEOF(), false},
      {"message short", h + ContainerHeader(kEmailMessage, 100) + "only ten b",
       "EncryptedEmailMessage(0x45): encryption failed: failed to copy: EOF", &common::ErrEOF(), false},
      {"largest message length, short data", h + ContainerHeader(kEmailMessage, 0xFFFFFFEF) + "tiny",
       "EncryptedEmailMessage(0x45): encryption failed: failed to copy: EOF", &common::ErrEOF(), false},
      {"message too large for its twin", h + ContainerHeader(kEmailMessage, 0xFFFFFFF0) + "tiny",
       "EncryptedEmailMessage(0x45): failed to write header: message of 4294967280 bytes is too large to "
       "encrypt, the limit is 4294967279",
       nullptr, false},
      {"skipped container cut short", h + ContainerHeader(kEmailSubject, 0xFFFFFFFF) + "subject",
       "failed to read container header: EOF", &common::ErrEOF(), false},
  };
  // The length limit comes from the twin's 16-byte IV: 0xFFFFFFEF = 4294967279 plus 16 is
  // 0xFFFFFFFF, the largest 32-bit length, so 0xFFFFFFF0 is refused with no sentinel in the chain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [resp, file] = Run(c.in);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(), c.err);
    if (c.is) {
      EXPECT_TRUE(resp.error().Is(*c.is));
    }
    EXPECT_EQ(file.empty(), c.nothingWritten);
  }
  // A dropped container's data is discarded; when the input ends early the discard failure is only
  // logged and the next header read reports EOF, as in the skipped container case.
  EXPECT_NE(LogText().find("failed to discard bytes"), std::string::npos);
}

TEST_F(SerializerTest, BrokenOutput) {
  const std::string h = StreamHeader(2);
  // 4 + 5 + 32 + 5 + 256 = 302, the end of the wrapped-key container.
  const size_t afterKey = 4 + 5 + 32 + 5 + 256;
  const std::string err = ": no space left on device";
  struct Case {
    std::string in;
    size_t limit;
    std::string text;
  };
  // Limit 0 fails the magic, 4 the fingerprint container, 41 the key container, 302 the first
  // container after it, 307 the IV after the 5-byte message header, and 302 + 5 + 16 + 3 = 326 the
  // copy after three of the seven bytes of "message".
  const std::vector<Case> cases = {
      {h + Container(kEmailMessage, "m"), 0, "failed to write magic V2: no space left on device"},
      {h + Container(kEmailMessage, "m"), 4,
       "PublicKeyFingerprint(0x22): failed to write container: no space left on device: WriteContainer error"},
      {h + Container(kEmailMessage, "m"), 4 + 5 + 32,
       "EncryptedSymmetricKey(0x25): failed to write container: no space left on device: WriteContainer error"},
      {h + Container(kSMTPMailFrom, "a@b") + Container(kEmailMessage, "m"), afterKey,
       "EncryptedSMTPMailFrom(0x83): failed to write container: no space left on device: WriteContainer error"},
      {h + Container(kEmailMessage, "m"), afterKey,
       "EncryptedEmailMessage(0x45): failed to write header: no space left on device: WriteContainer error"},
      {h + Container(kEmailMessage, "m"), afterKey + 5,
       "EncryptedEmailMessage(0x45): encryption failed: failed to write IV: no space left on device"},
      {h + Container(kEmailMessage, "message"), afterKey + 5 + 16 + 3,
       "EncryptedEmailMessage(0x45): encryption failed: failed to copy: no space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    common::BytesReader r(c.in);
    // The writer takes `limit` bytes before reporting no space left on device.
    formattest::LimitedWriter w(c.limit);
    auto resp = (*serializer_)->Serialize(r, w);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(), c.text);
    // WriteContainer keeps only the text of the write error; its sentinel is the cause.
    const bool viaWriteContainer = c.text.ends_with("WriteContainer error");
    EXPECT_TRUE(resp.error().Is(viaWriteContainer ? ErrWriteContainer() : formattest::LimitedWriter::Err()));
  }
}

TEST_F(SerializerTest, EnvelopeDataStaysOutOfTheLog) {
  const std::string sender = "very.secret.sender@example.org";
  const std::string rcpt = "hidden.recipient@example.net";
  const std::string ip = "203.0.113.77";
  auto [resp, file] = Run(StreamHeader(2) + Container(kSMTPMailFrom, sender) + Container(kSMTPRecipients, rcpt) +
                          Container(kRemoteClientIP, ip) + Container(kEmailMessage, "m"));
  ASSERT_TRUE(resp);
  const std::string logText = LogText();
  // Container writes are logged by type name and data length only.
  EXPECT_NE(logText.find("write container"), std::string::npos);
  EXPECT_NE(logText.find("EncryptedSMTPMailFrom(0x83)"), std::string::npos);
  EXPECT_NE(logText.find("[30 bytes]"), std::string::npos);  // the sender's length
  EXPECT_NE(logText.find("\"component\": \"Serializer\""), std::string::npos) << logText.substr(0, 400);
  // No plain envelope value may appear in the log, even at debug level.
  for (const auto& secret : {sender, rcpt, ip}) EXPECT_EQ(logText.find(secret), std::string::npos) << secret;
}

TEST_F(SerializerTest, ConcurrentSerialisations) {
  // Four threads run ten serialisations each on the one shared serializer; each thread writes only
  // its own slot of errors, and a slot keeps the last problem seen.
  std::vector<std::thread> threads;
  std::vector<std::string> errors(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &errors] {
      for (int i = 0; i < 10; ++i) {
        std::string msg = "message " + std::to_string(t) + "/" + std::to_string(i);
        auto [resp, file] = Run(StreamHeader(2) + Container(kSMTPMailFrom, msg) + Container(kEmailMessage, msg));
        // Each result must match its own input, so state crossing between threads would show as a
        // wrong hash or sender.
        if (!resp) {
          errors[t] = resp.error().Text();
        } else if (resp->Mac != SHA224Hex(msg) || Str(*resp->SMTPMailFrom) != msg) {
          errors[t] = "wrong result for " + msg;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
}

TEST(NewSerializerTest, KeyFileErrors) {
  testutil::TempDir dir;
  auto keys = formattest::MakeKeys(dir, "k");
  const std::string missing = dir / "missing.pem";
  // A missing file names the path twice, once in the reader's prefix and once in the open error.
  auto r = NewSerializer(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "error reading key file \"" + missing + "\": open " + missing + ": No such file or directory");
  // The pubSPKI key file is refused with a parse error, while pubPKCS1 works in the other tests.
  auto spki = NewSerializer(keys.pubSPKI);
  ASSERT_FALSE(spki);
  EXPECT_TRUE(spki.error().Text().starts_with("error parsing public RSA key: ")) << spki.error().Text();
}

}  // namespace
}  // namespace qel::protocol
