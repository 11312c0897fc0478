// Loading and checking the configuration, through the real program: console
// lines, records and exit codes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/node/node_fixture.hpp"

namespace qel::nodetest {
namespace {

using InitConfigTest = NodeTest;

// Without --config both commands stop before reading anything: one fatal line on stdout, no
// prelude, nothing on stderr.
TEST_F(InitConfigTest, NoConfigFlagIsAFatalLineWithoutLineFeed) {
  for (const char* cmd : {"run", "build-config"}) {
    auto r = Node({cmd});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "[FATAL]: Config file hasn't been provided");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(InitConfigTest, UnreadableConfigurationExitsEleven) {
  // The valid config.yaml exists beside config.YAML, so the YAML case differs only in the letter
  // case of the extension, which the expected message shows is compared as written.
  WriteConfig("config.yaml");
  testutil::WriteFile(dir / "config.conf", "server:\n  address: x\n");
  testutil::WriteFile(dir / "config.YAML", "server:\n  address: x\n");
  testutil::WriteFile(dir / "broken.json", "{\"server\": ");
  const struct {
    std::string path;
    std::string err;  // empty: only the prefix is checked
  } cases[] = {
      {dir / "config.conf", "unsupported config type \"conf\""},
      {dir / "config.YAML", "unsupported config type \"YAML\""},
      {dir / "absent.yaml", "open " + (dir / "absent.yaml") + ": No such file or directory"},
      {dir / "broken.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Node({"run", "--config", c.path});
    EXPECT_EQ(r.exit_code, 11);
    // The prelude is printed before the config is read, so each failing case still starts with it,
    // followed by a fatal line that names the path and the reason.
    const std::string head = Prelude(c.path) + "[FATAL]: failed to read config from the dir " + c.path + ": ";
    if (c.err.empty()) {
      EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
      // The parser's message for the truncated JSON is not pinned; only the prefix and the missing
      // final line feed of the fatal line are checked.
      EXPECT_NE(r.out.back(), '\n');
    } else {
      EXPECT_EQ(r.out, head + c.err);
    }
  }
}

TEST_F(InitConfigTest, UndecodableValueExitsTwelve) {
  // Values are raw YAML text, so "maybe" is read as a string; reading succeeds and decoding into a
  // bool fails, which exits 12 rather than the 11 used for reading.
  cfg["server"]["insecure"] = "maybe";
  const std::string path = WriteConfig();
  auto r = Node({"run", "--config", path});
  EXPECT_EQ(r.exit_code, 12);
  EXPECT_EQ(r.out, Prelude(path) + "[FATAL]: failed to init config: cannot parse 'server.insecure' as bool: \"maybe\"");
}

TEST_F(InitConfigTest, EnvFileThatCannotBeReadExitsTwo) {
  const std::string path = WriteConfig();
  ::mkdir((dir / "env-dir").c_str(), 0755);
  testutil::WriteFile(dir / "bad.env", "SERVER_ADDRESS=x\nthis is not a variable\n");
  auto isDir = Node({"run", "--config", path, "--env-file", dir / "env-dir"});
  EXPECT_EQ(isDir.exit_code, 2);
  // A directory exists, so it is not skipped as absent; the env file is read before the config, so
  // no "read config from" line appears before the fatal one.
  EXPECT_EQ(isDir.out, "[INFO]: loading variables from " + (dir / "env-dir") + "\n[FATAL]: failed to read '" +
                           (dir / "env-dir") + "': read " + (dir / "env-dir") + ": Is a directory");

  auto bad = Node({"run", "--config", path, "--env-file", dir / "bad.env"});
  EXPECT_EQ(bad.exit_code, 2);
  // The parse error names the line number and the first word of the line that has no '='.
  EXPECT_EQ(bad.out, "[INFO]: loading variables from " + (dir / "bad.env") + "\n[FATAL]: failed to read '" +
                         (dir / "bad.env") + "': line 2: expected '=' after \"this\"");
}

TEST_F(InitConfigTest, MissingEnvFileIsSkipped) {
  const std::string path = WriteConfig();
  auto r = Node({"build-config", "--config", path, "--env-file", dir / "absent.env"});
  EXPECT_EQ(r.exit_code, 0);
  // Passing the env path to Prelude yields its "isn't exists, skip" line, and the run goes on as
  // if no env file were given.
  EXPECT_EQ(r.out, Prelude(path, dir / "absent.env") + "[INFO]: dump to file: qel-node.json\n");
}

TEST_F(InitConfigTest, EachMissingRequiredKeyIsAnErrorRecord) {
  const std::pair<const char*, const char*> keys[] = {
      {"server", "address"},       {"cleaner", "rootDir"}, {"cleaner", "hardQuotaGb"},
      {"cleaner", "softQuotaGb"},  {"cleaner", "interval"}, {"crypter", "publicKey"},
      {"saver", "rootDir"},        {"saver", "indexFileName"},
  };
  // Each key is removed alone from an otherwise full copy, and cfg is restored after the run, so
  // every iteration starts from the valid configuration.
  for (const auto& [section, field] : keys) {
    const std::string key = std::string(section) + "." + field;
    SCOPED_TRACE(key);
    auto saved = cfg;
    cfg[section].erase(field);
    const std::string path = WriteConfig();
    auto r = Node({"run", "--config", path});
    cfg = saved;
    EXPECT_EQ(r.exit_code, 1);
    // The error record must follow the prelude directly and be the whole remaining output, ending
    // with a line feed.
    ASSERT_EQ(r.out.rfind(Prelude(path), 0), 0u) << r.out;
    const std::string rest = r.out.substr(Prelude(path).size());
    EXPECT_TRUE(IsRecord(rest, "ERROR\tmissing required configuration\t{\"key\": \"" + key + "\"}\n"))
        << rest;
  }
}

TEST_F(InitConfigTest, NullIsMissingEmptyTextAndAVariableArePresent) {
  // "~" is YAML null, which the check treats the same as an absent key.
  cfg["server"]["address"] = "~";
  std::string path = WriteConfig();
  auto null = Node({"build-config", "--config", path});
  EXPECT_EQ(null.exit_code, 1);
  EXPECT_NE(FindRecord(null.out, "ERROR\tmissing required configuration\t{\"key\": \"server.address\"}"), -1)
      << null.out;

  // Present through its variable only: the check passes, the dump lacks it.
  cfg["server"].erase("address");
  path = WriteConfig();
  auto viaEnv = Node({"build-config", "--config", path}, {{"SERVER_ADDRESS", "10.0.0.1:80"}});
  EXPECT_EQ(viaEnv.exit_code, 0) << viaEnv.out;
  // The variable satisfies the required-key check, yet the dumped file is built without it, so the
  // address does not appear in qel-node.json.
  EXPECT_EQ(testutil::ReadFile(dir / "qel-node.json").find("10.0.0.1"), std::string::npos);

  // "''" is an empty YAML string: the key counts as present and the check passes.
  cfg["server"]["address"] = "''";
  path = WriteConfig();
  EXPECT_EQ(Node({"build-config", "--config", path}).exit_code, 0);
}

TEST_F(InitConfigTest, RootDirectoriesMustBeTheSameText) {
  const std::string rule = "ERROR\tcleaner.rootDir, saver.rootDir and uploader.rootDir must be the same";
  const std::string store = dir / "store";
  const struct {
    const char* what;
    std::string cleaner, saver, sync;  // "" = absent
    bool ok;
  } cases[] = {
      {"all equal", store, store, store, true},
      {"synchronizer absent", store, store, "", false},
      {"trailing slash", store + "/", store, store, false},
      {"synchronizer differs", store, store, store + "2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cfg["cleaner"]["rootDir"] = c.cleaner;
    cfg["saver"]["rootDir"] = c.saver;
    if (c.sync.empty()) {
      cfg["synchronizer"].erase("rootDir");
      // The interval keeps the synchronizer section from being written with no fields once rootDir
      // is erased.
      cfg["synchronizer"]["interval"] = "1m";
    } else {
      cfg["synchronizer"]["rootDir"] = c.sync;
    }
    const std::string path = WriteConfig();
    auto r = Node({"build-config", "--config", path});
    EXPECT_EQ(r.exit_code, c.ok ? 0 : 1) << r.out;
    // The rule's error record is present exactly when the case is not expected to pass.
    EXPECT_EQ(FindRecord(r.out, rule) != -1, !c.ok) << r.out;
  }
  // A variable for a key the file does not give cannot satisfy the rule.
  cfg["synchronizer"].erase("rootDir");
  const std::string path = WriteConfig();
  auto r = Node({"build-config", "--config", path}, {{"SYNCHRONIZER_ROOTDIR", store}});
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(InitConfigTest, EmptyPublicKeyIsRefused) {
  cfg["crypter"]["publicKey"] = "''";
  const std::string path = WriteConfig();
  auto r = Node({"run", "--config", path});
  EXPECT_EQ(r.exit_code, 1);
  // The record's index equals the number of prelude lines, so it must be the first line after the
  // prelude.
  EXPECT_EQ(FindRecord(r.out, "ERROR\tcrypter.publicKeyPath is empty"), static_cast<int>(Lines(Prelude(path)).size()))
      << r.out;
}

// The environment beats the env file, the env file beats the configuration
// file, and an empty variable overrides nothing.
TEST_F(InitConfigTest, OverridePrecedence) {
  const std::string path = WriteConfig();
  testutil::WriteFile(dir / "vars.env", "SERVER_ADDRESS=from-env-file:1\nSERVER_TOKEN=''\n");
  // Running through /usr/bin/env lets the prefix unset or set SERVER_ADDRESS for the child alone,
  // while testutil::Run is given no environment of its own.
  auto address = [&](const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    for (const std::string& a : {testutil::BinPath("qel-node"), std::string("build-config"),
                                 std::string("--config"), path, std::string("--env-file"), dir / "vars.env"})
      argv.push_back(a);
    auto r = testutil::Run(argv, {}, dir.Path().string());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::string json = testutil::ReadFile(dir / "qel-node.json");
    auto at = json.find("\"address\": \"");
    // 12 is the length of "\"address\": \"", so the value runs up to the next quote; "?" means the
    // key was not found in the dump.
    return at == std::string::npos ? std::string("?") : json.substr(at + 12, json.find('"', at + 12) - at - 12);
  };
  EXPECT_EQ(address({"/usr/bin/env", "-u", "SERVER_ADDRESS"}), "from-env-file:1");
  EXPECT_EQ(address({"/usr/bin/env", "SERVER_ADDRESS=from-env:2"}), "from-env:2");
  // A set but empty variable takes the env file's value out and also overrides nothing, so the
  // config file's value is dumped.
  EXPECT_EQ(address({"/usr/bin/env", "SERVER_ADDRESS="}), "127.0.0.1:0");
  // The empty token from the env file overrides nothing either.
  EXPECT_NE(testutil::ReadFile(dir / "qel-node.json").find(kToken), std::string::npos);
}

}  // namespace
}  // namespace qel::nodetest
