// Posts container streams to the node's upload API with libcurl. One Poster
// owns one easy handle, so consecutive posts reuse the connection (keep-alive);
// use one Poster per thread.
#pragma once

#include <chrono>
#include <string>

#include "cmd/post/stream_builder.hpp"

namespace qel::post {

struct PostResult {
  long status = 0;      // HTTP status; 0 when no answer came
  std::string body;     // the answer's body (first 64 KiB)
  std::string error;    // transport failure, empty when an answer came
  std::chrono::nanoseconds latency{0};
};

class Poster {
 public:
  // token empty: no Authorization header. timeout zero: no limit.
  Poster(std::string url, std::string token, std::chrono::milliseconds timeout);
  ~Poster();
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  PostResult Post(const Body& body);

 private:
  std::string url_;
  std::string auth_;
  std::chrono::milliseconds timeout_;
  void* curl_ = nullptr;       // CURL*
  void* headers_ = nullptr;    // curl_slist*
};

// Call once before any Poster is made, while only one thread runs.
void GlobalInit();

}  // namespace qel::post
