/*
 * Turns PEM text and PKCS #1 DER into OpenSSL 3 RSA public keys and reads their modulus back as
 * bytes. DecodeFirstPEMBlock yields DER, ParsePKCS1PublicKey checks it strictly with the local DER
 * reader before handing the two integers to OpenSSL's parameter builder, and RSAModulus extracts
 * the modulus from the resulting key. Every OpenSSL failure is reported with OpenSSLErrorText,
 * which drains the thread's error queue so old entries never show up in later messages.
 */
#include "pkg/helpers/rsakey.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

namespace qel::helpers {

std::string OpenSSLErrorText() {
  std::string out;
  unsigned long e;
  // Drains the whole queue, joining entries with "; ", so one failure reports every reason OpenSSL
  // stacked up.
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

common::Result<std::vector<uint8_t>> DecodeFirstPEMBlock(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return common::Failf("failed to allocate BIO");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio takes the first block whatever its label, so a certificate or private key PEM
  // also decodes here.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // Clears the queue so this expected failure doesn't appear in a later OpenSSLErrorText.
    ERR_clear_error();
    return common::Failf("no PEM block found");
  }
  // Copies the bytes before the three OpenSSL buffers are freed below.
  std::vector<uint8_t> out(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

namespace {

// A minimal DER reader, strict like Go's encoding/asn1: definite minimal
// lengths, minimally encoded integers, nothing left over.
struct DER {
  std::span<const uint8_t> in;

  // One element of the given tag; its content.
  common::Result<std::span<const uint8_t>> Element(uint8_t tag) {
    if (in.size() < 2) return common::Failf("asn1: syntax error: data truncated");
    if (in[0] != tag) return common::Failf("asn1: structure error: tags don't match");
    size_t len = in[1];
    size_t off = 2;
    if (len & 0x80) {
      size_t n = len & 0x7F;
      // Long form: 1 to 4 length bytes that must all be present; 0x80 alone (indefinite length) is
      // refused.
      if (n == 0 || n > 4 || in.size() < 2 + n) return common::Failf("asn1: syntax error: bad length");
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
      // Minimal length: a leading zero byte or a value under 128 belongs in short form, so 0x81
      // 0x7F is refused while 0x81 0x80 is accepted.
      if (in[2] == 0 || len < 0x80) return common::Failf("asn1: structure error: non-minimal length");
      off += n;
    }
    // off is at most in.size() here, so the subtraction can't wrap.
    if (in.size() - off < len) return common::Failf("asn1: syntax error: data truncated");
    auto content = in.subspan(off, len);
    in = in.subspan(off + len);
    return content;
  }

  // A positive INTEGER as unsigned big-endian bytes without leading zeros.
  common::Result<std::vector<uint8_t>> PositiveInteger(const char* what) {
    auto c = QEL_TRY(Element(0x02));
    if (c.empty()) return common::Failf("asn1: syntax error: empty integer");
    // A leading 00 is only allowed when the next byte's top bit is set (00 80 is 128, 00 7F is not
    // minimal); likewise FF only before a byte with the top bit clear.
    if (c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80)))) {
      return common::Failf("asn1: structure error: integer not minimally-encoded");
    }
    // Top bit set means a negative two's-complement value.
    if (c[0] & 0x80) return common::Failf("x509: RSA {} is not a positive number", what);
    while (!c.empty() && c[0] == 0) c = c.subspan(1);
    // Stripping the sign-padding zeros turns 00 80 into 80; a lone 00 (zero) becomes empty and is
    // refused.
    if (c.empty()) return common::Failf("x509: RSA {} is not a positive number", what);
    return std::vector<uint8_t>(c.begin(), c.end());
  }
};

}  // namespace

common::Result<PKey> ParsePKCS1PublicKey(std::span<const uint8_t> der) {
  // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }.
  // Parsed by hand: OpenSSL's decoders also take a SubjectPublicKeyInfo here.
  DER outer{der};
  auto seq = QEL_TRY(outer.Element(0x30));
  // One SEQUENCE must be the whole input; bytes after it are an error rather than ignored.
  if (!outer.in.empty()) return common::Failf("x509: trailing data after ASN.1 of public-key");
  DER fields{seq};
  auto n = QEL_TRY(fields.PositiveInteger("modulus"));
  auto e = QEL_TRY(fields.PositiveInteger("public exponent"));
  if (!fields.in.empty()) return common::Failf("asn1: structure error: trailing fields in RSAPublicKey");
  // The exponent must fit a positive 32-bit signed integer: 65537 (01 00 01) passes, 80 00 00 00
  // fails.
  if (e.size() > 4 || (e.size() == 4 && (e[0] & 0x80))) {
    return common::Failf("x509: RSA public exponent is too large");
  }

  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr), BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bn || !be || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    return common::Failf("failed to build RSA key: {}", OpenSSLErrorText());
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return common::Failf("failed to build RSA key: {}", OpenSSLErrorText());
  }
  // The shared_ptr takes ownership of pkey and frees it with EVP_PKEY_free.
  return PKey(pkey, PKeyDeleter());
}

common::Result<std::vector<uint8_t>> RSAModulus(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
    return common::Failf("failed to read RSA modulus: {}", OpenSSLErrorText());
  }
  // BN_num_bytes gives the unsigned big-endian length, so BN_bn2bin fills the vector exactly, with
  // no leading zeros.
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

}  // namespace qel::helpers
