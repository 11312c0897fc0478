// The upload API: a plain HTTP server with one route, POST /v1/message,
// guarded by a bearer token, that streams each request body into the saver and
// answers with a status telling the peer whether the message is stored.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/common/context.hpp"
#include "pkg/common/result.hpp"
#include "pkg/processes/saver/stream_saver.hpp"

namespace qel::srv {

inline constexpr const char* kAPIVersion = "v1";
// Largest accepted request body: 100 MiB.
inline constexpr uint64_t kMaxBodyBytes = 104'857'600;
// How long a graceful shutdown lets requests in progress run on.
inline constexpr std::chrono::seconds kShutdownTimeout{30};

// "http: Server closed": what ends Run after an orderly shutdown.
const common::Error& ErrServerClosed();

class APIHTTPServer {
 public:
  struct Impl;
  explicit APIHTTPServer(std::unique_ptr<Impl> impl);
  // Waits for requests still in progress after a shutdown (bounded by the
  // shutdown limit, after which their connections are forced closed).
  ~APIHTTPServer();
  APIHTTPServer(const APIHTTPServer&) = delete;
  APIHTTPServer& operator=(const APIHTTPServer&) = delete;

  // Listens and serves until ctx ends (then shuts down gracefully) or the
  // address cannot be bound. Returns as soon as the listener has stopped;
  // requests in progress may still finish afterwards. Call once.
  void Run(const common::Context& ctx);

  // The address the listener is bound to ("127.0.0.1:40123"), so that a
  // configured port 0 can be learnt; empty until Run is listening.
  std::string BoundAddress() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds the server. Errors: "saver is nil" (checked first), and "token is
// empty" when not insecure and the token is empty. Zero timeouts mean no limit:
// readTimeout bounds reading a whole request, body included; writeTimeout runs
// from the end of the request headers to the end of the response.
common::Result<std::unique_ptr<APIHTTPServer>> NewAPIHTTPServer(
    const std::string& address, const std::string& token, bool insecure,
    std::chrono::nanoseconds readTimeout, std::chrono::nanoseconds writeTimeout,
    std::shared_ptr<saver::StreamSaver> saver);

}  // namespace qel::srv
