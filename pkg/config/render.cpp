/*
 * Renders the configuration record as one log line by walking the shared field table over a copy
 * of the record. Each field's value is converted to text by its variant type, and secret texts are
 * masked.
 */
#include "pkg/config/render.hpp"

#include <fmt/format.h>

#include "pkg/config/duration.hpp"
#include "pkg/config/fields.hpp"

namespace qel::config {

namespace {

// Secret text becomes the mask, or stays empty when unset. Floats use fmt's shortest form, and
// lists are joined by blanks inside brackets.
std::string ValueText(const FieldRef& ref, bool secret) {
  return std::visit(
      [&](const auto* v) -> std::string {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(v)>>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (secret) return v->empty() ? "" : kSecretMask;
          return *v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return *v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          return FormatDuration(*v);
        } else if constexpr (std::is_same_v<T, float>) {
          return fmt::format("{}", *v);
        } else {
          return fmt::format("[{}]", fmt::join(*v, " "));
        }
      },
      ref);
}

}  // namespace

std::string Render(const QelNodeConfig& cfg) {
  // Fields() hands out writable references; this copy is only read.
  QelNodeConfig copy = cfg;
  std::string out = "{";
  std::string_view section;
  for (const auto& f : Fields()) {
    // Fields of one section are assumed to be adjacent in Fields(). A change of section closes the
    // previous brace, which gives "{Server:{Address:x Token:****} Logger:{...}}".
    if (f.section != section) {
      if (!section.empty()) out += "} ";
      section = f.section;
      out += fmt::format("{}:{{", section);
    } else {
      out += ' ';
    }
    out += fmt::format("{}:{}", f.name, ValueText(f.ref(copy), f.secret));
  }
  if (!section.empty()) out += "}";
  out += "}";
  return out;
}

}  // namespace qel::config
