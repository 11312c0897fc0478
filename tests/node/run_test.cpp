// The run command through the real program: start-up record, process list,
// and the stop on SIGINT/SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "tests/node/node_fixture.hpp"

namespace qel::nodetest {
namespace {

// Bounds both the wait for expected output and the wait for the process to exit.
constexpr int kStopTimeoutMs = 60000;

class RunTest : public NodeTest {
 protected:
  // Starts `run` in the background with PROCESSES_TO_RUN set.
  std::unique_ptr<testutil::Process> Start(const std::string& processes) {
    const std::string path = WriteConfig();
    // Stdout and stderr go to the files out and err in the temporary directory, which Out and Err
    // reread while the process runs.
    return std::make_unique<testutil::Process>(
        std::vector<std::string>{testutil::BinPath("qel-node"), "run", "--config", path},
        std::map<std::string, std::string>{{"PROCESSES_TO_RUN", processes}}, dir / "out", dir / "err");
  }
  std::string Out() const { return testutil::ReadFile(dir / "out"); }
  std::string Err() const { return testutil::ReadFile(dir / "err"); }

  // Waits until the program has written `text`.
  bool WaitForOutput(const std::string& text) {
    // Polls Out until the text appears; false means the timeout passed first.
    return testutil::WaitFor([&] { return Out().find(text) != std::string::npos; }, kStopTimeoutMs);
  }
};

TEST_F(RunTest, StopsOnSignalAfterCancellingTheGlobalContext) {
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = Start("idle");
    // Signalling only after "node is starting" makes sure the logger is running and the records
    // below can appear.
    ASSERT_TRUE(WaitForOutput("node is starting")) << Out();
    node->Signal(c.sig);
    auto r = node->Wait(kStopTimeoutMs);
    EXPECT_EQ(r.exit_code, 0) << Out() << Err();
    const std::string out = Out();
    const int got = FindRecord(out, std::string("INFO\tgot signal, stop execution\t{\"signal\": \"") + c.name + "\"}");
    const int cancel = FindRecord(out, "INFO\tcalling global cancel fn");
    EXPECT_NE(got, -1) << out;
    // The cancel record must be on the line right after the signal record.
    EXPECT_EQ(cancel, got + 1) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(Err(), "");
  }
}

TEST_F(RunTest, StartupRecordHasVersionAndMaskedConfiguration) {
  auto node = Start("idle");
  ASSERT_TRUE(WaitForOutput("node is starting"));
  node->Signal(SIGTERM);
  ASSERT_EQ(node->Wait(kStopTimeoutMs).exit_code, 0);
  const std::string out = Out();
  const auto lines = Lines(out);
  // The console lines of the loading, then the first record of the logger.
  const std::string prelude = Prelude(dir / "config.yaml");
  ASSERT_EQ(out.rfind(prelude, 0), 0u) << out;
  // Indexing by the number of prelude lines picks the first line after the prelude, which must be
  // the startup record.
  const std::string& first = lines[Lines(prelude).size()];
  // The config is rendered as a struct dump in which the token and address hash key show only as
  // ****.
  static const std::regex record(
      std::string("^") + kTimeRe +
      R"(DEBUG\tnode is starting\t\{"version": "version=[^,"]+, date=[^"]+", "config": "\{Server:\{Address:127\.0\.0\.1:0 Token:\*\*\*\* Insecure:false .*AddressHashKey:\*\*\*\*\}.*\}"\}$)");
  EXPECT_TRUE(std::regex_match(first, record)) << first;
  EXPECT_EQ(out.find(kToken), std::string::npos);
  EXPECT_EQ(out.find(kHashKey), std::string::npos);
  EXPECT_EQ(Err().find(kToken), std::string::npos);
}

TEST_F(RunTest, WarnLevelHidesStartupRecord) {
  cfg["logger"]["level"] = "warn";
  auto node = Start("idle");
  // At warn level "node is starting" never appears, so the wait is on the prelude's last console
  // line instead.
  ASSERT_TRUE(WaitForOutput("read config from"));
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(kStopTimeoutMs).exit_code, 0);
  // The whole output is the prelude: the debug startup record and the info records about the
  // signal are all filtered out.
  EXPECT_EQ(Out(), Prelude(dir / "config.yaml"));  // info records are below warn too
}

TEST_F(RunTest, AProcessNamedTwiceRunsTwiceAndBothStop) {
  auto node = Start("idle,idle");
  ASSERT_TRUE(WaitForOutput("node is starting"));
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(kStopTimeoutMs).exit_code, 0) << Out();
}

// A signal that comes while the node is still starting is acted on once the
// listener runs: the node still stops in order.
TEST_F(RunTest, SignalDuringStartupStopsTheNodeInOrder) {
  auto node = Start("idle");
  // The signal is sent right after the first console line, before the config is read and the
  // listener starts.
  ASSERT_TRUE(WaitForOutput("[INFO]: loading variables from"));
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(kStopTimeoutMs).exit_code, 0) << Out();
  EXPECT_NE(FindRecord(Out(), "INFO\tcalling global cancel fn"), -1) << Out();
}

TEST_F(RunTest, UnknownProcessNameIsFatal) {
  const struct {
    const char* list;
    const char* name;
  } cases[] = {{"idle, idle", " idle"}, {"idle,", ""}, {"bogus", "bogus"}, {"Idle", "Idle"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto node = Start(c.list);
    // No signal is sent: the node must end on its own with exit code 1.
    auto r = node->Wait(kStopTimeoutMs);
    EXPECT_EQ(r.exit_code, 1) << Out();
    const auto lines = Lines(Out());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(IsRecord(lines.back(), std::string("FATAL\tunknown process\t{\"process\": \"") + c.name + "\"}"))
        << lines.back();
    EXPECT_EQ(Out().back(), '\n');
  }
}

}  // namespace
}  // namespace qel::nodetest
