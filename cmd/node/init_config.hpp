// Loading and checking the configuration before anything starts.
#pragma once

#include <string>
#include <vector>

#include "cmd/node/flags.hpp"
#include "pkg/config/loader.hpp"

namespace qel::node {

// The keys that must be present, in the order they are checked.
const std::vector<std::string>& requiredKeys();

// Loads the env file, reads the configuration file with its environment
// overrides, decodes it into config::Instance() and checks it. Writes the
// console lines of each step; on any failure it writes the failure and ends
// the process (codes 1, 2, 11, 12). Returns the loader with the merged settings.
config::Loader initConfig(const Flags& flags);

// Ends the process with code 1 after an error record when a key is missing,
// when cleaner.rootDir or synchronizer.rootDir differs from saver.rootDir, or
// when crypter.publicKey is empty.
void checkRequired(const config::Loader& loader, const std::vector<std::string>& keys);

}  // namespace qel::node
