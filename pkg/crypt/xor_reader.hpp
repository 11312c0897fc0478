// xorReader: a reader that runs the bytes of another reader through AES-CTR
// and a running SHA-224 digest. Encrypting, each chunk is digested before it is
// transformed; decrypting, after. Either way the digest covers the plain text.
// One xorReader serves one container.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "pkg/common/io.hpp"
#include "pkg/common/result.hpp"

namespace qel::crypt {

// Copy chunk of the streamed containers: large enough to amortise the calls
// into OpenSSL, small enough to stay in cache.
inline constexpr size_t kCopyChunk = 256 * 1024;
inline constexpr size_t kIVSize = 16;

class xorReader final : public common::Reader {
 public:
  // Reads once from the source into buf and transforms what came, in place.
  common::IoResult Read(std::span<uint8_t> buf) override;
  // Feeds bytes to the digest.
  common::Error writeHash(std::span<const uint8_t> data);
  // Copies exactly n bytes through this reader to w, chunk by chunk.
  common::Status copyAndCheck(common::Writer& w, uint64_t n);
  // The digest of everything that passed so far, as 56 lowercase hex.
  std::string Sum() const;

 private:
  struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  struct MDFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  xorReader(bool encryption, common::Reader& source) : encryption_(encryption), source_(source) {}
  friend common::Result<std::unique_ptr<xorReader>> newXORReader(std::span<const uint8_t>,
                                                                 std::span<const uint8_t>, bool,
                                                                 common::Reader&);
  common::Error transform(std::span<uint8_t> data);

  bool encryption_;
  std::unique_ptr<EVP_MD_CTX, MDFree> mac_;
  common::Reader& source_;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipherStream_;
};

// An AES-CTR reader over source: key of 16, 24 or 32 bytes, a 16-byte initial
// counter block, and a fresh SHA-224 digest.
common::Result<std::unique_ptr<xorReader>> newXORReader(std::span<const uint8_t> key,
                                                        std::span<const uint8_t> iv, bool encryption,
                                                        common::Reader& source);

}  // namespace qel::crypt
