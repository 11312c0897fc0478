// Runs the real server on 127.0.0.1 (an ephemeral port) with a TestSaver and
// its log written to a file of the test's own temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/context.hpp"
#include "pkg/log/log.hpp"
#include "pkg/processes/srv/server.hpp"
#include "tests/srv/http_client.hpp"
#include "tests/srv/test_saver.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::srv::test {

// The token the server gets by default and AuthOctet sends.
inline constexpr const char* kToken = "secret";

struct ServerOptions {
  std::string token = kToken;
  bool insecure = false;
  std::chrono::milliseconds readTimeout{0};
  std::chrono::milliseconds writeTimeout{0};
  // Port 0 lets the system pick a port; Start reads the real address from BoundAddress.
  std::string address = "127.0.0.1:0";
};

// Headers for an authorized binary upload; BuildRequest adds Content-Length itself.
inline Headers AuthOctet() {
  return {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/octet-stream"}};
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = dir_ / "server.log";
    log::InitLogger("debug", false, {logPath_});
    saver_ = std::make_shared<TestSaver>();
  }
  void TearDown() override { Stop(); }

  // Run blocks, so it gets its own thread, and Start waits up to 30 s for a bound address before
  // setting addr_.
  void Start(const ServerOptions& o = {}) {
    auto s = NewAPIHTTPServer(o.address, o.token, o.insecure, o.readTimeout, o.writeTimeout, saver_);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    std::tie(ctx_, cancel_) = common::WithCancel(common::Context::Background());
    runner_ = std::thread([this] {
      server_->Run(ctx_);
      // Atomic because the runner thread sets it while the test thread reads it.
      runReturned_ = true;
    });
    ASSERT_TRUE(testutil::WaitFor([&] { return !server_->BoundAddress().empty(); }, 30000));
    addr_ = server_->BoundAddress();
  }

  void Cancel() {
    if (cancel_) cancel_();
  }
  void JoinRun() {
    if (runner_.joinable()) runner_.join();
  }
  // Cancel makes Run return, and its thread is joined before the saver is released and server_
  // destroyed, so nothing uses them afterwards.
  void Stop() {
    Cancel();
    JoinRun();
    saver_->Release();
    server_.reset();
  }

  std::optional<HttpResponse> Post(const std::string& request) { return RoundTrip(addr_, request); }

  std::string Log() const { return testutil::ReadFile(logPath_); }
  // Log lines of this level ("INFO", "WARN", "ERROR") and message.
  std::vector<std::string> LogLines(const std::string& level, const std::string& msg) const {
    std::vector<std::string> out;
    std::istringstream in(Log());
    std::string needle = "\t" + level + "\t" + msg;
    for (std::string line; std::getline(in, line);) {
      auto at = line.find(needle);
      if (at == std::string::npos) continue;
      auto after = at + needle.size();
      if (after == line.size() || line[after] == '\t') out.push_back(line);
    }
    return out;
  }

  testutil::TempDir dir_;
  std::string logPath_;
  std::shared_ptr<TestSaver> saver_;
  std::unique_ptr<APIHTTPServer> server_;
  // Starts as Background, so ctx_ is valid before Start replaces it.
  common::Context ctx_ = common::Context::Background();
  common::CancelFunc cancel_;
  std::thread runner_;
  std::atomic<bool> runReturned_{false};
  std::string addr_;
};

}  // namespace qel::srv::test
