/*
 * Loads an RSA private key and uses it to unwrap per-message AES keys, then decrypts one
 * container. RSADecrypter holds the key, its modulus length and the SHA-256 fingerprint of its
 * modulus. NewHybridDecrypter unwraps a key of exactly kAESKeySize bytes with it.
 * HybridDecrypter::Decrypt reads the IV, streams the rest through an XOR reader into the writer,
 * and returns the reader's digest of the plain text. The AES key is wiped when the HybridDecrypter
 * is destroyed.
 */
#include "pkg/crypt/decrypter.hpp"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>

#include "pkg/crypt/hybrid.hpp"
#include "pkg/crypt/xor_reader.hpp"
#include "pkg/helpers/helpers.hpp"

namespace qel::crypt {

using common::Error;
using common::Failf;

namespace {
Error OpenSSLError() { return Error::New(helpers::OpenSSLErrorText()); }
}  // namespace

common::Result<RSADecrypter> NewRSADecrypterFromKey(std::string_view pem) {
  EVP_PKEY* pkey = nullptr;
  // No structure named: the PEM label picks PKCS #1 or PKCS #8.
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, "RSA",
                                                         OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return Failf("no decoder for RSA private keys: {}", OpenSSLError());
  const auto* p = reinterpret_cast<const unsigned char*>(pem.data());
  size_t left = pem.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  // On failure the OpenSSL error queue is drained so that it does not leak into later error texts.
  // A key that was partly decoded is freed.
  if (ok != 1 || pkey == nullptr) {
    helpers::OpenSSLErrorText();  // clears the queue
    EVP_PKEY_free(pkey);
    return Failf("failed to parse RSA private key: expected a PEM block of PKCS #1 or PKCS #8 form");
  }
  RSADecrypter d;
  d.key_ = helpers::PKey(pkey, helpers::PKeyDeleter());
  // The fingerprint is the hash of the modulus bytes alone, so it matches stored files whatever
  // PEM form the key came in.
  auto mod = QEL_TRY(helpers::RSAModulus(pkey));
  d.modulusSize_ = mod.size();
  d.fingerprint_ = helpers::SHA256Hex(mod);
  return d;
}

common::Result<RSADecrypter> NewRSADecrypterFromFile(const std::string& path) {
  auto pem = helpers::ReadWholeFile(path);
  if (!pem) return Failf("error reading key file \"{}\": {}", path, pem.error());
  return NewRSADecrypterFromKey(*pem);
}

common::Result<std::vector<uint8_t>> RSADecrypter::Decrypt(std::span<const uint8_t> wrapped) const {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), EVP_PKEY_CTX_free);
  size_t outLen = 0;
  // The padding settings must match those of RSAEncrypter::Encrypt. The first decrypt call, with a
  // null output buffer, only reports the maximum output length.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, wrapped.data(), wrapped.size()) != 1) {
    return Failf("RSA-OAEP decryption failed: {}", OpenSSLError());
  }
  std::vector<uint8_t> out(outLen);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, wrapped.data(), wrapped.size()) != 1) {
    // The buffer may hold partial key material, so it is wiped before the failure is returned.
    OPENSSL_cleanse(out.data(), out.size());
    return Failf("RSA-OAEP decryption failed: {}", OpenSSLError());
  }
  // The real plain-text length is smaller than the upper bound queried above.
  out.resize(outLen);
  return out;
}

HybridDecrypter::~HybridDecrypter() {
  if (!aesKey_.empty()) OPENSSL_cleanse(aesKey_.data(), aesKey_.size());
}

common::Result<HybridDecrypter> NewHybridDecrypter(const RSADecrypter& rsa,
                                                   std::span<const uint8_t> wrappedKey) {
  auto key = rsa.Decrypt(wrappedKey);
  if (!key) return Failf("failed to unwrap message key: {}", key.error());
  // A wrapped key that unwraps to the wrong length is rejected before any data is decrypted.
  if (key->size() != kAESKeySize) {
    return Failf("failed to unwrap message key: key of {} bytes, expected {}", key->size(), kAESKeySize);
  }
  return HybridDecrypter(std::move(*key));
}

common::Result<std::string> HybridDecrypter::Decrypt(common::Reader& r, common::Writer& w,
                                                     uint64_t encryptedLen) const {
  // encryptedLen counts the IV, so anything shorter than the IV cannot be a container.
  if (encryptedLen < kIVSize) {
    return Failf("encrypted data of {} bytes is shorter than its {}-byte IV", encryptedLen, kIVSize);
  }
  std::array<uint8_t, kIVSize> iv{};
  auto res = common::ReadFull(r, iv);
  if (res.err) {
    // Running out of data inside the IV is reported as unexpected EOF rather than plain EOF.
    return Failf("failed to read IV: {}", res.err.Is(common::ErrEOF()) ? common::ErrUnexpectedEOF() : res.err);
  }
  auto xr = QEL_TRY(newXORReader(aesKey_, iv, false, r));
  // Only the cipher text follows the IV, so for encryptedLen 1040 exactly 1024 bytes are copied.
  QEL_TRY_VOID(xr->copyAndCheck(w, encryptedLen - kIVSize));
  return xr->Sum();
}

}  // namespace qel::crypt
