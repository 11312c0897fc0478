// Sampling of the fallback logger: of the records that share a level and a
// message text, the first 100 in each second are written, then every 100th.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/log/log.hpp"

namespace qel::log {

class Sampler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kFirst = 100;
  static constexpr uint64_t kThereafter = 100;
  static constexpr auto kTick = std::chrono::seconds(1);

  // Whether the record goes out. Not thread-safe: the caller serialises.
  bool Allow(Level l, std::string_view msg, Clock::time_point now);

 private:
  struct Counter {
    uint64_t n = 0;
    Clock::time_point reset_at;
  };
  // Bounds the table when many distinct messages pass: counters whose second
  // is over carry no information and are dropped.
  void Prune(Clock::time_point now);

  static constexpr size_t kPruneAt = 4096;

  std::unordered_map<std::string, Counter> counters_;
  size_t prune_at_ = kPruneAt;
  std::string key_;  // reused lookup key: level byte + message
};

}  // namespace qel::log
