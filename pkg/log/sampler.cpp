/*
 * Counts records per level-and-message key in one-second windows, and drops expired counters only
 * when a new key would grow the table.
 */
#include "pkg/log/sampler.hpp"

#include <algorithm>

namespace qel::log {

bool Sampler::Allow(Level l, std::string_view msg, Clock::time_point now) {
  key_.assign(1, static_cast<char>('0' + static_cast<int>(l)));
  key_.append(msg);
  auto it = counters_.find(key_);
  if (it == counters_.end()) {
    if (counters_.size() >= prune_at_) Prune(now);
    it = counters_.emplace(key_, Counter{}).first;
  }
  Counter& c = it->second;
  if (c.n == 0 || now >= c.reset_at) {
    c.n = 0;
    c.reset_at = now + kTick;
  }
  uint64_t n = ++c.n;
  // With kFirst and kThereafter both 100, counts 1 to 100 pass, 101 to 199 are dropped, and 200,
  // 300 and so on pass.
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

void Sampler::Prune(Clock::time_point now) {
  std::erase_if(counters_, [&](const auto& kv) { return now >= kv.second.reset_at; });
  // Many live messages: prune again only after the table has doubled.
  prune_at_ = std::max(kPruneAt, 2 * counters_.size());
}

}  // namespace qel::log
