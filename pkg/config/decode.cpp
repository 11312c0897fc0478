/*
 * Turns the settings tree into a QelNodeConfig by walking the field table from Fields(), finding
 * each key's section and field in the tree and converting the value with the To* converter chosen
 * by the field's C++ type. DecodeField dispatches through the FieldRef variant to Assign, which
 * writes only when the conversion succeeded. Decode works on a copy of the record and collects
 * every error before committing, so one call reports all bad values and leaves the caller's record
 * untouched on any failure.
 */
#include "pkg/config/decode.hpp"

#include <cmath>
#include <limits>
#include <set>

#include "pkg/config/duration.hpp"
#include "pkg/config/fields.hpp"
#include "pkg/config/scalars.hpp"

namespace qel::config {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Names the tree's value kinds in error messages; the three numeric storage types all report as
// number, and any other kind reports as null.
std::string KindName(const Settings& v) {
  switch (v.type()) {
    case Settings::value_t::object: return "map";
    case Settings::value_t::array: return "list";
    case Settings::value_t::string: return "text";
    case Settings::value_t::boolean: return "bool";
    case Settings::value_t::number_integer:
    case Settings::value_t::number_unsigned:
    case Settings::value_t::number_float: return "number";
    default: return "null";
  }
}

common::Error Unconvertible(std::string_view key, std::string_view want, const Settings& v) {
  return common::Errorf("'{}' expected {}, got {}", key, want, KindName(v));
}

common::Error CannotParse(std::string_view key, std::string_view as, std::string_view text) {
  return common::Errorf("cannot parse '{}' as {}: \"{}\"", key, as, text);
}

bool IsNumber(const Settings& v) { return v.is_number(); }

double NumberOf(const Settings& v) { return v.get<double>(); }

// Converts a scalar to text: a boolean becomes 1 or 0, integers print in decimal, floats go
// through FormatFloatFixed, and null becomes the empty text (reachable through list items, since
// Decode skips null fields); maps and lists fail.
common::Result<std::string> ToText(std::string_view key, const Settings& v) {
  switch (v.type()) {
    case Settings::value_t::string: return v.get<std::string>();
    case Settings::value_t::boolean: return std::string(v.get<bool>() ? "1" : "0");
    case Settings::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Settings::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Settings::value_t::number_float: return FormatFloatFixed(v.get<double>());
    case Settings::value_t::null: return std::string();
    default: return common::Fail(Unconvertible(key, "text", v));
  }
}

common::Result<bool> ToBool(std::string_view key, const Settings& v) {
  if (v.is_boolean()) return v.get<bool>();
  // Any numeric value stands for a boolean, so 0 and 0.0 are false while 2 or -0.5 are true.
  if (IsNumber(v)) return NumberOf(v) != 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // Empty text is the zero value rather than a parse error.
    if (s.empty()) return false;
    if (auto b = ParseBoolText(s)) return *b;
    return common::Fail(CannotParse(key, "bool", s));
  }
  return common::Fail(Unconvertible(key, "bool", v));
}

common::Result<Duration> ToDuration(std::string_view key, const Settings& v) {
  // A boolean becomes 1ns or 0.
  if (v.is_boolean()) return Duration{v.get<bool>() ? 1 : 0};
  if (v.is_number_integer() && !v.is_number_unsigned()) return Duration{v.get<int64_t>()};
  // Unsigned values above the int64 maximum cannot fit a nanosecond count and are rejected rather
  // than wrapped.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return common::Failf("cannot parse '{}' as duration: value out of range", key);
    return Duration{static_cast<int64_t>(u)};
  }
  if (v.is_number_float()) {
    // Floats are truncated toward zero, e.g. 1.9 becomes 1ns and -1.9 becomes -1ns; the negated
    // range test also fails for NaN, since every comparison with NaN is false.
    double d = std::trunc(v.get<double>());
    // 2^63 is the first double beyond int64.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
      return common::Failf("cannot parse '{}' as duration: value out of range", key);
    return Duration{static_cast<int64_t>(d)};
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return Duration{0};
    bool overflow = false;
    if (auto n = ParseIntText(s, &overflow)) return Duration{*n};  // bare number: nanoseconds
    // An overflowing bare number gets its own out-of-range message instead of falling through to
    // ParseDuration.
    if (overflow) return common::Failf("cannot parse '{}' as duration: value out of range \"{}\"", key, s);
    // Text with units goes to ParseDuration, so "90" is 90ns while "90s" is ninety seconds; its
    // error text is appended after the key.
    auto d = ParseDuration(s);
    if (!d) return common::Failf("cannot parse '{}' as duration: {}", key, d.error().Text());
    return *d;
  }
  return common::Fail(Unconvertible(key, "duration", v));
}

common::Result<float> ToFloat32(std::string_view key, const Settings& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0f : 0.0f;
  // Every number narrows to float, so large or very precise values lose digits.
  if (IsNumber(v)) return static_cast<float>(NumberOf(v));
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return 0.0f;
    if (auto f = ParseFloat32Text(s)) return *f;
    return common::Fail(CannotParse(key, "float", s));
  }
  return common::Fail(Unconvertible(key, "float", v));
}

// Builds the list from a list, from comma-separated text, or from one scalar; each list item is
// converted with ToText under the key "key[i]" so an error points at the item.
common::Result<std::vector<std::string>> ToTextList(std::string_view key, const Settings& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      auto item = ToText(fmt::format("{}[{}]", key, i), v[i]);
      if (!item) return common::Fail(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return out;
    size_t start = 0;
    for (;;) {
      // Splits at every comma with no trimming and keeps empty pieces: "a, b" gives "a" and " b",
      // "a,,b" gives three items, and "a," ends with an empty one.
      size_t comma = s.find(',', start);
      out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }
  if (v.is_object()) return common::Fail(Unconvertible(key, "list", v));
  out.push_back(QEL_TRY(ToText(key, v)));  // one scalar is a list of one
  return out;
}

// Returns the conversion error, or an empty Error after storing the value; Decode treats an empty
// Error as success.
template <class T>
common::Error Assign(T* dst, common::Result<T> r) {
  if (!r) return r.error();
  *dst = std::move(*r);
  return {};
}

// Picks the converter from the pointee type of the FieldRef alternative at compile time; each if
// constexpr branch serves one of the five field types, so a new field type needs a branch here.
common::Error DecodeField(std::string_view key, const Settings& v, FieldRef ref) {
  return std::visit(
      [&](auto* dst) -> common::Error {
        using T = std::remove_pointer_t<decltype(dst)>;
        if constexpr (std::is_same_v<T, std::string>) return Assign(dst, ToText(key, v));
        if constexpr (std::is_same_v<T, bool>) return Assign(dst, ToBool(key, v));
        if constexpr (std::is_same_v<T, Duration>) return Assign(dst, ToDuration(key, v));
        if constexpr (std::is_same_v<T, float>) return Assign(dst, ToFloat32(key, v));
        if constexpr (std::is_same_v<T, std::vector<std::string>>) return Assign(dst, ToTextList(key, v));
      },
      ref);
}

}  // namespace

common::Status Decode(const Settings& settings, QelNodeConfig& out) {
  // Decodes into a copy so that a failure part way through leaves `out` as it was.
  QelNodeConfig cfg = out;
  std::vector<common::Error> errors;
  // Remembers sections already reported as not a map, so a bad section yields one error instead of
  // one per field it holds.
  std::set<std::string> badSections;
  for (const auto& f : Fields()) {
    // Table keys have the form section.field; both halves are lowercased before lookup, so the
    // tree must hold lowercase keys, e.g. server.readTimeout is looked up as readtimeout under
    // server.
    const size_t dot = f.key.find('.');
    const std::string section = Lower(f.key.substr(0, dot));
    const std::string field = Lower(f.key.substr(dot + 1));
    auto s = settings.find(section);
    if (s == settings.end() || s->is_null()) continue;
    if (!s->is_object()) {
      if (badSections.insert(section).second)
        errors.push_back(Unconvertible(f.key.substr(0, dot), "a map", *s));
      continue;
    }
    auto v = s->find(field);
    if (v == s->end() || v->is_null()) continue;
    if (auto err = DecodeField(f.key, *v, f.ref(cfg))) errors.push_back(err);
  }
  // All errors are joined into one, in table order.
  if (!errors.empty()) return common::Fail(common::Error::Join(errors));
  out = std::move(cfg);
  return {};
}

}  // namespace qel::config
