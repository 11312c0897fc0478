/*
 * Runs a loopback HTTP/1.1 server on a port the kernel picks, records each request it parses and
 * answers according to the current mode. The constructor binds and starts the acceptor thread, and
 * each accepted connection then gets its own thread running Serve. Serve reads requests one after
 * another from a per-connection buffer, appends them to requests_ under mu_, wakes waiters on cv_,
 * and replies with 200, 429 or 500, or in Hang mode waits until stopping. mu_ guards the mode, the
 * recorded requests, the connection list and the thread list, and cv_ serves both WaitForCount and
 * the Hang wait. Stop shuts the sockets down so blocked accept and recv calls return, then joins
 * every thread before closing descriptors.
 */
#include "tests/sentry/receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <stdexcept>

namespace qel::sentry::testing {
namespace {

// Lower-cases byte by byte; the unsigned char cast keeps tolower defined for bytes above 127.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips spaces, tabs, CR and LF from both ends; an empty or all-whitespace string gives ""
// because b is npos.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Loops because send may write only part of the data; MSG_NOSIGNAL makes a closed peer give a
// false return instead of raising SIGPIPE.
bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads one request from fd into req, keeping extra bytes in buf. False at
// end of connection.
bool ReadRequest(int fd, std::string& buf, Request& req) {
  char chunk[4096];
  size_t end;
  // Reads until the blank line that ends the header block is buffered; bytes past it stay in buf
  // for the body or for the next pipelined request.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::istringstream head(buf.substr(0, end));
  // Drops the head and its four-byte terminator, so buf now starts at the body.
  buf.erase(0, end + 4);
  std::string line;
  // The first line is the request line; only method and target are taken.
  std::getline(head, line);
  std::istringstream first(line);
  first >> req.method >> req.target;
  // getline splits on \n, so header lines still end in \r, which Trim removes; lines without a
  // colon are skipped and a repeated name keeps its last value.
  while (std::getline(head, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    req.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
  }
  size_t length = 0;
  // Without Content-Length the body is empty; std::stoul throws on a value that is not a number.
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
  while (buf.size() < length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  // Exactly length bytes form the body; anything after them is left in buf for the next request on
  // this connection.
  req.body = buf.substr(0, length);
  buf.erase(0, length);
  return true;
}

}  // namespace

// Splits the envelope body on newlines into envelope header, item header and payload, and parses
// only the third line as JSON; parse throws when that line is missing or not JSON.
nlohmann::json Request::Event() const {
  std::istringstream in(body);
  std::string header, item, event;
  std::getline(in, header);
  std::getline(in, item);
  std::getline(in, event);
  return nlohmann::json::parse(event);
}

Receiver::Receiver() {
  // SOCK_CLOEXEC keeps the listening socket out of child processes started while the receiver
  // runs.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The zeroed addr leaves port 0, so the kernel picks a free port, which getsockname reads back
  // into port_.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("receiver: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, once listenFd_ and port_ are set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Receiver::~Receiver() { Stop(); }

std::string Receiver::Dsn(const std::string& key, const std::string& project) const {
  return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + "/" + project;
}

// Takes effect for requests read after the call, because Serve copies the mode under mu_ per
// request.
void Receiver::SetMode(Mode m, int retryAfterSeconds) {
  std::lock_guard lk(mu_);
  mode_ = m;
  retryAfter_ = retryAfterSeconds;
}

// Returns a copy, so the caller can read it without holding mu_.
std::vector<Request> Receiver::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t Receiver::Count() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

// False when the time-out passes first; the predicate also covers requests recorded before the
// call and spurious wakeups.
bool Receiver::WaitForCount(size_t n, int timeoutMs) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= n; });
}

void Receiver::AcceptLoop() {
  for (;;) {
    // Blocks until a connection arrives or Stop shuts listenFd_ down, which makes accept fail and
    // ends the loop.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // the listening socket was shut down
    }
    std::lock_guard lk(mu_);
    // Checked under mu_ so that a connection accepted while Stop runs is closed here; Stop has
    // already shut down the listed connections, and a late one would leave its thread blocked in
    // recv.
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void Receiver::Serve(int fd) {
  std::string buf;
  for (;;) {
    Request req;
    if (!ReadRequest(fd, buf, req)) return;
    Mode mode;
    int retryAfter;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      mode = mode_;
      retryAfter = retryAfter_;
    }
    cv_.notify_all();
    std::string resp;
    // Hang never replies: the thread waits on cv_ until Stop sets stopping_, leaving the client's
    // request open.
    if (mode == Mode::Hang) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_; });
      return;
    }
    if (mode == Mode::RateLimit) {
      resp = "HTTP/1.1 429 Too Many Requests\r\nRetry-After: " + std::to_string(retryAfter) +
             "\r\nContent-Length: 0\r\n\r\n";
    } else if (mode == Mode::ServerError) {
      resp = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    } else {
      // Count() takes mu_ itself, so it must stay outside the locked block above; the id is the
      // number of requests recorded so far across all connections.
      std::string body = "{\"id\":\"" + std::to_string(Count()) + "\"}";
      resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // On success the loop reads the next request on the same connection.
    if (!WriteAll(fd, resp)) return;
  }
}

// A second call returns at once because stopping_ is already set.
void Receiver::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // The acceptor is joined before threads_ is taken, so no thread can be appended after the swap.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  // Connections are closed only after every Serve thread using them has been joined.
  for (int fd : conns_) ::close(fd);
  ::close(listenFd_);
}

}  // namespace qel::sentry::testing
