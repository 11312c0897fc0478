// Runs the qel-post binary against a small recording HTTP server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/post/stream_builder.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::post {
namespace {

struct Request {
  std::string head;  // request line and headers, lower-cased
  std::string body;
};

// Accepts connections, reads keep-alive requests with Content-Length bodies,
// records them, answers each with a fixed status.
class RecordingServer {
 public:
  // The zeroed address leaves port 0, so the kernel picks a free loopback port, which getsockname
  // then reads back.
  explicit RecordingServer(int status) : status_(status) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 64);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // Closing the listening socket makes accept fail and ends AcceptLoop; shutting down each
  // connection then makes blocked reads return 0, so every Serve thread returns and can be joined.
  ~RecordingServer() {
    shutdown(lfd_, SHUT_RDWR);
    close(lfd_);
    acceptor_.join();
    std::lock_guard lk(mu_);
    for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    for (auto& t : workers_) t.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/message"; }
  std::vector<Request> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int Connections() { return connections_.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard lk(mu_);
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  // One loop per request on a kept-alive connection: read until the blank line, take
  // Content-Length body bytes, and keep any surplus in buf as the start of the next request.
  void Serve(int fd) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(fd, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, n);
      }
      Request r;
      r.head = buf.substr(0, end);
      // Lower-casing makes header checks case-insensitive, and lower-cases header values too, such
      // as the bearer token.
      std::transform(r.head.begin(), r.head.end(), r.head.begin(), ::tolower);
      buf.erase(0, end + 4);
      size_t cl = 0;
      if (auto p = r.head.find("content-length:"); p != std::string::npos) {
        // 15 is the length of "content-length:"; stoul skips the following spaces and stops at the
        // line end. Without the header the body is empty.
        cl = std::stoul(r.head.substr(p + 15));
      }
      while (buf.size() < cl) {
        ssize_t n = read(fd, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, n);
      }
      r.body = buf.substr(0, cl);
      buf.erase(0, cl);
      {
        std::lock_guard lk(mu_);
        requests_.push_back(std::move(r));
      }
      // An empty body with Content-Length 0 lets the client read the full answer and reuse the
      // connection.
      std::string ans = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\n\r\n";
      if (write(fd, ans.data(), ans.size()) < 0) return;
    }
  }

  int status_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
  std::atomic<int> connections_{0};
};

class PostBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    msg_ = dir_ / "msg.eml";
    testutil::WriteFile(msg_, "From: a@x\r\nSubject: t\r\n\r\nbody\r\n");
    testutil::WriteFile(dir_ / "subj", "subject");
  }
  std::vector<std::string> Args(std::vector<std::string> extra) {
    // Every run has one sender, two recipients and a container whose file holds "subject",
    // matching the envelope that Env builds.
    std::vector<std::string> a = {testutil::BinPath("qel-post"), msg_, "--from", "a@x", "--rcpt",
                                  "b@y", "--rcpt", "c@z", "--container", "0x74:" + (dir_ / "subj")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  Envelope Env() {
    Envelope e;
    e.from = "a@x";
    e.rcpts = {"b@y", "c@z"};
    e.extra = {{0x74, "subject"}};
    return e;
  }
  static std::string ReadAll(const Body& body) {
    BodyReader r(body);
    std::string out;
    uint8_t buf[4096];
    for (;;) {
      // The bytes returned with the final error are appended before stopping, so the last chunk is
      // not lost.
      auto res = r.Read(buf);
      out.append(reinterpret_cast<char*>(buf), res.n);
      if (res.err) break;
    }
    return out;
  }
  testutil::TempDir dir_;
  std::string msg_;
};

TEST_F(PostBinary, OutWritesTheStream) {
  auto r = testutil::Run(Args({"--out", dir_ / "s.bin", "--proto-version", "1"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The expected stream is built with the same protocol version, envelope and message bytes as the
  // binary was given.
  auto want = BuildStream(1, Env(), MessageFromBytes(testutil::ReadFile(msg_)));
  ASSERT_TRUE(want);
  EXPECT_EQ(testutil::ReadFile(dir_ / "s.bin"), ReadAll(*want));
}

TEST_F(PostBinary, PostSendsHeadersAndBody) {
  RecordingServer srv(201);
  auto r = testutil::Run(Args({"--url", srv.Url(), "--token", "T0k"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("201"), std::string::npos);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].head.rfind("post /v1/message http/1.1", 0), 0u) << reqs[0].head;
  EXPECT_NE(reqs[0].head.find("content-type: application/octet-stream"), std::string::npos);
  // The token was sent as T0k; the head is lower-cased, so it is matched as t0k.
  EXPECT_NE(reqs[0].head.find("authorization: bearer t0k"), std::string::npos);
  EXPECT_EQ(reqs[0].head.find("expect:"), std::string::npos);
  // No --proto-version is passed here, so the body must match a stream built with version 2.
  auto want = BuildStream(2, Env(), MessageFromBytes(testutil::ReadFile(msg_)));
  EXPECT_EQ(reqs[0].body, ReadAll(*want));
}

TEST_F(PostBinary, NonCreatedStatusIsPrintedAndFails) {
  RecordingServer srv(422);
  auto r = testutil::Run(Args({"--url", srv.Url()}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("422"), std::string::npos);
  ASSERT_EQ(srv.Requests().size(), 1u);
  // Without --token no authorization header is sent.
  EXPECT_EQ(srv.Requests()[0].head.find("authorization"), std::string::npos);
}

TEST_F(PostBinary, LoadPostsDistinctMessagesOverKeptConnections) {
  RecordingServer srv(201);
  auto r = testutil::Run(Args({"--url", srv.Url(), "--count", "20", "--concurrency", "3"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("messages=20 created=20 non201=0"), std::string::npos) << r.out;
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 20u);
  std::set<std::string> bodies;
  for (const auto& q : reqs) bodies.insert(q.body);
  // Twenty distinct bodies show each message in the load differs from the others.
  EXPECT_EQ(bodies.size(), 20u);
  // Three workers must reuse their connections instead of opening one per message.
  EXPECT_LE(srv.Connections(), 3);
}

TEST_F(PostBinary, LoadWithSamePostsIdenticalStreams) {
  RecordingServer srv(201);
  auto r = testutil::Run(Args({"--url", srv.Url(), "--count", "4", "--same"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::set<std::string> bodies;
  for (const auto& q : srv.Requests()) bodies.insert(q.body);
  // With --same every request carries the same stream.
  EXPECT_EQ(bodies.size(), 1u);
}

TEST_F(PostBinary, LoadCountsNon201) {
  RecordingServer srv(500);
  auto r = testutil::Run(Args({"--url", srv.Url(), "--count", "3"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("non201=3"), std::string::npos) << r.out;
}

TEST_F(PostBinary, UnreachableNodeFails) {
  // The URL uses a port from FreePort, which the test expects to have no listener, so the post
  // must fail and report on stderr.
  int port = testutil::FreePort();
  auto r = testutil::Run(Args({"--url", "http://127.0.0.1:" + std::to_string(port) + "/v1/message"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("post failed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qel::post
