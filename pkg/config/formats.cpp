/*
 * Turns JSON, TOML, YAML and env text into one nlohmann::json tree with lower-case keys, and
 * writes such a tree back as JSON, YAML or env lines. ParseSettings picks a parser by extension,
 * turns an empty document into an empty object, rejects any other root that is not an object, and
 * passes the rest through FoldKeys, which merges clashing keys with MergeInto. YAML reading and
 * YAML writing share ResolvePlainScalar, so a text that would read back as another type is written
 * quoted. Env input splits each dotted name into nested objects, and env output flattens the
 * leaves back into sorted NAME=value lines.
 */
#include "pkg/config/formats.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <regex>
#include <sstream>
#include <toml++/toml.h>
#include <vector>

#include "pkg/config/envfile.hpp"
#include "pkg/config/scalars.hpp"

namespace qel::config {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// When the existing value and the new one are both objects, their keys merge recursively; in every
// other case the new value replaces the old. For example, folding {"A":{"x":1},"a":{"y":2}} gives
// {"a":{"x":1,"y":2}}, while folding {"A":1,"a":2} keeps whichever of the two comes later.
void MergeInto(Settings& dst, const std::string& key, Settings value) {
  auto it = dst.find(key);
  if (it != dst.end() && it->is_object() && value.is_object()) {
    for (auto& [k, v] : value.items()) MergeInto(*it, k, std::move(v));
    return;
  }
  dst[key] = std::move(value);
}

// ---- JSON

common::Result<Settings> ParseJSON(std::string_view text) {
  try {
    // A syntax error throws a nlohmann exception, which is returned below as a failure whose text
    // begins with "json:".
    return Settings::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return common::Failf("json: {}", e.what());
  }
}

// ---- YAML

// Plain (unquoted) scalars resolve like YAML 1.2's core schema.
Settings ResolvePlainScalar(const std::string& s) {
  // Empty text resolves to null, so an unquoted empty value becomes null rather than "".
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  static const std::regex kDecimal("[-+]?[0-9]+");
  static const std::regex kHex("0x[0-9a-fA-F]+");
  static const std::regex kOctal("0o[0-7]+");
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  // The integer is tried as int64 first and then as uint64, and only after both fail is it read as
  // a double. For example, "18446744073709551615" becomes unsigned and "99999999999999999999"
  // becomes a double. The '+' is dropped because from_chars does not accept it, while strtod does.
  if (std::regex_match(s, kDecimal)) {
    std::string_view d = s;
    if (d[0] == '+') d.remove_prefix(1);
    int64_t i = 0;
    auto r = std::from_chars(d.data(), d.data() + d.size(), i);
    if (r.ec == std::errc() && r.ptr == d.data() + d.size()) return i;
    uint64_t u = 0;
    r = std::from_chars(d.data(), d.data() + d.size(), u);
    if (r.ec == std::errc() && r.ptr == d.data() + d.size()) return u;
    return std::strtod(s.c_str(), nullptr);
  }
  if (std::regex_match(s, kHex) || std::regex_match(s, kOctal)) {
    uint64_t u = 0;
    // The base is taken from the second character, so "0x1F" gives 31 and "0o17" gives 15. A value
    // above INT64_MAX is kept unsigned, and a value too large for 64 bits stays text.
    auto r = std::from_chars(s.data() + 2, s.data() + s.size(), u, s[1] == 'x' ? 16 : 8);
    if (r.ec == std::errc()) {
      if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
      return u;
    }
    return s;
  }
  // This check comes after the decimal one, so "12" stays an integer; ".5", "1." and "1e3" become
  // doubles.
  if (std::regex_match(s, kFloat)) return std::strtod(s.c_str(), nullptr);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return std::numeric_limits<double>::infinity();
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return s;
}

common::Result<Settings> FromYAML(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Settings(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // A scalar tagged "!" (how yaml-cpp marks quoted scalars) or tagged as a str keeps its text
      // unchanged; only untagged plain scalars are resolved by type.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Settings(node.Scalar());
      return ResolvePlainScalar(node.Scalar());
    }
    case YAML::NodeType::Sequence: {
      Settings arr = Settings::array();
      for (const auto& item : node) arr.push_back(QEL_TRY(FromYAML(item)));
      return arr;
    }
    case YAML::NodeType::Map: {
      Settings obj = Settings::object();
      for (const auto& kv : node) {
        // Keys must be scalars. A null key becomes the empty key, and when a key appears twice,
        // the later value overwrites the earlier one.
        if (!kv.first.IsScalar() && !kv.first.IsNull())
          return common::Failf("yaml: line {}: a map key must be a scalar", kv.first.Mark().line + 1);
        std::string key = kv.first.IsNull() ? "" : kv.first.Scalar();
        obj[key] = QEL_TRY(FromYAML(kv.second));
      }
      return obj;
    }
  }
  // Not reached for the node types handled above; it returns null.
  return Settings(nullptr);
}

common::Result<Settings> ParseYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return common::Failf("yaml: {}", e.what());
  }
  return FromYAML(root);
}

// ---- TOML

Settings FromTOML(const toml::node& node) {
  if (auto* t = node.as_table()) {
    Settings obj = Settings::object();
    // TOML integers become int64 and floats become double. Dates, times and date-times fall
    // through to the library's stream output below.
    for (const auto& [k, v] : *t) obj[std::string(k.str())] = FromTOML(v);
    return obj;
  }
  if (auto* a = node.as_array()) {
    Settings arr = Settings::array();
    for (const auto& v : *a) arr.push_back(FromTOML(v));
    return arr;
  }
  if (auto* s = node.as_string()) return s->get();
  if (auto* i = node.as_integer()) return i->get();
  if (auto* f = node.as_floating_point()) return f->get();
  if (auto* b = node.as_boolean()) return b->get();
  // Dates and times keep their TOML text.
  std::ostringstream out;
  node.visit([&](const auto& v) { out << v; });
  return out.str();
}

common::Result<Settings> ParseTOML(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return FromTOML(table);
  } catch (const toml::parse_error& e) {
    // The error text gets its line and column from where the parse error starts in the source.
    const auto& where = e.source().begin;
    return common::Failf("toml: line {}, column {}: {}", where.line, where.column, e.description());
  }
}

// ---- env lines with dotted keys

common::Result<Settings> ParseEnvFormat(std::string_view text) {
  // Each name is lowercased and split on dots. A part that holds a non-object value is replaced by
  // an object when a deeper key needs it, so "a=1" followed by "a.b=2" leaves a as {"b":"2"}.
  // Every leaf stays text.
  EnvVars vars = QEL_TRY(ParseDotenv(text));
  Settings tree = Settings::object();
  for (const auto& [name, value] : vars) {
    Settings* node = &tree;
    std::string key = Lower(name);
    size_t start = 0;
    for (;;) {
      size_t dot = key.find('.', start);
      std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (dot == std::string::npos) {
        (*node)[part] = value;
        break;
      }
      Settings& child = (*node)[part];
      if (!child.is_object()) child = Settings::object();
      node = &child;
      start = dot + 1;
    }
  }
  return tree;
}

// ---- writing

// The text a scalar leaf has in an env line or a YAML plain scalar.
std::string PlainText(const Settings& v) {
  // Null, objects and other kinds give empty text. An array whose elements are objects therefore
  // gives only commas between them.
  switch (v.type()) {
    case Settings::value_t::string: return v.get<std::string>();
    case Settings::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Settings::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Settings::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Settings::value_t::number_float: return FormatFloatShort(v.get<double>());
    case Settings::value_t::array: {
      // A list is written as one comma-separated text, which reads back as
      // the same list.
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        out += PlainText(v[i]);
      }
      return out;
    }
    default: return "";
  }
}

// Only objects are descended into, so arrays and nulls become leaves. An empty object adds no leaf
// and so disappears from env output.
void FlattenLeaves(const Settings& tree, const std::string& prefix,
                   std::vector<std::pair<std::string, const Settings*>>& out) {
  for (const auto& [k, v] : tree.items()) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    if (v.is_object()) {
      FlattenLeaves(v, key, out);
    } else {
      out.emplace_back(key, &v);
    }
  }
}

std::string EncodeEnv(const Settings& tree) {
  std::vector<std::pair<std::string, const Settings*>> leaves;
  FlattenLeaves(tree, "", leaves);
  // Sorting by dotted key before renaming makes the output order fixed, whatever the order of the
  // tree.
  std::sort(leaves.begin(), leaves.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : leaves) {
    std::string name = key;
    // For example, "server.address" becomes SERVER_ADDRESS.
    for (char& c : name) c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += name + "=" + DotenvValue(PlainText(*value)) + "\n";
  }
  return out;
}

void EmitYAML(YAML::Emitter& out, const Settings& v) {
  switch (v.type()) {
    case Settings::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, child] : v.items()) {
        out << YAML::Key << k << YAML::Value;
        EmitYAML(out, child);
      }
      out << YAML::EndMap;
      break;
    case Settings::value_t::array:
      // An empty list is written in flow style as [].
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        break;
      }
      out << YAML::BeginSeq;
      for (const auto& child : v) EmitYAML(out, child);
      out << YAML::EndSeq;
      break;
    case Settings::value_t::string: {
      const std::string s = v.get<std::string>();
      // Quote texts that would otherwise read back as another type.
      if (!ResolvePlainScalar(s).is_string()) {
        out << YAML::DoubleQuoted << s;
      } else {
        out << s;
      }
      break;
    }
    case Settings::value_t::null:
      out << YAML::Null;
      break;
    default:
      // Numbers and booleans are written through PlainText, the same text the env writer uses.
      out << PlainText(v);
  }
}

common::Result<std::string> EncodeYAML(const Settings& tree) {
  YAML::Emitter out;
  out.SetIndent(2);
  EmitYAML(out, tree);
  // The emitter records an error instead of throwing, so its state is checked once all output is
  // done.
  if (!out.good()) return common::Failf("yaml: {}", out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace

bool IsConfigFormat(std::string_view ext) {
  return ext == "json" || ext == "toml" || ext == "yaml" || ext == "yml" || ext == "env" ||
         ext == "dotenv";
}

bool IsDumpFormat(std::string_view ext) {
  return ext == "yaml" || ext == "yml" || ext == "json" || ext == "env";
}

// Arrays are descended into as well, so objects nested inside lists also get lower-case keys.
Settings FoldKeys(const Settings& tree) {
  if (tree.is_array()) {
    Settings arr = Settings::array();
    for (const auto& v : tree) arr.push_back(FoldKeys(v));
    return arr;
  }
  if (!tree.is_object()) return tree;
  Settings obj = Settings::object();
  for (const auto& [k, v] : tree.items()) MergeInto(obj, Lower(k), FoldKeys(v));
  return obj;
}

common::Result<Settings> ParseSettings(std::string_view text, std::string_view ext) {
  Settings tree;
  if (ext == "json") {
    tree = QEL_TRY(ParseJSON(text));
  } else if (ext == "toml") {
    tree = QEL_TRY(ParseTOML(text));
  } else if (ext == "yaml" || ext == "yml") {
    tree = QEL_TRY(ParseYAML(text));
  } else if (ext == "env" || ext == "dotenv") {
    tree = QEL_TRY(ParseEnvFormat(text));
  } else {
    return common::Failf("unsupported config type \"{}\"", ext);
  }
  // An empty YAML file, or a JSON document that is just null, yields an empty set of sections.
  if (tree.is_null()) return Settings::object();  // an empty document
  // A root that is a list or a scalar is rejected before any key folding.
  if (!tree.is_object()) return common::Failf("{}: the document is not a map of sections", ext);
  return FoldKeys(tree);
}

common::Result<std::string> EncodeSettings(const Settings& settings, std::string_view ext) {
  if (ext == "json") {
    // Indents by two blanks, keeps non-ASCII as UTF-8, and replaces invalid UTF-8 instead of
    // throwing.
    return settings.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  if (ext == "yaml" || ext == "yml") return EncodeYAML(settings);
  if (ext == "env") return EncodeEnv(settings);
  // TOML and dotenv can be read but not written, so they end up here.
  return common::Failf("unsupported config type \"{}\"", ext);
}

}  // namespace qel::config
