// The cleaner process: keeps the store under its quota until the node stops.
#include "cmd/node/processes.hpp"
#include "pkg/processes/cleaner/cleaner.hpp"

namespace qel::node {

void prepareAndRunCleaner(const ProcessEnv& env) {
  const config::Cleaner& c = env.cfg.Cleaner;
  auto cleaner = cleaner::NewCleaner(c.RootDir, c.Interval, env.queues.Delete, c.HardQuotaGb, c.SoftQuotaGb);
  cleaner.Run(env.ctx);
}

}  // namespace qel::node
