/*
 * Implements cancellation contexts on a shared ContextState holding a mutex-guarded done flag, the
 * ending error, an optional deadline and a map of callbacks keyed by id. WithCancel makes a child
 * state and registers a callback on the parent, so that the parent's end cancels the child with
 * the parent's error. WithDeadline adds a deadline on top of that, and either cancels at once or
 * hands a weak pointer to one process-wide timer thread. Background has a null state, which every
 * accessor treats as never done.
 */
#include "pkg/common/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace qel::common {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  // Ids start at 1 because id 0 marks a DoneRegistration that holds nothing; Unregister returns
  // early on 0.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  DoneRegistration parent_reg;  // unregisters from the parent when freed

  // Only the first call takes effect. Callbacks are swapped out and run after mu is released,
  // because a child's callback calls Context(p).Err() on this very state, which would deadlock
  // under mu.
  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = why;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }
};

namespace {
// Removes a registered callback. Shared by the destructor and the move
// assignment (which must not run the destructor: that would end the life of
// ctx_ before it is assigned again).
void Unregister(const std::weak_ptr<ContextState>& ctx, uint64_t& id) {
  if (id == 0) return;
  // Once the state is freed, or its callbacks were swapped out by Cancel, there is nothing left to
  // erase.
  if (auto s = ctx.lock()) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id);
  }
  id = 0;
}
}  // namespace

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Unregister(ctx_, id_);
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    // Zeroing the source id keeps its destructor from erasing the callback this object now owns.
    o.id_ = 0;
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Unregister(ctx_, id_); }

namespace {

// One thread fires every deadline of the process, so a context with a deadline
// costs no thread of its own.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never deleted, so the detached thread's captured this stays valid during static destruction
    // at exit.
    static DeadlineTimer* t = new DeadlineTimer();  // lives until exit
    return *t;
  }
  void Add(Clock::time_point t, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lk(mu_);
      q_.push(Entry{t, std::move(s)});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point t;
    std::weak_ptr<ContextState> s;
    // With std::greater this comparison turns priority_queue into a min-heap, so top() is the
    // earliest deadline.
    bool operator>(const Entry& o) const { return t > o.t; }
  };
  DeadlineTimer() { std::thread([this] { Loop(); }).detach(); }
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto top = q_.top();
      if (Clock::now() < top.t) {
        // Add's notify also wakes this wait, and the continue re-reads top(), so a newly added
        // earlier deadline is not missed.
        cv_.wait_until(lk, top.t);
        continue;
      }
      q_.pop();
      // Unlocking lets Add take mu_ while Cancel runs, including from a callback that itself calls
      // WithDeadline.
      lk.unlock();
      // Entries are not removed on cancel; a context already freed is skipped here when its time
      // comes.
      if (auto s = top.s.lock()) s->Cancel(ErrDeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> q_;
};

}  // namespace

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

Error Context::Wait() const {
  if (!state_) {
    // Background never ends; block forever as asked.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    // The loop absorbs spurious wakeups; nothing ever notifies this local cv.
    for (;;) cv.wait(lk);
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
  return state_->err;
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, t, [&] { return state_->done; });
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  DoneRegistration reg;
  if (!state_) return reg;
  {
    std::lock_guard lk(state_->mu);
    // Checking done under the lock Cancel uses means fn is either in the map before the swap or
    // runs below; it is never lost or run twice.
    if (!state_->done) {
      reg.ctx_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // fn runs after the lock is released, so it may use this context; the returned registration
  // stays empty with id 0.
  fn();
  return reg;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  if (parent.state_) {
    s->deadline = parent.Deadline();
    std::weak_ptr<ContextState> weak = s;
    // Both sides are weak, so the parent's map does not keep the child alive; the child's
    // parent_reg unregisters when the child is freed.
    s->parent_reg = parent.OnDone([weak, parent_state = std::weak_ptr<ContextState>(parent.state_)] {
      auto child = weak.lock();
      auto p = parent_state.lock();
      if (child) child->Cancel(p ? Context(p).Err() : ErrCanceled());
    });
  }
  std::weak_ptr<ContextState> weak = s;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled());
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(ctx.state_->mu);
    // The deadline only tightens. With a parent deadline 10s away and t 20s away, Deadline()
    // reports 10s, and the parent's own timer ends the child through the callback.
    if (!ctx.state_->deadline || t < *ctx.state_->deadline) ctx.state_->deadline = t;
  }
  // A deadline that has already passed cancels at once, without using the timer.
  if (Clock::now() >= t) {
    ctx.state_->Cancel(ErrDeadlineExceeded());
  } else {
    DeadlineTimer::Get().Add(t, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

}  // namespace qel::common
