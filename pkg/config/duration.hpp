// Durations in the configuration: the text forms of Go's time package, so that
// operators can write 90s, 1h30m or 1.5h, and the same short form back in logs.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/result.hpp"
#include "pkg/config/config.hpp"

namespace qel::config {

// Parses a signed sequence of decimal numbers, each with an optional fraction
// and a unit (ns, us, µs, ms, s, m, h), e.g. "300ms", "-1.5h", "2h45m".
// "0" alone needs no unit. Errors read like `time: invalid duration "x"`.
common::Result<Duration> ParseDuration(std::string_view text);

// The shortest form with units, e.g. "1h30m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace qel::config
