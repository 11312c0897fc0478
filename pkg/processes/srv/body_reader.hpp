// The request body as a common::Reader: pulls it from the connection straight
// into the caller's buffer through Beast's buffer_body parser, so a body of any
// size passes through without being held in memory. It enforces the body limit,
// sends "100 Continue" before the first read when the client asked for it, and
// turns transport failures into errors the saver can wrap.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "pkg/common/io.hpp"
#include "pkg/processes/srv/conn_stream.hpp"

namespace qel::srv {

namespace http = beast::http;
using RequestParser = http::request_parser<http::buffer_body>;

// "http: request body too large".
const common::Error& ErrBodyTooLarge();

class BodyReader : public common::Reader {
 public:
  BodyReader(ConnStream& conn, RequestParser& parser, uint64_t limit, Deadline readDeadline,
             Deadline writeDeadline);

  common::IoResult Read(std::span<uint8_t> buf) override;

  // True once a read failed: the rest of the body is unknown, so the
  // connection cannot carry another request.
  bool Failed() const { return static_cast<bool>(err_); }

 private:
  common::Error start();
  common::Error fail(common::Error err);

  ConnStream& conn_;
  RequestParser& parser_;
  uint64_t limit_;
  Deadline readDeadline_;
  Deadline writeDeadline_;
  bool started_ = false;
  common::Error err_;
};

// Whether the request asks for "100 Continue" before it sends its body.
bool ExpectsContinue(const http::request_header<>& req);

}  // namespace qel::srv
