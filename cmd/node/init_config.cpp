/*
 * Prepares the configuration for the node commands. initConfig loads the env file first, so its
 * variables are already in the environment when the config file is read and decoded into
 * config::Instance(). It then calls checkRequired, which reads that decoded record, so decoding
 * must come first. Every failure ends the process at once, through PrintFatalAndExit or exitNow.
 */
#include "cmd/node/init_config.hpp"

#include <cstdio>
#include <cstdlib>

#include "pkg/config/envfile.hpp"
#include "pkg/config/readfile.hpp"
#include "pkg/log/log.hpp"

namespace qel::node {

// _Exit runs no atexit handlers or static destructors, so buffered output is flushed here first.
void exitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

const std::vector<std::string>& requiredKeys() {
  static const std::vector<std::string> keys = {
      "server.address",      "cleaner.rootDir",   "cleaner.hardQuotaGb", "cleaner.softQuotaGb",
      "cleaner.interval",    "crypter.publicKey", "saver.rootDir",       "saver.indexFileName",
  };
  return keys;
}

config::Loader initConfig(const Flags& flags) {
  if (flags.config.empty()) log::PrintFatalAndExit(1, "Config file hasn't been provided");

  log::PrintInfo("loading variables from {}", flags.envFile);
  // A missing env file is only reported and skipped; any other read error ends with code 2.
  if (auto st = config::LoadEnvFile(flags.envFile); !st) {
    if (!st.error().Is(config::ErrNotExist()))
      log::PrintFatalAndExit(2, "failed to read '{}': {}", flags.envFile, st.error().Text());
    log::PrintInfo("{} isn't exists, skip", flags.envFile);
  }

  config::Loader loader;  // overrides come from the environment, env file included
  log::PrintInfo("read config from {}", flags.config);
  if (auto st = loader.ReadConfigFile(flags.config); !st)
    log::PrintFatalAndExit(11, "failed to read config from the dir {}: {}", flags.config, st.error().Text());
  if (auto st = loader.Decode(config::Instance()); !st)
    log::PrintFatalAndExit(12, "failed to init config: {}", st.error().Text());

  checkRequired(loader, requiredKeys());
  return loader;
}

void checkRequired(const config::Loader& loader, const std::vector<std::string>& keys) {
  const log::Logger logger = log::Instance();
  for (const auto& key : keys) {
    // The first missing key ends the process, so later missing keys go unreported.
    if (!loader.IsSet(key)) {
      logger.Error("missing required configuration", {log::String("key", key)});
      exitNow(1);
    }
  }
  // Compared on the decoded record: that is what the components work with, so
  // a variable for a key the file does not give cannot make the check pass.
  const config::QelNodeConfig& cfg = config::Instance();
  if (cfg.Cleaner.RootDir != cfg.Saver.RootDir || cfg.Synchronizer.RootDir != cfg.Saver.RootDir) {
    logger.Error("cleaner.rootDir, saver.rootDir and uploader.rootDir must be the same");
    exitNow(1);
  }
  if (cfg.Crypter.PublicKey.empty()) {
    logger.Error("crypter.publicKeyPath is empty");
    exitNow(1);
  }
}

}  // namespace qel::node
