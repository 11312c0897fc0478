// One client connection, served on its own thread: reads requests one after
// the other (keep-alive), hands each to the routes with its body streaming
// from the socket, and writes the replies. Read and write time-outs apply per
// request; the server reaches the connection only through the thread-safe
// CloseIfIdle / ForceClose.
#pragma once

#include <atomic>
#include <chrono>

#include "pkg/log/log.hpp"
#include "pkg/processes/srv/conn_stream.hpp"
#include "pkg/processes/srv/routes.hpp"

namespace qel::srv {

struct ConnectionSettings {
  const Routes* routes = nullptr;
  std::chrono::nanoseconds readTimeout{0};   // zero: no limit
  std::chrono::nanoseconds writeTimeout{0};  // zero: no limit
  // Set by the server when it shuts down: no more keep-alive.
  const std::atomic<bool>* closing = nullptr;
  const log::Logger* logger = nullptr;
};

class Connection {
 public:
  explicit Connection(const ConnectionSettings& settings);

  // Serves the accepted socket (its descriptor, now owned here) until the
  // connection ends; blocks the calling thread.
  void Serve(const tcp& protocol, tcp::socket::native_handle_type fd,
             common::Clock::time_point acceptedAt);

  // Thread-safe. Closes the connection if it is waiting for a request.
  void CloseIfIdle();
  // Thread-safe. Closes the connection whatever it is doing; a request in
  // progress fails at its next read or write.
  void ForceClose();

 private:
  void serveRequests(common::Clock::time_point acceptedAt);

  ConnectionSettings settings_;
  ConnStream conn_;
  bool idle_ = false;  // waiting for a request; touched on the connection's thread only
};

}  // namespace qel::srv
