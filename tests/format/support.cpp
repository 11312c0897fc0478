/*
 * Builds and checks test inputs for the message format. It runs the openssl command-line tool to
 * make RSA key files, and it frames container streams as a 4-byte stream header followed by
 * records made of a type byte and a 4-byte big-endian length. It also computes reference SHA-224
 * and AES-256-CTR values through OpenSSL's EVP interface. ParseContainers undoes what StreamHeader
 * and Container build. The reader and writer classes keep a position or byte count across calls
 * and misbehave on purpose: one byte per read, a chosen error after the data, or failure past a
 * byte limit.
 */
#include "tests/format/support.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qel::formattest {

std::string OpenSSL(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testutil::Run(argv);
  // The message names the subcommand as args[0] and carries the tool's stderr; stdout is returned
  // only on exit code 0.
  if (r.exit_code != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
  return r.out;
}

KeyFiles MakeKeys(const testutil::TempDir& dir, const std::string& name, int bits) {
  // Every path is dir/<name> plus a fixed suffix, so two calls with the same name in one dir
  // overwrite each other's files.
  KeyFiles k{dir / (name + ".pkcs8.pem"), dir / (name + ".pkcs1.pem"), dir / (name + ".pub.pem"),
             dir / (name + ".spki.pem")};
  OpenSSL({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits), "-out",
           k.privPKCS8});
  // The three conversions all read the PKCS#8 file, so genpkey must run first; -traditional
  // rewrites it as PKCS#1.
  OpenSSL({"rsa", "-in", k.privPKCS8, "-traditional", "-out", k.privPKCS1});
  OpenSSL({"rsa", "-in", k.privPKCS8, "-RSAPublicKey_out", "-out", k.pubPKCS1});
  OpenSSL({"rsa", "-in", k.privPKCS8, "-pubout", "-out", k.pubSPKI});
  return k;
}

// Four bytes in all (three fixed ones plus the version), which is exactly what ParseContainers
// skips before the first container.
std::string StreamHeader(uint8_t version) { return std::string("\xEA\xFF\xE6", 3) + static_cast<char>(version); }

std::string ContainerHeader(uint8_t type, uint32_t length) {
  std::string s(1, static_cast<char>(type));
  // Length goes out big-endian: ContainerHeader(7, 258) gives the bytes 07 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(length >> shift));
  return s;
}

std::string Container(uint8_t type, const std::string& data) {
  return ContainerHeader(type, static_cast<uint32_t>(data.size())) + data;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string FromHexString(const std::string& hex) {
  std::string out;
  // Reads two digits at a time; an odd trailing digit is ignored, and a non-hex pair makes
  // std::stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string SHA224Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha224(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 0xF]);
  }
  return out;
}

// EVP reads 32 bytes from key and 16 from iv, so both strings must be at least that long; CTR
// output is as long as the input.
std::string AES256CTR(const std::string& key, const std::string& iv, const std::string& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size(), '\0');
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::vector<ParsedContainer> ParseContainers(const std::string& stream) {
  if (stream.size() < 4) throw std::runtime_error("stream shorter than its header");
  std::vector<ParsedContainer> out;
  size_t pos = 4;
  while (pos < stream.size()) {
    // Each container needs 5 header bytes; the subtraction cannot wrap because the loop ensures
    // pos < size.
    if (stream.size() - pos < 5) throw std::runtime_error("truncated container header");
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(stream[pos + i])); };
    uint32_t len = b(1) << 24 | b(2) << 16 | b(3) << 8 | b(4);
    // Checked as remaining-minus-header against len rather than pos + 5 + len against size, so a
    // huge announced length cannot overflow.
    if (stream.size() - pos - 5 < len) throw std::runtime_error("truncated container data");
    out.push_back({static_cast<uint8_t>(stream[pos]), stream.substr(pos + 5, len)});
    pos += 5 + len;
  }
  return out;
}

common::IoResult TrickleReader::Read(std::span<uint8_t> buf) {
  // EOF is reported only once the data is used up; an empty buffer with data left returns 0 bytes
  // and no error.
  if (pos_ >= data_.size()) return {0, common::ErrEOF()};
  if (buf.empty()) return {0, {}};
  buf[0] = static_cast<uint8_t>(data_[pos_++]);
  return {1, {}};
}

common::IoResult FailingReader::Read(std::span<uint8_t> buf) {
  // With data "abc", a 2-byte buffer and errWithData false, the calls return 2, then 1, then 0
  // with err_; with errWithData true the second call already carries err_.
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  if (pos_ < data_.size()) return {n, {}};
  if (n > 0 && !errWithData_) return {n, {}};
  return {n, err_};
}

const common::Error& LimitedWriter::Err() {
  // One static error object, so every failed write returns the same instance that tests can
  // compare against.
  static const common::Error e = common::Error::New("no space left on device");
  return e;
}

common::IoResult LimitedWriter::Write(std::span<const uint8_t> d) {
  // The inner min keeps the room at zero instead of wrapping if data, which is public, already
  // holds more than limit_. An empty write returns no error even when full.
  size_t n = std::min(d.size(), limit_ - std::min(limit_, data.size()));
  data.append(reinterpret_cast<const char*>(d.data()), n);
  if (n < d.size()) return {n, Err()};
  return {n, {}};
}

}  // namespace qel::formattest
