// Blocking I/O with deadlines for one connection. Each connection is served
// by its own thread, which drives a private io_context: an operation is started
// asynchronously and the io_context is run until it completes. That gives
// synchronous code the native Beast time-outs, and lets other threads reach the
// connection safely by posting a handler that runs on its thread.
// Internal to pkg/processes/srv (Beast stays out of the public header).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstddef>
#include <optional>
#include <string>

#include "pkg/common/context.hpp"

namespace qel::srv {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// An absolute time limit for an operation; nullopt means none.
using Deadline = std::optional<common::Clock::time_point>;

class ConnStream {
 public:
  ConnStream() = default;
  ConnStream(const ConnStream&) = delete;
  ConnStream& operator=(const ConnStream&) = delete;

  // Takes over an accepted socket's descriptor. The socket moves by
  // descriptor so that no object of another io_context lives on here.
  beast::error_code Attach(const tcp& protocol, tcp::socket::native_handle_type fd);

  beast::tcp_stream& Stream() { return *stream_; }
  // Bytes read from the socket but not parsed yet.
  beast::flat_buffer& Buffer() { return buffer_; }
  bool IsOpen() const { return stream_ && stream_->socket().is_open(); }

  // Runs one asynchronous operation to completion on the calling thread.
  // initiate(handler) starts it; handler has the signature (error_code, size_t).
  // A deadline that has passed fails at once with beast::error::timeout; one
  // that passes during the operation closes the socket (Beast's time-out).
  template <class Initiate>
  beast::error_code Await(Deadline deadline, Initiate&& initiate, std::size_t* bytes = nullptr) {
    if (!IsOpen()) return asio::error::not_connected;
    if (deadline) {
      if (common::Clock::now() >= *deadline) return beast::error::timeout;
      stream_->expires_at(*deadline);
    } else {
      stream_->expires_never();
    }
    std::optional<beast::error_code> result;
    std::size_t n = 0;
    initiate([&result, &n](beast::error_code ec, std::size_t transferred) {
      result = ec;
      n = transferred;
    });
    ioc_.restart();
    ioc_.run();
    if (bytes) *bytes = n;
    return result.value_or(asio::error::operation_aborted);
  }

  // Runs fn on the connection's thread, during its next (or current) wait.
  // Safe to call from any thread while the ConnStream lives.
  template <class Fn>
  void Post(Fn&& fn) {
    asio::post(ioc_, std::forward<Fn>(fn));
  }

  // Reads whatever arrives into Buffer(); the wait between requests.
  beast::error_code ReadIntoBuffer(Deadline deadline);
  // After a reply with "Connection: close": stops sending, and when the
  // request body was left unread, reads and drops what the peer still sends
  // for a short while, so that closing with unread data does not reset the
  // connection before the peer has read the reply.
  void CloseAfterReply(bool bodyUnread);
  // Closes the socket and cancels what is pending (on the connection's thread).
  void Close();

  // True when the peer has closed or reset the connection (checked without blocking).
  bool PeerGone();
  // "ip:port" of the peer, "" when unknown.
  const std::string& RemoteAddr() const { return remote_; }

 private:
  asio::io_context ioc_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::string remote_;
};

// "ip:port", with brackets around an IPv6 address.
std::string EndpointText(const tcp::endpoint& ep);

}  // namespace qel::srv
