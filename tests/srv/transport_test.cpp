// The HTTP side of uploads: 100-continue, keep-alive, the body limit, read and
// write time-outs, peers that vanish, and many uploads at once.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/srv/server_fixture.hpp"

namespace qel::srv::test {
namespace {

// Splits a request into its head (through the blank line) and its body.
std::pair<std::string, std::string> SplitHead(const std::string& request) {
  auto end = request.find("\r\n\r\n") + 4;
  return {request.substr(0, end), request.substr(end)};
}

Headers With(Headers h, std::pair<std::string, std::string> extra) {
  h.push_back(std::move(extra));
  return h;
}

TEST_F(ServerTest, ExpectContinueGetsContinueThenFinalStatus) {
  Start();
  auto [head, body] = SplitHead(BuildRequest("POST", "/v1/message", With(AuthOctet(), {"Expect", "100-continue"}), "hello"));
  HttpClient c(addr_);
  ASSERT_TRUE(c.Send(head));
  auto cont = c.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send(body));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  ASSERT_EQ(saver_->Calls().size(), 1u);
  EXPECT_EQ(saver_->Calls()[0].data, "hello");

  // A request refused by the checks gets its final status instead of 100.
  auto [badHead, badBody] = SplitHead(BuildRequest(
      "POST", "/v1/message", {{"Content-Type", "application/octet-stream"}, {"Expect", "100-continue"}}, "hello"));
  HttpClient refused(addr_);
  ASSERT_TRUE(refused.Send(badHead));
  res = refused.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

TEST_F(ServerTest, KeepAliveCarriesSeveralRequests) {
  Start();
  HttpClient c(addr_);
  ASSERT_TRUE(c.Send(BuildRequest("POST", "/v1/message", AuthOctet(), "one")));
  auto first = c.Read();
  ASSERT_TRUE(c.Send(BuildRequest("POST", "/v1/message", With(AuthOctet(), {"Transfer-Encoding", "chunked"}),
                                  std::nullopt) + "3\r\ntwo\r\n0\r\n\r\n"));
  auto second = c.Read();
  // An error reply keeps the connection too when its body was read.
  ASSERT_TRUE(c.Send(BuildRequest("GET", "/v1/message", AuthOctet(), std::nullopt)));
  auto third = c.Read();
  ASSERT_TRUE(c.Send(BuildRequest("POST", "/v1/message", AuthOctet(), "four")));
  auto fourth = c.Read();
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(second->status, 201);
  EXPECT_EQ(third->status, 400);
  EXPECT_EQ(fourth->status, 201);
  auto calls = saver_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].data, "one");
  EXPECT_EQ(calls[1].data, "two");
  EXPECT_EQ(calls[2].data, "four");
}

TEST_F(ServerTest, AnnouncedBodyOverLimitFailsAtOnce) {
  Start();
  // Only the head is sent: the refusal must not need the body, nor invite it.
  std::string head = "POST /v1/message HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer secret\r\n"
                     "Content-Type: application/octet-stream\r\nExpect: 100-continue\r\n"
                     "Content-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n";
  HttpClient c(addr_);
  ASSERT_TRUE(c.Send(head));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "failed to save message\n");
  EXPECT_EQ(res->Header("connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
  auto calls = saver_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].size, 0u);
  EXPECT_EQ(calls[0].readErr.Text(), "http: request body too large");
}

TEST_F(ServerTest, ChunkedBodyOverLimitIsCutOff) {
  Start();
  HttpClient c(addr_);
  ASSERT_TRUE(c.Send(BuildRequest("POST", "/v1/message", With(AuthOctet(), {"Transfer-Encoding", "chunked"}),
                                  std::nullopt)));
  // The body goes from a thread of its own so that the reply is read as soon
  // as it comes, whatever happens to the rest of the upload.
  std::thread writer([&] {
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";  // 1 MiB
    for (uint64_t sent = 0; sent <= kMaxBodyBytes; sent += 1 << 20) {
      if (!c.Send(chunk)) return;
    }
    c.Send("0\r\n\r\n");
  });
  auto res = c.Read();
  writer.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "failed to save message\n");
  auto calls = saver_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_LE(calls[0].size, kMaxBodyBytes);
  EXPECT_EQ(calls[0].readErr.Text(), "http: request body too large");
}

TEST_F(ServerTest, ReadTimeoutEndsStalledRequests) {
  Start({.readTimeout = std::chrono::milliseconds(1000)});

  // Stalled in the body: the saver sees a failed read, the peer a closed
  // connection without a reply.
  auto [head, body] = SplitHead(BuildRequest("POST", "/v1/message", AuthOctet(), std::string(1000, 'b')));
  HttpClient stalledBody(addr_);
  ASSERT_TRUE(stalledBody.Send(head + body.substr(0, 10)));
  ASSERT_TRUE(saver_->WaitCalls(1));
  EXPECT_TRUE(saver_->Calls()[0].readErr);
  EXPECT_EQ(saver_->Calls()[0].size, 10u);
  EXPECT_FALSE(stalledBody.Read());

  // Stalled in the head: closed, the saver never called.
  HttpClient stalledHead(addr_);
  ASSERT_TRUE(stalledHead.Send("POST /v1/message HTTP/1.1\r\nHost: test\r\n"));
  EXPECT_TRUE(stalledHead.WaitClosed());

  auto res = Post(BuildRequest("POST", "/v1/message", AuthOctet(), "after"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(saver_->Calls().size(), 2u);
}

TEST_F(ServerTest, WriteTimeoutCoversTheSave) {
  Start({.writeTimeout = std::chrono::milliseconds(300)});
  saver_->Delay(std::chrono::milliseconds(1500));
  HttpClient c(addr_);
  ASSERT_TRUE(c.Send(BuildRequest("POST", "/v1/message", AuthOctet(), "slow")));
  EXPECT_FALSE(c.Read()) << "the reply is due before the save ends";
  ASSERT_EQ(saver_->Calls().size(), 1u);
}

TEST_F(ServerTest, PeerClosingMidUploadFailsTheSaveOnly) {
  Start();
  auto [head, body] = SplitHead(BuildRequest("POST", "/v1/message", AuthOctet(), std::string(100000, 'p')));
  {
    HttpClient c(addr_);
    ASSERT_TRUE(c.Send(head + body.substr(0, 1000)));
    ASSERT_TRUE(saver_->WaitStarted(1));
  }
  ASSERT_TRUE(saver_->WaitCalls(1));
  auto call = saver_->Calls()[0];
  EXPECT_TRUE(call.readErr.Is(common::ErrUnexpectedEOF())) << call.readErr.Text();
  EXPECT_EQ(call.size, 1000u);

  auto res = Post(BuildRequest("POST", "/v1/message", AuthOctet(), "next"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
}

TEST_F(ServerTest, PeerGoneAfterSaveGetsNoStatus) {
  Start();
  saver_->Hold();
  {
    HttpClient c(addr_);
    ASSERT_TRUE(c.Send(BuildRequest("POST", "/v1/message", AuthOctet(), "kept")));
    ASSERT_TRUE(saver_->WaitStarted(1));
  }
  saver_->Release();
  ASSERT_TRUE(saver_->WaitCalls(1));
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return !LogLines("WARN", "message was saved successful, however client close connection").empty(); },
      30000));
  auto line = LogLines("WARN", "message was saved successful, however client close connection")[0];
  EXPECT_NE(line.find(R"("error": "context canceled")"), std::string::npos) << line;
}

TEST_F(ServerTest, ConcurrentUploadsAllSucceed) {
  Start();
  constexpr int kUploads = 32;
  // Every save waits until all of them run at once: a server that handled
  // uploads one at a time would never get there.
  saver_->Rendezvous(kUploads);
  std::vector<std::string> bodies;
  for (int i = 0; i < kUploads; ++i) bodies.push_back(std::to_string(i) + std::string(256 * 1024, 'a' + i % 26));
  std::vector<int> statuses(kUploads, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kUploads; ++i) {
    clients.emplace_back([&, i] {
      auto res = Post(BuildRequest("POST", "/v1/message", AuthOctet(), bodies[i]));
      statuses[i] = res ? res->status : -1;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kUploads; ++i) EXPECT_EQ(statuses[i], 201) << "upload " << i;
  EXPECT_TRUE(saver_->RendezvousReached());
  std::multiset<std::string> got, want(bodies.begin(), bodies.end());
  for (const auto& c : saver_->Calls()) got.insert(c.data);
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace qel::srv::test
