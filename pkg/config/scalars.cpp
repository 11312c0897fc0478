/*
 * Lenient text-to-number and text-to-boolean conversions built on from_chars, plus float
 * formatting with fixed spellings for NaN and infinities.
 */
#include "pkg/config/scalars.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>

namespace qel::config {

namespace {
// Drops one leading '+' (from_chars takes only '-'); false when no number can follow.
bool StripPlus(std::string_view& s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // Rejects "++1" and "+-1". Without this check, "+-1" would reach from_chars as "-1" and parse.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return false;
  }
  return !s.empty();
}
}  // namespace

std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<int64_t> ParseIntText(std::string_view s, bool* overflow) {
  if (overflow) *overflow = false;
  if (!StripPlus(s)) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // A partial parse such as "12x" is rejected before the range check, so overflow is reported only
  // for text that is entirely digits.
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // For example, "9223372036854775808" gives nullopt and sets *overflow.
    if (overflow) *overflow = true;
    return std::nullopt;
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<float> ParseFloat32Text(std::string_view s) {
  if (!StripPlus(s)) return std::nullopt;
  float v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string FormatFloatShort(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string FormatFloatFixed(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  // The fixed form of any finite double fits in 512 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace qel::config
