// The build-config command: writes the merged configuration to a file.
#pragma once

#include <string>
#include <string_view>

#include "cmd/node/flags.hpp"
#include "pkg/common/result.hpp"

namespace qel::node {

// <dir>/<name>.<extension>, cleaned.
std::string buildConfigFileNameForDump(const Flags& flags);

// Replaces `path` with a file holding `data`, readable by its owner only.
// The data goes to a temporary file in the same directory that is renamed
// over the target, so a failed write leaves no partial file behind.
common::Status writeFileAtomic(const std::string& path, std::string_view data);

// Runs the command; returns the exit code or ends the process on failure
// (exit codes of initConfig, 101 for an unsupported extension, 111 when the
// file cannot be written).
int buildConfig(const Flags& flags);

}  // namespace qel::node
