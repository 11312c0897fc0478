/*
 * Defines the container framing shared by uploads and stored files. It holds a name table for
 * printing type codes and a twin table pairing each encryptable plain code with its encrypted
 * code. Lookups scan these small arrays linearly in either direction. The code reads and checks
 * the 4-byte stream header, and parses and writes the 5-byte container headers in big-endian
 * order. The two errors are function-local statics, so every caller receives the same object to
 * match against.
 */
#include "pkg/protocol/stream.hpp"

#include <algorithm>

namespace qel::protocol {

using common::Error;
using common::Errorf;
using common::Failf;

namespace {

struct TypeName {
  uint8_t code;
  std::string_view name;
};

// Order does not matter to the linear search; a code left out prints as UNKNOWN.
constexpr TypeName kTypeNames[] = {
    {kPublicKeyFingerprint, "PublicKeyFingerprint"},
    {kMAC, "MAC"},
    {kEncryptedSymmetricKey, "EncryptedSymmetricKey"},
    {kEmailDirection, "EmailDirection"},
    {kEncryptedEmailMessage, "EncryptedEmailMessage"},
    {kRemoteClientHostname, "RemoteClientHostname"},
    {kRemoteClientIP, "RemoteClientIP"},
    {kClassificationReason, "ClassificationReason"},
    {kEmailIngestionTime, "EmailIngestionTime"},
    {kRspamdUID, "RspamdUID"},
    {kEmailMessage, "EmailMessage"},
    {kAttachmentInfo, "AttachmentInfo"},
    {kSMTPHelo, "SMTPHelo"},
    {kSMTPAuth, "SMTPAuth"},
    {kSenderScriptInfo, "SenderScriptInfo"},
    {kSMTPRecipients, "SMTPRecipients"},
    {kSMTPMailFrom, "SMTPMailFrom"},
    {kEmailSubject, "EmailSubject"},
    {kSenderObject, "SenderObject"},
    {kEncryptedRemoteClientHostname, "EncryptedRemoteClientHostname"},
    {kEncryptedRemoteClientIP, "EncryptedRemoteClientIP"},
    {kEncryptedSMTPRecipientTo, "EncryptedSMTPRecipientTo"},
    {kEncryptedSMTPMailFrom, "EncryptedSMTPMailFrom"},
    {kEncryptedSMTPHelo, "EncryptedSMTPHelo"},
    {kEncryptedSMTPAuth, "EncryptedSMTPAuth"},
    {kEncryptedEmailDirection, "EncryptedEmailDirection"},
    {kEncryptedContOfCont, "EncryptedContOfCont"},
    {kUnencryptedContOfCont, "UnencryptedContOfCont"},
};

struct Twin {
  uint8_t plain;
  uint8_t encrypted;
};

// Exactly the containers the serializer encrypts.
constexpr Twin kTwins[] = {
    {kEmailMessage, kEncryptedEmailMessage},
    {kSMTPHelo, kEncryptedSMTPHelo},
    {kSMTPAuth, kEncryptedSMTPAuth},
    {kSMTPRecipients, kEncryptedSMTPRecipientTo},
    {kSMTPMailFrom, kEncryptedSMTPMailFrom},
    {kRemoteClientHostname, kEncryptedRemoteClientHostname},
    {kRemoteClientIP, kEncryptedRemoteClientIP},
    {kEmailDirection, kEncryptedEmailDirection},
};

}  // namespace

const Error& ErrWrongStreamHeader() {
  static const Error e = Error::New("wrong stream header");
  return e;
}

const Error& ErrWriteContainer() {
  static const Error e = Error::New("WriteContainer error");
  return e;
}

// E.g. 0x83 gives "EncryptedSMTPMailFrom(0x83)".
std::string CTypeStr(uint8_t type) {
  for (const auto& t : kTypeNames) {
    if (t.code == type) return fmt::format("{}(0x{:x})", t.name, type);
  }
  return fmt::format("UNKNOWN(0x{:x})", type);
}

std::optional<uint8_t> EncryptedTwin(uint8_t type) {
  for (const auto& t : kTwins) {
    if (t.plain == type) return t.encrypted;
  }
  return std::nullopt;
}

// E.g. 0x52 has no twin and comes back as 0x52.
uint8_t EncryptedType(uint8_t type) { return EncryptedTwin(type).value_or(type); }

std::optional<uint8_t> PlainTwin(uint8_t encryptedType) {
  for (const auto& t : kTwins) {
    if (t.encrypted == encryptedType) return t.plain;
  }
  return std::nullopt;
}

common::Result<StreamHeader> ReadAndCheckStreamHeader(common::Reader& r) {
  StreamHeader h{};
  auto res = common::ReadFull(r, h);
  // A short input is reported wrapped, with the read error kept as its cause.
  if (res.err) return Failf("failed to read stream magic and version (4 bytes): {}", res.err);
  // A bad magic returns the shared error unwrapped, so callers can match it directly.
  if (!std::equal(kStreamMagic.begin(), kStreamMagic.end(), h.begin())) {
    return common::Fail(ErrWrongStreamHeader());
  }
  if (h[3] != kProtocolVersion1 && h[3] != kProtocolVersion2) {
    return Failf("{}: unsupported protocol version: 0x{:x}", ErrWrongStreamHeader(), h[3]);
  }
  return h;
}

common::Result<int8_t> GetProtocolVersion(std::span<const uint8_t> header) {
  if (header.size() != kStreamHeaderSize) {
    return Failf("wrong stream magic and version length: {}", header.size());
  }
  // The byte is read as signed to match the version constants.
  auto v = static_cast<int8_t>(header[3]);
  if (v != kProtocolVersion1 && v != kProtocolVersion2) {
    return Failf("unsupported protocol version: 0x{:x}", header[3]);
  }
  return v;
}

common::Result<ContainerHeader> ReadContainerHeader(common::Reader& r) {
  std::array<uint8_t, kContainerHeaderSize> b{};
  auto res = common::ReadFull(r, b);
  if (res.err) return common::Fail(res.err);
  ContainerHeader h;
  h.type = b[0];
  // Bytes 65 00 00 01 00 give type EmailMessage and length 256.
  h.length = static_cast<uint32_t>(b[1]) << 24 | static_cast<uint32_t>(b[2]) << 16 |
             static_cast<uint32_t>(b[3]) << 8 | static_cast<uint32_t>(b[4]);
  return h;
}

namespace {
// A header write: anything short of the full count is a failure.
Error writeAll(common::Writer& w, std::span<const uint8_t> data) {
  auto res = w.Write(data);
  if (res.err) return res.err;
  if (res.n != data.size()) return common::ErrShortWrite();
  return {};
}
}  // namespace

common::Status WriteContainer(common::Writer& w, uint8_t type, uint32_t length,
                              std::optional<std::span<const uint8_t>> data) {
  // The type byte and the length go out as separate writes. A failure on the length write leaves
  // the single type byte already written.
  const uint8_t typeByte[1] = {type};
  if (Error err = writeAll(w, typeByte)) {
    return Failf("{}: {}", err.Text(), ErrWriteContainer());
  }
  const uint8_t lengthBytes[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                  static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  if (Error err = writeAll(w, lengthBytes)) {
    return Failf("{}: {}", err.Text(), ErrWriteContainer());
  }
  if (!data) return {};
  auto res = w.Write(*data);
  // A full count is success, whatever error came with it.
  if (res.n != data->size()) {
    return Failf("wirtten {} bytes but expect - {}; error - {}; {}", res.n, data->size(),
                 res.err ? res.err.Text() : std::string("<nil>"), ErrWriteContainer());
  }
  return {};
}

// Prefixes the printable type and a step name while keeping cause attached for matching.
Error errForCType(uint8_t type, std::string_view what, const Error& cause) {
  return Errorf("{}: {}: {}", CTypeStr(type), what, cause);
}

}  // namespace qel::protocol
