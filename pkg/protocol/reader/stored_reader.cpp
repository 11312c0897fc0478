/*
 * Reads a stored message file back in one pass and writes its plain form. It checks the stream
 * header and then the key fingerprint before any RSA work. It unwraps the message key into one
 * hybrid decrypter and uses it to stream-decrypt every later container in order. It stops after
 * the encrypted email message, which must end the input. nextHeader and readExact report a clean
 * end of input as a truncation, because every call they serve expects more bytes to follow.
 */
#include "pkg/protocol/reader/stored_reader.hpp"

#include <array>

#include "pkg/crypt/xor_reader.hpp"
#include "pkg/helpers/helpers.hpp"

namespace qel::reader {

using common::Error;
using common::Failf;
using protocol::CTypeStr;

namespace {

// Raw length of the fingerprint container's data; its hex form is compared with the key's
// fingerprint.
constexpr size_t kFingerprintSize = 32;

// A container header where the file must go on.
common::Result<protocol::ContainerHeader> nextHeader(common::Reader& r, std::string_view expecting) {
  auto h = protocol::ReadContainerHeader(r);
  if (!h) {
    // This is only called where more containers must follow, so even a clean EOF here means the
    // file was cut short.
    Error cause = h.error().Is(common::ErrEOF()) ? common::ErrUnexpectedEOF() : h.error();
    return Failf("truncated file: failed to read the container header of {}: {}", expecting, cause);
  }
  return *h;
}

common::Result<std::vector<uint8_t>> readExact(common::Reader& r, size_t n, uint8_t type) {
  std::vector<uint8_t> buf(n);
  auto res = common::ReadFull(r, buf);
  if (res.err) {
    Error cause = res.err.Is(common::ErrEOF()) ? common::ErrUnexpectedEOF() : res.err;
    return Failf("truncated file: failed to read {}: {}", CTypeStr(type), cause);
  }
  return buf;
}

}  // namespace

// Only lowercase digits pass, so "ABCDEF…" of the right length is refused; an empty name fails the
// size check.
bool IsMessageHashName(std::string_view name) {
  if (name.size() != helpers::kHashSize) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

common::Result<ReadResult> ReadStoredMessage(common::Reader& r, common::Writer& w,
                                             const crypt::RSADecrypter& key, ReadOptions opts) {
  ReadResult out;
  auto header = protocol::ReadAndCheckStreamHeader(r);
  if (!header) return Failf("failed to read stream header: {}", header.error());
  out.header = *header;
  // With messageOnly the stream header is read and checked but never written.
  if (!opts.messageOnly) {
    auto wr = w.Write(out.header);
    if (wr.err || wr.n != out.header.size()) {
      return Failf("failed to write stream header: {}", wr.err ? wr.err : common::ErrShortWrite());
    }
  }

  // The fingerprint first: a file for another key is refused before any RSA work.
  auto fh = QEL_TRY(nextHeader(r, CTypeStr(protocol::kPublicKeyFingerprint)));
  if (fh.type != protocol::kPublicKeyFingerprint || fh.length != kFingerprintSize) {
    return Failf("not a stored message: expected {} of {} bytes first, found {} of {} bytes",
                 CTypeStr(protocol::kPublicKeyFingerprint), kFingerprintSize, CTypeStr(fh.type), fh.length);
  }
  auto fp = QEL_TRY(readExact(r, kFingerprintSize, fh.type));
  if (helpers::ToHex(fp) != key.Fingerprint()) {
    return Failf("wrong key: the file is encrypted for the key with fingerprint {}, the given key's is {}",
                 helpers::ToHex(fp), key.Fingerprint());
  }

  auto kh = QEL_TRY(nextHeader(r, CTypeStr(protocol::kEncryptedSymmetricKey)));
  // The wrapped key must be exactly one RSA block, so its length is tied to the given key's
  // modulus size.
  if (kh.type != protocol::kEncryptedSymmetricKey || kh.length != key.ModulusSize()) {
    return Failf("not a stored message: expected {} of {} bytes second, found {} of {} bytes",
                 CTypeStr(protocol::kEncryptedSymmetricKey), key.ModulusSize(), CTypeStr(kh.type), kh.length);
  }
  auto wrapped = QEL_TRY(readExact(r, kh.length, kh.type));
  auto hybrid = QEL_TRY(crypt::NewHybridDecrypter(key, wrapped));

  // Every container after the key must be an encrypted twin; the loop only ends by returning,
  // either at the email message or on an error.
  for (;;) {
    auto h = QEL_TRY(nextHeader(r, CTypeStr(protocol::kEncryptedEmailMessage)));
    auto plain = protocol::PlainTwin(h.type);
    if (!plain) return Failf("unexpected container {} in a stored message", CTypeStr(h.type));
    if (h.length < crypt::kIVSize) {
      return Failf("corrupt {}: {} bytes cannot hold its {}-byte IV", CTypeStr(h.type), h.length, crypt::kIVSize);
    }
    // The data holds the IV followed by the ciphertext, so the plain header announces the length
    // minus the IV, e.g. 116 stored bytes give 100.
    const uint32_t plainLength = h.length - static_cast<uint32_t>(crypt::kIVSize);
    const bool isMessage = *plain == protocol::kEmailMessage;

    common::DiscardWriter discard;
    common::Writer* dst = &w;
    if (opts.messageOnly && !isMessage) {
      dst = &discard;  // still decrypted, so that a broken container is noticed
    } else if (!opts.messageOnly) {
      if (auto st = protocol::WriteContainer(w, *plain, plainLength); !st) {
        return Failf("failed to write {}: {}", CTypeStr(*plain), st.error());
      }
    }
    auto mac = hybrid.Decrypt(r, *dst, h.length);
    if (!mac) {
      // Both EOF forms mark the file as cut short inside this container.
      const bool truncated = mac.error().Is(common::ErrEOF()) || mac.error().Is(common::ErrUnexpectedEOF());
      return Failf("{}failed to decrypt {}: {}", truncated ? "truncated file: " : "", CTypeStr(h.type),
                   mac.error());
    }
    ++out.containers;
    // Only the email message ends the file; envelope and client twins go round again.
    if (!isMessage) continue;

    out.mac = *mac;
    std::array<uint8_t, 1> extra{};
    // Reading one more byte proves the message was last: a byte means trailing data, and a clean
    // EOF is the only accepted end.
    auto tail = common::ReadFull(r, extra);
    if (tail.n != 0) return Failf("unexpected data after {}", CTypeStr(h.type));
    if (tail.err && !tail.err.Is(common::ErrEOF())) {
      return Failf("failed to read past {}: {}", CTypeStr(h.type), tail.err);
    }
    return out;
  }
}

}  // namespace qel::reader
