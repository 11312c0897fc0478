// Temporary no-op implementation until the client lands.
#include "pkg/log/log.hpp"
#include "pkg/sentry/sentry.hpp"

#include <exception>

namespace qel::sentry {
// Without a client, these keep the public calls' signatures but report nothing.
void Init(bool, const std::string&, bool, const std::string&) {}
void ConfigureScope(const std::map<std::string, std::string>&) {}
// Errors are still logged, so callers' log output stays the same.
void LogErrorAndCaptureException(const common::Error& err) { log::Instance().Error("error", {log::Err(err)}); }
void CaptureException(const common::Error&) {}
void CaptureMessage(const std::string&, const std::string&) {}
void CaptureExceptionAndFlush(const common::Error&) {}
// Nothing is ever queued, so a flush succeeds at once.
bool Flush(std::chrono::milliseconds) { return true; }
// Still blocks until ctx ends, as callers expect.
void ListenAndFlush(const common::Context& ctx) { ctx.Wait(); }
// The exception being handled goes on without being reported.
void CapturePanicAndRethrow() { std::rethrow_exception(std::current_exception()); }
bool Enabled() { return false; }
}  // namespace qel::sentry
