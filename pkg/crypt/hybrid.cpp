/*
 * Builds a message key and streams containers under it. NewHybridEncrypter draws a random AES key
 * and wraps it once with the RSA encrypter. Each Encrypt call then writes a fresh IV and pipes
 * exactly n plain bytes through an encrypting xorReader into the writer. The key bytes stay in
 * aesKey_ until the destructor wipes them.
 */
#include "pkg/crypt/hybrid.hpp"

#include <openssl/crypto.h>

#include "pkg/crypt/xor_reader.hpp"
#include "pkg/helpers/helpers.hpp"

namespace qel::crypt {

using common::Failf;

HybridEncrypter::~HybridEncrypter() {
  // Wipes the key bytes before the vector frees its memory.
  if (!aesKey_.empty()) OPENSSL_cleanse(aesKey_.data(), aesKey_.size());
}

common::Result<HybridEncrypter> NewHybridEncrypter(std::shared_ptr<const Encrypter> internal) {
  HybridEncrypter h;
  auto key = helpers::GenerateRandomSlice(kAESKeySize);
  if (!key) return Failf("failed to generate AES key: {}", key.error());
  h.aesKey_ = std::move(*key);
  auto wrapped = internal->Encrypt(h.aesKey_);
  if (!wrapped) return Failf("failed to encode AES: {}", wrapped.error());
  h.encryptedAESKey_ = std::move(*wrapped);
  h.internal_ = std::move(internal);
  return h;
}

common::Result<EncryptResult> HybridEncrypter::Encrypt(common::Reader& r, common::Writer& w,
                                                       uint64_t n) const {
  auto iv = QEL_TRY(helpers::GenerateRandomSlice(kIVSize));
  // The IV is the initial counter block, so a fresh one per container keeps the key streams of
  // different containers apart.
  auto xr = QEL_TRY(newXORReader(aesKey_, iv, true, r));
  auto wr = w.Write(iv);
  if (wr.err) return Failf("failed to write IV: {}", wr.err);
  if (wr.n != iv.size()) return Failf("failed to write IV: {}", common::ErrShortWrite());
  QEL_TRY_VOID(xr->copyAndCheck(w, n));
  return EncryptResult{xr->Sum(), n + kIVSize};
}

}  // namespace qel::crypt
