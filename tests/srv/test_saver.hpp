// A StreamSaver for the server tests: reads the whole body through the
// Reader it is given and records what it got. It can check the stream header
// as the real serializer does, fail with a chosen error, hold each call until
// released, wait until several calls run at once, or be slowed down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/common/io.hpp"
#include "pkg/processes/saver/stream_saver.hpp"

namespace qel::srv::test {

class TestSaver : public saver::StreamSaver {
 public:
  struct Call {
    uint64_t size = 0;      // bytes the Reader delivered
    std::string data;       // the first kKeep of them
    common::Error readErr;  // what ended reading; nil for a clean end of input
  };
  static constexpr size_t kKeep = 1 << 20;

  common::Status Save(common::Reader& body) override;

  // Read the stream header first, failing as the serializer would.
  void CheckHeader(bool on) { set([&] { checkHeader_ = on; }); }
  // Fail every save with this error (after reading the body).
  void FailWith(common::Error err) { set([&] { failWith_ = std::move(err); }); }
  // Sleep this long after reading the body.
  void Delay(std::chrono::milliseconds d) { set([&] { delay_ = d; }); }
  // Hold every save after reading its body until Release().
  void Hold() { set([&] { held_ = true; }); }
  void Release() { set([&] { held_ = false; }); }
  // Make each save wait, before reading, until n saves run at the same time.
  void Rendezvous(int n) { set([&] { rendezvous_ = n; }); }
  bool RendezvousReached();

  // Saves that have started / finished so far.
  int Started();
  std::vector<Call> Calls();
  // Waits (generously) until n saves have started / finished.
  bool WaitStarted(int n);
  bool WaitCalls(size_t n);

 private:
  template <class F>
  void set(F f) {
    std::lock_guard lk(mu_);
    f();
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool checkHeader_ = false;
  common::Error failWith_;
  std::chrono::milliseconds delay_{0};
  bool held_ = false;
  int rendezvous_ = 0;
  bool rendezvousReached_ = false;
  int started_ = 0;
  int inProgress_ = 0;
  std::vector<Call> calls_;
};

}  // namespace qel::srv::test
