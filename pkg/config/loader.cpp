/*
 * Loads one configuration file into a settings tree and answers questions about it. Variables are
 * looked up through an injectable function, which reads the process environment by default.
 * ReadConfigFile parses the file, lets variables override the leaves the file gives, and only on
 * success replaces the stored tree. IsSet, Decode and AllSettings then all read that stored tree.
 */
#include "pkg/config/loader.hpp"

#include <cstdlib>

#include "pkg/config/decode.hpp"
#include "pkg/config/readfile.hpp"

namespace qel::config {

namespace {

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string EnvName(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Only the last path element is used: "conf.d/app" gives "" and "a.tar.yaml" gives "yaml". Case is
// kept, so "APP.YAML" gives "YAML", which IsConfigFormat rejects.
std::string Extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(base.substr(dot + 1));
}

Loader::Loader() : lookup_(ProcessEnv) {}
Loader::Loader(LookupEnv lookup) : lookup_(std::move(lookup)) {}

common::Status Loader::ReadConfigFile(const std::string& path) {
  const std::string ext = Extension(path);
  if (!IsConfigFormat(ext)) return common::Failf("unsupported config type \"{}\"", ext);
  std::string text = QEL_TRY(ReadFileText(path));
  Settings settings = QEL_TRY(ParseSettings(text, ext));
  // Overrides are applied to the local tree before it is stored, so a failed read leaves the
  // earlier settings as they were.
  ApplyEnvOverrides(settings, "");
  settings_ = std::move(settings);
  return {};
}

void Loader::ApplyEnvOverrides(Settings& node, const std::string& prefix) {
  for (auto& [k, v] : node.items()) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    if (v.is_object()) {
      ApplyEnvOverrides(v, key);
      continue;
    }
    // Only leaves already in the file are looked up. A set, non-empty variable replaces the value
    // with text, even where the file had a number or a list.
    auto env = lookup_(EnvName(key));
    if (env && !env->empty()) v = *env;
  }
}

// The dotted key is lowercased and followed object by object. A missing part, a non-object on the
// way or a null leaf counts as absent. In that case the variable is still checked, so a key the
// file lacks can be set through the environment alone.
bool Loader::IsSet(std::string_view key) const {
  const std::string lower = Lower(key);
  const Settings* node = &settings_;
  size_t start = 0;
  bool found = true;
  for (;;) {
    size_t dot = lower.find('.', start);
    std::string part = lower.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!node->is_object()) {
      found = false;
      break;
    }
    auto it = node->find(part);
    if (it == node->end()) {
      found = false;
      break;
    }
    node = &*it;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (found && !node->is_null()) return true;
  auto env = lookup_(EnvName(key));
  return env && !env->empty();
}

common::Status Loader::Decode(QelNodeConfig& out) const { return config::Decode(settings_, out); }

}  // namespace qel::config
