// The run command: brings the node up in a fixed order, starts its processes
// under one global cancellation context and waits until all have returned.
#pragma once

#include "cmd/node/flags.hpp"
#include "cmd/node/processes.hpp"

namespace qel::node {

// Returns the exit code (0 after an orderly stop); start-up failures end the
// process on the spot.
int run(const Flags& flags, Queues& queues);

}  // namespace qel::node
