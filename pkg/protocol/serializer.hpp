// The serializer turns an uploaded container stream into the stored message
// file, in one pass, front to back:
//   stream header (version byte as received), 0x22 registry key fingerprint,
//   0x25 wrapped message key, each envelope/client container encrypted under
//   its twin code, and last 0x45 the email message, encrypted as a stream.
// Containers without a twin are dropped; the email message ends the stream.
// It also returns what the index needs: the plain sender and recipients, the
// SHA-224 of the plain message (its hash) and the size of the file written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/io.hpp"
#include "pkg/common/result.hpp"

namespace qel::protocol {

struct SerializeResp {
  std::optional<std::vector<uint8_t>> SMTPMailFrom;  // the last SMTPMailFrom container
  std::vector<std::vector<uint8_t>> SMTPRecipients;  // one per SMTPRecipients container, in order
  std::string Mac;                                   // message hash: 56 lowercase hex
  int64_t Size = 0;                                  // bytes written: the stored file's size
};

class Serializer {
 public:
  virtual ~Serializer() = default;
  // Consumes a container stream from r and writes the stored form to w. On
  // error w holds an incomplete file that the caller discards.
  virtual common::Result<SerializeResp> Serialize(common::Reader& r, common::Writer& w) = 0;
};

// Builds the process's serializer for the registry public key (PKCS #1 PEM).
// Safe for concurrent Serialize calls.
common::Result<std::shared_ptr<Serializer>> NewSerializer(const std::string& publicKeyPath);

}  // namespace qel::protocol
