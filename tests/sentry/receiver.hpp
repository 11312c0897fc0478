// A small HTTP/1.1 receiver on 127.0.0.1 standing in for the ingestion
// service: it records every request and answers 200 {"id":...}, or 429 with a
// Retry-After, or 500, or never answers at all.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace qel::sentry::testing {

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The event carried by an envelope body (its third line).
  nlohmann::json Event() const;
};

class Receiver {
 public:
  enum class Mode { Ok, RateLimit, ServerError, Hang };

  Receiver();
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int Port() const { return port_; }
  // A DSN that points here.
  std::string Dsn(const std::string& key = "pubkey", const std::string& project = "42") const;
  void SetMode(Mode m, int retryAfterSeconds = 0);

  std::vector<Request> Requests() const;
  size_t Count() const;
  // Waits until at least n requests were recorded.
  bool WaitForCount(size_t n, int timeoutMs) const;

  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Mode mode_ = Mode::Ok;
  int retryAfter_ = 0;
  bool stopping_ = false;
  std::vector<Request> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qel::sentry::testing
