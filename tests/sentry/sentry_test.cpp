// The module's calls as the node makes them, against a real HTTP receiver:
// what an event carries, the switches that turn reporting off, the panic path
// in-process and through a child that really dies of it.
#include "pkg/sentry/sentry.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <sstream>
#include <stdexcept>

#include "pkg/helpers/helpers.hpp"
#include "pkg/log/log.hpp"
#include "pkg/sentry/hub.hpp"
#include "pkg/sentry/internal.hpp"
#include "pkg/version/version.hpp"
#include "tests/sentry/receiver.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::sentry {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Receiver;

// The log line of the record with this level and message, "" when none.
std::string FindRecord(const std::string& log, const std::string& level, const std::string& msg) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::string key = "\t" + level + "\t" + msg;
    auto at = line.find(key);
    // The message must end the line or be followed by a tab, so a record whose message only starts
    // with msg does not match; the first matching line is returned.
    if (at != std::string::npos && (at + key.size() == line.size() || line[at + key.size()] == '\t'))
      return line;
  }
  return "";
}

// Yields a context that is already cancelled, so ListenAndFlush takes its shutdown path at once.
common::Context Cancelled() {
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  cancel();
  return ctx;
}

class SentryTest : public ::testing::Test {
 protected:
  // Each test logs at debug level into its own temporary file, so FindRecord can search that
  // test's records.
  void SetUp() override { log::InitLogger("debug", false, {logPath}); }
  void TearDown() override {
    // Resets the module's global state and points the logger back at stdout, so the next test
    // starts uninitialized and stops writing to this test's file.
    detail::Reset();
    log::InitLogger("info", false, {"stdout"});
  }

  std::string Log() const { return testutil::ReadFile(logPath); }

  // Points at this test's receiver and stubs localIP, so the ip_address tag is predictable.
  detail::InitParams Params() const {
    detail::InitParams p;
    p.enabled = true;
    p.dsn = receiver.Dsn();
    p.hostname = "node1.example.net";
    p.localIP = [] { return common::Result<std::string>("192.0.2.10"); };
    return p;
  }

  testutil::TempDir tmp;
  // tmp is declared before logPath, so it already exists when logPath is built from it.
  std::string logPath = tmp / "node.log";
  Receiver receiver;
};

TEST_F(SentryTest, ErrorEventArrivesWithScopeTagsAndClientSettings) {
  detail::InitWith(Params());
  ASSERT_TRUE(Enabled());
  ConfigureScope({{"storage_id", "st-1"}});
  LogErrorAndCaptureException(common::Errorf("failed to save: {}", common::Error::New("disk full")));
  // Flush returns after the envelope has reached the receiver, so Requests() below holds it.
  ASSERT_TRUE(Flush(20s));

  EXPECT_NE(FindRecord(Log(), "ERROR", "error").find("\"error\": \"failed to save: disk full\""),
            std::string::npos)
      << Log();
  auto reqs = receiver.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  // The DSN's project "42" becomes the envelope endpoint path.
  EXPECT_EQ(r.target, "/api/42/envelope/");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(r.headers.at("x-sentry-auth"),
            fmt::format("Sentry sentry_version=7, sentry_client=qel-node/{}, sentry_key=pubkey",
                        version::Version()));
  auto ev = r.Event();
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["platform"], "native");
  // Params leaves environment unset, and the event carries "dev".
  EXPECT_EQ(ev["environment"], "dev");
  EXPECT_EQ(ev["release"], version::Full());
  EXPECT_EQ(ev["server_name"], "node1.example.net");
  EXPECT_EQ(ev["tags"]["storage_id"], "st-1");
  EXPECT_EQ(ev["tags"]["ip_address"], "192.0.2.10");
  // The last exception value carries the full wrapped message.
  EXPECT_EQ(ev["exception"]["values"].back()["value"], "failed to save: disk full");
}

TEST_F(SentryTest, MessageEventCarriesTextLevelAndEnvironment) {
  auto p = Params();
  p.environment = "staging";
  detail::InitWith(p);
  CaptureMessage("quota reached", "warning");
  ASSERT_TRUE(Flush(20s));
  ASSERT_EQ(receiver.Count(), 1u);
  auto ev = receiver.Requests()[0].Event();
  EXPECT_EQ(ev["message"]["formatted"], "quota reached");
  EXPECT_EQ(ev["level"], "warning");
  EXPECT_EQ(ev["environment"], "staging");
  EXPECT_FALSE(ev.contains("exception"));
}

TEST_F(SentryTest, HubCopyKeepsTheTagsOfItsTimeAndItsOwn) {
  detail::InitWith(Params());
  ConfigureScope({{"storage_id", "old"}});
  // The clone keeps the scope as it was then: the later ConfigureScope reaches only the hub, and
  // the tag set on the copy stays off the hub.
  Hub copy = CurrentHub().Clone();
  ConfigureScope({{"storage_id", "new"}});
  copy.SetTag("component", "Saver");
  ASSERT_NE(copy.CaptureMessage("from copy", Level::Info), "");
  // Flushing between the two captures fixes the request order, so reqs[0] is the copy's event.
  ASSERT_TRUE(Flush(20s));
  ASSERT_NE(CurrentHub().CaptureMessage("from hub", Level::Info), "");
  ASSERT_TRUE(Flush(20s));

  auto reqs = receiver.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto fromCopy = reqs[0].Event(), fromHub = reqs[1].Event();
  EXPECT_EQ(fromCopy["tags"]["storage_id"], "old");
  EXPECT_EQ(fromCopy["tags"]["component"], "Saver");
  EXPECT_EQ(fromHub["tags"]["storage_id"], "new");
  EXPECT_FALSE(fromHub["tags"].contains("component"));
}

TEST_F(SentryTest, DisabledSendsNothingButStillLogs) {
  auto p = Params();
  p.enabled = false;
  // With enabled false there is no client and scope tags are not kept, but errors still reach the
  // log.
  detail::InitWith(p);
  EXPECT_FALSE(Enabled());
  EXPECT_NE(FindRecord(Log(), "DEBUG", "sentry disabled"), "") << Log();
  EXPECT_EQ(CurrentHub().GetClient(), nullptr);

  ConfigureScope({{"storage_id", "st-1"}});
  EXPECT_TRUE(CurrentHub().GetTags().empty());
  LogErrorAndCaptureException(common::Error::New("boom"));
  CaptureMessage("hello");
  CaptureExceptionAndFlush(common::Error::New("bye"));
  detail::ListenAndFlush(Cancelled(), 1s);
  EXPECT_NE(FindRecord(Log(), "ERROR", "error").find("\"error\": \"boom\""), std::string::npos) << Log();
  // When reporting is disabled, ListenAndFlush writes no flush record.
  EXPECT_EQ(FindRecord(Log(), "INFO", "flushing all messages before exit"), "");

  // A panic goes on untouched.
  try {
    // The inner catch makes the exception current, which CapturePanicAndRethrow needs in order to
    // rethrow it.
    try {
      throw std::runtime_error("untouched");
    } catch (...) {
      detail::CapturePanicAndRethrow(1s, 1s);
    }
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "untouched");
  }
  EXPECT_EQ(FindRecord(Log(), "INFO", "flush panic to sentry"), "");
  EXPECT_EQ(receiver.Count(), 0u);
}

TEST_F(SentryTest, DisabledDomainHostMakesNoClientButFollowsEnabled) {
  auto p = Params();
  p.hostname = std::string("node7.") + kDisabledDomain;
  // A host under kDisabledDomain keeps Enabled() true and scope tags working, but with no client
  // nothing reaches the receiver; the exit flush is still logged.
  detail::InitWith(p);
  std::string rec =
      FindRecord(Log(), "DEBUG", fmt::format("sentry disabled for hosts of domain {}", kDisabledDomain));
  EXPECT_NE(rec.find(fmt::format("\"hostname\": \"node7.{}\"", kDisabledDomain)), std::string::npos) << Log();
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(CurrentHub().GetClient(), nullptr);

  ConfigureScope({{"storage_id", "st-1"}});
  EXPECT_EQ(CurrentHub().GetTags().at("storage_id"), "st-1");
  LogErrorAndCaptureException(common::Error::New("boom"));
  detail::ListenAndFlush(Cancelled(), 1s);
  EXPECT_NE(FindRecord(Log(), "INFO", "flushing all messages before exit").find("\"component\": \"sentry\""),
            std::string::npos)
      << Log();
  EXPECT_EQ(receiver.Count(), 0u);
}

TEST_F(SentryTest, DisabledHostPatternMatchesOnlyNamesUnderTheDomain) {
  const std::string d = kDisabledDomain;
  std::string dotless = d;
  // Replacing the dots checks that the pattern treats them literally rather than as any-character
  // wildcards.
  std::replace(dotless.begin(), dotless.end(), '.', 'x');
  struct Case {
    std::string host;
    bool match;
  } const cases[] = {
      {"host." + d, true},
      {"a.b.host." + d, true},
      {d, false},
      {"host" + d, false},
      {"host." + d + ".evil", false},
      {"host." + dotless, false},  // the dots are literal
      {"", false},
  };
  // Only names with at least one label and a dot before the domain match; the bare domain, a name
  // joined to it without a dot, a suffix after it and the empty string all fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(helpers::StringMatch(detail::DisabledHostPattern(), c.host), c.match);
  }
}

TEST_F(SentryTest, InvalidDsnIsLoggedAndTheNodeRunsOn) {
  auto p = Params();
  p.dsn = "ftp://key@host/1";
  // The init error is logged and no client is made; Flush with nothing to send still returns true.
  detail::InitWith(p);
  EXPECT_NE(FindRecord(Log(), "ERROR", "failed to initialize sentry")
                .find("\"error\": \"invalid DSN: unsupported scheme \\\"ftp\\\"\""),
            std::string::npos)
      << Log();
  EXPECT_EQ(CurrentHub().GetClient(), nullptr);
  CaptureMessage("dropped");
  EXPECT_TRUE(Flush(1s));
}

TEST_F(SentryTest, EmptyDsnFallsBackToSentryDsnVariable) {
  auto p = Params();
  p.dsn = "";
  ::setenv("SENTRY_DSN", receiver.Dsn("envkey").c_str(), 1);
  detail::InitWith(p);
  ::unsetenv("SENTRY_DSN");
  CaptureMessage("via env");
  ASSERT_TRUE(Flush(20s));
  ASSERT_EQ(receiver.Count(), 1u);
  EXPECT_NE(receiver.Requests()[0].headers.at("x-sentry-auth").find("sentry_key=envkey"), std::string::npos);

  // Neither given: a client exists but sends nothing.
  detail::Reset();
  detail::InitWith(p);
  EXPECT_NE(CurrentHub().GetClient(), nullptr);
  // An empty id shows the event was not sent, so Count stays at 1.
  EXPECT_EQ(CurrentHub().CaptureMessage("nowhere", Level::Info), "");
  EXPECT_TRUE(Flush(1s));
  EXPECT_EQ(receiver.Count(), 1u);
}

TEST_F(SentryTest, FailedAddressLookupIsLoggedAndTagIsEmpty) {
  auto p = Params();
  p.localIP = [] {
    return common::Result<std::string>(
        common::Fail(common::Error::New("could not determine local IP address")));
  };
  detail::InitWith(p);
  EXPECT_NE(FindRecord(Log(), "ERROR", "failed to get IP address")
                .find("\"error\": \"could not determine local IP address\""),
            std::string::npos)
      << Log();
  CaptureException(common::Error::New("boom"));
  ASSERT_TRUE(Flush(20s));
  ASSERT_EQ(receiver.Count(), 1u);
  // A failed lookup is logged, and the tag is present with an empty value.
  EXPECT_EQ(receiver.Requests()[0].Event()["tags"]["ip_address"], "");
}

TEST_F(SentryTest, PanicIsReportedFlushedAndRethrownUnchanged) {
  detail::InitWith(Params());
  std::exception_ptr original;
  const std::exception* caught = nullptr;
  try {
    try {
      throw std::out_of_range("index 7");
    } catch (...) {
      original = std::current_exception();
      detail::CapturePanicAndRethrow(20s, 1s);
    }
  } catch (const std::out_of_range& e) {
    // Comparing addresses shows that the very same exception object is rethrown, not a copy.
    caught = &e;
    try {
      std::rethrow_exception(original);
    } catch (const std::out_of_range& o) {
      EXPECT_EQ(&o, caught) << "the same exception object goes on";
    }
  }
  ASSERT_NE(caught, nullptr);
  EXPECT_NE(FindRecord(Log(), "INFO", "flush panic to sentry").find("\"flush\": true"), std::string::npos)
      << Log();
  ASSERT_EQ(receiver.Count(), 1u);
  auto ev = receiver.Requests()[0].Event();
  EXPECT_EQ(ev["level"], "fatal");
  EXPECT_EQ(ev["exception"]["values"][0]["type"], "std::out_of_range");
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "index 7");
  // A panic is sent at level fatal and marked as not handled.
  EXPECT_EQ(ev["exception"]["values"][0]["mechanism"]["handled"], false);
}

TEST_F(SentryTest, ShutdownAndPanicFlushesKeepTheirLimitsWhenReceiverHangs) {
  receiver.SetMode(Receiver::Mode::Hang);
  detail::InitWith(Params());
  CaptureMessage("stuck");
  // Waits until the stuck request is in flight, so the timings below measure flushes against a
  // receiver that never answers.
  ASSERT_TRUE(receiver.WaitForCount(1, 10'000));

  auto start = Clock::now();
  detail::ListenAndFlush(Cancelled(), 300ms);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_NE(FindRecord(Log(), "INFO", "flushing all messages before exit"), "") << Log();

  CaptureMessage("queued behind the stuck one");
  start = Clock::now();
  try {
    try {
      throw std::runtime_error("late");
    } catch (...) {
      detail::CapturePanicAndRethrow(300ms, 300ms);
    }
  } catch (const std::runtime_error&) {
  }
  EXPECT_LT(Clock::now() - start, 5s);
  // "flush": false in the log shows the panic flush gave up at its limit.
  EXPECT_NE(FindRecord(Log(), "INFO", "flush panic to sentry").find("\"flush\": false"), std::string::npos)
      << Log();
}

// A child process that lets a reported exception escape a thread must still
// die of it, and the report must have left before it did.
TEST_F(SentryTest, CrashInAChildIsReportedAndTheChildAborts) {
  // Runs the probe binary with this receiver's DSN and debug logging; the test expects it to die
  // by SIGABRT only after its report was sent.
  auto r = testutil::Run({testutil::BinPath("sentry_crash_probe"), receiver.Dsn(), "debug"});
  EXPECT_EQ(r.signal, SIGABRT) << "exit " << r.exit_code << "\n" << r.out << r.err;
  EXPECT_NE(FindRecord(r.out, "INFO", "flush panic to sentry").find("\"flush\": true"), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("[Sentry] "), std::string::npos) << "debug lines go to standard error";
  ASSERT_EQ(receiver.Count(), 1u);
  auto ev = receiver.Requests()[0].Event();
  EXPECT_EQ(ev["level"], "fatal");
  EXPECT_EQ(ev["environment"], "probe");
  EXPECT_EQ(ev["tags"]["storage_id"], "probe-storage");
  EXPECT_EQ(ev["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "probe panic");
}

}  // namespace
}  // namespace qel::sentry
