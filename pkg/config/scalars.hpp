// Lenient scalar conversions shared by the decoder and the writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::config {

// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False; nullopt otherwise.
std::optional<bool> ParseBoolText(std::string_view s);

// A decimal integer with an optional sign ("60", "-5", "+7"); nullopt for any
// other text, or when it does not fit in 64 bits (see *overflow).
std::optional<int64_t> ParseIntText(std::string_view s, bool* overflow = nullptr);

// A 32-bit floating-point number ("1.5", "+2", "1e3", "inf"); nullopt otherwise.
std::optional<float> ParseFloat32Text(std::string_view s);

// The shortest text that reads back as the same double ("10", "0.25", "1e+30").
std::string FormatFloatShort(double v);
// The shortest text without an exponent ("10", "0.25", "1000000000000000000000").
std::string FormatFloatFixed(double v);

}  // namespace qel::config
