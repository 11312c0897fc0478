// Helpers of the logger tests: reading the lines a logger wrote to a file.
#pragma once

#include <string>
#include <vector>

namespace qel::log::testing {

// Splits s at every sep; "a\tb" → {"a", "b"}.
inline std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

// The lines of a text that ends with a line feed (a missing final line feed
// shows as a last line "<no LF>...").
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back("<no LF>" + text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

inline const char* kTimeRegex = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}([+-]\d{4}|Z))";

}  // namespace qel::log::testing
