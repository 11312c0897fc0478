// Reading a whole small file (configuration, env file) as text.
#pragma once

#include <string>

#include "pkg/common/result.hpp"

namespace qel::config {

// Sentinel wrapped by ReadFileText when the file does not exist.
const common::Error& ErrNotExist();

// The file's content. Errors read "open <path>: <reason>" or "read <path>: <reason>";
// a missing file wraps ErrNotExist().
common::Result<std::string> ReadFileText(const std::string& path);

}  // namespace qel::config
