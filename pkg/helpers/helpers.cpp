/*
 * Collects stateless helpers: lowercase hex encoding and decoding, HMAC-SHA256 and SHA-256 digests
 * in hex, RSA key fingerprints, random bytes, slash-path cleaning and joining, hash-based storage
 * paths, a retry loop and a regex test. Fingerprint reads a PEM file, parses a PKCS#1 public key
 * and hashes its modulus through SHA256Hex. BuildDirPath and BuildFilePath first validate the
 * hash, then join and clean the path through JoinPath and CleanPath. The functions share no state
 * and can be called in any order.
 */
#include "pkg/helpers/helpers.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "pkg/common/io.hpp"
#include "pkg/helpers/rsakey.hpp"

namespace qel::helpers {

using common::Failf;

// Writes the high nibble first, so {0x0a, 0xff} becomes "0aff"; an empty span gives "".
std::string ToHex(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool IsLowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
}  // namespace

common::Result<std::vector<uint8_t>> FromHex(std::string_view hex) {
  // The length is checked before any decoding; both letter cases are accepted, so "0A" and "0a"
  // both give 0x0a.
  if (hex.size() % 2 != 0) return Failf("encoding/hex: odd length hex string");
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexVal(hex[2 * i]), lo = HexVal(hex[2 * i + 1]);
    // The error quotes the bad pair, for example "zz".
    if (hi < 0 || lo < 0) return Failf("encoding/hex: invalid byte: {:?}", hex.substr(2 * i, 2));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string MakeSHA256Hash(std::string_view key, std::span<const uint8_t> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  // An empty span's data() may be null, so a dummy byte with length 0 gives OpenSSL a valid
  // pointer. The result is 64 hex characters.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.empty() ? &kEmpty : data.data(),
       data.size(), md, &len);
  return ToHex(std::span(md, len));
}

common::Status CheckAddressHashKey(std::string_view key) {
  if (key.size() != kAddressKeySize || !IsLowerHex(key)) {
    // The message reports only the key's length, never its characters.
    return Failf("address hash key must be {} lowercase hexadecimal characters, got {} characters",
                 kAddressKeySize, key.size());
  }
  return {};
}

common::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail(common::ErrnoError("open " + path, errno));
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close could overwrite it.
      int err = errno;
      ::close(fd);
      return common::Fail(common::ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string SHA256Hex(std::span<const uint8_t> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  EVP_Digest(data.empty() ? &kEmpty : data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return ToHex(std::span(md, len));
}

common::Result<std::string> FingerprintFromPEM(std::string_view pem) {
  auto der = DecodeFirstPEMBlock(pem);
  if (!der) return Failf("failed to decode key");
  auto key = ParsePKCS1PublicKey(*der);
  if (!key) return Failf("failed to parse key: {}", key.error());
  auto mod = RSAModulus(key->get());
  if (!mod) return Failf("failed to parse key: {}", mod.error());
  // The fingerprint is the SHA-256 of the modulus bytes as RSAModulus returns them, not of the
  // whole key.
  return SHA256Hex(*mod);
}

common::Result<std::string> Fingerprint(const std::string& path) {
  auto pem = ReadWholeFile(path);
  if (!pem) return Failf("error reading key from \"{}\": {}", path, pem.error());
  return FingerprintFromPEM(*pem);
}

common::Result<std::vector<uint8_t>> GenerateRandomSlice(int64_t size) {
  // Size 0 passes and returns an empty vector without calling RAND_bytes.
  if (size < 0) return Failf("size must be greater than 0");
  std::vector<uint8_t> out(static_cast<size_t>(size));
  // RAND_bytes takes an int count.
  for (size_t off = 0; off < out.size(); off += INT_MAX) {
    // A 5 GiB request is filled in three calls, two of INT_MAX bytes and one for the rest.
    int n = static_cast<int>(std::min<size_t>(out.size() - off, INT_MAX));
    if (RAND_bytes(out.data() + off, n) != 1) {
      return Failf("failed to generate random slice size of {}: {}", size,
                   common::Error::New(OpenSSLErrorText()));
    }
  }
  return out;
}

// Traced: "a//b/./../c" gives "a/c", "/../x" gives "/x", "../../a" stays "../../a", and both ""
// and "a/.." give ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Using <= makes the element after the last slash count, which is empty when the path ends in
  // '/'.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == ".") {
      // dropped
    } else if (el == "..") {
      // A ".." cancels the element before it, unless that element is itself "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    // Empty elements are skipped, so {"", "a"} gives "a", not "/a".
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // When every element is empty, the result is "" rather than CleanPath's ".".
  if (joined.empty()) return "";
  return CleanPath(joined);
}

namespace {
common::Status CheckHash(std::string_view hash, size_t hexPrefix) {
  if (hash.size() < kHashSize) {
    return Failf("wrong hash '{}', should be size of {}", hash, kHashSize);
  }
  // Only hexadecimal characters may reach a path: no hash can leave the root.
  if (!IsLowerHex(hash.substr(0, hexPrefix))) {
    return Failf("wrong hash '{}', should be lowercase hexadecimal", hash);
  }
  return {};
}
}  // namespace

common::Result<std::string> BuildDirPath(std::string_view root, std::string_view hash) {
  QEL_TRY_VOID(CheckHash(hash, 4));
  // Only the first four characters reach the path, so only they are checked: root "/data" and a
  // hash starting "abcd" give "/data/ab/cd".
  return JoinPath({root, hash.substr(0, 2), hash.substr(2, 2)});
}

common::Result<std::string> BuildFilePath(std::string_view root, std::string_view hash) {
  QEL_TRY_VOID(CheckHash(hash, hash.size()));
  // The whole hash also becomes the file name, so all of it must be hex: "/data/ab/cd/abcd…".
  return JoinPath({root, hash.substr(0, 2), hash.substr(2, 2), hash});
}

common::Status RunWithRetries(const std::function<common::Status()>& op, int attempts,
                              std::chrono::milliseconds pause) {
  // The injectable sleep of the other overload lets callers replace this real sleep.
  return RunWithRetries(op, attempts, pause,
                        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

common::Status RunWithRetries(const std::function<common::Status()>& op, int attempts,
                              std::chrono::milliseconds pause,
                              const std::function<void(std::chrono::milliseconds)>& sleep) {
  common::Error last;
  // With attempts of 0 or less, op never runs and last stays empty, which the first failure
  // message covers.
  for (int i = 0; i < attempts; ++i) {
    auto st = op();
    if (st) return {};
    last = st.error();
    // Three failing attempts with a 100 ms pause sleep three times, 300 ms in all.
    sleep(pause);  // also after the last failure
  }
  if (!last) return Failf("operation failed {} times, last error: %!w(<nil>)", attempts);
  return Failf("operation failed {} times, last error: {}", attempts, last);
}

bool StringMatch(std::string_view pattern, std::string_view text) {
  // The pattern is compiled on every call; Quiet keeps RE2 from logging bad patterns. An invalid
  // pattern returns false, the same as no match, and PartialMatch accepts a match anywhere in
  // text.
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return false;
  return RE2::PartialMatch(text, re);
}

}  // namespace qel::helpers
