// The command line: qel-node with build-config, run and version.
#pragma once

#include "cmd/node/processes.hpp"

namespace qel::node {

// Parses the arguments and runs the chosen command; returns the exit code.
// Parser errors print the parser's message and the usage, then
// "Error: <message>" on standard error, and return 1.
int Execute(int argc, char** argv, Queues& queues);

}  // namespace qel::node
