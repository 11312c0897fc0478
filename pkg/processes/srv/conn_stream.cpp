#include "pkg/processes/srv/conn_stream.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

namespace qel::srv {
namespace {
// How long a closing connection keeps draining a body it did not read.
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kIdleReadSize = 4096;
}  // namespace

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

beast::error_code ConnStream::Attach(const tcp& protocol, tcp::socket::native_handle_type fd) {
  tcp::socket socket(ioc_);
  beast::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  auto ep = socket.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(ep);
  stream_.emplace(std::move(socket));
  return {};
}

beast::error_code ConnStream::ReadIntoBuffer(Deadline deadline) {
  std::size_t n = 0;
  auto ec = Await(
      deadline,
      [this](auto handler) { stream_->async_read_some(buffer_.prepare(kIdleReadSize), std::move(handler)); },
      &n);
  buffer_.commit(n);
  return ec;
}

void ConnStream::CloseAfterReply(bool bodyUnread) {
  if (!IsOpen()) return;
  beast::error_code ec;
  stream_->socket().shutdown(tcp::socket::shutdown_send, ec);
  if (bodyUnread && !ec) {
    std::array<char, 16384> scratch;
    const auto until = common::Clock::now() + kLingerTime;
    while (!Await(until, [&](auto handler) {
      stream_->async_read_some(asio::buffer(scratch), std::move(handler));
    })) {
    }
  }
  Close();
}

void ConnStream::Close() {
  if (stream_) stream_->close();
}

bool ConnStream::PeerGone() {
  if (!IsOpen()) return true;
  char c;
  // A non-blocking peek: 0 is an orderly close, an error other than "no data
  // yet" a reset; data (a pipelined request) means the peer is still there.
  ssize_t r = ::recv(stream_->socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) return false;
  if (r == 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace qel::srv
