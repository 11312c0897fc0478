// Where records go: the console-encoded core of the configured logger and the
// JSON fallback core used when an output cannot be opened.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result.hpp"
#include "pkg/log/log.hpp"

namespace qel::log {

class Core {
 public:
  explicit Core(Level level) : level_(level) {}
  virtual ~Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Records below this level are dropped before they reach the core.
  Level MinLevel() const { return level_; }
  // Appends a child's fields to its pre-encoded context, in this core's format.
  virtual void AppendContext(std::string& context, Fields fields) const = 0;
  // Writes one whole record; safe from any thread. context: the child's
  // encoded fields ("" when none).
  virtual void Write(Level l, std::string_view msg, const std::string& context, Fields fields,
                     const std::source_location& loc) = 0;

 private:
  Level level_;
};

// Console encoding to every output ("stdout", "stderr" or a file opened for
// appending). Fails when a file cannot be opened.
common::Result<std::shared_ptr<Core>> MakeConsoleCore(Level level, bool addCaller,
                                                      const std::vector<std::string>& paths);
// One JSON object per record on standard error, info level, sampled.
std::shared_ptr<Core> MakeFallbackCore();

}  // namespace qel::log
