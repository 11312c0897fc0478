// Test support for the message format: RSA keys made at run time with the
// openssl tool, container stream builders, and small readers and writers that
// misbehave on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/common/io.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::formattest {

struct KeyFiles {
  std::string privPKCS8;  // "PRIVATE KEY"
  std::string privPKCS1;  // "RSA PRIVATE KEY"
  std::string pubPKCS1;   // "RSA PUBLIC KEY": what the node is configured with
  std::string pubSPKI;    // "PUBLIC KEY": the wrong form for the node
};

// Generates an RSA key of `bits` into dir, as files named <name>.*; throws on failure.
KeyFiles MakeKeys(const testutil::TempDir& dir, const std::string& name, int bits = 2048);

// Runs the openssl tool with args; throws unless it exits 0. Returns stdout.
std::string OpenSSL(const std::vector<std::string>& args);

std::string StreamHeader(uint8_t version);
std::string Container(uint8_t type, const std::string& data);
// A container header announcing `length` bytes, without data.
std::string ContainerHeader(uint8_t type, uint32_t length);

std::vector<uint8_t> Bytes(const std::string& s);
std::string Str(const std::vector<uint8_t>& v);
std::string FromHexString(const std::string& hex);

// SHA-224 / SHA-256 of data as lowercase hex, straight from EVP.
std::string SHA224Hex(const std::string& data);

// AES-256-CTR of data with the given key and initial counter block, straight from EVP.
std::string AES256CTR(const std::string& key, const std::string& iv, const std::string& data);

struct ParsedContainer {
  uint8_t type;
  std::string data;
};
// Splits a container stream after its 4-byte header; throws on bad framing.
std::vector<ParsedContainer> ParseContainers(const std::string& stream);

// Returns one byte per read.
class TrickleReader : public common::Reader {
 public:
  explicit TrickleReader(std::string data) : data_(std::move(data)) {}
  common::IoResult Read(std::span<uint8_t> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Hands out its data, then fails with err (data may come with the error).
class FailingReader : public common::Reader {
 public:
  FailingReader(std::string data, common::Error err, bool errWithData)
      : data_(std::move(data)), err_(std::move(err)), errWithData_(errWithData) {}
  common::IoResult Read(std::span<uint8_t> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
  common::Error err_;
  bool errWithData_;
};

// Accepts `limit` bytes, then fails every write.
class LimitedWriter : public common::Writer {
 public:
  explicit LimitedWriter(size_t limit) : limit_(limit) {}
  common::IoResult Write(std::span<const uint8_t> data) override;
  std::string data;
  static const common::Error& Err();

 private:
  size_t limit_;
};

}  // namespace qel::formattest
