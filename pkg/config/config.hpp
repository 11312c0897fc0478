// QelNodeConfig: the process-wide configuration record, filled once by the
// loader before anything starts and read-only afterwards.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qel::config {

using Duration = std::chrono::nanoseconds;

struct Server {
  std::string Address;
  std::string Token;
  bool Insecure = false;
  Duration ReadTimeout{0};
  Duration WriteTimeout{0};
};

struct Logger {
  std::string Level;
  bool AddCaller = false;
  std::vector<std::string> OutputPaths;
};

struct Cleaner {
  std::string RootDir;
  float HardQuotaGb = 0;
  float SoftQuotaGb = 0;
  Duration Interval{0};
};

struct Crypter {
  std::string PublicKey;
};

struct Saver {
  std::string RootDir;
  std::string IndexFileName;
  bool DisableWAL = false;
  // 40 lowercase hexadecimal characters: the deployment's key of address hashes.
  std::string AddressHashKey;
};

struct Connector {
  std::string RegistryEndpoint;
  bool Insecure = false;
  Duration TTL{0};
};

struct Synchronizer {
  std::string RegistryEndpoint;
  std::string RootDir;
  Duration Interval{0};
  bool SkipVerify = false;
  std::string KUVOFile;
  std::string StorageIDFile;
};

struct Sentry {
  bool Enabled = false;
  std::string Dsn;
  bool Debug = false;
  std::string Environment;
};

struct QelNodeConfig {
  struct Server Server;
  struct Logger Logger;
  struct Cleaner Cleaner;
  struct Crypter Crypter;
  struct Saver Saver;
  struct Connector Connector;
  struct Synchronizer Synchronizer;
  struct Sentry Sentry;
};

// The record; all zero until the loader fills it.
QelNodeConfig& Instance();

}  // namespace qel::config
