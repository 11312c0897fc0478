// Running the real qel-node: a complete configuration in a fresh directory
// that a test can change key by key, and matchers for console and log lines.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/testutil/testutil.hpp"

namespace qel::nodetest {

// Secrets of the configuration; they must never show in the output.
inline constexpr const char* kToken = "tok-secret-4f1d";
inline constexpr const char* kHashKey = "hashkey-secret-9c2e";

class NodeTest : public ::testing::Test {
 protected:
  NodeTest();

  // section -> field -> YAML value text; a valid configuration to start from.
  std::map<std::string, std::map<std::string, std::string>> cfg;

  // Writes cfg as YAML to <dir>/<name> and returns the path.
  std::string WriteConfig(const std::string& name = "config.yaml");

  // Runs qel-node with args in the temporary directory.
  testutil::RunResult Node(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {});

  // The console lines that precede the reading of `configPath` with no env file.
  static std::string Prelude(const std::string& configPath, const std::string& envFile = "");

  // Files in the temporary directory (names only).
  std::vector<std::string> Files() const;

  testutil::TempDir dir;
};

// The time stamp at the start of a record line.
inline constexpr const char* kTimeRe = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d{4}|Z)\t)";

// True when `line` is a record line: the time stamp, then exactly `rest`.
bool IsRecord(const std::string& line, const std::string& rest);

// The output split into lines (line feeds removed; a last line without one kept).
std::vector<std::string> Lines(const std::string& out);

// The first line that IsRecord with `rest`, or -1.
int FindRecord(const std::string& out, const std::string& rest);

}  // namespace qel::nodetest
