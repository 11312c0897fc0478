/*
 * Turns one uploaded container stream into a stored message file in a single pass. Serialize
 * copies the checked stream header, then writes the key fingerprint and the wrapped message key.
 * It then walks the containers and dispatches each one. Envelope and client containers are read
 * whole, encrypted and written under their twin code. The email message is streamed through the
 * encrypter and ends the pass, and any other container is skipped. A new hybrid encrypter is built
 * on each call and shared by all containers of that file. SerializeResp gathers sizes, sender,
 * recipients and the message hash along the way.
 */
#include "pkg/protocol/serializer.hpp"

#include <algorithm>
#include <limits>

#include "pkg/crypt/encrypter.hpp"
#include "pkg/crypt/hybrid.hpp"
#include "pkg/crypt/xor_reader.hpp"
#include "pkg/helpers/helpers.hpp"
#include "pkg/log/log.hpp"
#include "pkg/protocol/stream.hpp"

namespace qel::protocol {

using common::Error;
using common::Failf;

namespace {

// Small containers are read in steps of this size, so that memory grows with
// the bytes that arrive and never with what a length field merely announces.
constexpr size_t kSmallReadStep = 64 * 1024;

// The largest plain message whose encrypted length still fits a length field.
constexpr uint32_t kMaxMessageLength = std::numeric_limits<uint32_t>::max() - crypt::kIVSize;

// The plain codes that are buffered and encrypted. Each has a twin in the stream table; a code
// added here without one would be written encrypted under its plain code.
bool isSmallEncrypted(uint8_t type) {
  switch (type) {
    case kEmailDirection:
    case kRemoteClientHostname:
    case kRemoteClientIP:
    case kSMTPHelo:
    case kSMTPAuth:
    case kSMTPRecipients:
    case kSMTPMailFrom:
      return true;
    default:
      return false;
  }
}

// Reads exactly n bytes: ErrEOF if none came, ErrUnexpectedEOF if some.
common::Result<std::vector<uint8_t>> readSmall(common::Reader& r, uint32_t n) {
  // For n = 150000 the steps are 65536, 65536 and 18928 bytes. For n = 0 the result is an empty
  // vector with no read at all.
  std::vector<uint8_t> buf;
  size_t got = 0;
  while (got < n) {
    size_t step = std::min<size_t>(n - got, kSmallReadStep);
    buf.resize(got + step);
    auto res = common::ReadFull(r, std::span(buf.data() + got, step));
    got += res.n;
    if (res.err) {
      // An EOF after earlier steps delivered bytes is still a cut inside the container.
      if (res.err.Is(common::ErrEOF()) && got > 0) return common::Fail(common::ErrUnexpectedEOF());
      return common::Fail(res.err);
    }
  }
  return buf;
}

class serializer final : public Serializer {
 public:
  serializer(std::vector<uint8_t> fingerprint, std::shared_ptr<const crypt::Encrypter> enc)
      : rsaPublicKeyFingerprint_(std::move(fingerprint)),
        rsaEncrypter_(std::move(enc)),
        logger_(log::Instance().With({log::String("component", "Serializer")})) {}

  common::Result<SerializeResp> Serialize(common::Reader& r, common::Writer& w) override;

 private:
  common::Status smallContainer(const crypt::HybridEncrypter& hybrid, common::Reader& r,
                                common::Writer& w, ContainerHeader h, uint8_t twin,
                                SerializeResp& resp) const;
  common::Status emailMessage(const crypt::HybridEncrypter& hybrid, common::Reader& r,
                              common::Writer& w, ContainerHeader h, SerializeResp& resp) const;

  const std::vector<uint8_t> rsaPublicKeyFingerprint_;  // 32 raw bytes
  const std::shared_ptr<const crypt::Encrypter> rsaEncrypter_;
  const log::Logger logger_;
};

common::Result<SerializeResp> serializer::Serialize(common::Reader& r, common::Writer& w) {
  // A wrong magic or version stays recognisable as ErrWrongStreamHeader.
  auto header = QEL_TRY(ReadAndCheckStreamHeader(r));
  // The version is only logged; both accepted versions are serialized alike.
  auto protoVer = QEL_TRY(GetProtocolVersion(header));

  // Built once per call, so each stored file carries its own message key, wrapped below.
  auto hybrid = crypt::NewHybridEncrypter(rsaEncrypter_);
  if (!hybrid) return Failf("faield to create hybrid encrypter: {}", hybrid.error());

  SerializeResp resp;
  // The header goes out as received, so the stored file keeps the uploaded version byte.
  auto hw = w.Write(header);
  if (hw.err || hw.n != header.size()) {
    return Failf("failed to write magic V2: {}", hw.err ? hw.err : common::ErrShortWrite());
  }
  resp.Size = static_cast<int64_t>(header.size());

  if (auto st = WriteContainer(w, kPublicKeyFingerprint, static_cast<uint32_t>(rsaPublicKeyFingerprint_.size()),
                               std::span<const uint8_t>(rsaPublicKeyFingerprint_));
      !st) {
    return common::Fail(errForCType(kPublicKeyFingerprint, "failed to write container", st.error()));
  }
  // The fingerprint container adds 5 header bytes plus 32 data bytes, i.e. 37.
  resp.Size += static_cast<int64_t>(kContainerHeaderSize + rsaPublicKeyFingerprint_.size());

  const auto& wrappedKey = hybrid->GetEncryptedAESKey();
  if (auto st = WriteContainer(w, kEncryptedSymmetricKey, static_cast<uint32_t>(wrappedKey.size()),
                               std::span<const uint8_t>(wrappedKey));
      !st) {
    return common::Fail(errForCType(kEncryptedSymmetricKey, "failed to write container", st.error()));
  }
  resp.Size += static_cast<int64_t>(kContainerHeaderSize + wrappedKey.size());

  for (;;) {
    auto h = ReadContainerHeader(r);
    if (!h) return Failf("failed to read container header: {}", h.error());
    // Computed for every header but used only for the small containers.
    uint8_t twin = EncryptedType(h->type);
    if (logger_.Enabled(log::Level::Debug)) {
      logger_.Debug("read container header", {log::String("type", CTypeStr(h->type)),
                                              log::Uint("len", h->length), log::Int("protoVer", protoVer)});
    }
    if (isSmallEncrypted(h->type)) {
      QEL_TRY_VOID(smallContainer(*hybrid, r, w, *h, twin, resp));
      continue;
    }
    if (h->type == kEmailMessage) {
      QEL_TRY_VOID(emailMessage(*hybrid, r, w, *h, resp));
      return resp;  // whatever follows the message is not read
    }
    logger_.Warn("un-processable container type", {log::String("type", CTypeStr(h->type))});
    // Skipped data is never copied. After a failed discard the loop goes on, and the next header
    // read fails on the broken input.
    if (auto d = common::Discard(r, h->length); d.err) {
      // The next header read reports the broken input.
      logger_.Error("failed to discard bytes",
                    {log::Uint("count", h->length), log::String("containerType", CTypeStr(h->type))});
    }
  }
}

// Buffers the whole container because its encrypted length must be known before its header can be
// written.
common::Status serializer::smallContainer(const crypt::HybridEncrypter& hybrid, common::Reader& r,
                                          common::Writer& w, ContainerHeader h, uint8_t twin,
                                          SerializeResp& resp) const {
  auto plain = readSmall(r, h.length);
  if (!plain) return common::Fail(errForCType(h.type, "failed to read container data", plain.error()));
  // Recipients accumulate one per container; a later sender container replaces an earlier one.
  if (h.type == kSMTPRecipients) resp.SMTPRecipients.push_back(*plain);
  if (h.type == kSMTPMailFrom) resp.SMTPMailFrom = *plain;

  common::BytesReader src(*plain);
  common::VectorWriter encrypted;
  // The encrypted form is the IV followed by ciphertext of the plain length, so this reserve
  // usually avoids regrowth.
  encrypted.Data().reserve(plain->size() + crypt::kIVSize);
  auto enc = hybrid.Encrypt(src, encrypted, plain->size());
  if (!enc) return common::Fail(errForCType(h.type, "encryption failed", enc.error()));

  const auto& data = encrypted.Data();
  if (auto st = WriteContainer(w, twin, static_cast<uint32_t>(data.size()), std::span<const uint8_t>(data)); !st) {
    return common::Fail(errForCType(twin, "failed to write container", st.error()));
  }
  // Envelope and client data stay out of the logs: only their size is shown.
  logger_.Debug("write container", {log::String("encrType", CTypeStr(twin)), log::Uint("len", data.size()),
                                    log::String("cleanData", fmt::format("[{} bytes]", plain->size()))});
  resp.Size += static_cast<int64_t>(kContainerHeaderSize + data.size());
  return {};
}

// The header is written with a predicted length before streaming, so the message never sits in
// memory.
common::Status serializer::emailMessage(const crypt::HybridEncrypter& hybrid, common::Reader& r,
                                        common::Writer& w, ContainerHeader h, SerializeResp& resp) const {
  // Refused rather than letting length + 16 wrap around in the length field.
  if (h.length > kMaxMessageLength) {
    return common::Fail(errForCType(
        kEncryptedEmailMessage, "failed to write header",
        Error::New(fmt::format("message of {} bytes is too large to encrypt, the limit is {}", h.length,
                               kMaxMessageLength))));
  }
  // For a 1000-byte message the header announces 1016.
  const uint32_t encLength = h.length + static_cast<uint32_t>(crypt::kIVSize);
  if (auto st = WriteContainer(w, kEncryptedEmailMessage, encLength); !st) {
    return common::Fail(errForCType(kEncryptedEmailMessage, "failed to write header", st.error()));
  }
  auto enc = hybrid.Encrypt(r, w, h.length);
  if (!enc) return common::Fail(errForCType(kEncryptedEmailMessage, "encryption failed", enc.error()));
  // Size and Mac are set before the length check, so they describe what was written even when the
  // check fails.
  resp.Size += static_cast<int64_t>(kContainerHeaderSize + enc->written);
  resp.Mac = enc->mac;
  // On a mismatch the file already holds a wrong header; the error makes the caller discard it.
  if (static_cast<uint32_t>(enc->written) != encLength) {
    return Failf("wrong encrypted size, expect {}, got {}", encLength, static_cast<uint32_t>(enc->written));
  }
  return {};
}

}  // namespace

// The fingerprint is taken from the key file as hex and stored raw. The reader hex-encodes it
// again to compare with its private key's fingerprint.
common::Result<std::shared_ptr<Serializer>> NewSerializer(const std::string& publicKeyPath) {
  auto enc = QEL_TRY(crypt::NewRSAEncrypterFromFile(publicKeyPath));
  auto fp = helpers::Fingerprint(publicKeyPath);
  if (!fp) return Failf("error reading public key: {}", fp.error());
  auto raw = helpers::FromHex(*fp);
  if (!raw) return Failf("error decoding public key fingerprint: {}", raw.error());
  return std::make_shared<serializer>(std::move(*raw), std::move(enc));
}

}  // namespace qel::protocol
