// The HTTP server of the upload API: an accept loop on the Run thread, one
// thread per connection (see connection.hpp), and a stop task that turns the
// end of the context into a graceful shutdown: the listener closes at once,
// idle keep-alive connections are closed, requests in progress may finish
// (their replies close the connection), and whatever is left when the limit
// passes is closed by force.
#include "pkg/processes/srv/server.hpp"

#include <openssl/crypto.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "pkg/log/log.hpp"
#include "pkg/processes/srv/connection.hpp"
#include "pkg/processes/srv/routes.hpp"

namespace qel::srv {
namespace {

constexpr std::chrono::milliseconds kFirstAcceptRetry{5};
constexpr std::chrono::milliseconds kLastAcceptRetry{1000};

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[v6]:port" or ":port" (all interfaces).
common::Result<HostPort> SplitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return common::Failf("address {}: missing port in address", address);
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return common::Failf("address {}: too many colons in address", address);
  }
  return HostPort{std::move(host), std::move(port)};
}

}  // namespace

const common::Error& ErrServerClosed() {
  static const common::Error e = common::Error::New("http: Server closed");
  return e;
}

struct APIHTTPServer::Impl {
  Impl(std::string address, std::string token, std::chrono::nanoseconds readTimeout,
       std::chrono::nanoseconds writeTimeout, std::shared_ptr<saver::StreamSaver> saver)
      : address(std::move(address)),
        logger(log::Instance().With({log::String("component", "APIHTTPServer")})),
        routes(std::move(token), std::move(saver), logger),
        readTimeout(readTimeout),
        writeTimeout(writeTimeout) {}

  void watch(const common::Context& ctx);
  common::Error listenAndServe();
  common::Error listen();
  void acceptNext();
  void startConnection(tcp::socket& socket);
  void shutdown(std::chrono::nanoseconds limit);

  const std::string address;
  const log::Logger logger;
  const Routes routes;
  const std::chrono::nanoseconds readTimeout;
  const std::chrono::nanoseconds writeTimeout;
  std::atomic<bool> closing{false};

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Connection>> conns;  // guarded by mu
  int running = 0;                              // connection threads alive; guarded by mu
  bool stopRequested = false;                   // the context ended; guarded by mu
  bool destroying = false;                      // guarded by mu
  std::string bound;                            // guarded by mu

  // Used on the Run thread only (shutdown posts to acceptIoc).
  asio::io_context acceptIoc;
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer retryTimer{acceptIoc};
  std::chrono::milliseconds retryDelay{0};

  std::thread stopper;
  common::DoneRegistration stopWatch;
};

// The stop task: waits for the context to end, then shuts the server down.
void APIHTTPServer::Impl::watch(const common::Context& ctx) {
  stopWatch = ctx.OnDone([this] {
    std::lock_guard lk(mu);
    stopRequested = true;
    cv.notify_all();
  });
  stopper = std::thread([this] {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [this] { return stopRequested || destroying; });
      if (!stopRequested) return;
    }
    logger.Info("context is node, stopping");
    shutdown(kShutdownTimeout);
  });
}

common::Error APIHTTPServer::Impl::listen() {
  auto hp = SplitHostPort(address);
  if (!hp) return common::Errorf("listen tcp {}: {}", address, hp.error().Text());

  beast::error_code ec;
  tcp::resolver resolver(acceptIoc);
  auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return common::Errorf("listen tcp {}: lookup {}: {}", address, hp->host,
                          ec ? ec.message() : "no addresses");
  }
  // A name with several addresses listens on its first IPv4 one, so that
  // "localhost" means 127.0.0.1 even where ::1 comes first.
  tcp::endpoint ep = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      ep = r.endpoint();
      break;
    }
  }
  acceptor.emplace(acceptIoc);
  if (hp->host.empty()) {
    // All interfaces: one dual-stack socket where IPv6 exists, else IPv4.
    ep = tcp::endpoint(tcp::v6(), ep.port());
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      beast::error_code ignored;
      acceptor->close(ignored);
      ep = tcp::endpoint(tcp::v4(), ep.port());
      ec.clear();
    }
  }
  if (!acceptor->is_open()) acceptor->open(ep.protocol(), ec);
  if (ec) return common::Errorf("listen tcp {}: socket: {}", address, ec.message());
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(ep, ec);
  if (ec) return common::Errorf("listen tcp {}: bind: {}", address, ec.message());
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Errorf("listen tcp {}: listen: {}", address, ec.message());
  return {};
}

common::Error APIHTTPServer::Impl::listenAndServe() {
  if (closing.load()) return ErrServerClosed();
  if (auto err = listen()) {
    if (acceptor) {
      beast::error_code ignored;
      acceptor->close(ignored);
    }
    return err;
  }
  {
    std::lock_guard lk(mu);
    // A shutdown that came while listening started has posted its close of
    // the acceptor; it runs as soon as acceptIoc does.
    beast::error_code ec;
    auto ep = acceptor->local_endpoint(ec);
    if (!ec) bound = EndpointText(ep);
  }
  acceptNext();
  acceptIoc.run();
  return ErrServerClosed();
}

void APIHTTPServer::Impl::acceptNext() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor->is_open()) return;  // shut down: the loop ends
    if (ec) {
      // Out of descriptors and the like: wait and try again, as such
      // conditions usually clear.
      retryDelay = retryDelay.count() == 0 ? kFirstAcceptRetry : std::min(retryDelay * 2, kLastAcceptRetry);
      logger.Warn(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), retryDelay.count()));
      retryTimer.expires_after(retryDelay);
      retryTimer.async_wait([this](beast::error_code waitEc) {
        if (!waitEc && acceptor->is_open()) acceptNext();
      });
      return;
    }
    retryDelay = std::chrono::milliseconds(0);
    startConnection(socket);
    acceptNext();
  });
}

void APIHTTPServer::Impl::startConnection(tcp::socket& socket) {
  const auto acceptedAt = common::Clock::now();
  beast::error_code ec;
  const tcp protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;  // already reset by the peer
  ConnectionSettings settings{&routes, readTimeout, writeTimeout, &closing, &logger};
  auto conn = std::make_shared<Connection>(settings);
  tcp::socket::native_handle_type fd;
  {
    std::lock_guard lk(mu);
    if (closing.load()) return;  // accepted as the shutdown began: drop it
    fd = socket.release(ec);
    if (ec) return;
    conns.insert(conn);
    ++running;
  }
  auto serve = [this, conn, protocol, fd, acceptedAt]() mutable {
    conn->Serve(protocol, fd, acceptedAt);
    // The saver drew random bytes on this thread: free OpenSSL's per-thread
    // state now, while the thread still counts as running, so that a process
    // exiting right after the stop does not find it unreleased.
    OPENSSL_thread_stop();
    {
      std::lock_guard lk(mu);
      conns.erase(conn);
    }
    conn.reset();
    std::lock_guard lk(mu);
    --running;
    cv.notify_all();
  };
  try {
    std::thread(std::move(serve)).detach();
  } catch (const std::system_error& e) {
    logger.Error("failed to start connection thread", {log::String("error", e.what())});
    ::close(fd);
    std::lock_guard lk(mu);
    conns.erase(conn);
    --running;
    cv.notify_all();
  }
}

void APIHTTPServer::Impl::shutdown(std::chrono::nanoseconds limit) {
  const auto deadline = common::Clock::now() + limit;
  std::unique_lock lk(mu);
  closing.store(true);
  asio::post(acceptIoc, [this] {
    beast::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    retryTimer.cancel();
  });
  for (const auto& c : conns) c->CloseIfIdle();
  if (cv.wait_until(lk, deadline, [this] { return running == 0; })) return;
  for (const auto& c : conns) c->ForceClose();
  cv.wait(lk, [this] { return running == 0; });
}

APIHTTPServer::APIHTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

APIHTTPServer::~APIHTTPServer() {
  impl_->stopWatch = common::DoneRegistration();
  {
    std::lock_guard lk(impl_->mu);
    impl_->destroying = true;
    impl_->cv.notify_all();
  }
  if (impl_->stopper.joinable()) impl_->stopper.join();
  // Nothing runs any more unless Run ended without a stop; then stop now.
  impl_->shutdown(kShutdownTimeout);
}

void APIHTTPServer::Run(const common::Context& ctx) {
  // A peer that goes away mid-write must cost an error, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->watch(ctx);
  impl_->logger.Info("start server", {log::String("method", "Run"), log::String("address", impl_->address),
                                      log::String("apiVersion", kAPIVersion)});
  common::Error err = impl_->listenAndServe();
  impl_->logger.Warn("http server finished with error", {log::Err(err)});
}

std::string APIHTTPServer::BoundAddress() const {
  std::lock_guard lk(impl_->mu);
  return impl_->bound;
}

common::Result<std::unique_ptr<APIHTTPServer>> NewAPIHTTPServer(
    const std::string& address, const std::string& token, bool insecure,
    std::chrono::nanoseconds readTimeout, std::chrono::nanoseconds writeTimeout,
    std::shared_ptr<saver::StreamSaver> saver) {
  if (!saver) return common::Fail(common::Error::New("saver is nil"));
  if (!insecure && token.empty()) return common::Fail(common::Error::New("token is empty"));
  std::string expected = insecure ? std::string() : "Bearer " + token;
  auto impl = std::make_unique<APIHTTPServer::Impl>(address, std::move(expected), readTimeout,
                                                    writeTimeout, std::move(saver));
  return std::make_unique<APIHTTPServer>(std::move(impl));
}

}  // namespace qel::srv
