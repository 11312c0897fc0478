// Shared helpers: address hashes and their key, key fingerprints, random
// bytes, store paths (including hostile hashes), retries, RE2 matching.
#include "pkg/helpers/helpers.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>

#include "pkg/helpers/rsakey.hpp"
#include "tests/format/support.hpp"

namespace qel::helpers {
namespace {

using formattest::Bytes;
using formattest::MakeKeys;
using formattest::OpenSSL;

// Test key of our own; deployments set saver.addressHashKey.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef01234567";

// MakeSHA256Hash takes key then message and returns HMAC-SHA-256 in lower-case hex.
TEST(AddressHashTest, PublishedHMACVectors) {
  // RFC 4231, test cases 1 and 2.
  EXPECT_EQ(MakeSHA256Hash(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(MakeSHA256Hash("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The 40-character key string is used byte for byte as the HMAC key, not hex-decoded.
TEST(AddressHashTest, KeyIsTakenAsItsCharacterBytes) {
  // Python: hmac.new(b"0123...567", msg, sha256); as 20 decoded bytes it would
  // be 12c181f1..., which must not come out.
  EXPECT_EQ(MakeSHA256Hash(kKey, "alice@example.org"),
            "9e065ca05b224a2ceeae8b85dfbfcfc0379f9254079d79ecf4a0f4e530d0a76b");
  // A message without a sender is indexed under the hash of empty input.
  EXPECT_EQ(MakeSHA256Hash(kKey, ""), "9291fe1ecfed2fc4240c580d362212b6e9ce8d0f943a0e81e5140f673368a7a7");
}

TEST(AddressHashTest, CheckAddressHashKey) {
  // Only the exact 40 lower-case hex characters pass: empty, 39 or 41 characters, upper case and a
  // non-hex 'g' each fail.
  EXPECT_TRUE(CheckAddressHashKey(kKey));
  for (std::string_view bad : {"", "0123456789abcdef0123456789abcdef0123456",
                               "0123456789abcdef0123456789abcdef012345678",
                               "0123456789ABCDEF0123456789abcdef01234567",
                               "0123456789abcdef0123456789abcdef0123456g"}) {
    EXPECT_FALSE(CheckAddressHashKey(bad)) << bad;
  }
}

// DER length: below 0x80 one byte; otherwise 0x80 plus the byte count, then the length big-endian,
// so 300 becomes 82 01 2C.
std::vector<uint8_t> DERLength(size_t n) {
  std::vector<uint8_t> out;
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return out;
  }
  std::vector<uint8_t> b;
  // Each round prepends the lowest byte, so the result ends big-endian: for 300, 0x2C first, then
  // 0x01 in front of it.
  for (; n > 0; n >>= 8) b.insert(b.begin(), static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(0x80 | b.size()));
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// One tag-length-value element with content as given.
std::vector<uint8_t> DER(uint8_t tag, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> out = {tag};
  auto l = DERLength(content.size());
  out.insert(out.end(), l.begin(), l.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string PEM(const std::vector<uint8_t>& der, const std::string& label = "RSA PUBLIC KEY") {
  // Sized for 4*ceil(n/3) characters plus the NUL EVP_EncodeBlock writes; the returned count
  // excludes that NUL, so the resize drops it.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string pem = "-----BEGIN " + label + "-----\n";
  // Base64 split into 64-character lines between the BEGIN and END lines.
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END " + label + "-----\n";
}

// A PKCS #1 RSAPublicKey PEM built by hand from a modulus and an exponent.
std::string PKCS1PEM(std::vector<uint8_t> modulus, std::vector<uint8_t> exponent,
                     const std::string& label = "RSA PUBLIC KEY") {
  // DER integers are signed, so a first byte with its top bit set would read as negative and gets
  // a 0x00 in front; the vectors must not be empty.
  if (modulus[0] & 0x80) modulus.insert(modulus.begin(), 0);
  if (exponent[0] & 0x80) exponent.insert(exponent.begin(), 0);
  // A SEQUENCE (0x30) of two INTEGERs (0x02): modulus, then exponent.
  return PEM(DER(0x30, Cat(DER(0x02, modulus), DER(0x02, exponent))), label);
}

class FingerprintTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    keys_ = new formattest::KeyFiles(MakeKeys(*dir_, "reg"));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete dir_;
  }
  // The modulus as the openssl tool prints it, decoded to bytes.
  static std::vector<uint8_t> Modulus() {
    // The tool prints "Modulus=" and hex digits; everything after the '=' is kept.
    std::string out = OpenSSL({"rsa", "-RSAPublicKey_in", "-in", keys_->pubPKCS1, "-noout", "-modulus"});
    std::string hex = out.substr(out.find('=') + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    // The hex digits are lower-cased after the line ends are trimmed; decoding gives the bare
    // modulus with no sign byte.
    for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Bytes(formattest::FromHexString(hex));
  }
  static testutil::TempDir* dir_;
  static formattest::KeyFiles* keys_;
};
testutil::TempDir* FingerprintTest::dir_ = nullptr;
formattest::KeyFiles* FingerprintTest::keys_ = nullptr;

TEST_F(FingerprintTest, IsSHA256OfTheModulus) {
  auto fp = Fingerprint(keys_->pubPKCS1);
  ASSERT_TRUE(fp) << fp.error().Text();
  auto mod = Modulus();
  ASSERT_EQ(mod.size(), 256u);
  // The fingerprint is the 64-character SHA-256 hex of the modulus bytes without the DER sign
  // byte.
  EXPECT_EQ(*fp, SHA256Hex(mod));
  EXPECT_EQ(fp->size(), 64u);
}

TEST_F(FingerprintTest, IgnoresExponentAndLabel) {
  auto mod = Modulus();
  // PKCS1PEM adds a sign byte to this modulus, yet the fingerprint still matches the file's;
  // changing the exponent and the PEM label changes nothing.
  auto a = FingerprintFromPEM(PKCS1PEM(mod, {0x01, 0x00, 0x01}));
  auto b = FingerprintFromPEM(PKCS1PEM(mod, {0x03}, "SOMETHING ELSE"));
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *Fingerprint(keys_->pubPKCS1));
  // Only the first block counts.
  auto twoBlocks = FingerprintFromPEM(PKCS1PEM(mod, {0x03}) + testutil::ReadFile(keys_->pubSPKI));
  ASSERT_TRUE(twoBlocks);
  EXPECT_EQ(*twoBlocks, *a);
}

TEST_F(FingerprintTest, StrictDER) {
  auto mod = Modulus();
  // n carries the 0x00 sign byte; mod alone has its top bit set, which is the negative-modulus
  // case.
  std::vector<uint8_t> n = Cat({0x00}, mod), e = {0x01, 0x00, 0x01};
  const auto good = Cat(DER(0x02, n), DER(0x02, e));
  struct Case {
    const char* name;
    std::vector<uint8_t> der;
    std::string err;  // empty: accepted
  };
  // The listed texts are checked after the "failed to parse key: " prefix the parser adds.
  const std::vector<Case> cases = {
      {"well formed", DER(0x30, good), ""},
      {"trailing data", Cat(DER(0x30, good), {0x00}), "x509: trailing data after ASN.1 of public-key"},
      {"extra field", DER(0x30, Cat(good, DER(0x02, {0x05}))), "asn1: structure error: trailing fields in RSAPublicKey"},
      {"negative modulus", DER(0x30, Cat(DER(0x02, mod), DER(0x02, e))), "x509: RSA modulus is not a positive number"},
      {"zero exponent", DER(0x30, Cat(DER(0x02, n), DER(0x02, {0x00}))),
       "x509: RSA public exponent is not a positive number"},
      {"padded exponent", DER(0x30, Cat(DER(0x02, n), DER(0x02, {0x00, 0x03}))),
       "asn1: structure error: integer not minimally-encoded"},
      {"cut short", [&] { auto d = DER(0x30, good); d.resize(d.size() - 1); return d; }(),
       "asn1: syntax error: data truncated"},
      {"not a sequence", DER(0x31, good), "asn1: structure error: tags don't match"},
  };
  // "cut short" drops the last byte so the outer length claims one more byte than exists; "not a
  // sequence" uses the SET tag 0x31.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FingerprintFromPEM(PEM(c.der));
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, SHA256Hex(mod));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "failed to parse key: " + c.err);
    }
  }
}

TEST_F(FingerprintTest, Failures) {
  const std::string missing = *dir_ / "missing.pem";
  // A missing file fails with a text naming the path twice.
  auto r = Fingerprint(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "error reading key from \"" + missing + "\": open " + missing + ": No such file or directory");

  testutil::WriteFile(*dir_ / "garbage.pem", "not a key at all\n");
  // Text with no PEM block fails at decoding, before parsing.
  r = Fingerprint(*dir_ / "garbage.pem");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to decode key");

  // A SubjectPublicKeyInfo or a private key is not a PKCS #1 public key.
  for (const auto& path : {keys_->pubSPKI, keys_->privPKCS1, keys_->privPKCS8}) {
    // Each of these decodes as PEM but fails to parse as a PKCS #1 public key.
    r = Fingerprint(path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().Text().starts_with("failed to parse key: ")) << r.error().Text();
  }
}

TEST(RandomTest, SizesAndErrors) {
  // A size of 0 succeeds with an empty result, while -1 fails.
  auto empty = GenerateRandomSlice(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto neg = GenerateRandomSlice(-1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Text(), "size must be greater than 0");
  std::set<std::vector<uint8_t>> seen;
  for (int i = 0; i < 8; ++i) {
    auto r = GenerateRandomSlice(32);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 32u);
    seen.insert(*r);
  }
  // Eight 32-byte draws must all differ.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(StorePathTest, LayoutAndCleaning) {
  // 4 + 52 = 56 characters; the 64-character hash64 is accepted too; the directory uses the first
  // four characters as two levels.
  const std::string hash = "0a1b" + std::string(52, 'c');
  const std::string hash64 = "3f9a" + std::string(60, 'd');
  struct Case {
    std::string root, hash, dir, file;
  };
  // The root is cleaned: trailing and doubled slashes go, "." and ".." are resolved, and a
  // relative root stays relative.
  const std::vector<Case> cases = {
      {"/srv/store", hash, "/srv/store/0a/1b", "/srv/store/0a/1b/" + hash},
      {"/srv/store/", hash, "/srv/store/0a/1b", "/srv/store/0a/1b/" + hash},
      {"/srv//store//", hash, "/srv/store/0a/1b", "/srv/store/0a/1b/" + hash},
      {"/srv/./other/../store", hash, "/srv/store/0a/1b", "/srv/store/0a/1b/" + hash},
      {"relative/store", hash, "relative/store/0a/1b", "relative/store/0a/1b/" + hash},
      {"/srv/store", hash64, "/srv/store/3f/9a", "/srv/store/3f/9a/" + hash64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.hash);
    auto d = BuildDirPath(c.root, c.hash);
    auto f = BuildFilePath(c.root, c.hash);
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(*d, c.dir);
    EXPECT_EQ(*f, c.file);
  }
}

TEST(StorePathTest, RefusesShortAndNonHexHashes) {
  // 55 characters are refused by both builders with a text naming 56.
  const std::string short55(55, 'a');
  for (auto* fn : {&BuildDirPath, &BuildFilePath}) {
    auto r = (*fn)("/srv/store", short55);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "wrong hash '" + short55 + "', should be size of 56");
  }
  // 56 characters that would climb out of the root, or name other places.
  const std::vector<std::string> hostile = {
      "../" + std::string(53, 'a'),
      "../../../../../../../../../../../../../../../../etc/shad",
      "ab/../../" + std::string(47, 'a'),
      "0a1b" + std::string(51, 'c') + "/",
      "0A1B" + std::string(52, 'c'),
      "0a1b" + std::string(51, 'c') + std::string(1, '\0'),
  };
  // Each hostile hash has 56 characters, so only the content check can refuse it.
  for (const auto& h : hostile) {
    ASSERT_EQ(h.size(), 56u);
    EXPECT_FALSE(BuildFilePath("/srv/store", h)) << h;
  }
  // These four carry '.', '/' or upper case within their first four characters, so the directory
  // builder refuses them too.
  EXPECT_FALSE(BuildDirPath("/srv/store", hostile[0]));
  EXPECT_FALSE(BuildDirPath("/srv/store", hostile[1]));
  EXPECT_FALSE(BuildDirPath("/srv/store", hostile[2]));
  EXPECT_FALSE(BuildDirPath("/srv/store", hostile[4]));
  // The directory uses only the first four characters.
  EXPECT_TRUE(BuildDirPath("/srv/store", hostile[3]));
}

TEST(RetryTest, CountsRunsAndPauses) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int attempts;
    int failures;  // how often the operation fails before it succeeds
    int wantRuns;
    int wantSleeps;
    std::string wantErr;  // empty: success
  };
  // Each failed run is followed by a pause, the last one included, so three failures give three
  // runs and three pauses; with 0 attempts nothing runs and no error is kept.
  const std::vector<Case> cases = {
      {"succeeds at once", 3, 0, 1, 0, ""},
      {"fails twice, then succeeds", 3, 2, 3, 2, ""},
      {"always fails", 3, 100, 3, 3, "operation failed 3 times, last error: failure 3"},
      {"no attempts", 0, 100, 0, 0, "operation failed 0 times, last error: %!w(<nil>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0, sleeps = 0;
    auto st = RunWithRetries(
        [&]() -> common::Status {
          ++runs;
          // Each failure is numbered by its run, so the final message names the last run.
          if (runs <= c.failures) return common::Failf("failure {}", runs);
          return {};
        },
        c.attempts, 100ms,
        [&](std::chrono::milliseconds d) {
          EXPECT_EQ(d, 100ms);
          ++sleeps;
        });
    EXPECT_EQ(runs, c.wantRuns);
    EXPECT_EQ(sleeps, c.wantSleeps);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.wantErr);
      // The last error is kept as cause unless no attempt ran.
      EXPECT_EQ(st.error().Cause().IsNil(), c.attempts == 0);
    }
  }
}

TEST(RetryTest, RealPausesIncludeTheLastOne) {
  using namespace std::chrono_literals;
  auto start = std::chrono::steady_clock::now();
  // With no sleeper given, real pauses happen: 3 of 20 ms give at least 60 ms.
  auto st = RunWithRetries([] { return common::Status(common::Failf("nope")); }, 3, 20ms);
  EXPECT_FALSE(st);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);  // a lower bound only
}

TEST(StringMatchTest, RE2Semantics) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  // The cases show a search anywhere in the text, false for an invalid pattern, inline flags, and
  // no back-references.
  const std::vector<Case> cases = {
      {"b", "abc", true},
      {"(", "(", false},              // invalid pattern
      {"^b", "abc", false},           // anchors are the pattern's business
      {"context canceled$", "request failed: context canceled", true},
      {"(?i)EOF", "unexpected eof", true},
      {"a{2,}", "a", false},
      {"(a)\\1", "aa", false},        // back-references are not RE2
  };
  for (const auto& c : cases) EXPECT_EQ(StringMatch(c.pattern, c.text), c.want) << c.pattern;
}

}  // namespace
}  // namespace qel::helpers
