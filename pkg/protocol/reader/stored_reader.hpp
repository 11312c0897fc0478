// Reading a stored message file back, as the registry does with its private
// key. A stored file is: stream header, 0x22 key fingerprint (32 bytes), 0x25
// wrapped message key (modulus size), encrypted twins of the envelope and
// client containers, and last 0x45, the encrypted email message. Nothing else
// may appear, and nothing may follow the message. Every container is
// decrypted as a stream, so a message of any size costs one copy chunk.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/common/io.hpp"
#include "pkg/common/result.hpp"
#include "pkg/crypt/decrypter.hpp"
#include "pkg/protocol/stream.hpp"

namespace qel::reader {

struct ReadOptions {
  // Write only the plain email message instead of the whole plain stream.
  bool messageOnly = false;
};

struct ReadResult {
  protocol::StreamHeader header{};
  std::string mac;        // SHA-224 of the plain message: the message hash
  uint64_t containers = 0;  // plain containers written, the message included
};

// Checks that the file was encrypted for key, decrypts every container and
// writes to w the stream header as stored followed by each container under its
// plain type code, in stored order (or, with messageOnly, the message alone).
// On error, w may hold part of the output.
common::Result<ReadResult> ReadStoredMessage(common::Reader& r, common::Writer& w,
                                             const crypt::RSADecrypter& key, ReadOptions opts = {});

// True when name has the form of a message hash: 56 lowercase hex characters.
bool IsMessageHashName(std::string_view name);

}  // namespace qel::reader
