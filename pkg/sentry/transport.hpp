// Delivery of envelopes to the ingestion endpoint. One background sender with
// its own curl handle drains a bounded queue, so a caller never waits on the
// network: when the queue is full the new envelope is dropped. A 429 answer
// stops all sending until its Retry-After has passed; other failures drop the
// envelope, with no retries.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/sentry/dsn.hpp"

namespace qel::sentry {

struct TransportOptions {
  size_t queueCapacity = 100;
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds requestTimeout{30'000};
  // Receives the client's debug lines; empty for none.
  std::function<void(std::string_view)> debug;
};

// Envelopes larger than this are dropped before they are queued.
inline constexpr size_t kMaxEnvelopeSize = 1 << 20;

class Transport {
 public:
  // Starts the sender thread (may throw std::system_error).
  Transport(Dsn dsn, std::string clientName, TransportOptions opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Queues an envelope; false when it was dropped (full, too big, rate-limited
  // or closed). Never blocks on the network.
  bool Send(const std::string& eventId, std::string envelope);
  // Waits up to `timeout` until everything queued has been handled; true if it
  // was. On timeout the transfer in progress is aborted so the sender does not
  // stay stuck on a receiver that never answers.
  bool Flush(std::chrono::milliseconds timeout);
  // Drops what is queued, aborts the transfer in progress and joins the sender.
  void Close();

 private:
  struct Item {
    std::string eventId;
    std::string envelope;
  };
  using Clock = std::chrono::steady_clock;

  void Run();
  void Deliver(void* curl, const Item& item);
  void Debug(std::string_view text) const;
  bool RateLimitedLocked(Clock::time_point now) const { return now < rateLimitedUntil_; }
  static int OnProgress(void* self, long long, long long, long long, long long);

  const Dsn dsn_;
  const std::string url_;
  const std::string authHeader_;
  const std::string userAgent_;
  const TransportOptions opts_;

  std::mutex mu_;
  std::condition_variable work_;          // an item arrived or Close was called
  std::condition_variable drained_;       // the sender finished an item
  std::deque<Item> queue_;                // guarded by mu_
  bool busy_ = false;                     // a transfer is in progress; guarded by mu_
  bool stop_ = false;                     // guarded by mu_
  Clock::time_point rateLimitedUntil_{};  // guarded by mu_
  std::atomic<bool> abort_{false};        // ends the transfer in progress
  std::thread worker_;
  std::once_flag joined_;
};

}  // namespace qel::sentry
