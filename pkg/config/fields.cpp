/*
 * Lists every configurable key with its section and field names, a secret flag and an accessor
 * that returns a typed pointer into a given QelNodeConfig. Fields() builds the table once, on its
 * first call, and returns the same vector afterwards; Decode walks it in order, splits each key at
 * its one dot and writes through the accessor into its working copy. A new setting needs a row
 * here whose member type DecodeField can handle.
 */
#include "pkg/config/fields.hpp"

namespace qel::config {

// Expands one row: section and name are stringized into text, and the captureless lambda takes the
// record as an argument, so the same table serves any QelNodeConfig instance.
#define QEL_FIELD(key, section, name, secret, member) \
  FieldInfo { key, #section, #name, secret, [](QelNodeConfig& c) -> FieldRef { return &c.member; } }

const std::vector<FieldInfo>& Fields() {
  // Keys are camelCase section.field pairs that Decode lowercases before lookup; only server.token
  // and saver.addressHashKey carry the secret flag.
  static const std::vector<FieldInfo> fields = {
      QEL_FIELD("server.address", Server, Address, false, Server.Address),
      QEL_FIELD("server.token", Server, Token, true, Server.Token),
      QEL_FIELD("server.insecure", Server, Insecure, false, Server.Insecure),
      QEL_FIELD("server.readTimeout", Server, ReadTimeout, false, Server.ReadTimeout),
      QEL_FIELD("server.writeTimeout", Server, WriteTimeout, false, Server.WriteTimeout),
      QEL_FIELD("logger.level", Logger, Level, false, Logger.Level),
      QEL_FIELD("logger.addCaller", Logger, AddCaller, false, Logger.AddCaller),
      QEL_FIELD("logger.outputPaths", Logger, OutputPaths, false, Logger.OutputPaths),
      QEL_FIELD("cleaner.rootDir", Cleaner, RootDir, false, Cleaner.RootDir),
      QEL_FIELD("cleaner.hardQuotaGb", Cleaner, HardQuotaGb, false, Cleaner.HardQuotaGb),
      QEL_FIELD("cleaner.softQuotaGb", Cleaner, SoftQuotaGb, false, Cleaner.SoftQuotaGb),
      QEL_FIELD("cleaner.interval", Cleaner, Interval, false, Cleaner.Interval),
      QEL_FIELD("crypter.publicKey", Crypter, PublicKey, false, Crypter.PublicKey),
      QEL_FIELD("saver.rootDir", Saver, RootDir, false, Saver.RootDir),
      QEL_FIELD("saver.indexFileName", Saver, IndexFileName, false, Saver.IndexFileName),
      QEL_FIELD("saver.disableWAL", Saver, DisableWAL, false, Saver.DisableWAL),
      QEL_FIELD("saver.addressHashKey", Saver, AddressHashKey, true, Saver.AddressHashKey),
      QEL_FIELD("connector.registryEndpoint", Connector, RegistryEndpoint, false, Connector.RegistryEndpoint),
      QEL_FIELD("connector.insecure", Connector, Insecure, false, Connector.Insecure),
      QEL_FIELD("connector.ttl", Connector, TTL, false, Connector.TTL),
      QEL_FIELD("synchronizer.registryEndpoint", Synchronizer, RegistryEndpoint, false,
                Synchronizer.RegistryEndpoint),
      QEL_FIELD("synchronizer.rootDir", Synchronizer, RootDir, false, Synchronizer.RootDir),
      QEL_FIELD("synchronizer.interval", Synchronizer, Interval, false, Synchronizer.Interval),
      QEL_FIELD("synchronizer.skipVerify", Synchronizer, SkipVerify, false, Synchronizer.SkipVerify),
      QEL_FIELD("synchronizer.kuvoFile", Synchronizer, KUVOFile, false, Synchronizer.KUVOFile),
      QEL_FIELD("synchronizer.storageIDFile", Synchronizer, StorageIDFile, false,
                Synchronizer.StorageIDFile),
      QEL_FIELD("sentry.enabled", Sentry, Enabled, false, Sentry.Enabled),
      QEL_FIELD("sentry.dsn", Sentry, Dsn, false, Sentry.Dsn),
      QEL_FIELD("sentry.debug", Sentry, Debug, false, Sentry.Debug),
      QEL_FIELD("sentry.environment", Sentry, Environment, false, Sentry.Environment),
  };
  // The macro is undefined right after this function so it stays local to the table.
  return fields;
}

#undef QEL_FIELD

}  // namespace qel::config
