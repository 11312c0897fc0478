// The command line of the real program: help, parser errors, version.
#include <gtest/gtest.h>

#include <regex>

#include "tests/node/node_fixture.hpp"

namespace qel::nodetest {
namespace {

using CliTest = NodeTest;

TEST_F(CliTest, RootWithoutArgumentsPrintsItsHelp) {
  // Node with no arguments runs the bare binary in the fixture's temporary directory; the root
  // command must answer with its own help on stdout and exit 0 rather than report a missing
  // command.
  auto r = Node({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // rfind(text, 0) returns 0 only when out starts with text, so this pins the first line of the
  // help, not just its presence somewhere.
  EXPECT_EQ(r.out.rfind("qel node component\n", 0), 0u) << r.out;
  // Commands in the order they are attached, each with its short help.
  const auto build = r.out.find("  build-config ");
  const auto run = r.out.find("  run                         node component\n");
  const auto version = r.out.find("  version                     full version of node component\n");
  ASSERT_NE(build, std::string::npos) << r.out;
  ASSERT_NE(run, std::string::npos) << r.out;
  ASSERT_NE(version, std::string::npos) << r.out;
  // The find positions order the three entries, so help listing the commands in any other order
  // than build-config, run, version fails here.
  EXPECT_LT(build, run);
  EXPECT_LT(run, version);
  // No completion command is listed; the next test shows that "completion" is rejected as a parser
  // error.
  EXPECT_EQ(r.out.find("completion"), std::string::npos);
  EXPECT_NE(r.out.find("--config TEXT               path to the config file\n"), std::string::npos);
  EXPECT_NE(r.out.find("--env-file TEXT             path to the env file, which contains values to "
                       "override corresponding ones from the config file\n"),
            std::string::npos);
}

TEST_F(CliTest, ParserErrorsPrintUsageThenErrorLineAndExitOne) {
  // Each case is a different kind of parse failure: an unknown command, an unknown flag, a flag
  // missing its value, a surplus argument, and a command given as an argument to another.
  const std::vector<std::vector<std::string>> cases = {
      {"completion"},
      {"completion", "bash"},
      {"--bogus"},
      {"run", "--config"},
      {"build-config", "--dir"},
      {"version", "extra"},
      {"run", "version"},
  };
  for (const auto& args : cases) {
    // The trace names a case by at most its first two arguments, e.g. "run version" or "completion
    // bash".
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    auto r = Node(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    auto lines = Lines(r.err);
    // Lines drops line feeds, so a message M gives first line M and last line "Error: M"; three
    // lines are the least that leave room for the usage between them.
    ASSERT_GE(lines.size(), 3u) << r.err;
    // The parser's message, the usage, and last the message again after "Error: ".
    EXPECT_EQ(lines.back(), "Error: " + lines.front());
    EXPECT_NE(r.err.find("Usage: qel-node"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
}

TEST_F(CliTest, CommandHelpShowsLongTextAndFlags) {
  auto run = Node({"run", "--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.rfind("runs node component of QEL\n\nUsage: qel-node run", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("--config TEXT"), std::string::npos);
  EXPECT_NE(run.out.find("--env-file TEXT"), std::string::npos);
  // "help run" must print byte for byte what "run --help" prints.
  EXPECT_EQ(Node({"help", "run"}).out, run.out);

  auto build = Node({"build-config", "-h"});
  EXPECT_EQ(build.exit_code, 0);
  EXPECT_EQ(build.out.rfind("\nBuild the config and print in to the stdout or dump in the file,\n"
                            "Supported extensions: yaml, yml, json, env\n\nUsage: qel-node build-config",
                            0),
            0u)
      << build.out;
  // Defaults follow '=' in the flag column, e.g. --dir defaults to "." and --name to qel-node,
  // each padded to the same column as the other flags.
  for (const char* flag : {"--dir TEXT=.                name of the directory, where to save file\n",
                           "--name TEXT=qel-node        file name, without file extension, to which "
                           "save the config\n",
                           "--extension TEXT=json       to which extension dump the config\n",
                           "--config TEXT", "--env-file TEXT"}) {
    EXPECT_NE(build.out.find(flag), std::string::npos) << flag;
  }

  auto version = Node({"version", "--help"});
  EXPECT_EQ(version.out.rfind("full version of node component\n\nUsage: qel-node version", 0), 0u)
      << version.out;
}

TEST_F(CliTest, VersionPrintsOneLineWithoutConfiguration) {
  // Exactly one line: "version=" and a value without a comma, then ", date=" and the rest, ending
  // in a single line feed.
  static const std::regex line("^version=[^,\n]+, date=[^\n]+\n$");
  // The config path names a missing file or an unsupported extension, before or after the command;
  // exit 0 with empty stderr shows version reads no configuration.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"version", "--config", "/nonexistent.yaml"}, {"--config", "x.conf", "version"}}) {
    auto r = Node(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliTest, RootFlagsWorkOnEitherSideOfTheCommand) {
  const std::string path = WriteConfig();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--config", path, "build-config"}, {"build-config", "--config", path},
           {"build-config", "--config=" + path}}) {
    auto r = Node(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // With no --env-file the prelude names an empty env file; build-config then writes
    // qel-node.json into the working directory and reports it.
    EXPECT_EQ(r.out, Prelude(path) + "[INFO]: dump to file: qel-node.json\n");
  }
}

}  // namespace
}  // namespace qel::nodetest
