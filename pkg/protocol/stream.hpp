// The container stream: a 4-byte stream header (magic EA FF E6 and a version
// byte, 01 or 02) followed by back-to-back containers of a 1-byte type code, a
// 4-byte big-endian data length and the data. There is no terminator, count or
// checksum; a reader stops at the end of its input or when its own logic is
// done. Uploads from the mail-filter peer and stored message files share this
// framing; stored files carry encrypted "twins" of the sensitive containers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/common/io.hpp"
#include "pkg/common/result.hpp"

namespace qel::protocol {

inline constexpr std::array<uint8_t, 3> kStreamMagic = {0xEA, 0xFF, 0xE6};
inline constexpr size_t kStreamHeaderSize = 4;
inline constexpr size_t kContainerHeaderSize = 5;
inline constexpr int8_t kProtocolVersion1 = 1;
inline constexpr int8_t kProtocolVersion2 = 2;

using StreamHeader = std::array<uint8_t, kStreamHeaderSize>;

// Container type codes.
inline constexpr uint8_t kPublicKeyFingerprint = 0x22;
inline constexpr uint8_t kMAC = 0x23;
inline constexpr uint8_t kEncryptedSymmetricKey = 0x25;
inline constexpr uint8_t kEmailDirection = 0x44;
inline constexpr uint8_t kEncryptedEmailMessage = 0x45;
inline constexpr uint8_t kRemoteClientHostname = 0x48;
inline constexpr uint8_t kRemoteClientIP = 0x49;
inline constexpr uint8_t kClassificationReason = 0x52;
inline constexpr uint8_t kEmailIngestionTime = 0x54;
inline constexpr uint8_t kRspamdUID = 0x55;
inline constexpr uint8_t kEmailMessage = 0x65;
inline constexpr uint8_t kAttachmentInfo = 0x66;
inline constexpr uint8_t kSMTPHelo = 0x68;
inline constexpr uint8_t kSMTPAuth = 0x69;
inline constexpr uint8_t kSenderScriptInfo = 0x70;
inline constexpr uint8_t kSMTPRecipients = 0x72;
inline constexpr uint8_t kSMTPMailFrom = 0x73;
inline constexpr uint8_t kEmailSubject = 0x74;
inline constexpr uint8_t kSenderObject = 0x75;
inline constexpr uint8_t kEncryptedRemoteClientHostname = 0x80;
inline constexpr uint8_t kEncryptedRemoteClientIP = 0x81;
inline constexpr uint8_t kEncryptedSMTPRecipientTo = 0x82;
inline constexpr uint8_t kEncryptedSMTPMailFrom = 0x83;
inline constexpr uint8_t kEncryptedSMTPHelo = 0x88;
inline constexpr uint8_t kEncryptedSMTPAuth = 0x89;
inline constexpr uint8_t kEncryptedEmailDirection = 0x90;
inline constexpr uint8_t kEncryptedContOfCont = 0xF0;
inline constexpr uint8_t kUnencryptedContOfCont = 0xFF;

// "wrong stream header": a bad magic (returned as is) or version (wrapped).
const common::Error& ErrWrongStreamHeader();
// "WriteContainer error": always returned wrapped by WriteContainer.
const common::Error& ErrWriteContainer();

// The printable name of a type code: "EncryptedSMTPMailFrom(0x83)", or
// "UNKNOWN(0x24)" for a code without a name.
std::string CTypeStr(uint8_t type);

// The encrypted twin of a plain type code (0x65 -> 0x45, ...), if it has one.
std::optional<uint8_t> EncryptedTwin(uint8_t type);
// The twin table as a total map: a code without a twin maps to itself.
uint8_t EncryptedType(uint8_t type);
// The plain code an encrypted twin stands for (0x45 -> 0x65, ...), if any.
std::optional<uint8_t> PlainTwin(uint8_t encryptedType);

// Reads exactly four bytes and checks the magic and the version. A short input
// gives "failed to read stream magic and version (4 bytes): <EOF or unexpected
// EOF>"; a wrong magic ErrWrongStreamHeader itself; a wrong version
// "wrong stream header: unsupported protocol version: 0x3".
common::Result<StreamHeader> ReadAndCheckStreamHeader(common::Reader& r);

// The version (1 or 2) of a header that ReadAndCheckStreamHeader accepted.
common::Result<int8_t> GetProtocolVersion(std::span<const uint8_t> header);

struct ContainerHeader {
  uint8_t type = 0;
  uint32_t length = 0;
};

// Reads the five header bytes of the next container (not its data). Fails with
// the read error itself: ErrEOF at a clean end, ErrUnexpectedEOF inside.
common::Result<ContainerHeader> ReadContainerHeader(common::Reader& r);

// Writes a container header (type byte, then the four length bytes, as two
// writes) and, when data is present, the data in one further write. Without
// data the caller writes the announced length itself. The length is written
// as given, never compared with data.
common::Status WriteContainer(common::Writer& w, uint8_t type, uint32_t length,
                              std::optional<std::span<const uint8_t>> data = std::nullopt);

// "<CTypeStr(type)>: <what>: <cause>", keeping cause attached.
common::Error errForCType(uint8_t type, std::string_view what, const common::Error& cause);

}  // namespace qel::protocol
