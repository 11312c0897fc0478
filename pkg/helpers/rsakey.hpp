// PEM decoding and PKCS #1 RSA public-key parsing with OpenSSL 3, shared by
// the fingerprint and the RSA encrypter.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/common/result.hpp"

namespace qel::helpers {

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::shared_ptr<EVP_PKEY>;

// The bytes of the first PEM block, whatever its type label. Fails when the
// text holds no PEM block.
common::Result<std::vector<uint8_t>> DecodeFirstPEMBlock(std::string_view pem);
// Parses DER bytes as a PKCS #1 RSAPublicKey.
common::Result<PKey> ParsePKCS1PublicKey(std::span<const uint8_t> der);
// The modulus as unsigned big-endian bytes without leading zeros.
common::Result<std::vector<uint8_t>> RSAModulus(EVP_PKEY* key);
// The text of OpenSSL's error queue (and clears it); "unknown error" if empty.
std::string OpenSSLErrorText();

}  // namespace qel::helpers
