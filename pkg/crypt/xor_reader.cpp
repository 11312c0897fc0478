/*
 * Wraps a reader so that each chunk read is run through AES-CTR in place and fed to a running
 * SHA-224 digest. newXORReader picks the cipher from the key length and sets up both OpenSSL
 * contexts. Read pulls from the source and calls transform. copyAndCheck loops Read and a writer
 * until an exact byte count has passed. Sum finalises a copy of the digest, so it can be called
 * mid-stream.
 */
#include "pkg/crypt/xor_reader.hpp"

#include <algorithm>
#include <vector>

#include "pkg/helpers/helpers.hpp"
#include "pkg/helpers/rsakey.hpp"

namespace qel::crypt {

using common::Error;
using common::Failf;
using common::IoResult;

namespace {
// Digest and cipher take turns on stripes of this size, so the second pass
// finds the bytes still in L1 cache.
constexpr size_t kStripe = 16 * 1024;

Error OpenSSLError() { return Error::New(helpers::OpenSSLErrorText()); }
}  // namespace

common::Result<std::unique_ptr<xorReader>> newXORReader(std::span<const uint8_t> key,
                                                        std::span<const uint8_t> iv, bool encryption,
                                                        common::Reader& source) {
  const EVP_CIPHER* cipher = nullptr;
  // The key length selects the AES variant: 16 bytes gives AES-128 and 32 gives AES-256. Any other
  // length fails before anything is allocated.
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_ctr(); break;
    case 24: cipher = EVP_aes_192_ctr(); break;
    case 32: cipher = EVP_aes_256_ctr(); break;
    default:
      return Failf("failed to create AES cipher: {}",
                   Error::New(fmt::format("crypto/aes: invalid key size {}", key.size())));
  }
  if (iv.size() != kIVSize) {
    return Failf("failed to create AES cipher: {}",
                 Error::New(fmt::format("IV length {} must equal block size {}", iv.size(), kIVSize)));
  }
  std::unique_ptr<xorReader> x(new xorReader(encryption, source));
  x->cipherStream_.reset(EVP_CIPHER_CTX_new());
  x->mac_.reset(EVP_MD_CTX_new());
  if (!x->cipherStream_ || !x->mac_ ||
      EVP_EncryptInit_ex(x->cipherStream_.get(), cipher, nullptr, key.data(), iv.data()) != 1) {
    return Failf("failed to create AES cipher: {}", OpenSSLError());
  }
  if (EVP_DigestInit_ex(x->mac_.get(), EVP_sha224(), nullptr) != 1) {
    return Failf("failed to create digest: {}", OpenSSLError());
  }
  return x;
}

Error xorReader::writeHash(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(mac_.get(), data.data(), data.size()) != 1) {
    return common::Errorf("failed to write mac: {}", OpenSSLError());
  }
  return {};
}

std::string xorReader::Sum() const {
  // The digest is finalised on a copy, so the running context stays open for more data.
  std::unique_ptr<EVP_MD_CTX, MDFree> copy(EVP_MD_CTX_new());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), mac_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), md, &len) != 1) {
    return {};
  }
  return helpers::ToHex(std::span(md, len));
}

Error xorReader::transform(std::span<uint8_t> data) {
  // CTR is a stream mode: in-place update of any length, no padding.
  for (size_t off = 0; off < data.size(); off += kStripe) {
    auto stripe = data.subspan(off, std::min(kStripe, data.size() - off));
    // Hashing and ciphering one stripe at a time keeps the stripe in cache for both passes; for
    // example, a 256 KiB chunk runs as 16 stripes of 16 KiB.
    if (encryption_) {
      if (Error err = writeHash(stripe)) return err;
    }
    int outLen = 0;
    if (EVP_EncryptUpdate(cipherStream_.get(), stripe.data(), &outLen, stripe.data(),
                          static_cast<int>(stripe.size())) != 1) {
      return common::Errorf("failed to apply key stream: {}", OpenSSLError());
    }
    if (!encryption_) {
      if (Error err = writeHash(stripe)) return err;
    }
  }
  return {};
}

IoResult xorReader::Read(std::span<uint8_t> buf) {
  auto res = source_.Read(buf);
  // Clamping to buf.size() keeps transform inside the buffer even if the source reports a larger
  // count.
  size_t c = std::min(res.n, buf.size());
  if (c == 0) {
    if (res.err && !res.err.Is(common::ErrEOF())) return {0, res.err};
    // With nothing read, both a plain EOF and no error at all become ErrEOF, so a source that
    // returns zero bytes ends the stream.
    return {0, common::ErrEOF()};
  }
  if (Error err = transform(buf.first(c))) {
    return {c, common::Errorf("failed to write hash: {}", err)};
  }
  // An end of input that came with data is reported by the next call.
  if (res.err && !res.err.Is(common::ErrEOF())) return {c, res.err};
  return {c, {}};
}

common::Status xorReader::copyAndCheck(common::Writer& w, uint64_t n) {
  // The buffer is at most kCopyChunk and smaller for a small n: n = 1000 allocates 1000 bytes, and
  // n = 0 allocates none and skips the loop.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(n, kCopyChunk)));
  uint64_t done = 0;
  while (done < n) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), n - done));
    auto rr = Read(std::span(buf.data(), want));
    if (rr.n > 0) {
      auto wr = w.Write(std::span<const uint8_t>(buf.data(), rr.n));
      // Only bytes that were both read and written count toward n.
      done += std::min(wr.n, rr.n);
      if (wr.err) return Failf("failed to copy: {}", wr.err);
      if (wr.n != rr.n) return Failf("failed to copy: {}", common::ErrShortWrite());
    }
    if (rr.err) {
      // EOF only ends the loop; the check after it turns an early end into an error. For example,
      // n = 100 with 60 bytes available fails with ErrEOF.
      if (rr.err.Is(common::ErrEOF())) break;
      return Failf("failed to copy: {}", rr.err);
    }
  }
  if (done < n) return Failf("failed to copy: {}", common::ErrEOF());
  if (done != n) return Failf("copy error, processed {} bytes, expected - {} bytes", done, n);
  return {};
}

}  // namespace qel::crypt
