/*
 * Routes SIGINT and SIGTERM through one detached catcher thread that calls sigwait, instead of
 * through handlers. Dispatch gives each signal to every listener whose one-slot queue is empty. A
 * signal that arrives before any listener has ever subscribed is held, and one that arrives after
 * all listeners have left is only logged. SignalsListener subscribes, takes any held signal, and
 * waits until a signal comes or its context ends. It then unsubscribes and runs the callback only
 * when a signal came.
 */
#include "pkg/common/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "pkg/log/log.hpp"

namespace qel::common {

namespace {

const char* SignalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

// A listener's signal queue of capacity one.
struct Subscription {
  int signal = 0;  // 0 while empty
};

struct Dispatcher {
  std::mutex mu;
  std::condition_variable cv;
  std::list<Subscription*> subs;  // guarded by mu
  bool everSubscribed = false;    // guarded by mu
  int held = 0;                   // signal waiting for the first listener
};

Dispatcher& D() {
  static Dispatcher* d = new Dispatcher;  // never destroyed: the catcher outlives main
  return *d;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void Dispatch(int sig) {
  Dispatcher& d = D();
  std::unique_lock lk(d.mu);
  if (!d.subs.empty()) {
    for (Subscription* s : d.subs) {
      if (s->signal == 0) s->signal = sig;  // a full queue drops the signal
    }
    d.cv.notify_all();
    return;
  }
  if (!d.everSubscribed) {
    // Only the first early signal is held; later ones are dropped.
    if (d.held == 0) d.held = sig;
    return;
  }
  lk.unlock();
  log::Instance().Info("signal ignored, already stopping", {log::String("signal", SignalName(sig))});
}

void CatchLoop() {
  const sigset_t set = StopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) Dispatch(sig);
  }
}

}  // namespace

void BlockStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t set = StopSignals();
    // The mask applies to the calling thread and is inherited by threads it creates later, so the
    // catcher is started after it and keeps the signals blocked, as sigwait needs.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(CatchLoop).detach();
  });
}

void SignalsListener(const Context& ctx, const std::function<void()>& callback) {
  BlockStopSignals();
  Dispatcher& d = D();
  Subscription sub;
  {
    std::lock_guard lk(d.mu);
    d.subs.push_back(&sub);
    d.everSubscribed = true;
    // Taking the held signal means one sent before the first listener is not lost.
    sub.signal = d.held;
    d.held = 0;
  }
  int sig = 0;
  {
    // The callback notifies under d.mu, so the wake cannot fall between the predicate check and
    // the wait.
    auto reg = ctx.OnDone([&d] {
      std::lock_guard lk(d.mu);
      d.cv.notify_all();
    });
    std::unique_lock lk(d.mu);
    d.cv.wait(lk, [&] { return sub.signal != 0 || ctx.Done(); });
    sig = sub.signal;
    // sub lives on this stack; removing it before the scope ends keeps Dispatch from writing to a
    // dead object.
    d.subs.remove(&sub);  // release the queue
  }
  // A zero signal means the context ended with no signal.
  if (sig == 0) {
    log::Instance().Info("context is done, stopping");
    return;
  }
  log::Instance().Info("got signal, stop execution", {log::String("signal", SignalName(sig))});
  callback();
}

}  // namespace qel::common
