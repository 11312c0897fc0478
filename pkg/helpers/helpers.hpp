// Shared helpers that must give every caller the same answer: address hashes,
// key fingerprints, random bytes, store paths derived from message hashes,
// bounded retries and RE2 matching.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result.hpp"

namespace qel::helpers {

inline constexpr size_t kHashSize = 56;        // hex SHA-224: a message hash
inline constexpr size_t kAddressKeySize = 40;  // the address-hash key

// HMAC-SHA256 of data under key (its character bytes), as 64 lowercase hex.
std::string MakeSHA256Hash(std::string_view key, std::span<const uint8_t> data);
inline std::string MakeSHA256Hash(std::string_view key, std::string_view data) {
  return MakeSHA256Hash(key, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
// Checks an address-hash key: exactly 40 lowercase hexadecimal characters.
common::Status CheckAddressHashKey(std::string_view key);

// The whole content of a file; the error names the path ("open <path>: ...").
common::Result<std::string> ReadWholeFile(const std::string& path);

// SHA-256 of data as 64 lowercase hex.
std::string SHA256Hex(std::span<const uint8_t> data);

// SHA-256 of the modulus of the PKCS #1 RSA public key in the first PEM block
// of the file at path, as 64 lowercase hex.
common::Result<std::string> Fingerprint(const std::string& path);
// The same from PEM text.
common::Result<std::string> FingerprintFromPEM(std::string_view pem);

// size bytes from OpenSSL's CSPRNG. Safe from many threads.
common::Result<std::vector<uint8_t>> GenerateRandomSlice(int64_t size);

// root/h[0:2]/h[2:4]; the hash must be at least 56 characters and its first
// four lowercase hexadecimal.
common::Result<std::string> BuildDirPath(std::string_view root, std::string_view hash);
// root/h[0:2]/h[2:4]/hash; the whole hash must be lowercase hexadecimal.
common::Result<std::string> BuildFilePath(std::string_view root, std::string_view hash);

// Joins path elements and cleans the result lexically (Go's path.Join).
std::string JoinPath(std::initializer_list<std::string_view> elems);
std::string CleanPath(std::string_view p);

// Runs op until it succeeds or has failed `attempts` times, sleeping `pause`
// after every failure (the last included).
common::Status RunWithRetries(const std::function<common::Status()>& op, int attempts,
                              std::chrono::milliseconds pause);
// The same with the pause taken by `sleep` (tests count the pauses).
common::Status RunWithRetries(const std::function<common::Status()>& op, int attempts,
                              std::chrono::milliseconds pause,
                              const std::function<void(std::chrono::milliseconds)>& sleep);

// True when text contains a match of the RE2 pattern; false for a bad pattern.
bool StringMatch(std::string_view pattern, std::string_view text);

// Lowercase hex of bytes, and back.
std::string ToHex(std::span<const uint8_t> data);
common::Result<std::vector<uint8_t>> FromHex(std::string_view hex);

}  // namespace qel::helpers
