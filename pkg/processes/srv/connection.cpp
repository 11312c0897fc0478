/*
 * Serves one client connection on the calling thread. Serve attaches the descriptor and runs
 * serveRequests, which loops once per request: it waits for bytes, reads the head with a fresh
 * parser, wraps it in a RequestExchange for the routes, and writes the reply with a keep-alive
 * decision. A malformed head gets a 400 or 431 reply and ends the connection. The idle_ flag is
 * set only during the wait between requests, so the CloseIfIdle task posted by the server closes
 * the socket only then.
 */
#include "pkg/processes/srv/connection.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <exception>
#include <string_view>

#include "pkg/processes/srv/body_reader.hpp"
#include "pkg/processes/srv/server.hpp"

namespace qel::srv {
namespace {

// Request heads up to 1 MiB, the usual default of HTTP servers; no other
// limit is set on them.
constexpr uint32_t kHeaderLimit = 1 << 20;

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// Errors of the HTTP parser itself (a malformed request), as opposed to I/O.
bool IsParseError(const beast::error_code& ec) {
  // Any http::error value gives Beast's HTTP error category, so this test picks out the parser's
  // own errors; end_of_stream and partial_message share that category but mean the peer closed, so
  // they count as I/O.
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A limit of zero or less gives no deadline; otherwise, for example, from t with 30s gives t+30s.
Deadline After(common::Clock::time_point from, std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return from + limit;
}

// One request as the routes see it.
class RequestExchange : public Exchange {
 public:
  // The body reader gets the request's read deadline, so reading the body counts against the same
  // read time-out as the head.
  RequestExchange(ConnStream& conn, RequestParser& parser, Deadline readDeadline,
                  Deadline writeDeadline)
      : conn_(conn),
        parser_(parser),
        body_(conn, parser, kMaxBodyBytes, readDeadline, writeDeadline) {}

  std::string_view Method() const override { return View(parser_.get().method_string()); }
  std::string_view Target() const override { return View(parser_.get().target()); }
  std::string_view Header(std::string_view name) const override {
    const auto& req = parser_.get();
    auto it = req.find(beast::string_view(name.data(), name.size()));
    return it == req.end() ? std::string_view() : View(it->value());
  }
  std::string RemoteAddr() const override { return conn_.RemoteAddr(); }
  // A "Content-Length: 0" header still counts as a body here, since only the presence of a length
  // is tested.
  bool HasBody() const override { return parser_.content_length().has_value() || parser_.chunked(); }
  common::Reader& Body() override { return body_; }
  common::Error PeerGone() override { return conn_.PeerGone() ? common::ErrCanceled() : common::Error(); }

  bool BodyFailed() const { return body_.Failed(); }

 private:
  ConnStream& conn_;
  RequestParser& parser_;
  BodyReader body_;
};

beast::error_code WriteReply(ConnStream& conn, const Reply& reply, unsigned version,
                             bool keepAlive, Deadline deadline) {
  // The reply uses the request's HTTP version; prepare_payload sets Content-Length from the string
  // body, and nosniff is sent only when a content type is.
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.contentType.empty()) {
    res.set(http::field::content_type, reply.contentType);
    res.set("X-Content-Type-Options", "nosniff");
  }
  res.body() = reply.body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return conn.Await(deadline, [&](auto handler) {
    http::async_write(conn.Stream(), res, std::move(handler));
  });
}

}  // namespace

Connection::Connection(const ConnectionSettings& settings) : settings_(settings) {}

void Connection::Serve(const tcp& protocol, tcp::socket::native_handle_type fd,
                       common::Clock::time_point acceptedAt) {
  // Attach has already closed the descriptor when it fails, so there is nothing to serve or close.
  if (conn_.Attach(protocol, fd)) return;
  try {
    serveRequests(acceptedAt);
  } catch (const std::exception& e) {
    // A failing request must not take the whole server down.
    settings_.logger->Error("http: panic serving connection",
                            {log::String("host", conn_.RemoteAddr()), log::String("error", e.what())});
  }
  // Reached however serveRequests ended, including after an exception.
  conn_.Close();
}

void Connection::CloseIfIdle() {
  // Runs on the connection's thread, so idle_ is read without a lock; a connection busy with a
  // request is left open.
  conn_.Post([this] {
    if (idle_) conn_.Close();
  });
}

void Connection::ForceClose() {
  conn_.Post([this] { conn_.Close(); });
}

void Connection::serveRequests(common::Clock::time_point acceptedAt) {
  for (bool first = true;; first = false) {
    // The first request's time runs from the accept, a later one's from its
    // first byte; the wait for that byte is bounded by the read time-out too.
    auto requestStart = first ? acceptedAt : common::Clock::now();
    // Bytes of a pipelined request already in the buffer skip the idle wait.
    if (conn_.Buffer().size() == 0) {
      idle_ = true;
      // Checked before each wait so that a shutdown stops keep-alive before a new wait begins.
      if (settings_.closing->load()) return;
      auto ec = conn_.ReadIntoBuffer(After(requestStart, settings_.readTimeout));
      idle_ = false;
      if (ec) return;
      // A later request's time restarts at its first byte.
      if (!first) requestStart = common::Clock::now();
    }
    const Deadline readDeadline = After(requestStart, settings_.readTimeout);

    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the body limit is applied by BodyReader, after the checks
    auto ec = conn_.Await(readDeadline, [&](auto handler) {
      http::async_read_header(conn_.Stream(), conn_.Buffer(), parser, std::move(handler));
    });
    if (ec) {
      if (!IsParseError(ec)) return;  // gone, timed out or closed
      Reply bad = ec == http::error::header_limit
                      ? Reply{431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large"}
                      : Reply{400, "text/plain; charset=utf-8", "400 Bad Request"};
      // The body of the bad request is never read, so after a successful write the connection
      // drains it before closing.
      if (!WriteReply(conn_, bad, 11, false, After(common::Clock::now(), settings_.writeTimeout))) {
        conn_.CloseAfterReply(true);
      }
      return;
    }

    const Deadline writeDeadline = After(common::Clock::now(), settings_.writeTimeout);
    RequestExchange exchange(conn_, parser, readDeadline, writeDeadline);
    auto reply = settings_.routes->Serve(exchange);
    if (!reply) return;  // the peer has gone: nothing to answer

    // Without a finished parser the unread rest of the body would be parsed as the next request,
    // so keep-alive also needs the body fully read, no body failure and a server that is not
    // closing.
    const bool keepAlive = parser.get().keep_alive() && parser.is_done() &&
                           !exchange.BodyFailed() && !settings_.closing->load();
    // A failed write ends the connection.
    if (WriteReply(conn_, *reply, parser.get().version(), keepAlive, writeDeadline)) return;
    // With keep-alive the loop goes on to the next request.
    if (!keepAlive) {
      conn_.CloseAfterReply(!parser.is_done());
      return;
    }
  }
}

}  // namespace qel::srv
