// The knobs behind the public calls of sentry.hpp: the host name and address
// sources, the send queue and the flush limits. The public calls use the
// defaults; tests pass their own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "pkg/common/context.hpp"
#include "pkg/common/error.hpp"
#include "pkg/common/result.hpp"
#include "pkg/sentry/transport.hpp"

namespace qel::sentry::detail {

using std::chrono::milliseconds;

inline constexpr milliseconds kCaptureFlushTimeout{5'000};
inline constexpr milliseconds kExitFlushTimeout{15'000};
inline constexpr milliseconds kPanicFlushTimeout{15'000};
inline constexpr milliseconds kPanicExtraFlushTimeout{5'000};

struct InitParams {
  bool enabled = false;
  std::string dsn;
  bool debug = false;
  std::string environment;
  // Host name to use instead of the system's.
  std::optional<std::string> hostname;
  // Address lookup to use instead of getLocalIP.
  std::function<common::Result<std::string>()> localIP;
  TransportOptions transport;
};

void InitWith(const InitParams& p);

// Unbinds and stops the client, clears the scope and switches reporting off.
void Reset();

// The anchored RE2 pattern of host names under kDisabledDomain.
std::string DisabledHostPattern();

bool CaptureExceptionAndFlush(const common::Error& err, milliseconds timeout);
void ListenAndFlush(const common::Context& ctx, milliseconds timeout);
[[noreturn]] void CapturePanicAndRethrow(milliseconds first, milliseconds second);

}  // namespace qel::sentry::detail
