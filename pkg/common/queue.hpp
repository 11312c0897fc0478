// A bounded first-in-first-out queue between tasks. Producers wait while it is
// full and consumers while it is empty; both come free when the context they
// pass ends, so a stopping node never hangs on a queue whose peer has returned.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "pkg/common/context.hpp"

namespace qel::common {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds v, waiting for room. False (v dropped) when ctx ended first.
  bool Push(const Context& ctx, T v) {
    auto reg = ctx.OnDone([this] { Wake(); });
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return items_.size() < capacity_ || ctx.Done(); });
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Adds v only if there is room now.
  bool TryPush(T v) {
    std::lock_guard lk(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Takes the oldest item, waiting for one. Nullopt when ctx ended first.
  std::optional<T> Pop(const Context& ctx) {
    auto reg = ctx.OnDone([this] { Wake(); });
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return !items_.empty() || ctx.Done(); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  size_t Size() {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  void Wake() {
    std::lock_guard lk(mu_);  // orders the wake after the waiter's predicate check
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
};

}  // namespace qel::common
