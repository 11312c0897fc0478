// The load generator: posts N messages over C threads, each thread with its
// own connection, and reports throughput and latency percentiles.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "cmd/post/stream_builder.hpp"

namespace qel::post {

struct LoadOptions {
  std::string url;
  std::string token;
  std::chrono::milliseconds timeout{0};
  int64_t count = 1;
  int concurrency = 1;
  bool same = false;  // post identical streams instead of distinct messages
  int version = 2;
  Envelope env;
  MessageSource message;
};

struct LoadReport {
  int64_t sent = 0;
  int64_t created = 0;     // answered 201
  int64_t non201 = 0;      // answered with another status
  int64_t failed = 0;      // no answer (transport error)
  double seconds = 0;
  double perSecond = 0;
  double p50ms = 0, p99ms = 0, maxms = 0;
  std::map<long, int64_t> statuses;
  std::string firstError;
};

LoadReport RunLoad(const LoadOptions& opts);

// "messages=... seconds=... msg_per_s=... p50_ms=... p99_ms=... ..." on one line.
std::string FormatReport(const LoadReport& r);

// The line put in front of message number seq to make it distinct.
std::string SequenceHeader(std::string_view runId, int64_t seq, bool crlf);

}  // namespace qel::post
