/*
 * Tests Loader, which reads one config file, lets environment variables override the keys that
 * file gives, and decodes the merged settings into a QelNodeConfig record. The fixture's lookup
 * function serves variables from its own map, so tests set env before calling Load. Load writes
 * the text to config.<ext> and runs ReadConfigFile; Decode then fills the record, while IsSet and
 * AllSettings expose the merged tree. Decoding accepts many scalar forms but names the key of
 * every value it cannot convert.
 */
#include "pkg/config/loader.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tests/testutil/testutil.hpp"

namespace qel::config {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A loader over a file in a fresh directory and a private environment.
class LoaderTest : public ::testing::Test {
 protected:
  Loader MakeLoader() {
    // The lambda captures this and reads env when it is called, so the fixture must outlive each
    // Loader it makes. An absent name gives nullopt, which is distinct from an empty value.
    return Loader([this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }

  // Reads `text` as a file with extension `ext`; fails the test on error.
  Loader Load(const std::string& text, const std::string& ext = "yaml") {
    Loader l = MakeLoader();
    // The extension chooses the parser, so it is carried in the file name.
    const std::string path = dir / ("config." + ext);
    testutil::WriteFile(path, text);
    auto st = l.ReadConfigFile(path);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return l;
  }

  // On a decode error a failure is recorded and the default-constructed record is returned.
  QelNodeConfig Decoded(const std::string& text, const std::string& ext = "yaml") {
    QelNodeConfig cfg;
    auto st = Load(text, ext).Decode(cfg);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return cfg;
  }

  // Returns an empty string when decoding succeeds.
  std::string DecodeError(const std::string& text) {
    QelNodeConfig cfg;
    auto st = Load(text).Decode(cfg);
    return st ? "" : st.error().Text();
  }

  testutil::TempDir dir;
  std::map<std::string, std::string> env;
};

// Each format writes insecure as the text "true" and gives numbers and lists in its own way, yet
// all of them fill the same record. Text converts to bool, "30s" and "1m" parse as durations, and
// the env formats' comma-joined list is split.
TEST_F(LoaderTest, EveryFormatFillsTheSameRecord) {
  const std::map<std::string, std::string> files = {
      {"json", R"({"server": {"address": "h:1", "insecure": "true", "readTimeout": "30s"},
                   "cleaner": {"hardQuotaGb": 10, "interval": "1m"},
                   "logger": {"outputPaths": ["stdout", "x.log"]}})"},
      {"toml", "[server]\naddress = \"h:1\"\ninsecure = \"true\"\nreadTimeout = \"30s\"\n"
               "[cleaner]\nhardQuotaGb = 10\ninterval = \"1m\"\n"
               "[logger]\noutputPaths = [\"stdout\", \"x.log\"]\n"},
      {"yaml", "server: {address: 'h:1', insecure: 'true', readTimeout: 30s}\n"
               "cleaner: {hardQuotaGb: 10, interval: 1m}\nlogger: {outputPaths: [stdout, x.log]}\n"},
      {"yml", "server: {address: 'h:1', insecure: 'true', readTimeout: 30s}\n"
              "cleaner: {hardQuotaGb: 10, interval: 1m}\nlogger: {outputPaths: [stdout, x.log]}\n"},
      {"env", "server.address=h:1\nserver.insecure=true\nserver.readTimeout=30s\n"
              "cleaner.hardQuotaGb=10\ncleaner.interval=1m\nlogger.outputPaths=stdout,x.log\n"},
      {"dotenv", "server.address=h:1\nserver.insecure=true\nserver.readTimeout=30s\n"
                 "cleaner.hardQuotaGb=10\ncleaner.interval=1m\nlogger.outputPaths=stdout,x.log\n"},
  };
  for (const auto& [ext, text] : files) {
    SCOPED_TRACE(ext);
    QelNodeConfig cfg = Decoded(text, ext);
    EXPECT_EQ(cfg.Server.Address, "h:1");
    EXPECT_TRUE(cfg.Server.Insecure);
    EXPECT_EQ(cfg.Server.ReadTimeout, seconds(30));
    EXPECT_EQ(cfg.Cleaner.HardQuotaGb, 10.0f);
    EXPECT_EQ(cfg.Cleaner.Interval, minutes(1));
    EXPECT_EQ(cfg.Logger.OutputPaths, (std::vector<std::string>{"stdout", "x.log"}));
  }
}

// Extensions are compared case-sensitively and a name with no dot has none, so all four files are
// refused before any parsing.
TEST_F(LoaderTest, OnlyLowerCaseKnownExtensionsAreRead) {
  for (const char* name : {"config.conf", "config.YAML", "config.Json", "config"}) {
    SCOPED_TRACE(name);
    testutil::WriteFile(dir / name, "server:\n  address: x\n");
    Loader l = MakeLoader();
    auto st = l.ReadConfigFile(dir / name);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text().rfind("unsupported config type", 0), 0u) << st.error().Text();
  }
  Loader l = MakeLoader();
  auto missing = l.ReadConfigFile(dir / "absent.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "absent.yaml") + ": No such file or directory");
}

// Keys match fields in any case. Unknown sections and fields, even ones holding lists, are skipped
// without error.
TEST_F(LoaderTest, KeysMatchInAnyCaseAndUnknownKeysAreIgnored) {
  QelNodeConfig cfg = Decoded(
      "SERVER:\n  ADDRESS: h:1\nCleaner:\n  RootDir: /data\n  HARDQUOTAGB: 3\n"
      "unknownSection:\n  a: 1\nsaver:\n  unknownField: [1, 2]\n  rootdir: /data\n");
  EXPECT_EQ(cfg.Server.Address, "h:1");
  EXPECT_EQ(cfg.Cleaner.RootDir, "/data");
  EXPECT_EQ(cfg.Cleaner.HardQuotaGb, 3.0f);
  EXPECT_EQ(cfg.Saver.RootDir, "/data");
}

// A variable is looked up under EnvName of a key the file gives, and an empty value counts as
// unset. A variable whose key is absent from the file changes neither the record nor AllSettings,
// yet it still makes IsSet report the key.
TEST_F(LoaderTest, EnvironmentOverridesOnlyKeysTheFileGives) {
  env = {{"SERVER_ADDRESS", "from-env:1"},
         {"SERVER_TOKEN", ""},  // empty: ignored
         {"CLEANER_ROOTDIR", "/from-env"},
         {"LOGGER_OUTPUTPATHS", "stdout,/var/log/node.log"},
         {"SAVER_ADDRESSHASHKEY", "ab12"},
         {"SAVER_INDEXFILENAME", "/idx.db"}};  // not in the file
  Loader l = Load(
      "server:\n  address: file:1\n  token: file-token\ncleaner:\n  rootDir: /file\n"
      "logger:\n  outputPaths: [x]\nsaver:\n  addressHashKey: file-key\n");
  QelNodeConfig cfg;
  ASSERT_TRUE(l.Decode(cfg).has_value());
  EXPECT_EQ(cfg.Server.Address, "from-env:1");
  EXPECT_EQ(cfg.Server.Token, "file-token");
  EXPECT_EQ(cfg.Cleaner.RootDir, "/from-env");
  EXPECT_EQ(cfg.Logger.OutputPaths, (std::vector<std::string>{"stdout", "/var/log/node.log"}));
  EXPECT_EQ(cfg.Saver.AddressHashKey, "ab12");
  EXPECT_EQ(cfg.Saver.IndexFileName, "");  // not taken into the record...
  EXPECT_TRUE(l.IsSet("saver.indexFileName"));  // ...but counts as present
  EXPECT_FALSE(l.AllSettings()["saver"].contains("indexfilename"));
  EXPECT_EQ(l.AllSettings()["server"]["address"], "from-env:1");
}

// IsSet treats empty text as present and null as absent, matches the dotted key in any case, and
// is false for a path that reaches below a leaf.
TEST_F(LoaderTest, PresenceOfKeys) {
  env = {{"SERVER_TOKEN", ""}};
  Loader l = Load("server:\n  address: ''\n  token: ~\n  insecure:\ncleaner:\n  rootDir: /d\n");
  EXPECT_TRUE(l.IsSet("server.address"));  // empty text is present
  EXPECT_TRUE(l.IsSet("SERVER.ADDRESS"));
  EXPECT_TRUE(l.IsSet("cleaner.rootDir"));
  EXPECT_FALSE(l.IsSet("server.token"));     // null, and its variable is empty
  EXPECT_FALSE(l.IsSet("server.insecure"));  // null
  EXPECT_FALSE(l.IsSet("saver.rootDir"));
  EXPECT_FALSE(l.IsSet("server.address.deeper"));
}

// Bools accept any number (non-zero is true), t, T, TRUE, True and true with their false forms,
// and empty text as false. Floats accept numeric text, a leading '+', true as 1 and empty as 0.
// Text fields take numbers in plain decimal, so 1e21 is written out in full, and true and false
// become "1" and "0".
TEST_F(LoaderTest, ScalarsAreLenient) {
  const struct {
    const char* yaml;
    bool insecure;
  } bools[] = {
      {"1", true},     {"'1'", true},  {"t", true},     {"T", true},      {"TRUE", true},
      {"True", true},  {"true", true}, {"'true'", true}, {"2.5", true},    {"-1", true},
      {"0", false},    {"'0'", false}, {"f", false},    {"F", false},     {"FALSE", false},
      {"False", false}, {"''", false}, {"0.0", false},
  };
  for (const auto& c : bools) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(Decoded(std::string("server:\n  insecure: ") + c.yaml + "\n").Server.Insecure, c.insecure);
  }

  const struct {
    const char* yaml;
    float quota;
  } floats[] = {{"10", 10}, {"'10'", 10}, {"'8.5'", 8.5f}, {"'+2'", 2}, {"1e3", 1000}, {"true", 1},
                {"''", 0},  {"0.1", 0.1f}};
  for (const auto& c : floats) {
    SCOPED_TRACE(c.yaml);
    // The comparison is exact, so the decoded value must match the float literal bit for bit; 0.1
    // works because both sides end up as the float nearest 0.1.
    EXPECT_EQ(Decoded(std::string("cleaner:\n  hardQuotaGb: ") + c.yaml + "\n").Cleaner.HardQuotaGb, c.quota);
  }

  const struct {
    const char* yaml;
    const char* text;
  } texts[] = {{"8080", "8080"}, {"1.5", "1.5"}, {"true", "1"}, {"false", "0"}, {"''", ""}, {"1e21", "1000000000000000000000"}};
  for (const auto& c : texts) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(Decoded(std::string("server:\n  address: ") + c.yaml + "\n").Server.Address, c.text);
  }
}

// Text with a unit goes through ParseDuration. A bare number, quoted or not, counts as nanoseconds
// with any fraction dropped (2.9 gives 2ns), and empty text gives zero.
TEST_F(LoaderTest, DurationsTakeUnitsAndBareNumbersAreNanoseconds) {
  const struct {
    const char* yaml;
    Duration want;
  } cases[] = {
      {"60", nanoseconds(60)},    {"'60'", nanoseconds(60)},     {"60s", seconds(60)},
      {"1h30m", minutes(90)},     {"1.5h", minutes(90)},         {"-2s", seconds(-2)},
      {"''", Duration{0}},        {"0", Duration{0}},            {"2.9", nanoseconds(2)},
      {"'-7'", nanoseconds(-7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(Decoded(std::string("cleaner:\n  interval: ") + c.yaml + "\n").Cleaner.Interval, c.want);
  }
}

// Each item of a YAML list becomes text, so true becomes "1". Text is split at every comma without
// trimming and keeps empty pieces, but empty text gives an empty list and a single scalar gives a
// one-item list.
TEST_F(LoaderTest, ListsComeFromListsOrFromTextSplitAtCommas) {
  const struct {
    const char* yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"[a, b]", {"a", "b"}},
      {"'a,b'", {"a", "b"}},
      {"'a, b'", {"a", " b"}},  // nothing trimmed
      {"'a,'", {"a", ""}},
      {"''", {}},
      {"[]", {}},
      {"single", {"single"}},
      {"5", {"5"}},
      {"[1, true]", {"1", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(Decoded(std::string("logger:\n  outputPaths: ") + c.yaml + "\n").Logger.OutputPaths, c.want);
  }
}

// Every error names the dotted key, and a duration error wraps ParseDuration's text. Quoted '1.5'
// reaches ParseDuration as text and so needs a unit, while unquoted 1e30 is a number of
// nanoseconds beyond the range.
TEST_F(LoaderTest, UndecodableValuesNameTheirKey) {
  const struct {
    const char* yaml;
    const char* err;
  } cases[] = {
      {"server:\n  insecure: yes\n", "cannot parse 'server.insecure' as bool: \"yes\""},
      {"cleaner:\n  hardQuotaGb: ten\n", "cannot parse 'cleaner.hardQuotaGb' as float: \"ten\""},
      {"cleaner:\n  interval: 5x\n",
       "cannot parse 'cleaner.interval' as duration: time: unknown unit \"x\" in duration \"5x\""},
      {"cleaner:\n  interval: '1.5'\n",
       "cannot parse 'cleaner.interval' as duration: time: missing unit in duration \"1.5\""},
      {"cleaner:\n  interval: 1e30\n", "cannot parse 'cleaner.interval' as duration: value out of range"},
      {"server:\n  address: [a]\n", "'server.address' expected text, got list"},
      {"server:\n  address: {a: 1}\n", "'server.address' expected text, got map"},
      {"logger:\n  outputPaths: {a: 1}\n", "'logger.outputPaths' expected list, got map"},
      {"server: 5\n", "'server' expected a map, got number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(DecodeError(c.yaml), c.err);
  }
  // All bad values are reported, joined; the record is left as it was.
  QelNodeConfig cfg;
  cfg.Server.Address = "before";
  auto st = Load("server:\n  address: after\n  insecure: maybe\ncleaner:\n  interval: soon\n").Decode(cfg);
  ASSERT_FALSE(st.has_value());
  // Messages are joined with a bare ';' and no space.
  EXPECT_EQ(st.error().Text(),
            "cannot parse 'server.insecure' as bool: \"maybe\";"
            "cannot parse 'cleaner.interval' as duration: time: invalid duration \"soon\"");
  EXPECT_EQ(cfg.Server.Address, "before");
}

// Every dot becomes '_' and the whole key is upper-cased, so camel-case words run together.
TEST(EnvName, UpperCaseWithUnderscores) {
  EXPECT_EQ(EnvName("server.address"), "SERVER_ADDRESS");
  EXPECT_EQ(EnvName("cleaner.rootDir"), "CLEANER_ROOTDIR");
  EXPECT_EQ(EnvName("saver.indexFileName"), "SAVER_INDEXFILENAME");
}

// Only the last path element counts. A dot in a directory name gives no extension, a leading dot
// does count, and only the final suffix of a double extension is returned.
TEST(Extension, IsTheTextAfterTheLastDotOfTheLastElement) {
  EXPECT_EQ(Extension("/etc/qel/node.yaml"), "yaml");
  EXPECT_EQ(Extension("a.b/config"), "");
  EXPECT_EQ(Extension(".env"), "env");
  EXPECT_EQ(Extension("x.tar.gz"), "gz");
}

}  // namespace
}  // namespace qel::config
