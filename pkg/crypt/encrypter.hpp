// Wrapping of message keys for the registry: RSA-OAEP (SHA-256 for OAEP and
// MGF1, empty label) under the registry's PKCS #1 RSA public key.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result.hpp"
#include "pkg/helpers/rsakey.hpp"

namespace qel::crypt {

class Encrypter {
 public:
  virtual ~Encrypter() = default;
  virtual common::Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> plain) const = 0;
};

// Read-only after construction: safe to share between concurrent serialisations.
class RSAEncrypter : public Encrypter {
 public:
  explicit RSAEncrypter(helpers::PKey pubKey) : pubKey_(std::move(pubKey)) {}
  // RSA-OAEP with SHA-256; the result is as long as the modulus.
  common::Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> plain) const override;

 private:
  helpers::PKey pubKey_;
};

// Reads the key file and returns NewRSAEncrypterFromKey of its content.
common::Result<std::shared_ptr<Encrypter>> NewRSAEncrypterFromFile(const std::string& path);
// The first PEM block, whatever its label, parsed as a PKCS #1 RSA public key.
common::Result<std::shared_ptr<Encrypter>> NewRSAEncrypterFromKey(std::string_view pem);

}  // namespace qel::crypt
