// Cancellation context: one type for cancel and deadline, parent/child.
// A context is done when it is cancelled, when its deadline passes, or when its
// parent is done. Every blocking wait in the node takes one and returns early
// when it ends. Copies share state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/common/error.hpp"

namespace qel::common {

using Clock = std::chrono::steady_clock;

// Sentinels: the error of a context that was cancelled / whose deadline passed.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context;
using CancelFunc = std::function<void()>;

// Keeps a callback registered with Context::OnDone; unregisters on destruction.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();

 private:
  friend class Context;
  std::weak_ptr<struct ContextState> ctx_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never done.
  static Context Background();

  bool Done() const;
  // Nil while not done; ErrCanceled() or ErrDeadlineExceeded() afterwards.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done. Returns Err().
  Error Wait() const;
  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs `fn` once when the context ends (at once, on this thread, if it has
  // ended already). `fn` must not block; it runs on the cancelling thread.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

}  // namespace qel::common
