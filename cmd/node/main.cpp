// qel-node: the storage node daemon.
#include <signal.h>

#include "cmd/node/cli.hpp"
#include "pkg/common/tasks.hpp"
#include "pkg/sentry/sentry.hpp"

int main(int argc, char** argv) {
  // Writes to a closed connection must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // An exception escaping a task is reported (when reporting is on), then
  // ends the process as usual.
  qel::common::SetTaskPanicHook([] {
    if (qel::sentry::Enabled()) qel::sentry::CapturePanicAndRethrow();
  });

  // Made before the command line is parsed, shared by reference, never closed.
  static qel::node::Queues queues;
  return qel::node::Execute(argc, argv, queues);
}
