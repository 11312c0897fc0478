/*
 * Tests ParseSettings, which turns JSON, YAML, TOML or dotenv text into a single Settings tree
 * chosen by the extension string. It also tests EncodeSettings, which writes such a tree back as
 * JSON, YAML or env lines. Every input format must give the same tree with keys folded to lower
 * case, except that the env format leaves every value as text. MustParse records a failure but
 * still returns a tree, so that a test can go on comparing.
 */
#include "pkg/config/formats.hpp"

#include <gtest/gtest.h>

namespace qel::config {
namespace {

// On a parse error the EXPECT records a failure and a default Settings is returned, so the
// comparisons that follow fail instead of crashing.
Settings MustParse(std::string_view text, std::string_view ext) {
  auto s = ParseSettings(text, ext);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? *s : Settings();
}

// The same settings in every format give the same tree, keys folded to lower case.
TEST(ParseSettings, EveryFormatGivesOneTree) {
  const Settings want = {
      {"server", {{"address", "127.0.0.1:8080"}, {"insecure", true}}},
      {"cleaner", {{"hardquotagb", 10}, {"interval", "90s"}}},
      {"logger", {{"outputpaths", {"stdout", "/var/log/node.log"}}}},
  };
  EXPECT_EQ(MustParse(R"({"Server": {"Address": "127.0.0.1:8080", "INSECURE": true},
                          "cleaner": {"hardQuotaGb": 10, "interval": "90s"},
                          "logger": {"outputPaths": ["stdout", "/var/log/node.log"]}})",
                      "json"),
            want);
  const char* yaml =
      "Server:\n  Address: 127.0.0.1:8080\n  INSECURE: true\n"
      "cleaner:\n  hardQuotaGb: 10\n  interval: 90s\n"
      "logger:\n  outputPaths:\n    - stdout\n    - /var/log/node.log\n";
  EXPECT_EQ(MustParse(yaml, "yaml"), want);
  EXPECT_EQ(MustParse(yaml, "yml"), want);
  // TOML tables become the top-level sections, and arrays become lists just as in JSON and YAML.
  EXPECT_EQ(MustParse("[Server]\nAddress = \"127.0.0.1:8080\"\nINSECURE = true\n"
                      "[cleaner]\nhardQuotaGb = 10\ninterval = \"90s\"\n"
                      "[logger]\noutputPaths = [\"stdout\", \"/var/log/node.log\"]\n",
                      "toml"),
            want);
  // The env format knows only text.
  const Settings wantText = {
      {"server", {{"address", "127.0.0.1:8080"}, {"insecure", "true"}}},
      {"cleaner", {{"hardquotagb", "10"}, {"interval", "90s"}}},
      {"logger", {{"outputpaths", "stdout,/var/log/node.log"}}},
  };
  // Dots split a name into section and key, and case is folded, so Server.Address and
  // server.INSECURE both land under "server". The list stays a single comma-joined text.
  const char* env =
      "Server.Address=127.0.0.1:8080\nserver.INSECURE=true\n"
      "cleaner.hardQuotaGb=10\ncleaner.interval=90s\nlogger.outputPaths=stdout,/var/log/node.log\n";
  EXPECT_EQ(MustParse(env, "env"), wantText);
  EXPECT_EQ(MustParse(env, "dotenv"), wantText);
}

// Only unquoted YAML scalars resolve: 0x10 becomes 16, True becomes a bool, and both ~ and an
// empty value become null. Quoted scalars and the !!str tag keep their text.
TEST(ParseSettings, YAMLPlainScalarsResolveQuotedOnesStayText) {
  const Settings got = MustParse(
      "s:\n"
      "  int: 60\n  neg: -5\n  hex: 0x10\n  float: 8.5\n  exp: 1e3\n  bool: True\n  null1: ~\n"
      "  null2:\n  text: 60s\n  qint: \"60\"\n  qbool: 'true'\n  tagged: !!str 10\n  empty: \"\"\n",
      "yaml");
  const Settings& s = got["s"];
  EXPECT_EQ(s["int"], 60);
  EXPECT_EQ(s["neg"], -5);
  EXPECT_EQ(s["hex"], 16);
  EXPECT_EQ(s["float"], 8.5);
  EXPECT_EQ(s["exp"], 1000.0);
  EXPECT_EQ(s["bool"], true);
  EXPECT_TRUE(s["null1"].is_null());
  EXPECT_TRUE(s["null2"].is_null());
  EXPECT_EQ(s["text"], "60s");
  EXPECT_EQ(s["qint"], "60");
  EXPECT_EQ(s["qbool"], "true");
  EXPECT_EQ(s["tagged"], "10");
  EXPECT_EQ(s["empty"], "");
}

// Keys are folded before sections are merged, so Server and server become one map that holds both
// keys.
TEST(ParseSettings, FoldsKeysMergingSectionsThatDifferInCase) {
  const Settings got = MustParse("Server:\n  Address: a\nserver:\n  token: t\n", "yaml");
  EXPECT_EQ(got, Settings({{"server", {{"address", "a"}, {"token", "t"}}}}));
}

// Empty input gives an empty object, not null. A top-level list, truncated or malformed text, and
// an unknown extension all fail, and extensions match case-sensitively, so "YAML" is refused.
TEST(ParseSettings, EmptyDocumentsAreEmptyAndOtherShapesFail) {
  EXPECT_EQ(MustParse("", "yaml"), Settings::object());
  EXPECT_EQ(MustParse("", "toml"), Settings::object());
  EXPECT_EQ(MustParse("# only a comment\n", "env"), Settings::object());

  const struct {
    const char* text;
    const char* ext;
  } bad[] = {
      {"[1, 2]", "json"},  {"{\"a\": ", "json"},     {"- a\n- b\n", "yaml"},
      {"a: [\n", "yaml"},  {"a = = 1\n", "toml"},    {"A=\"open\n", "env"},
      {"a: 1\n", "conf"},  {"a: 1\n", "YAML"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(c.ext) + ": " + c.text);
    EXPECT_FALSE(ParseSettings(c.text, c.ext).has_value());
  }
  EXPECT_EQ(ParseSettings("a: 1", "conf").error().Text(), "unsupported config type \"conf\"");
}

// A TOML local date is kept as the text it was written as.
TEST(ParseSettings, TOMLDatesKeepTheirText) {
  const Settings got = MustParse("[s]\nday = 2024-05-01\n", "toml");
  EXPECT_EQ(got["s"]["day"], "2024-05-01");
}

// Mixes every value kind, including a text containing a blank and '#' and a text that looks like a
// boolean, so each encoder must keep them apart.
const Settings kDump = {
    {"server", {{"address", "127.0.0.1:8080"}, {"insecure", true}, {"token", "a b#c"}}},
    {"cleaner", {{"hardquotagb", 10}, {"softquotagb", 8.5}, {"interval", "90s"}}},
    {"logger", {{"outputpaths", {"stdout", "/var/log/node.log"}}, {"level", "true"}}},
};

TEST(EncodeSettings, JSONIsIndentedByTwoBlanks) {
  EXPECT_EQ(*EncodeSettings({{"server", {{"address", "x"}, {"insecure", true}}}}, "json"),
            "{\n"
            "  \"server\": {\n"
            "    \"address\": \"x\",\n"
            "    \"insecure\": true\n"
            "  }\n"
            "}\n");
}

// Env output joins section and key with '_', upper-cases the name and sorts lines by it. Lists are
// comma-joined, and a value containing a blank or '#' is double-quoted so the dotenv parser reads
// it back intact.
TEST(EncodeSettings, EnvLinesAreSortedUpperCaseAndReadBack) {
  auto env = EncodeSettings(kDump, "env");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env,
            "CLEANER_HARDQUOTAGB=10\n"
            "CLEANER_INTERVAL=90s\n"
            "CLEANER_SOFTQUOTAGB=8.5\n"
            "LOGGER_LEVEL=true\n"
            "LOGGER_OUTPUTPATHS=stdout,/var/log/node.log\n"
            "SERVER_ADDRESS=127.0.0.1:8080\n"
            "SERVER_INSECURE=true\n"
            "SERVER_TOKEN=\"a b#c\"\n");
}

// Both YAML spellings must parse back to exactly kDump, so the encoder has to quote texts that
// would otherwise resolve to numbers, booleans or null.
TEST(EncodeSettings, YAMLReadsBackAsTheSameTree) {
  for (const char* ext : {"yaml", "yml"}) {
    auto yaml = EncodeSettings(kDump, ext);
    ASSERT_TRUE(yaml.has_value());
    EXPECT_EQ(MustParse(*yaml, "yaml"), kDump) << *yaml;
  }
  // Texts that look like numbers, booleans or null stay texts.
  const Settings lookalikes = {{"s", {{"a", "10"}, {"b", "true"}, {"c", ""}, {"d", "~"}, {"e", "1.5"}}}};
  EXPECT_EQ(MustParse(*EncodeSettings(lookalikes, "yaml"), "yaml"), lookalikes);
}

// TOML can be read but not written, and format names are case-sensitive here as well.
TEST(EncodeSettings, RefusesOtherFormats) {
  EXPECT_FALSE(EncodeSettings(kDump, "toml").has_value());
  EXPECT_FALSE(IsDumpFormat("toml"));
  EXPECT_FALSE(IsDumpFormat("JSON"));
  EXPECT_TRUE(IsDumpFormat("yml"));
}

}  // namespace
}  // namespace qel::config
