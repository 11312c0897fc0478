#include "pkg/processes/srv/body_reader.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

namespace qel::srv {
namespace {

common::Error ErrorFor(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return ErrBodyTooLarge();
  // The peer went away in the middle of the body.
  if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == asio::error::eof) {
    return common::ErrUnexpectedEOF();
  }
  return common::Errorf("failed to read request body: {}", ec.message());
}

}  // namespace

const common::Error& ErrBodyTooLarge() {
  static const common::Error e = common::Error::New("http: request body too large");
  return e;
}

bool ExpectsContinue(const http::request_header<>& req) {
  if (req.version() < 11) return false;
  for (auto token : http::token_list(req[http::field::expect])) {
    if (beast::iequals(token, "100-continue")) return true;
  }
  return false;
}

BodyReader::BodyReader(ConnStream& conn, RequestParser& parser, uint64_t limit,
                       Deadline readDeadline, Deadline writeDeadline)
    : conn_(conn),
      parser_(parser),
      limit_(limit),
      readDeadline_(readDeadline),
      writeDeadline_(writeDeadline) {}

common::Error BodyReader::fail(common::Error err) {
  err_ = std::move(err);
  return err_;
}

// Runs before the first read: a body announced larger than the limit fails
// before a byte of it is asked for; a chunked one is cut off by the parser.
common::Error BodyReader::start() {
  auto length = parser_.content_length();
  if (length && *length > limit_) return ErrBodyTooLarge();
  parser_.body_limit(limit_);
  if (parser_.is_done() || !ExpectsContinue(parser_.get())) return {};
  http::response<http::empty_body> cont{http::status::continue_, 11};
  auto ec = conn_.Await(writeDeadline_, [&](auto handler) {
    http::async_write(conn_.Stream(), cont, std::move(handler));
  });
  if (ec) return common::Errorf("failed to send 100 Continue: {}", ec.message());
  return {};
}

common::IoResult BodyReader::Read(std::span<uint8_t> buf) {
  if (err_) return {0, err_};
  if (!started_) {
    started_ = true;
    if (auto err = start()) return {0, fail(std::move(err))};
  }
  if (parser_.is_done()) return {0, common::ErrEOF()};
  if (buf.empty()) return {0, {}};
  for (;;) {
    auto& body = parser_.get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    auto ec = conn_.Await(readDeadline_, [&](auto handler) {
      http::async_read_some(conn_.Stream(), conn_.Buffer(), parser_, std::move(handler));
    });
    const size_t n = buf.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return {n, fail(ErrorFor(ec))};
    if (n > 0) return {n, {}};
    // Only framing (a chunk header) was read: go on until data or the end.
    if (parser_.is_done()) return {0, common::ErrEOF()};
  }
}

}  // namespace qel::srv
