// Task wrappers: run a function on a thread of its own, counted in a wait
// group. The count goes up on the caller's thread, before the thread starts,
// so a Wait() that follows cannot miss the task; it goes down when the
// function returns (or unwinds), after the function object has been destroyed.
//
// An exception that escapes a task is handed to the process-wide panic hook
// (if one is set) from inside the catch block, then rethrown, so the process
// ends the way an uncaught exception ends it (std::terminate).
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include "pkg/common/context.hpp"
#include "pkg/common/waitgroup.hpp"

namespace qel::common {

// Called inside a catch (...) block when an exception escapes a task; it may
// report the exception, and may rethrow it itself. Set once at start, before
// any task runs.
using PanicHook = std::function<void()>;
void SetTaskPanicHook(PanicHook hook);
const PanicHook& TaskPanicHook();

namespace detail {

template <class F>
void RunGuarded(F& fn) {
  const PanicHook& hook = TaskPanicHook();
  if (!hook) {
    fn();
    return;
  }
  try {
    fn();
  } catch (...) {
    hook();
    throw;
  }
}

// Starts `body` on a detached thread counted in wg.
template <class F>
void StartTask(F body, WaitGroup& wg) {
  wg.Add(1);
  try {
    std::thread([body = std::move(body), &wg]() mutable {
      {
        F fn = std::move(body);
        RunGuarded(fn);
      }
      wg.Done();
    }).detach();
  } catch (...) {
    wg.Done();  // the thread never started
    throw;
  }
}

}  // namespace detail

// Runs fn() in a new task.
inline void FnWrapper(std::function<void()> fn, WaitGroup& wg) {
  detail::StartTask([fn = std::move(fn)] { fn(); }, wg);
}

// Runs fn(ctx) in a new task.
inline void FnWrapperWithContext(std::function<void(const Context&)> fn, const Context& ctx,
                                 WaitGroup& wg) {
  detail::StartTask([fn = std::move(fn), ctx] { fn(ctx); }, wg);
}

// Runs fn(ctx, callback) in a new task.
inline void FnWrapperWithContextAndCallback(
    std::function<void(const Context&, const std::function<void()>&)> fn, const Context& ctx,
    std::function<void()> callback, WaitGroup& wg) {
  detail::StartTask([fn = std::move(fn), ctx, callback = std::move(callback)] { fn(ctx, callback); },
                    wg);
}

}  // namespace qel::common
