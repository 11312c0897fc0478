// HybridEncrypter: the key of one message. A fresh AES-256 key, wrapped once
// with the registry's RSA key; each encrypted container gets its own random
// 16-byte IV (the initial CTR counter block) followed by the AES-256-CTR
// cipher text, exactly 16 bytes longer than the plain data. No tag: the
// SHA-224 of the plain data goes back to the caller instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/io.hpp"
#include "pkg/common/result.hpp"
#include "pkg/crypt/encrypter.hpp"

namespace qel::crypt {

inline constexpr size_t kAESKeySize = 32;

struct EncryptResult {
  std::string mac;       // SHA-224 of the plain bytes, 56 lowercase hex
  uint64_t written = 0;  // IV and cipher text: n + 16
};

class HybridEncrypter {
 public:
  HybridEncrypter(HybridEncrypter&&) = default;
  HybridEncrypter& operator=(HybridEncrypter&&) = default;
  ~HybridEncrypter();

  // The AES key wrapped by the RSA encrypter (as long as the RSA modulus).
  const std::vector<uint8_t>& GetEncryptedAESKey() const { return encryptedAESKey_; }

  // Encrypts exactly n bytes from r to w: the IV in one write, then the cipher
  // text chunk by chunk, never holding more than one chunk. On failure w may
  // hold part of the output.
  common::Result<EncryptResult> Encrypt(common::Reader& r, common::Writer& w, uint64_t n) const;

 private:
  HybridEncrypter() = default;
  friend common::Result<HybridEncrypter> NewHybridEncrypter(std::shared_ptr<const Encrypter>);

  std::vector<uint8_t> aesKey_;
  std::vector<uint8_t> encryptedAESKey_;
  std::shared_ptr<const Encrypter> internal_;
};

// Makes a message key from GenerateRandomSlice and wraps it with internal.
common::Result<HybridEncrypter> NewHybridEncrypter(std::shared_ptr<const Encrypter> internal);

}  // namespace qel::crypt
