/*
 * Encrypts short data, such as a message key, with an RSA public key loaded from the first PEM
 * block of a file or text. It uses OAEP padding with SHA-256 for both OAEP and MGF1. The key is
 * parsed as a PKCS #1 public key and returned behind the Encrypter interface.
 */
#include "pkg/crypt/encrypter.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "pkg/helpers/helpers.hpp"

namespace qel::crypt {

using common::Failf;

common::Result<std::vector<uint8_t>> RSAEncrypter::Encrypt(std::span<const uint8_t> plain) const {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, pubKey_.get(), nullptr), EVP_PKEY_CTX_free);
  // EVP_PKEY_encrypt draws its OAEP seed from OpenSSL's CSPRNG.
  size_t outLen = 0;
  // These padding settings must stay equal to those of RSADecrypter::Decrypt, or unwrapping fails.
  // The first encrypt call only reports the output size.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, plain.data(), plain.size()) != 1) {
    return Failf("failed to encode data: {}", common::Error::New(helpers::OpenSSLErrorText()));
  }
  std::vector<uint8_t> out(outLen);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, plain.data(), plain.size()) != 1) {
    return Failf("failed to encode data: {}", common::Error::New(helpers::OpenSSLErrorText()));
  }
  // The output always has the modulus length, and the resize keeps the length OpenSSL reports.
  out.resize(outLen);
  return out;
}

common::Result<std::shared_ptr<Encrypter>> NewRSAEncrypterFromFile(const std::string& path) {
  auto pem = helpers::ReadWholeFile(path);
  if (!pem) return Failf("error reading key file \"{}\": {}", path, pem.error());
  return NewRSAEncrypterFromKey(*pem);
}

common::Result<std::shared_ptr<Encrypter>> NewRSAEncrypterFromKey(std::string_view pem) {
  // Only the first PEM block is used, and its content must parse as a PKCS #1 public key.
  auto der = helpers::DecodeFirstPEMBlock(pem);
  if (!der) return Failf("failed to decode public key");
  auto key = helpers::ParsePKCS1PublicKey(*der);
  if (!key) return Failf("error parsing public RSA key: {}", key.error());
  return std::make_shared<RSAEncrypter>(std::move(*key));
}

}  // namespace qel::crypt
