// Error reporting to a Sentry-compatible service: set up at start, then a few
// calls the rest of the node uses. Reporting never blocks a caller: events go
// to a bounded queue that one background sender delivers.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "pkg/common/context.hpp"
#include "pkg/common/error.hpp"

namespace qel::sentry {

// Host names under this domain never report (".<domain>" at the end of the name).
inline constexpr const char* kDisabledDomain = "qel-dev.internal";

// Sets the client up from the configuration (enabled, DSN, debug, environment).
void Init(bool enabled, const std::string& dsn, bool debug, const std::string& environment);
// Sets tags on the process-wide scope (only when reporting is enabled).
void ConfigureScope(const std::map<std::string, std::string>& tags);
// Logs "error" with the error, then reports it; does not wait.
void LogErrorAndCaptureException(const common::Error& err);
// Reports the error on the process-wide hub without logging; does not wait.
void CaptureException(const common::Error& err);
// Reports a text at the given level ("debug", "info", "warning", "error", "fatal").
void CaptureMessage(const std::string& text, const std::string& level = "info");
// Reports the error and waits up to 5 s for delivery.
void CaptureExceptionAndFlush(const common::Error& err);
// Waits until everything queued has been sent or `timeout` passes; true when
// the queue emptied in time (a failed send is dropped, not retried).
bool Flush(std::chrono::milliseconds timeout);
// Runs until ctx ends, then flushes for up to 15 s (when enabled).
void ListenAndFlush(const common::Context& ctx);
// Reports an exception escaping a task, flushes (15 s + 5 s), then rethrows it.
// Call from a catch (...) block.
[[noreturn]] void CapturePanicAndRethrow();
// Whether reporting is enabled in the configuration.
bool Enabled();

}  // namespace qel::sentry
