// Encryption primitives, pinned by published vectors and by the openssl tool:
// AES-256-CTR (NIST SP 800-38A F.5.5), SHA-224, RSA-OAEP(SHA-256) that
// `openssl pkeyutl` can undo, and the streaming behaviour of Encrypt.
#include <gtest/gtest.h>

#include "pkg/crypt/decrypter.hpp"
#include "pkg/crypt/encrypter.hpp"
#include "pkg/crypt/hybrid.hpp"
#include "pkg/crypt/xor_reader.hpp"
#include "pkg/helpers/helpers.hpp"
#include "tests/format/support.hpp"

namespace qel::crypt {
namespace {

using formattest::Bytes;
using formattest::FromHexString;
using formattest::Str;

// The key is 32 bytes, the counter 16, and plain and cipher text are four 16-byte blocks each.
const std::string kSP800Key = FromHexString("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const std::string kSP800Counter = FromHexString("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const std::string kSP800Plain = FromHexString(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const std::string kSP800Cipher = FromHexString(
    "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
    "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");

// Runs data through an xorReader fed one byte per read, so the key stream must
// carry on correctly across many small chunks.
std::pair<std::string, std::string> RunXOR(const std::string& key, const std::string& iv, bool encryption,
                                           const std::string& data) {
  formattest::TrickleReader src(data);
  auto xr = newXORReader(Bytes(key), Bytes(iv), encryption, src);
  EXPECT_TRUE(xr) << xr.error().Text();
  common::VectorWriter out;
  // Asks for exactly data.size() bytes; Sum then gives the hex digest of the plain text seen so
  // far.
  auto st = (*xr)->copyAndCheck(out, data.size());
  EXPECT_TRUE(st) << st.error().Text();
  return {out.Str(), (*xr)->Sum()};
}

TEST(XORReaderTest, NISTAES256CTRVector) {
  // CTR mode is its own inverse, so the same key and counter with encryption false turn the cipher
  // text back into the plain text.
  auto [cipher, encMac] = RunXOR(kSP800Key, kSP800Counter, true, kSP800Plain);
  EXPECT_EQ(cipher, kSP800Cipher);
  auto [plain, decMac] = RunXOR(kSP800Key, kSP800Counter, false, kSP800Cipher);
  EXPECT_EQ(plain, kSP800Plain);
  // Both directions digest the plain text.
  EXPECT_EQ(encMac, formattest::SHA224Hex(kSP800Plain));
  // Equal because encryption digests its input and decryption its output, which are the same plain
  // text.
  EXPECT_EQ(decMac, encMac);
}

TEST(XORReaderTest, CounterCarriesAcrossLowBytes) {
  // The whole IV is one 128-bit big-endian counter: FF..FF wraps to 00..00.
  const std::string key(32, '\x42');
  // The low eight bytes are all FF, so the counter carries into the high half after the first
  // block; 5*16+7 = 87 bytes span six blocks, the last one a 7-byte tail.
  const std::string iv = std::string(8, '\x00') + std::string(8, '\xFF');
  const std::string data(5 * 16 + 7, 'z');
  auto [cipher, mac] = RunXOR(key, iv, true, data);
  // The reference comes from the support helper's own AES-CTR, not from the reader.
  EXPECT_EQ(cipher, formattest::AES256CTR(key, iv, data));
}

TEST(XORReaderTest, KeySizesAndPublishedDigests) {
  common::BytesReader src("");
  // Only construction is tested, so an empty source is enough; the IV is 16 bytes for each of the
  // 16, 24 and 32-byte keys.
  for (size_t n : {16u, 24u, 32u}) {
    EXPECT_TRUE(newXORReader(std::vector<uint8_t>(n), std::vector<uint8_t>(16), true, src)) << n;
  }
  auto bad = newXORReader(std::vector<uint8_t>(5), std::vector<uint8_t>(16), true, src);
  ASSERT_FALSE(bad);
  // Any other key length fails with this exact text, which names the length given.
  EXPECT_EQ(bad.error().Text(), "failed to create AES cipher: crypto/aes: invalid key size 5");

  // FIPS 180-4 examples.
  EXPECT_EQ(RunXOR(std::string(32, 'k'), std::string(16, 'i'), true, "abc").second,
            "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  // The digest of empty input; Encrypt of zero bytes must yield the same value in
  // EmptyInputAndFreshIVs.
  EXPECT_EQ(RunXOR(std::string(32, 'k'), std::string(16, 'i'), true, "").second,
            "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
}

TEST(XORReaderTest, ReadPassesErrorsAfterTransformingTheirData) {
  const common::Error broken = common::Error::New("connection reset");
  std::string key(32, 'k'), iv(16, 'i');
  {
    // Data that arrives with an error is transformed, digested and returned.
    formattest::FailingReader src("hello", broken, true);
    auto xr = std::move(*newXORReader(Bytes(key), Bytes(iv), true, src));
    std::vector<uint8_t> buf(16);
    // One Read with a 16-byte buffer gets all five bytes together with the source's error.
    auto r = xr->Read(buf);
    EXPECT_EQ(r.n, 5u);
    EXPECT_EQ(r.err, broken);
    EXPECT_EQ(Str({buf.begin(), buf.begin() + 5}), formattest::AES256CTR(key, iv, "hello"));
    // The digest includes the bytes that arrived with the error.
    EXPECT_EQ(xr->Sum(), formattest::SHA224Hex("hello"));
  }
  {
    // EOF together with data is held back for the next call.
    formattest::FailingReader src("hello", common::ErrEOF(), true);
    auto xr = std::move(*newXORReader(Bytes(key), Bytes(iv), true, src));
    std::vector<uint8_t> buf(16);
    auto r = xr->Read(buf);
    EXPECT_EQ(r.n, 5u);
    // The error is withheld so the caller handles the data first; the next call, with nothing
    // left, reports 0 bytes and EOF.
    EXPECT_TRUE(r.err.IsNil());
    r = xr->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err, common::ErrEOF());
  }
}

class HybridTest : public ::testing::Test {
 protected:
  // The key pair is made once for the whole suite; TearDownTestSuite deletes the key paths before
  // the directory that holds the files.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    keys_ = new formattest::KeyFiles(formattest::MakeKeys(*dir_, "reg"));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete dir_;
  }
  static std::shared_ptr<const Encrypter> RSA() {
    // Loads the PKCS #1 public key made by MakeKeys.
    auto e = NewRSAEncrypterFromFile(keys_->pubPKCS1);
    EXPECT_TRUE(e) << e.error().Text();
    return *e;
  }
  // Unwraps with the openssl tool, so that our OAEP parameters are checked
  // against an independent implementation.
  static std::string UnwrapWithOpenSSL(const std::vector<uint8_t>& wrapped) {
    // Both files are reused, each call overwriting the previous pair.
    const std::string in = *dir_ / "wrapped.bin", out = *dir_ / "unwrapped.bin";
    testutil::WriteFile(in, Str(wrapped));
    // Padding, digest and MGF1 hash must all match what the encrypter used, or OAEP decoding in
    // openssl fails.
    formattest::OpenSSL({"pkeyutl", "-decrypt", "-inkey", keys_->privPKCS8, "-in", in, "-out", out, "-pkeyopt",
                         "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
                         "rsa_mgf1_md:sha256"});
    return testutil::ReadFile(out);
  }
  static testutil::TempDir* dir_;
  static formattest::KeyFiles* keys_;
};
testutil::TempDir* HybridTest::dir_ = nullptr;
formattest::KeyFiles* HybridTest::keys_ = nullptr;

TEST_F(HybridTest, RSAOAEPIsReadableByOpenSSL) {
  auto rsa = RSA();
  const std::string secret = "thirty-two bytes of key material";
  auto wrapped = rsa->Encrypt(Bytes(secret));
  ASSERT_TRUE(wrapped) << wrapped.error().Text();
  // A 2048-bit modulus gives 256 bytes of wrapped output whatever the secret's length.
  EXPECT_EQ(wrapped->size(), 256u);
  EXPECT_EQ(UnwrapWithOpenSSL(*wrapped), secret);
  // OAEP is randomised.
  EXPECT_NE(*rsa->Encrypt(Bytes(secret)), *wrapped);
}

TEST_F(HybridTest, ContainerDecryptsWithIndependentTools) {
  auto h = NewHybridEncrypter(RSA());
  ASSERT_TRUE(h) << h.error().Text();
  // The hybrid encrypter wraps its own AES key; unwrapping it with openssl gives the raw key to
  // check the data with.
  const std::string aesKey = UnwrapWithOpenSSL(h->GetEncryptedAESKey());
  ASSERT_EQ(aesKey.size(), 32u);

  std::string plain;
  // 300000 bytes cross many 16-byte counter blocks; the i/251 term shifts the pattern so it has no
  // short period, e.g. i = 251 gives 1757 + 1 = 1758, stored as 0xDE.
  for (int i = 0; i < 300000; ++i) plain.push_back(static_cast<char>(i * 7 + i / 251));
  common::BytesReader src(plain);
  common::VectorWriter out;
  auto res = h->Encrypt(src, out, plain.size());
  ASSERT_TRUE(res) << res.error().Text();
  // The output is a 16-byte IV followed by cipher text as long as the plain text; written counts
  // both.
  EXPECT_EQ(res->written, plain.size() + 16);
  ASSERT_EQ(out.Data().size(), plain.size() + 16);
  const std::string data = out.Str();
  // An independent AES-CTR with the first 16 output bytes as initial counter must give back the
  // plain text.
  EXPECT_EQ(formattest::AES256CTR(aesKey, data.substr(0, 16), data.substr(16)), plain);
  // The returned mac is the SHA-224 hex of the plain input.
  EXPECT_EQ(res->mac, formattest::SHA224Hex(plain));
}

TEST_F(HybridTest, EmptyInputAndFreshIVs) {
  auto h = NewHybridEncrypter(RSA());
  ASSERT_TRUE(h);
  common::BytesReader empty("");
  common::VectorWriter out;
  // Zero bytes of input still write the IV, so 16 bytes come out.
  auto res = h->Encrypt(empty, out, 0);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->written, 16u);
  EXPECT_EQ(out.Data().size(), 16u);
  EXPECT_EQ(res->mac, "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");

  const std::string plain = "the same plain text";
  common::BytesReader a(plain), b(plain);
  common::VectorWriter outA, outB;
  // One encrypter, so one AES key, yet each call draws a new IV: IVs and cipher texts differ while
  // the macs over the same plain text match.
  auto ra = h->Encrypt(a, outA, plain.size());
  auto rb = h->Encrypt(b, outB, plain.size());
  ASSERT_TRUE(ra && rb);
  EXPECT_NE(outA.Str().substr(0, 16), outB.Str().substr(0, 16));
  EXPECT_NE(outA.Str().substr(16), outB.Str().substr(16));
  EXPECT_EQ(ra->mac, rb->mac);
}

TEST_F(HybridTest, EncryptCopiesExactlyN) {
  auto h = NewHybridEncrypter(RSA());
  ASSERT_TRUE(h);
  // What follows the n bytes stays in the reader for the next container.
  common::BytesReader src("0123456789NEXT");
  common::VectorWriter out;
  // Encrypt reads exactly n bytes, so the 4 bytes of "NEXT" stay unread.
  ASSERT_TRUE(h->Encrypt(src, out, 10));
  EXPECT_EQ(src.Remaining(), 4u);
}

TEST_F(HybridTest, EncryptFailures) {
  auto h = NewHybridEncrypter(RSA());
  ASSERT_TRUE(h);
  {
    // The source ends after 10 of 20 bytes.
    common::BytesReader src("0123456789");
    common::VectorWriter out;
    // Asks for 20 bytes when only 10 exist; the copy error wraps EOF, so Is finds it under the
    // prefix.
    auto res = h->Encrypt(src, out, 20);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "failed to copy: EOF");
    EXPECT_TRUE(res.error().Is(common::ErrEOF()));
    // 16 + 10 = 26: the IV is written before the copy, and the 10 bytes read are encrypted and
    // written before the failure shows.
    EXPECT_EQ(out.Data().size(), 26u);  // the IV and 10 encrypted bytes
  }
  {
    const common::Error broken = common::Error::New("connection reset");
    formattest::FailingReader src("0123456789", broken, true);
    common::VectorWriter out;
    auto res = h->Encrypt(src, out, 20);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "failed to copy: connection reset");
    EXPECT_EQ(out.Data().size(), 26u);
  }
  {
    common::BytesReader src("0123456789");
    // A writer that takes 8 bytes cannot hold the 16-byte IV, so Encrypt fails before copying any
    // data.
    formattest::LimitedWriter out(8);
    auto res = h->Encrypt(src, out, 10);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "failed to write IV: no space left on device");
  }
  {
    common::BytesReader src("0123456789");
    // 20 bytes fit the IV and 4 data bytes, so the failure comes during the copy.
    formattest::LimitedWriter out(20);
    auto res = h->Encrypt(src, out, 10);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "failed to copy: no space left on device");
  }
}

TEST_F(HybridTest, WrappedKeyIsAsLongAsTheModulus) {
  testutil::TempDir dir;
  auto big = formattest::MakeKeys(dir, "big", 4096);
  auto rsa = NewRSAEncrypterFromFile(big.pubPKCS1);
  ASSERT_TRUE(rsa);
  auto h = NewHybridEncrypter(*rsa);
  ASSERT_TRUE(h);
  // A 4096-bit modulus gives a 512-byte wrapped key, against 256 for the 2048-bit suite key.
  EXPECT_EQ(h->GetEncryptedAESKey().size(), 512u);
  EXPECT_EQ(NewHybridEncrypter(RSA())->GetEncryptedAESKey().size(), 256u);

  // 512 bits leave no room for OAEP with SHA-256.
  auto tiny = formattest::MakeKeys(dir, "tiny", 512);
  // A 512-bit key loads; it is 64 bytes, and OAEP with SHA-256 needs 2*32+2 = 66 bytes of padding,
  // so even an empty message does not fit, and construction fails.
  auto small = NewRSAEncrypterFromFile(tiny.pubPKCS1);
  ASSERT_TRUE(small);
  auto failed = NewHybridEncrypter(*small);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("failed to encode AES: failed to encode data: "))
      << failed.error().Text();
}

TEST_F(HybridTest, KeyFileErrors) {
  const std::string missing = *dir_ / "none.pem";
  // The text names the path twice, once in the wrapper and once in the open error.
  auto r = NewRSAEncrypterFromFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "error reading key file \"" + missing + "\": open " + missing + ": No such file or directory");

  // Takes PEM text directly; text with no PEM block fails before any parsing.
  auto noPem = NewRSAEncrypterFromKey("just text");
  ASSERT_FALSE(noPem);
  EXPECT_EQ(noPem.error().Text(), "failed to decode public key");

  // A SubjectPublicKeyInfo PEM is refused: only the PKCS #1 public form is parsed.
  auto spki = NewRSAEncrypterFromFile(keys_->pubSPKI);
  ASSERT_FALSE(spki);
  EXPECT_TRUE(spki.error().Text().starts_with("error parsing public RSA key: ")) << spki.error().Text();
}

TEST_F(HybridTest, DecrypterTakesBothPrivateKeyForms) {
  // The decrypter's fingerprint must equal the public key's for both the PKCS #1 and PKCS #8
  // private files.
  auto fp = helpers::Fingerprint(keys_->pubPKCS1);
  ASSERT_TRUE(fp);
  for (const auto& path : {keys_->privPKCS1, keys_->privPKCS8}) {
    auto d = NewRSADecrypterFromFile(path);
    ASSERT_TRUE(d) << path << ": " << d.error().Text();
    EXPECT_EQ(d->Fingerprint(), *fp);
    // Counted in bytes: 256 for the suite's 2048-bit key.
    EXPECT_EQ(d->ModulusSize(), 256u);
    auto h = NewHybridEncrypter(RSA());
    ASSERT_TRUE(h);
    // The decrypter unwraps the AES key from the encrypter's wrapped key, so both sides share one
    // key.
    auto hd = NewHybridDecrypter(*d, h->GetEncryptedAESKey());
    ASSERT_TRUE(hd) << hd.error().Text();

    const std::string plain = "round trip through both directions";
    common::BytesReader src(plain);
    common::VectorWriter enc;
    auto mac = h->Encrypt(src, enc, plain.size());
    ASSERT_TRUE(mac);
    const std::string encrypted = enc.Str();
    common::BytesReader encSrc(encrypted);
    common::VectorWriter dec;
    // Given the full encrypted length, IV included; the returned mac is compared with the
    // encrypter's.
    auto decMac = hd->Decrypt(encSrc, dec, enc.Data().size());
    ASSERT_TRUE(decMac) << decMac.error().Text();
    EXPECT_EQ(dec.Str(), plain);
    EXPECT_EQ(*decMac, mac->mac);
  }
  // A public key file is not accepted as a private key.
  EXPECT_FALSE(NewRSADecrypterFromFile(keys_->pubPKCS1));
}

}  // namespace
}  // namespace qel::crypt
