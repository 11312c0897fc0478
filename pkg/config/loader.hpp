// The configuration loader: one file (format by extension), environment
// overrides for the keys that file gives, the presence test of the required
// check, and decoding into the record. It keeps the merged settings so that
// build-config can write them out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/result.hpp"
#include "pkg/config/config.hpp"
#include "pkg/config/formats.hpp"

namespace qel::config {

// The override variable of a key: upper case, dots turned into underscores
// ("saver.indexFileName" -> "SAVER_INDEXFILENAME").
std::string EnvName(std::string_view key);

// The extension of a path's last element, without the dot ("" when none).
std::string Extension(std::string_view path);

class Loader {
 public:
  // Looks a variable up; nullopt when unset.
  using LookupEnv = std::function<std::optional<std::string>(const std::string&)>;

  // Reads variables from the process environment.
  Loader();
  explicit Loader(LookupEnv lookup);

  // Reads and parses the file, then applies the overrides: for every leaf key
  // the file gives, a variable that is set and not empty replaces its value.
  // Fails for an unsupported extension, an unreadable file or a syntax error.
  common::Status ReadConfigFile(const std::string& path);

  // True when the file gives the key with a non-null value (empty text counts)
  // or its override variable is set and not empty. Keys match in any case.
  bool IsSet(std::string_view key) const;

  // Decodes the settings into `out` (see decode.hpp).
  common::Status Decode(QelNodeConfig& out) const;

  // The merged settings: every key of the file, overrides applied, keys in lower case.
  const Settings& AllSettings() const { return settings_; }

 private:
  void ApplyEnvOverrides(Settings& node, const std::string& prefix);

  LookupEnv lookup_;
  Settings settings_ = Settings::object();
};

}  // namespace qel::config
