// The configuration file formats: parsing JSON, TOML, YAML and env text into
// one settings tree, and writing a tree back as JSON, YAML or env lines.
//
// The tree is a JSON value: sections are objects, leaves keep the type the
// format gave them (text, number, boolean, list, null). Keys are folded to
// lower case, since configuration keys are matched without regard to case.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "pkg/common/result.hpp"

namespace qel::config {

using Settings = nlohmann::json;

// True for the extensions a configuration file may have: json, toml, yaml,
// yml, env, dotenv (lower case only).
bool IsConfigFormat(std::string_view ext);

// Parses `text` in the format named by `ext` into an object with lower-case
// keys. In the env format each line holds a dotted key (server.address=...).
common::Result<Settings> ParseSettings(std::string_view text, std::string_view ext);

// True for the formats the settings can be written in: yaml, yml, json, env.
bool IsDumpFormat(std::string_view ext);

// Writes the tree: JSON indented by two blanks, YAML in block style, or env
// lines NAME=value (NAME the dotted key in upper case with dots turned into
// underscores), sorted by key, values quoted only where the plain form would
// not read back the same.
common::Result<std::string> EncodeSettings(const Settings& settings, std::string_view ext);

// Folds every object key of the tree to lower case; on a clash objects merge
// and otherwise the later key (in the tree's order) wins.
Settings FoldKeys(const Settings& tree);

}  // namespace qel::config
