// What a real process shows: the fallback logger on standard error, the
// default logger, fatal records and the console lines, through log_probe.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/log/log_test_util.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::log {
namespace {

using testing::Lines;
using testing::Split;

// Builds the argument vector with the log_probe binary's path first and the test's arguments after
// it, then runs it. Each test picks a probe mode by the first argument and reads the exit code and
// the captured standard output and standard error from the RunResult.
testutil::RunResult Probe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testutil::BinPath("log_probe")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Run(argv);
}

// Parses each line as its own JSON document with exceptions turned off. A malformed line becomes a
// discarded value, fails the is_object expectation with the line shown, and is still pushed, so
// the result always has one entry per line.
std::vector<nlohmann::json> JSONLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  for (const auto& line : Lines(text)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << line;
    out.push_back(j);
  }
  return out;
}

TEST(Fallback, UnopenableOutputGivesJSONOnStandardError) {
  testutil::TempDir dir;
  // The parent directory "missing" is never created, so opening this file output fails and the
  // probe's logger has to fall back.
  std::string path = dir / "missing/node.log";
  auto r = Probe({"fallback", path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Nothing reaches standard output but the one error line, although
  // "stdout" was among the outputs.
  EXPECT_EQ(r.out, "ERROR: failed to init logger open " + path + ": No such file or directory\n");
  auto recs = JSONLines(r.err);
  ASSERT_EQ(recs.size(), 2u) << r.err;  // info level: the debug record is dropped

  const auto& info = recs[0];
  EXPECT_EQ(info["level"], "info");
  EXPECT_TRUE(info["ts"].is_number_float()) << info.dump();
  // The ts field is seconds since the epoch as a floating value. The bound only shows it is a
  // current wall-clock time in seconds, not zero.
  EXPECT_GT(info["ts"].get<double>(), 1.6e9);
  // regex_match must match the whole string, so caller has to be exactly the probe's relative
  // source path and a line number, with nothing before or after it.
  EXPECT_TRUE(std::regex_match(info["caller"].get<std::string>(),
                               std::regex(R"(log/log_probe\.cpp:\d+)")))
      << info["caller"];
  EXPECT_EQ(info["msg"], "probe info");
  EXPECT_EQ(info["component"], "probe");
  EXPECT_EQ(info["k"], "v");
  EXPECT_EQ(info["n"], 7);
  // Only the error record below carries a stack trace; an info record must not have the key at
  // all.
  EXPECT_FALSE(info.contains("stacktrace"));

  const auto& err = recs[1];
  EXPECT_EQ(err["level"], "error");
  EXPECT_EQ(err["msg"], "probe error");
  EXPECT_EQ(err["error"], "boom");
  // The stack trace is a single non-empty string field, not an array of frames.
  ASSERT_TRUE(err["stacktrace"].is_string());
  EXPECT_FALSE(err["stacktrace"].get<std::string>().empty());
}

TEST(Fallback, IdenticalRecordsAreSampled) {
  auto r = Probe({"sample", "250"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  int same_info = 0, other = 0, same_warn = 0;
  for (const auto& j : JSONLines(r.err)) {
    // The ternary picks the counter to increment: "same message" at info level goes to same_info,
    // and at any other level to same_warn.
    if (j["msg"] == "same message") ++(j["level"] == "info" ? same_info : same_warn);
    if (j["msg"] == "other message") ++other;
  }
  // 100 + the 200th in one second; a stalled machine may start a second
  // window during the burst, which still drops most of it.
  EXPECT_GE(same_info, 101);
  EXPECT_LE(same_info, 201);
  // A different message and the same text at another level each have their own sampling counters,
  // so each of them passes once.
  EXPECT_EQ(other, 1);
  EXPECT_EQ(same_warn, 1);
}

TEST(DefaultLogger, InfoLevelOnStandardOutputWithoutCaller) {
  auto r = Probe({"default"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The default logger writes only to standard output, so nothing may appear on standard error.
  EXPECT_EQ(r.err, "");
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  auto first = Split(lines[0], '\t');
  // The console line has tab-separated time, level, message and fields. Four parts show that no
  // caller column is printed.
  ASSERT_EQ(first.size(), 4u);
  EXPECT_TRUE(std::regex_match(first[0], std::regex(testing::kTimeRegex)));
  EXPECT_EQ(first[1] + "|" + first[2] + "|" + first[3], "INFO|default info|{\"b\": true}");
  // A record without fields has no trailing fields column, and ends_with skips over the timestamp.
  EXPECT_TRUE(lines[1].ends_with("\tWARN\tdefault warn")) << lines[1];
}

TEST(DefaultLogger, ChildTakenBeforeInitKeepsIt) {
  testutil::TempDir dir;
  std::string path = dir / "node.log";
  auto r = Probe({"child-before-init", path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto out = Lines(r.out);
  ASSERT_EQ(out.size(), 1u) << r.out;
  // The child logger taken before init keeps the old default: info level, standard output, and its
  // own component field.
  EXPECT_TRUE(out[0].ends_with("\tINFO\tearly info\t{\"component\": \"early\"}")) << out[0];
  auto file = Lines(testutil::ReadFile(path));
  ASSERT_EQ(file.size(), 1u);
  // The debug record that reaches the file comes from the logger set up by init. It shows that
  // init changed the default logger only for loggers taken after it.
  EXPECT_TRUE(file[0].ends_with("\tDEBUG\tlate debug")) << file[0];
}

TEST(Fatal, RecordIsWrittenThenExitCodeOne) {
  auto r = Probe({"fatal"});
  // A fatal record ends the process with exit code 1 once the record has been written.
  EXPECT_EQ(r.exit_code, 1);
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  // The fields appear in order: first the logger's component, then the field given with the call.
  EXPECT_TRUE(lines[0].ends_with("\tFATAL\tfatal record\t{\"component\": \"probe\", \"code\": 3}"))
      << lines[0];
  EXPECT_EQ(r.err, "");  // no stack trace, no "bad arguments"
}

TEST(ConsoleLines, InfoAndFatal) {
  auto info = Probe({"print-info", "config loaded"});
  EXPECT_EQ(info.exit_code, 0);
  // The probe adds " 42" to the text it is given, and the line ends with a single line feed.
  EXPECT_EQ(info.out, "[INFO]: config loaded 42\n");

  auto fatal = Probe({"print-fatal", "12", "bad extension"});
  // The exit code is the probe's second argument, so print-fatal exits with a code the caller
  // chooses.
  EXPECT_EQ(fatal.exit_code, 12);
  EXPECT_EQ(fatal.out, "[FATAL]: bad extension");  // no line feed added

  auto own_lf = Probe({"print-fatal", "1", "unsupported\n"});
  EXPECT_EQ(own_lf.exit_code, 1);
  // A message that already ends in a line feed keeps it, and no second line feed is added.
  EXPECT_EQ(own_lf.out, "[FATAL]: unsupported\n");
}

}  // namespace
}  // namespace qel::log
