// Stop signals. SIGINT and SIGTERM are blocked in every thread and taken by
// one catcher thread with sigwait, which hands each to the subscribed
// SignalsListener. Rules for a signal that finds no listener:
//   - before the first listener subscribes (start-up), the signal is held and
//     given to the first listener, so a stop asked for during start-up is
//     acted on as soon as the node is up;
//   - after the last listener has returned (the node is stopping), it is
//     ignored after the info record "signal ignored, already stopping": the
//     stop is bounded and ends cleanly, and a signal sent twice (to the
//     process and to its group, as `timeout` does) must not spoil it.
#pragma once

#include <functional>

#include "pkg/common/context.hpp"

namespace qel::common {

// Blocks SIGINT and SIGTERM in the calling thread and starts the catcher.
// Call on the main thread before any other thread starts (new threads inherit
// the mask); later calls do nothing.
void BlockStopSignals();

// Waits for SIGINT or SIGTERM or the end of ctx, whichever comes first. On a
// signal: the info record "got signal, stop execution" with the field
// `signal` ("interrupt" or "terminated"), then callback(). On the end of ctx:
// the info record "context is done, stopping". Calls BlockStopSignals().
void SignalsListener(const Context& ctx, const std::function<void()>& callback);

}  // namespace qel::common
