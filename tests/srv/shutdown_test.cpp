// The server's life: graceful stop on the end of the context, and a listening
// address that cannot be bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/srv/server_fixture.hpp"

namespace qel::srv::test {
namespace {

// The idle client finishes one request and keeps its connection open, while the busy client's
// request is held inside the saver. After Cancel, new connections are refused and the idle one is
// closed. The held request still completes with 201 and Connection: close.
TEST_F(ServerTest, GracefulStopLetsRequestInProgressFinish) {
  Start();
  HttpClient idle(addr_);
  ASSERT_TRUE(idle.Send(BuildRequest("POST", "/v1/message", AuthOctet(), "first")));
  auto res = idle.Read();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201);

  saver_->Hold();
  HttpClient busy(addr_);
  ASSERT_TRUE(busy.Send(BuildRequest("POST", "/v1/message", AuthOctet(), "in flight")));
  // The first request already counted one start, so two starts means the held request has reached
  // the saver.
  ASSERT_TRUE(saver_->WaitStarted(2));

  Cancel();
  // Run returns as soon as the listener is closed, with the save still held.
  ASSERT_TRUE(testutil::WaitFor([&] { return runReturned_.load(); }, 30000));
  // Joined only after Run has returned, so the checks below see the state after the listener
  // closed.
  JoinRun();
  HttpClient late(addr_);
  EXPECT_FALSE(late.Connected()) << "new connections are refused";
  EXPECT_TRUE(idle.WaitClosed()) << "an idle keep-alive connection is closed";

  saver_->Release();
  res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->Header("connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  server_.reset();  // returns once nothing runs any more

  EXPECT_EQ(LogLines("INFO", "context is node, stopping").size(), 1u);
  auto finished = LogLines("WARN", "http server finished with error");
  ASSERT_EQ(finished.size(), 1u);
  // Even this graceful stop is logged as a warning carrying the "http: Server closed" error.
  EXPECT_NE(finished[0].find(R"("error": "http: Server closed")"), std::string::npos) << finished[0];
  auto calls = saver_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].data, "in flight");
}

TEST_F(ServerTest, ContextEndedBeforeRunStopsAtOnce) {
  auto s = NewAPIHTTPServer("127.0.0.1:0", kToken, false, {}, {}, saver_);
  ASSERT_TRUE(s);
  // The context is cancelled before Run, so Run stops at once and still logs the same warning as a
  // graceful stop.
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  cancel();
  (*s)->Run(ctx);
  s->reset();
  auto finished = LogLines("WARN", "http server finished with error");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_NE(finished[0].find(R"("error": "http: Server closed")"), std::string::npos) << finished[0];
}

TEST_F(ServerTest, ListensOnTheConfiguredAddressForms) {
  for (std::string address : {":0", "localhost:0", "[::]:0"}) {
    SCOPED_TRACE(address);
    Start({.address = address});
    std::string port = addr_.substr(addr_.rfind(':') + 1);
    auto res = RoundTrip("127.0.0.1:" + port, BuildRequest("POST", "/v1/message", AuthOctet(), "abc"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    // Stopped at the end of each round so the next Start begins afresh.
    Stop();
  }
}

// A port held by a listener of the test's own.
class HeldPort {
 public:
  // Binds loopback with port 0 so the kernel picks a free port, then listens so the port stays
  // taken; getsockname reads the chosen port back.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Cases are a port already held by HeldPort and an address without a port. Run returns on its own,
// BoundAddress stays empty, and each failure is logged with its listen error.
TEST_F(ServerTest, UnusableAddressEndsRunAtOnce) {
  HeldPort held;
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(held.Port()),
       "listen tcp 127.0.0.1:" + std::to_string(held.Port()) + ": bind: Address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto s = NewAPIHTTPServer(c.address, kToken, false, {}, {}, saver_);
    ASSERT_TRUE(s);
    (*s)->Run(common::Context::Background());  // returns without being stopped
    EXPECT_EQ((*s)->BoundAddress(), "");
  }
  auto finished = LogLines("WARN", "http server finished with error");
  ASSERT_EQ(finished.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(finished[i].find("\"error\": \"" + cases[i].error + "\""), std::string::npos) << finished[i];
  }
  // Nothing cancelled the context, so no stopping record appears.
  EXPECT_TRUE(LogLines("INFO", "context is node, stopping").empty());
}

}  // namespace
}  // namespace qel::srv::test
