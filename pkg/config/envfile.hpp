// The env file: dotenv syntax, loaded into the process environment before the
// configuration is read so its variables can override configuration keys.
//
// Syntax: one NAME=value per line; blank lines and lines starting with # are
// skipped; an optional "export " prefix; unquoted values end at a # preceded by
// a blank and are trimmed; 'single quotes' keep their content as is; "double
// quotes" understand \n \r \t \\ \" \$ and may span lines.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/result.hpp"

namespace qel::config {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Parses dotenv text; pairs in file order (a repeated name appears twice).
// Errors name the line: "line 3: expected '=' after \"NAME\"".
common::Result<EnvVars> ParseDotenv(std::string_view text);

// Reads the file and sets each of its variables that the environment does not
// hold yet (a variable already set, even to the empty text, keeps its value).
// Within the file the last assignment of a name wins. A missing file (the
// empty path included) fails with an error that Is(ErrNotExist()).
common::Status LoadEnvFile(const std::string& path);

// Quotes a value when its plain form would not read back the same through
// ParseDotenv (blanks at the ends, #, quotes, backslashes, line breaks).
std::string DotenvValue(std::string_view value);

}  // namespace qel::config
