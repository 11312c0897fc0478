// A ticker for timed loops: the first tick comes one period after start, and
// ticks that fall during a long pass are not queued: at most one is pending.
#pragma once

#include "pkg/common/context.hpp"

namespace qel::common {

class Ticker {
 public:
  explicit Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

  // Waits for the next tick. False when ctx ended first.
  bool Wait(const Context& ctx) {
    if (ctx.Done()) return false;
    if (ctx.WaitUntil(next_)) return false;
    auto now = Clock::now();
    next_ += period_;
    if (next_ <= now) next_ = now + period_;  // drop the ticks missed while busy
    return true;
  }

  void Reset(Clock::duration period) {
    period_ = period;
    next_ = Clock::now() + period;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace qel::common
