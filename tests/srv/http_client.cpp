/*
 * Builds raw HTTP/1.1 request text and drives one TCP connection per HttpClient. Send writes bytes
 * as given; Read parses the next response out of buf_ and calls fill for more bytes as needed;
 * WaitClosed checks whether the server ended the connection. buf_ carries bytes past one response
 * over to the next Read, so interim and pipelined responses come out in order. RoundTrip wraps
 * connect, one send and one read.
 */
#include "tests/srv/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace qel::srv::test {

// Host comes first; Content-Length is added only when body is set, so an empty body view still
// gives "Content-Length: 0".
std::string BuildRequest(std::string_view method, std::string_view target, const Headers& headers,
                         std::optional<std::string_view> body) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  if (body) req.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  req.append("\r\n");
  if (body) req.append(*body);
  return req;
}

HttpClient::HttpClient(const std::string& address, int receiveTimeoutMs) {
  auto colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) return;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Example: 1500 ms becomes 1 s plus 500000 µs; the time-outs make recv and send fail instead of
  // blocking.
  timeval tv{receiveTimeoutMs / 1000, (receiveTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HttpClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool HttpClient::Send(std::string_view data) {
  while (!data.empty()) {
    // Loops because send may accept only part of the data.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpClient::fill() {
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<HttpResponse> HttpClient::Read() {
  if (fd_ < 0) return std::nullopt;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  HttpResponse res;
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  auto sp = statusLine.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  // The status is the number after the first space: "HTTP/1.1 404 Not Found" gives 404.
  res.status = std::atoi(statusLine.c_str() + sp + 1);
  // Walks the CRLF-separated lines after the status line; the last line has no CRLF, so it runs to
  // the end of head and the loop then stops. A repeated name keeps its last value.
  while (lineEnd != std::string::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    res.headers[name] = value;
  }
  // 1xx responses carry no body; for the others a missing Content-Length makes atoll read "" and
  // gives 0.
  if (res.status >= 200) {
    size_t length = static_cast<size_t>(std::atoll(res.Header("content-length").c_str()));
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    res.body = buf_.substr(0, length);
    buf_.erase(0, length);
  }
  return res;
}

bool HttpClient::WaitClosed() {
  if (fd_ < 0) return true;
  // Bytes already buffered mean the server sent more, so the connection does not count as closed.
  if (!buf_.empty()) return false;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, 0);
  if (n == 0) return true;
  if (n > 0) return false;
  // A receive time-out sets another errno and so returns false.
  return errno == ECONNRESET || errno == EPIPE;
}

std::optional<HttpResponse> RoundTrip(const std::string& address, const std::string& request) {
  HttpClient c(address);
  if (!c.Connected() || !c.Send(request)) return std::nullopt;
  return c.Read();
}

}  // namespace qel::srv::test
