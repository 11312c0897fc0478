// The apiServer process: serializer, saver and upload API server, built once
// from the configuration; a failure to build any of them ends the node.
#include <openssl/crypto.h>

#include "cmd/node/processes.hpp"
#include "pkg/log/log.hpp"
#include "pkg/processes/saver/default_saver.hpp"
#include "pkg/processes/srv/server.hpp"
#include "pkg/protocol/serializer.hpp"

namespace qel::node {

void prepareAndRunAPIServer(const ProcessEnv& env) {
  const config::QelNodeConfig& cfg = env.cfg;
  const log::Logger logger = log::Instance();

  auto serializer = protocol::NewSerializer(cfg.Crypter.PublicKey);
  if (!serializer) logger.Fatal("failed to initialize serializer", {log::Err(serializer.error())});

  auto saver = saver::NewDefaultSaver(*serializer, cfg.Saver);
  if (!saver) logger.Fatal("failed to initialize saver", {log::Err(saver.error())});

  auto server = srv::NewAPIHTTPServer(cfg.Server.Address, cfg.Server.Token, cfg.Server.Insecure,
                                      cfg.Server.ReadTimeout, cfg.Server.WriteTimeout, *saver);
  if (!server) logger.Fatal("api server initialization failed", {log::Err(server.error())});

  (*server)->Run(env.ctx);
  server->reset();

  // Loading the key left OpenSSL state on this thread; release it before the
  // task counts as ended, as the process may exit right after.
  OPENSSL_thread_stop();
}

}  // namespace qel::node
