// Decoding the settings tree into the record, leniently: numbers and booleans
// may be written as text, a number stands for a boolean (non-zero is true),
// empty text is the zero value, a bare number is a duration in nanoseconds,
// and one text fills a list by splitting at every comma.
#pragma once

#include "pkg/common/result.hpp"
#include "pkg/config/config.hpp"
#include "pkg/config/formats.hpp"

namespace qel::config {

// Fills `out` from the tree; keys the record does not name are ignored, keys
// the tree does not give (or gives as null) leave their field untouched. On
// failure `out` is unchanged and the error joins one text per bad value.
common::Status Decode(const Settings& settings, QelNodeConfig& out);

}  // namespace qel::config
