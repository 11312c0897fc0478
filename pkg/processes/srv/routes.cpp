/*
 * Request routing and the upload handler. Serve looks up the exact path, query stripped, in a map
 * filled once by setupRoutes with the single "/<kAPIVersion>/message" route, wrapped in a token
 * check when a token is set. The upload handler checks method, content type and the presence of a
 * body, streams the body into the saver, maps its failure to 422 or 500, and returns no reply when
 * the peer left after the save.
 */
#include "pkg/processes/srv/routes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "pkg/processes/srv/server.hpp"
#include "pkg/protocol/stream.hpp"
#include "pkg/sentry/sentry.hpp"

namespace qel::srv {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// A string of only whitespace yields an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // Each char goes through unsigned char first, as std::tolower takes no negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Routing looks at the path only, as the target's query does not name a route.
std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

Routes::Routes(std::string token, std::shared_ptr<saver::StreamSaver> saver, log::Logger logger)
    : token_(std::move(token)), saver_(std::move(saver)), logger_(std::move(logger)) {
  setupRoutes();
}

void Routes::setupRoutes() {
  Handler upload = [this](Exchange& ex) { return uploadMessageHandler(ex); };
  // An empty token leaves the route without any auth check.
  if (!token_.empty()) upload = withTokenAuth(std::move(upload));
  routes_.emplace(fmt::format("/{}/message", kAPIVersion), std::move(upload));
}

std::optional<Reply> Routes::Serve(Exchange& ex) const {
  // The map's std::less<> allows lookup by string_view without building a string.
  auto it = routes_.find(PathOf(ex.Target()));
  if (it == routes_.end()) return Reply{404, std::string(kTextPlain), "404 page not found\n"};
  return it->second(ex);
}

// Compares in constant time for a given length, so the token cannot be
// guessed byte by byte from response times; only its length can leak.
bool Routes::tokenMatches(std::string_view presented) const {
  // CRYPTO_memcmp compares a fixed length, so differing lengths are rejected first.
  if (presented.size() != token_.size()) return false;
  return CRYPTO_memcmp(presented.data(), token_.data(), token_.size()) == 0;
}

Handler Routes::withTokenAuth(Handler next) const {
  return [this, next = std::move(next)](Exchange& ex) -> std::optional<Reply> {
    // The trimmed header must equal the whole expected value, for example "Bearer abc".
    if (tokenMatches(TrimSpace(ex.Header("Authorization")))) return next(ex);
    // The presented value is never logged: it may be a near-miss of the secret.
    logger_.Warn("unauthorized request", {log::String("host", ex.RemoteAddr()),
                                          log::String("uri", ex.Target()),
                                          log::String("method", ex.Method())});
    // The 401 has no Content-Type and an empty body.
    return Reply{401, "", ""};
  };
}

std::optional<Reply> Routes::uploadMessageHandler(Exchange& ex) const {
  // A method other than POST gets a bare 400 and is not logged.
  if (ex.Method() != "POST") return Reply{400, "", ""};

  // The whole lowercased value is compared, so parameters such as "; charset=x" are rejected.
  std::string contentType = Lower(ex.Header("Content-Type"));
  if (contentType != kOctetStream) {
    return logAndWriteError(400, "wrong content type", {log::String("got", contentType)});
  }
  if (!ex.HasBody()) return logAndWriteError(400, "empty body not allowed", {});

  auto saved = saver_->Save(ex.Body());
  if (!saved) {
    const common::Error& err = saved.error();
    sentry::CaptureException(err);
    // Only the saver's wrong-stream-header error maps to 422; every other failure is a 500.
    unsigned status = err.Is(protocol::ErrWrongStreamHeader()) ? 422 : 500;
    return logAndWriteError(status, "failed to save message", {log::Err(err)});
  }

  // The message is kept, but no reply is sent: nullopt makes the transport close the connection.
  if (common::Error gone = ex.PeerGone()) {
    logger_.Warn("message was saved successful, however client close connection", {log::Err(gone)});
    return std::nullopt;
  }
  return Reply{201, "", ""};
}

Reply Routes::logAndWriteError(unsigned status, std::string_view msg, log::Fields fields) const {
  logger_.Error(msg, fields);
  // The error text doubles as the reply body, with a trailing newline.
  return Reply{status, std::string(kTextPlain), std::string(msg) + "\n"};
}

}  // namespace qel::srv
