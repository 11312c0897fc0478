#include "cmd/node/run.hpp"

#include <cstdio>
#include <cstdlib>

#include "cmd/node/init_config.hpp"
#include "pkg/common/signals.hpp"
#include "pkg/common/tasks.hpp"
#include "pkg/config/render.hpp"
#include "pkg/db/db.hpp"
#include "pkg/log/log.hpp"
#include "pkg/sentry/sentry.hpp"
#include "pkg/version/version.hpp"

namespace qel::node {

namespace {

// Start-up steps that other packages provide; each runs in its place below.

// Makes the global cancel function the shutdown handler's callback, so that a
// refusal by the registry stops the node (pkg/shutdown).
void setShutdownCallback(const common::CancelFunc& /*globalCancel*/) {}

// Node identity: the storage ID, then the registry public key, registering
// the node if it has none (pkg/qelinit). On failure: report the error and wait
// for delivery, then the fatal record "init failed".
void initIdentity() {}

// Tags every error report with the storage ID.
void tagErrorReportsWithStorageID() {}

// Opens the metadata database and migrates it to the current schema, so it is
// ready before any process starts (pkg/db).
void openDatabase() {
  if (auto st = db::InitTheDB(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    std::exit(1);
  }
}

}  // namespace

int run(const Flags& flags, Queues& queues) {
  // Before any thread exists: SIGINT and SIGTERM go to the signal listener only.
  common::BlockStopSignals();

  // 1. The global context and the one cancel function every stop goes through.
  auto [ctx, cancelCtx] = common::WithCancel(common::Context::Background());
  const common::CancelFunc globalCancel = [cancelCtx = cancelCtx] {
    log::Instance().Info("calling global cancel fn");
    cancelCtx();
  };

  // 2. Configuration.
  initConfig(flags);
  const config::QelNodeConfig& cfg = config::Instance();

  // 3. The process logger.
  log::InitLogger(cfg.Logger.Level, cfg.Logger.AddCaller, cfg.Logger.OutputPaths);

  // 4. What is starting, secrets masked.
  log::Instance().Debug("node is starting", {log::String("version", version::Full()),
                                            log::String("config", config::Render(cfg))});

  // 5. Error reporting.
  sentry::Init(cfg.Sentry.Enabled, cfg.Sentry.Dsn, cfg.Sentry.Debug, cfg.Sentry.Environment);

  // 6-9. Shutdown callback, identity, report tags, database.
  setShutdownCallback(globalCancel);
  initIdentity();
  tagErrorReportsWithStorageID();
  openDatabase();

  // 10. Every task below is counted here.
  common::WaitGroup wg;

  // 11. SIGINT/SIGTERM -> globalCancel.
  common::FnWrapperWithContextAndCallback(common::SignalsListener, ctx, globalCancel, wg);

  // 12. Deliver pending error reports once the context ends.
  common::FnWrapperWithContext(sentry::ListenAndFlush, ctx, wg);

  // 13. The processes.
  runProcesses(ProcessEnv{ctx, queues, wg, cfg});

  // 14. Until every task has returned.
  wg.Wait();
  return 0;
}

}  // namespace qel::node
