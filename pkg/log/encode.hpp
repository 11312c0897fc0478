// Encoding of record parts: JSON members of fields, the time stamp, levels.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/log/log.hpp"

namespace qel::log {

// Appends "\"key\": value" in JSON.
void AppendMember(std::string& out, const Field& f);
// Appends s as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s);
// Local time as 2025-03-07T09:05:01.042+0100 (or Z for a zero offset).
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);
std::string_view LevelUpper(Level l);
std::string_view LevelLower(Level l);
// "dir/file.cpp:42": the last directory of the file, the file name and the line.
void AppendCaller(std::string& out, const std::source_location& loc);

}  // namespace qel::log
