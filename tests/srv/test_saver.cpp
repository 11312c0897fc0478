/*
 * Records every call to Save under one mutex and condition variable, which it shares with the
 * setters and waiters in the header. Each save counts its start and may wait at a rendezvous. It
 * then optionally reads the stream header and drains the reader into a Call that keeps at most
 * kKeep bytes. Finally it waits while held, sleeps the delay, stores the call and returns. A
 * header or read failure is returned before failWith_.
 */
#include "tests/srv/test_saver.hpp"

#include <thread>

#include "pkg/protocol/stream.hpp"

namespace qel::srv::test {
namespace {
constexpr auto kWaitLimit = std::chrono::seconds(60);
}

common::Status TestSaver::Save(common::Reader& body) {
  bool checkHeader;
  {
    std::unique_lock lk(mu_);
    ++started_;
    ++inProgress_;
    cv_.notify_all();
    if (rendezvous_ > 0) {
      // Once all were there, those still waking up must not wait again.
      if (inProgress_ >= rendezvous_) rendezvousReached_ = true;
      cv_.wait_for(lk, kWaitLimit, [&] { return rendezvousReached_; });
    }
    // Copied while locked, so a later CheckHeader call cannot change this save halfway.
    checkHeader = checkHeader_;
  }

  Call call;
  common::Error headerErr;
  if (checkHeader) {
    auto header = protocol::ReadAndCheckStreamHeader(body);
    if (header) {
      call.data.assign(header->begin(), header->end());
      call.size = header->size();
    } else {
      headerErr = header.error();
    }
  }
  std::vector<uint8_t> buf(64 * 1024);
  while (!headerErr) {
    auto [n, err] = body.Read(buf);
    call.size += n;
    // Limits stored bytes to the room left. With data at kKeep-10 and n of 64 KiB, keep is 10;
    // once full, keep is 0, yet size still counts every byte.
    size_t keep = std::min(n, kKeep - std::min(kKeep, call.data.size()));
    call.data.append(reinterpret_cast<const char*>(buf.data()), keep);
    if (err) {
      // EOF is a clean end, so it is not recorded as an error.
      if (!err.Is(common::ErrEOF())) call.readErr = err;
      break;
    }
  }

  std::unique_lock lk(mu_);
  cv_.wait_for(lk, kWaitLimit, [&] { return !held_; });
  auto delay = delay_;
  auto failWith = failWith_;
  // Unlocked while sleeping so other saves and the setters are not blocked by the delay.
  lk.unlock();
  std::this_thread::sleep_for(delay);
  lk.lock();
  calls_.push_back(call);
  --inProgress_;
  cv_.notify_all();

  if (headerErr) return common::Failf("failed to serialize: {}", headerErr);
  if (call.readErr) return common::Failf("failed to serialize: {}", call.readErr);
  if (failWith) return common::Fail(failWith);
  return {};
}

bool TestSaver::RendezvousReached() {
  std::lock_guard lk(mu_);
  return rendezvousReached_;
}

int TestSaver::Started() {
  std::lock_guard lk(mu_);
  return started_;
}

std::vector<TestSaver::Call> TestSaver::Calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

bool TestSaver::WaitStarted(int n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, kWaitLimit, [&] { return started_ >= n; });
}

bool TestSaver::WaitCalls(size_t n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, kWaitLimit, [&] { return calls_.size() >= n; });
}

}  // namespace qel::srv::test
