// Values of the command-line flags.
#pragma once

#include <string>

namespace qel::node {

struct Flags {
  // Root flags, inherited by every command.
  std::string config;   // --config
  std::string envFile;  // --env-file
  // build-config only.
  std::string dir = ".";           // --dir
  std::string name = "qel-node";   // --name
  std::string extension = "json";  // --extension
};

// Flushes the standard streams and ends the process at once with `code`.
[[noreturn]] void exitNow(int code);

}  // namespace qel::node
