// The table of configuration keys: which field of the record each key fills,
// shared by the decoder and the log rendering of the record.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/config/config.hpp"

namespace qel::config {

using FieldRef = std::variant<std::string*, bool*, Duration*, float*, std::vector<std::string>*>;

struct FieldInfo {
  std::string_view key;      // as the node writes it: "cleaner.rootDir"
  std::string_view section;  // the section's type name: "Cleaner"
  std::string_view name;     // the field's name: "RootDir"
  bool secret;               // never shown in logs
  FieldRef (*ref)(QelNodeConfig&);
};

// Every field of the record, sections and fields in the record's order.
const std::vector<FieldInfo>& Fields();

}  // namespace qel::config
