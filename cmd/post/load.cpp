/*
 * Drives the load test: each worker thread owns one Poster, claims message numbers from a shared
 * atomic counter until the requested count is used up, and posts a freshly built stream for each
 * number. Workers tally their results locally and merge them into the shared report and latency
 * list under one mutex when they finish, so the lock is taken once per thread. The merged
 * latencies are then sorted once for the percentiles.
 */
#include "cmd/post/load.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/post/http_poster.hpp"

namespace qel::post {

std::string SequenceHeader(std::string_view runId, int64_t seq, bool crlf) {
  return fmt::format("X-Qel-Post-Seq: {}-{}{}", runId, seq, crlf ? "\r\n" : "\n");
}

namespace {
// Rounds p·(n−1) to the nearest index; e.g. 100 latencies at p=0.99 give 98.01+0.5, so index 98.
// An empty list yields 0.
double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t idx = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(idx, sorted.size() - 1)];
}

// A message streamed from its file is not inspected and counts as CRLF. Otherwise the ending of
// its first line decides, so the sequence header matches the message's own line endings.
bool UsesCRLF(const MessageSource& m) {
  if (!m.bytes) return true;
  auto nl = m.bytes->find('\n');
  return nl != std::string::npos && nl > 0 && (*m.bytes)[nl - 1] == '\r';
}
}  // namespace

LoadReport RunLoad(const LoadOptions& opts) {
  // Mixes a random value with the wall clock so that headers from separate runs differ.
  std::string runId = fmt::format("{:x}", std::random_device{}() ^
                                              static_cast<uint64_t>(std::chrono::system_clock::now()
                                                                        .time_since_epoch()
                                                                        .count()));
  bool crlf = UsesCRLF(opts.message);
  std::atomic<int64_t> next{0};
  std::mutex mu;
  LoadReport rep;
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(std::max<int64_t>(opts.count, 0)));

  auto worker = [&] {
    Poster poster(opts.url, opts.token, opts.timeout);
    std::vector<double> mine;
    std::map<long, int64_t> statuses;
    int64_t created = 0, non201 = 0, failed = 0;
    std::string firstError;
    for (;;) {
      int64_t i = next.fetch_add(1);
      if (i >= opts.count) break;
      // With same set the prefix is empty, so every stream carries identical bytes.
      std::string prefix = opts.same ? "" : SequenceHeader(runId, i, crlf);
      auto body = BuildStream(opts.version, opts.env, opts.message, prefix);
      if (!body) {
        ++failed;
        if (firstError.empty()) firstError = body.error().Text();
        continue;
      }
      auto res = poster.Post(*body);
      // Recorded for every post, even one that got no answer; a stream that failed to build adds
      // no latency.
      mine.push_back(std::chrono::duration<double, std::milli>(res.latency).count());
      if (res.status == 0) {
        ++failed;
        if (firstError.empty()) firstError = res.error;
      } else {
        ++statuses[res.status];
        if (res.status == 201) {
          ++created;
        } else {
          ++non201;
        }
      }
    }
    std::lock_guard lk(mu);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
    for (auto [s, n] : statuses) rep.statuses[s] += n;
    rep.created += created;
    rep.non201 += non201;
    rep.failed += failed;
    if (rep.firstError.empty()) rep.firstError = firstError;
  };

  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < std::max(1, opts.concurrency); ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  rep.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // perSecond counts only 201 answers, so failures lower the throughput figure.
  rep.sent = rep.created + rep.non201 + rep.failed;
  rep.perSecond = rep.seconds > 0 ? static_cast<double>(rep.created) / rep.seconds : 0;
  std::sort(latencies.begin(), latencies.end());
  rep.p50ms = Percentile(latencies, 0.50);
  rep.p99ms = Percentile(latencies, 0.99);
  rep.maxms = latencies.empty() ? 0 : latencies.back();
  return rep;
}

std::string FormatReport(const LoadReport& r) {
  std::string statuses;
  for (auto [s, n] : r.statuses) statuses += fmt::format("{}{}:{}", statuses.empty() ? "" : ",", s, n);
  return fmt::format(
      "messages={} created={} non201={} failed={} seconds={:.3f} msg_per_s={:.1f} p50_ms={:.2f} "
      "p99_ms={:.2f} max_ms={:.2f} statuses={}",
      r.sent, r.created, r.non201, r.failed, r.seconds, r.perSecond, r.p50ms, r.p99ms, r.maxms,
      statuses.empty() ? "-" : statuses);
}

}  // namespace qel::post
