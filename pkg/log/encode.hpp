// Encoding of record parts: JSON members of fields, the time stamp, levels,
// the source location.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include "pkg/log/log.hpp"

namespace qel::log {

// How JSON members are separated: the console context is spaced
// ("k": v, "k2": v2), the fallback JSON line is compact ("k":v,"k2":v2).
enum class JSONStyle { Spaced, Compact };

// Appends "\"key\": value" (Spaced) or "\"key\":value" (Compact).
void AppendMember(std::string& out, const Field& f, JSONStyle style);
// Appends s as a quoted JSON string; invalid UTF-8 bytes become U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);
// A JSON number; NaN and the infinities, which JSON lacks, as the strings
// "NaN", "+Inf" and "-Inf".
void AppendJSONFloat(std::string& out, double d);
// Milliseconds as an exact decimal, with a fraction only when needed.
void AppendMillis(std::string& out, std::chrono::nanoseconds d);
// Local time as 2025-03-07T09:05:01.042+0100 (or Z for a zero offset).
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);
std::string_view LevelUpper(Level l);
std::string_view LevelLower(Level l);
// "dir/file.cpp:42": the last directory of the file, the file name and the line.
void AppendCaller(std::string& out, const std::source_location& loc);

}  // namespace qel::log
