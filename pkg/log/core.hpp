// Where records go: the console-encoded core of the configured logger and the
// JSON fallback core used when an output cannot be opened.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/common/result.hpp"
#include "pkg/log/log.hpp"

namespace qel::log {

class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level l) const = 0;
  // context: the child's pre-encoded JSON members ("" when none).
  virtual void Write(Level l, std::string_view msg, const std::string& context, Fields fields,
                     const std::source_location& loc) = 0;
};

// Console encoding to every output ("stdout", "stderr" or a file opened for
// appending). Fails when a file cannot be opened.
common::Result<std::shared_ptr<Core>> MakeConsoleCore(Level level, bool addCaller,
                                                      const std::vector<std::string>& paths);
// One JSON object per record on standard error, info level, sampled.
std::shared_ptr<Core> MakeFallbackCore();

}  // namespace qel::log
