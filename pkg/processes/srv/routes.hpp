// The request handlers of the upload API, kept apart from the HTTP transport:
// a handler sees one request through Exchange and returns the reply to send.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/io.hpp"
#include "pkg/log/log.hpp"
#include "pkg/processes/saver/stream_saver.hpp"

namespace qel::srv {

// What the transport sends back; headers beyond Content-Type are its business.
struct Reply {
  unsigned status = 200;
  std::string contentType;  // empty: no Content-Type header
  std::string body;
};

// One request as a handler sees it.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual std::string_view Method() const = 0;
  // The request target as received, query included.
  virtual std::string_view Target() const = 0;
  // The first value of a header field, "" when absent.
  virtual std::string_view Header(std::string_view name) const = 0;
  // The peer's address, "ip:port".
  virtual std::string RemoteAddr() const = 0;
  // False when the request carries no body at all (no length, not chunked).
  virtual bool HasBody() const = 0;
  virtual common::Reader& Body() = 0;
  // Nil while the peer is connected; the cancellation error once it has gone.
  virtual common::Error PeerGone() = 0;
};

// nullopt: no status set; the transport closes the connection without a reply.
using Handler = std::function<std::optional<Reply>(Exchange&)>;

class Routes {
 public:
  // token: the whole expected Authorization value, empty when auth is off.
  Routes(std::string token, std::shared_ptr<saver::StreamSaver> saver, log::Logger logger);

  // Dispatches on the exact path; any other path gets the standard 404.
  std::optional<Reply> Serve(Exchange& ex) const;

 private:
  void setupRoutes();
  Handler withTokenAuth(Handler next) const;
  std::optional<Reply> uploadMessageHandler(Exchange& ex) const;
  Reply logAndWriteError(unsigned status, std::string_view msg, log::Fields fields) const;
  bool tokenMatches(std::string_view presented) const;

  std::string token_;
  std::shared_ptr<saver::StreamSaver> saver_;
  log::Logger logger_;
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace qel::srv
