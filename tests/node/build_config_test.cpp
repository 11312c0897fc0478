// build-config through the real program: the written files, the target path,
// and failures that must leave nothing behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/node/node_fixture.hpp"

namespace qel::nodetest {
namespace {

class BuildConfigTest : public NodeTest {
 protected:
  // cfg maps sections to fields and field values. The mixed-case names, such as Server and
  // hardQuotaGb, check that keys are lowercased. The values are written as YAML text.
  BuildConfigTest() {
    // A small configuration whose dump can be written out in full.
    cfg = {
        {"Server", {{"Address", "127.0.0.1:8080"}, {"insecure", "true"}, {"readTimeout", "30s"}}},
        {"cleaner", {{"rootDir", "/data"}, {"hardQuotaGb", "10"}, {"softQuotaGb", "8.5"}, {"interval", "60"}}},
        {"crypter", {{"publicKey", "/etc/qel/registry.pem"}}},
        {"saver", {{"rootDir", "/data"}, {"indexFileName", "/data/index.db"}}},
        {"synchronizer", {{"rootDir", "/data"}}},
        {"logger", {{"outputPaths", "[stdout, /var/log/qel.log]"}}},
    };
  }
};

TEST_F(BuildConfigTest, WritesJSONWithLowerCaseKeysAndOverrides) {
  const std::string path = WriteConfig();
  // The CLEANER_INTERVAL environment variable overrides the file's interval of 60.
  auto r = Node({"build-config", "--config", path}, {{"CLEANER_INTERVAL", "90s"}});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The output is the shared prelude followed by one line naming the dump file by its relative
  // name.
  EXPECT_EQ(r.out, Prelude(path) + "[INFO]: dump to file: qel-node.json\n");
  // Keys are lowercased and sorted, with two-space indentation. The texts "10", "8.5" and "true"
  // become a number, a number and a boolean, and the list text becomes an array. The overridden
  // interval stays the string "90s".
  EXPECT_EQ(testutil::ReadFile(dir / "qel-node.json"),
            "{\n"
            "  \"cleaner\": {\n"
            "    \"hardquotagb\": 10,\n"
            "    \"interval\": \"90s\",\n"
            "    \"rootdir\": \"/data\",\n"
            "    \"softquotagb\": 8.5\n"
            "  },\n"
            "  \"crypter\": {\n"
            "    \"publickey\": \"/etc/qel/registry.pem\"\n"
            "  },\n"
            "  \"logger\": {\n"
            "    \"outputpaths\": [\n"
            "      \"stdout\",\n"
            "      \"/var/log/qel.log\"\n"
            "    ]\n"
            "  },\n"
            "  \"saver\": {\n"
            "    \"indexfilename\": \"/data/index.db\",\n"
            "    \"rootdir\": \"/data\"\n"
            "  },\n"
            "  \"server\": {\n"
            "    \"address\": \"127.0.0.1:8080\",\n"
            "    \"insecure\": true,\n"
            "    \"readtimeout\": \"30s\"\n"
            "  },\n"
            "  \"synchronizer\": {\n"
            "    \"rootdir\": \"/data\"\n"
            "  }\n"
            "}\n");
  struct stat st {};
  // Only the permission bits, masked with 0777, are compared.
  ASSERT_EQ(::stat((dir / "qel-node.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600) << "the dump carries secrets: owner only";
}

TEST_F(BuildConfigTest, WritesSortedEnvLines) {
  const std::string path = WriteConfig();
  auto r = Node({"build-config", "--config", path, "--extension", "env"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Each line is SECTION_FIELD in upper case, sorted. The list is joined with commas and no
  // spaces, and the interval keeps the file's 60.
  EXPECT_EQ(testutil::ReadFile(dir / "qel-node.env"),
            "CLEANER_HARDQUOTAGB=10\n"
            "CLEANER_INTERVAL=60\n"
            "CLEANER_ROOTDIR=/data\n"
            "CLEANER_SOFTQUOTAGB=8.5\n"
            "CRYPTER_PUBLICKEY=/etc/qel/registry.pem\n"
            "LOGGER_OUTPUTPATHS=stdout,/var/log/qel.log\n"
            "SAVER_INDEXFILENAME=/data/index.db\n"
            "SAVER_ROOTDIR=/data\n"
            "SERVER_ADDRESS=127.0.0.1:8080\n"
            "SERVER_INSECURE=true\n"
            "SERVER_READTIMEOUT=30s\n"
            "SYNCHRONIZER_ROOTDIR=/data\n");
}

// An env dump fed back as --env-file reproduces the settings it was made from,
// over a configuration file that gives the same keys with other values.
TEST_F(BuildConfigTest, EnvDumpWorksAsEnvFile) {
  // Single quotes make YAML keep the token's spaces, '#', backslash and double quote as plain
  // text.
  cfg["server"]["token"] = "'a b # c \\ \" end'";
  const std::string original = WriteConfig("original.yaml");
  const std::map<std::string, std::string> overrides = {{"SERVER_ADDRESS", "10.1.1.1:9000"},
                                                        {"LOGGER_OUTPUTPATHS", "stderr,/tmp/x.log"}};
  // The two overrides, given as environment variables, end up in the dump.
  ASSERT_EQ(Node({"build-config", "--config", original, "--extension", "env"}, overrides).exit_code, 0);
  const std::string dump = testutil::ReadFile(dir / "qel-node.env");
  // In the env dump the value is double-quoted, with the backslash and the double quote each
  // escaped with a backslash.
  EXPECT_NE(dump.find("SERVER_TOKEN=\"a b # c \\\\ \\\" end\"\n"), std::string::npos) << dump;

  // Every field except rootDir gets the value 'other', so matching output can only come from the
  // env file.
  for (auto& [section, fields] : cfg) {
    for (auto& [field, value] : fields) {
      if (field != "rootDir") value = "'other'";
    }
  }
  const std::string other = WriteConfig("other.yaml");
  // Values from --env-file win over the configuration file, and --name "again" keeps the first
  // dump from being overwritten.
  auto r = Node({"build-config", "--config", other, "--env-file", dir / "qel-node.env", "--extension",
                 "env", "--name", "again"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The second dump is byte for byte the first, including the quoted token and the two overrides.
  EXPECT_EQ(testutil::ReadFile(dir / "again.env"), dump);
}

TEST_F(BuildConfigTest, YAMLDumpReadsBackAsConfiguration) {
  const std::string path = WriteConfig();
  // Both spellings of the YAML extension are accepted.
  for (const char* ext : {"yaml", "yml"}) {
    SCOPED_TRACE(ext);
    auto r = Node({"build-config", "--config", path, "--extension", ext, "--name", "dump"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string yaml = testutil::ReadFile(dir / (std::string("dump.") + ext));
    // The YAML dump nests lowercased keys under their section with two-space indentation.
    EXPECT_NE(yaml.find("server:\n  address: 127.0.0.1:8080\n"), std::string::npos) << yaml;
    auto again = Node({"build-config", "--config", dir / (std::string("dump.") + ext), "--name", "again"});
    ASSERT_EQ(again.exit_code, 0) << again.out;
    ASSERT_EQ(Node({"build-config", "--config", path, "--name", "first"}).exit_code, 0);
    // JSON from the YAML dump equals JSON from the original, so the YAML dump keeps every value
    // and its type.
    EXPECT_EQ(testutil::ReadFile(dir / "again.json"), testutil::ReadFile(dir / "first.json"));
  }
}

TEST_F(BuildConfigTest, TargetPathIsJoinedAndCleaned) {
  const std::string path = WriteConfig();
  ::mkdir((dir / "out").c_str(), 0755);
  // --dir and --name are joined and cleaned: "./out//./sub/.." becomes "out", and the name "../x"
  // climbs out of out into dir.
  const struct {
    std::vector<std::string> flags;
    std::string shown;
  } cases[] = {
      {{}, "qel-node.json"},
      {{"--dir", "out/", "--name", "node"}, "out/node.json"},
      {{"--dir", "./out//./sub/..", "--extension", "yml"}, "out/qel-node.yml"},
      {{"--dir", dir / "out", "--name", "../x"}, dir / "x.json"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"build-config", "--config", path};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Node(args);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, Prelude(path) + "[INFO]: dump to file: " + c.shown + "\n");
    // Relative paths shown in the output are checked under dir, and absolute ones as they are.
    const std::string full = c.shown[0] == '/' ? c.shown : dir / c.shown;
    EXPECT_EQ(::access(full.c_str(), F_OK), 0) << full;
  }
}

TEST_F(BuildConfigTest, ReplacesAnExistingFileWhole) {
  const std::string path = WriteConfig();
  // The old file is longer than the new dump, so a write that left the tail in place would leave
  // '~' at the end.
  testutil::WriteFile(dir / "qel-node.env", std::string(10000, '~'));
  ASSERT_EQ(Node({"build-config", "--config", path, "--extension", "env"}).exit_code, 0);
  const std::string text = testutil::ReadFile(dir / "qel-node.env");
  // rfind from position 0 returning 0 means the text starts with that line.
  EXPECT_EQ(text.rfind("CLEANER_HARDQUOTAGB=10\n", 0), 0u);
  EXPECT_EQ(text.find('~'), std::string::npos);
}

TEST_F(BuildConfigTest, UnsupportedExtensionExits101AndWritesNothing) {
  const std::string path = WriteConfig();
  const auto before = Files();
  // Extensions are matched case-sensitively, so "JSON" and the empty extension are rejected too.
  for (const char* ext : {"toml", "JSON", "dotenv", ""}) {
    SCOPED_TRACE(ext);
    auto r = Node({"build-config", "--config", path, "--extension", ext});
    EXPECT_EQ(r.exit_code, 101);
    // The message quotes the extension as it was given and ends with a line feed.
    EXPECT_EQ(r.out, Prelude(path) + "[FATAL]: '" + ext + "' is unsupported extension for the config file\n");
  }
  // Files() lists the same files before and after, so nothing was written for a rejected
  // extension.
  EXPECT_EQ(Files(), before);
}

TEST_F(BuildConfigTest, UnwritableTargetExits111AndLeavesNoPartialFile) {
  const std::string path = WriteConfig();
  ::mkdir((dir / "taken.json").c_str(), 0755);  // the target is a directory
  const auto before = Files();
  const struct {
    std::vector<std::string> flags;
    std::string dirShown;
  } cases[] = {
      {{"--dir", dir / "absent"}, dir / "absent"},
      {{"--dir", dir.Path().string(), "--name", "taken"}, dir.Path().string()},
      {{"--dir", path}, path},  // a file where a directory should be
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dirShown);
    std::vector<std::string> args = {"build-config", "--config", path};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Node(args);
    EXPECT_EQ(r.exit_code, 111);
    const std::string head = Prelude(path) + "[FATAL]: fail to dump config to the dir " + c.dirShown + ": ";
    // Only the head is fixed; the reason that follows it varies with the case.
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    // This fatal line ends without a line feed.
    EXPECT_NE(r.out.back(), '\n');
  }
  // No partial or temporary file is left in any case.
  EXPECT_EQ(Files(), before);

  if (::geteuid() != 0) {  // permissions do not bind root
    ::mkdir((dir / "ro").c_str(), 0555);
    // Mode 0555 leaves the directory readable but not writable.
    auto r = Node({"build-config", "--config", path, "--dir", dir / "ro"});
    EXPECT_EQ(r.exit_code, 111);
    // rmdir succeeds only on an empty directory, so the failed write left no file inside.
    EXPECT_EQ(::rmdir((dir / "ro").c_str()), 0);  // empty: nothing left inside
  }
}

}  // namespace
}  // namespace qel::nodetest
