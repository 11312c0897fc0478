// The record as one line for the start-up log record.
#pragma once

#include <string>

#include "pkg/config/config.hpp"

namespace qel::config {

// Mask written in place of a secret value (server.token, saver.addressHashKey).
inline constexpr const char* kSecretMask = "****";

// "{Server:{Address:127.0.0.1:8080 Token:**** Insecure:false ...} Logger:{...} ...}":
// every section and field with its name and value; durations as "1m30s",
// lists as "[a b]". A secret shows as the mask, or as nothing when unset.
std::string Render(const QelNodeConfig& cfg);

}  // namespace qel::config
