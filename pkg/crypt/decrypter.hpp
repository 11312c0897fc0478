// The registry side of the hybrid scheme, for reading stored files: the RSA
// private key that unwraps a message key, and the AES-CTR decryption of one
// encrypted container (16-byte IV, then cipher text) with the SHA-224 of the
// plain text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/io.hpp"
#include "pkg/common/result.hpp"
#include "pkg/helpers/rsakey.hpp"

namespace qel::crypt {

class RSADecrypter {
 public:
  // Undoes RSAEncrypter::Encrypt (RSA-OAEP, SHA-256 for OAEP and MGF1).
  common::Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> wrapped) const;
  // Modulus length in bytes: the length of every wrapped key.
  size_t ModulusSize() const { return modulusSize_; }
  // SHA-256 of the modulus as 64 lowercase hex: the fingerprint stored files carry.
  const std::string& Fingerprint() const { return fingerprint_; }

 private:
  friend common::Result<RSADecrypter> NewRSADecrypterFromKey(std::string_view pem);
  helpers::PKey key_;
  size_t modulusSize_ = 0;
  std::string fingerprint_;
};

// An RSA private key in PEM form, PKCS #1 ("RSA PRIVATE KEY") or PKCS #8
// ("PRIVATE KEY", unencrypted).
common::Result<RSADecrypter> NewRSADecrypterFromKey(std::string_view pem);
common::Result<RSADecrypter> NewRSADecrypterFromFile(const std::string& path);

class HybridDecrypter {
 public:
  explicit HybridDecrypter(std::vector<uint8_t> aesKey) : aesKey_(std::move(aesKey)) {}
  HybridDecrypter(HybridDecrypter&&) = default;
  ~HybridDecrypter();

  // Reads an encrypted container's data of encryptedLen bytes (IV and cipher
  // text) from r, writes the plain text to w chunk by chunk and returns its
  // SHA-224 as 56 lowercase hex.
  common::Result<std::string> Decrypt(common::Reader& r, common::Writer& w, uint64_t encryptedLen) const;

 private:
  std::vector<uint8_t> aesKey_;
};

// Unwraps a message key with the private key.
common::Result<HybridDecrypter> NewHybridDecrypter(const RSADecrypter& rsa,
                                                   std::span<const uint8_t> wrappedKey);

}  // namespace qel::crypt
