// The upload handler as the peer sees it: routing, the token check, the
// request checks, the saver outcome mapped to a status, and the log records.
#include <gtest/gtest.h>

#include "pkg/protocol/stream.hpp"
#include "tests/srv/server_fixture.hpp"

namespace qel::srv::test {
namespace {

// The cases show the order of the checks: a null saver is reported even when the token is empty or
// insecure mode is on, and an empty token is accepted only when insecure is true.
TEST(NewAPIHTTPServerTest, RefusesMissingSaverFirstThenEmptyToken) {
  auto saver = std::make_shared<TestSaver>();
  struct Case {
    std::shared_ptr<saver::StreamSaver> saver;
    std::string token;
    bool insecure;
    std::string err;  // "" when construction succeeds
  } cases[] = {
      {nullptr, "", false, "saver is nil"},
      {nullptr, "t", true, "saver is nil"},
      {saver, "", false, "token is empty"},
      {saver, "", true, ""},
      {saver, "t", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err + " token=" + c.token + " insecure=" + std::to_string(c.insecure));
    // Only the constructor's result is checked here, so the server is never run.
    auto s = NewAPIHTTPServer("127.0.0.1:0", c.token, c.insecure, {}, {}, c.saver);
    if (c.err.empty()) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.err);
    }
  }
}

// Takes the list by value, so each call returns a fresh list and the caller's list stays
// unchanged.
Headers With(Headers h, std::pair<std::string, std::string> extra) {
  h.push_back(std::move(extra));
  return h;
}

// Each case is a raw request sent with Post, checked on status, reply body, and whether the saver
// got one more call. The cases show the order of the checks: routing first (GET / with no token
// gets 404), then the token (an unauthenticated GET gets 401), then method and content type (the
// same GET with a token gets 400).
TEST_F(ServerTest, StatusTable) {
  Start();
  const Headers octet = {{"Content-Type", "application/octet-stream"}};
  // Builds the octet-stream header plus an Authorization header carrying exactly the given value,
  // so each token variant differs from the others only there.
  const auto auth = [&](std::string value) { return With(octet, {"Authorization", std::move(value)}); };
  const Headers ok = AuthOctet();
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
    bool saved;
  } cases[] = {
      {"no authorization", BuildRequest("POST", "/v1/message", octet, "abc"), 401, "", false},
      {"wrong token", BuildRequest("POST", "/v1/message", auth("Bearer wrong"), "abc"), 401, "", false},
      {"token prefix only", BuildRequest("POST", "/v1/message", auth("Bearer secre"), "abc"), 401, "", false},
      {"token with more", BuildRequest("POST", "/v1/message", auth("Bearer secretX"), "abc"), 401, "", false},
      {"lowercase bearer", BuildRequest("POST", "/v1/message", auth("bearer secret"), "abc"), 401, "", false},
      {"token without prefix", BuildRequest("POST", "/v1/message", auth("secret"), "abc"), 401, "", false},
      {"blanks around the right value", BuildRequest("POST", "/v1/message", auth(" \t Bearer secret \t "), "abc"),
       201, "", true},
      {"unauthenticated GET", BuildRequest("GET", "/v1/message", {}, std::nullopt), 401, "", false},
      {"authenticated GET", BuildRequest("GET", "/v1/message", ok, std::nullopt), 400, "", false},
      {"authenticated PUT", BuildRequest("PUT", "/v1/message", ok, "abc"), 400, "", false},
      {"text/plain", BuildRequest("POST", "/v1/message", {{"Authorization", "Bearer secret"}, {"Content-Type", "text/plain"}}, "abc"),
       400, "wrong content type\n", false},
      {"content type with a parameter",
       BuildRequest("POST", "/v1/message",
                    {{"Authorization", "Bearer secret"}, {"Content-Type", "application/octet-stream; charset=utf-8"}}, "abc"),
       400, "wrong content type\n", false},
      {"upper-case content type",
       BuildRequest("POST", "/v1/message", {{"Authorization", "Bearer secret"}, {"Content-Type", "Application/Octet-Stream"}}, "abc"),
       201, "", true},
      {"no content type", BuildRequest("POST", "/v1/message", {{"Authorization", "Bearer secret"}}, "abc"), 400,
       "wrong content type\n", false},
      {"no body at all", BuildRequest("POST", "/v1/message", ok, std::nullopt), 400, "empty body not allowed\n", false},
      {"empty body reaches the saver", BuildRequest("POST", "/v1/message", ok, ""), 201, "", true},
      {"chunked body", BuildRequest("POST", "/v1/message", With(ok, {"Transfer-Encoding", "chunked"}), std::nullopt) +
                           "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       201, "", true},
      {"query string", BuildRequest("POST", "/v1/message?x=1", ok, "abc"), 201, "", true},
      {"other path", BuildRequest("POST", "/v1/messages", ok, "abc"), 404, "404 page not found\n", false},
      {"other version", BuildRequest("POST", "/v2/message", ok, "abc"), 404, "404 page not found\n", false},
      {"path case", BuildRequest("POST", "/V1/message", ok, "abc"), 404, "404 page not found\n", false},
      {"other path without token", BuildRequest("GET", "/", {}, std::nullopt), 404, "404 page not found\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The saver is shared by all cases and keeps every earlier call, so the count is taken before
    // each request and compared against that.
    size_t before = saver_->Calls().size();
    auto res = Post(c.request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    // Only refused requests get a body here, and each such body comes as text/plain with a utf-8
    // charset.
    if (!c.body.empty()) {
      EXPECT_EQ(res->Header("content-type"), "text/plain; charset=utf-8");
    }
    auto calls = saver_->Calls();
    ASSERT_EQ(calls.size(), before + (c.saved ? 1 : 0));
    if (c.saved) {
      // Every saved case except this one sends "abc", either whole or as the chunks "ab" and "c",
      // so the expected data is picked by the case name.
      bool empty = c.name == "empty body reaches the saver";
      EXPECT_EQ(calls.back().data, empty ? "" : "abc");
      // TestSaver leaves readErr empty when the reader ends at EOF, so this asserts that the body
      // ended cleanly.
      EXPECT_FALSE(calls.back().readErr) << calls.back().readErr.Text();
    }
  }
}

// With header checking on, TestSaver reads the stream header itself. A header it cannot read at
// all maps to 500, and one it reads but refuses maps to 422. A saver error wrapping
// protocol::ErrWrongStreamHeader also maps to 422, and any other saver error maps to 500.
TEST_F(ServerTest, SaverFailureMapsToStatus) {
  Start();
  saver_->CheckHeader(true);
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string body;
    common::Error failWith;
    int status;
  } cases[] = {
      {"empty body: the header cannot be read", "", {}, 500},
      {"short header", "\xEA\xFF"s, {}, 500},
      {"wrong magic", "abcdefgh", {}, 422},
      {"unsupported version", "\xEA\xFF\xE6\x03rest"s, {}, 422},
      {"good stream", "\xEA\xFF\xE6\x01rest"s, {}, 201},
      {"wrapped wrong header from the saver", "\xEA\xFF\xE6\x02"s,
       common::Errorf("failed to serialize: {}", protocol::ErrWrongStreamHeader()), 422},
      {"any other failure", "\xEA\xFF\xE6\x02"s, common::Error::New("failed to safe to db: disk full"), 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on every case, so the first five cases reset it to no error and it never leaks from one
    // case into the next.
    saver_->FailWith(c.failWith);
    auto res = Post(BuildRequest("POST", "/v1/message", AuthOctet(), c.body));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 201) {
      EXPECT_EQ(res->body, "");
    } else {
      EXPECT_EQ(res->body, "failed to save message\n");
      EXPECT_EQ(res->Header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // Six of the seven cases fail. In the failure list, index 2 is the "wrong magic" case and index
  // 5 is the "any other failure" case. TestSaver words its own header failure as "failed to
  // serialize: wrong stream header", the same text as the wrapped error in the sixth case.
  auto failed = LogLines("ERROR", "failed to save message");
  ASSERT_EQ(failed.size(), 6u);
  EXPECT_NE(failed[2].find(R"("error": "failed to serialize: wrong stream header")"), std::string::npos) << failed[2];
  EXPECT_NE(failed[5].find(R"("error": "failed to safe to db: disk full")"), std::string::npos) << failed[5];
  EXPECT_NE(failed[5].find(R"("component": "APIHTTPServer")"), std::string::npos) << failed[5];
}

// Three refused requests: a bad token, a wrong method and a wrong content type. Only the bad token
// and the wrong content type leave records.
TEST_F(ServerTest, LogRecords) {
  Start();
  // This request has no Content-Type but stops at the token check, so it yields only the
  // unauthorized warning.
  auto res = Post(BuildRequest("POST", "/v1/message?x=1", {{"Authorization", "Bearer hunter2-guess"}}, "abc"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  res = Post(BuildRequest("GET", "/v1/message", AuthOctet(), std::nullopt));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // Checked before the next request, so the only request that could have logged this is the GET
  // refused with 400.
  EXPECT_TRUE(LogLines("ERROR", "wrong content type").empty()) << "a wrong method is not logged";
  res = Post(BuildRequest("POST", "/v1/message", {{"Authorization", "Bearer secret"}, {"Content-Type", "Text/Plain; Charset=UTF-8"}}, "abc"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);

  auto start = LogLines("INFO", "start server");
  ASSERT_EQ(start.size(), 1u);
  for (const char* f : {R"("component": "APIHTTPServer")", R"("method": "Run")", R"("address": "127.0.0.1:0")",
                        R"("apiVersion": "v1")"}) {
    EXPECT_NE(start[0].find(f), std::string::npos) << f << " in " << start[0];
  }
  auto unauthorized = LogLines("WARN", "unauthorized request");
  ASSERT_EQ(unauthorized.size(), 1u);
  for (const char* f : {R"("component": "APIHTTPServer")", R"("host": "127.0.0.1:)", R"("uri": "/v1/message?x=1")",
                        R"("method": "POST")"}) {
    EXPECT_NE(unauthorized[0].find(f), std::string::npos) << f << " in " << unauthorized[0];
  }
  EXPECT_EQ(Log().find("hunter2"), std::string::npos) << "the presented token must never be logged";

  auto wrongType = LogLines("ERROR", "wrong content type");
  ASSERT_EQ(wrongType.size(), 1u);
  // The record carries the received value lowercased: "Text/Plain; Charset=UTF-8" is logged as
  // "text/plain; charset=utf-8".
  EXPECT_NE(wrongType[0].find(R"("got": "text/plain; charset=utf-8")"), std::string::npos) << wrongType[0];
  // The content-type refusal does not also produce an empty-body record.
  EXPECT_TRUE(LogLines("ERROR", "empty body not allowed").empty());
}

// A token is configured but insecure mode is on. Both a missing and a wrong Authorization header
// reach the saver, and neither is logged as unauthorized.
TEST_F(ServerTest, InsecureNeedsNoToken) {
  Start({.token = "secret", .insecure = true});
  const Headers octet = {{"Content-Type", "application/octet-stream"}};
  for (const auto& h : {octet, With(octet, {"Authorization", "Bearer wrong"})}) {
    auto res = Post(BuildRequest("POST", "/v1/message", h, "abc"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
  }
  EXPECT_EQ(saver_->Calls().size(), 2u);
  EXPECT_TRUE(LogLines("WARN", "unauthorized request").empty());
}

}  // namespace
}  // namespace qel::srv::test
