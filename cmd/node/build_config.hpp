// The build-config command: writes the merged configuration to a file.
#pragma once

#include <string>
#include <string_view>

#include "cmd/node/flags.hpp"
#include "pkg/common/result.hpp"

namespace qel::node {

// Lexically cleaned path, as Go's filepath.Clean: no doubled slashes, no "."
// elements, ".." resolved where possible, no trailing slash; "" is ".".
std::string cleanPath(std::string_view path);

// <dir>/<name>.<extension>, cleaned.
std::string buildConfigFileNameForDump(const Flags& flags);

// Replaces `path` with a file holding `data` (permissions 0644 less the umask).
// The data goes to a temporary file in the same directory that is renamed
// over the target, so a failed write leaves no partial file behind.
common::Status writeFileAtomic(const std::string& path, std::string_view data);

// Runs the command; returns the exit code or ends the process on failure
// (exit codes of initConfig, 101 for an unsupported extension, 111 when the
// file cannot be written).
int buildConfig(const Flags& flags);

}  // namespace qel::node
