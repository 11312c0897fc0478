/*
 * Tests the dotenv parser, the value quoting used to write dotenv files, and LoadEnvFile, which
 * reads a file into the process environment. The parse tests fix which syntax forms are accepted
 * and which error texts appear, each prefixed with its one-based line number. The round-trip test
 * ties DotenvValue and ParseDotenv together: whatever the first writes, the second must read back
 * unchanged. The LoadEnvFile fixture unsets its variables after each test because setenv changes
 * the environment of the whole test process.
 */
#include "pkg/config/envfile.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/config/readfile.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::config {
namespace {

TEST(ParseDotenv, ReadsTheUsualSyntax) {
  const char* text =
      "# a comment\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED  =  padded value   \n"
      "export EXPORTED=yes\n"
      "INLINE=abc # comment\n"
      "HASH=abc#def\n"
      "EMPTY=\n"
      "EMPTY_COMMENT= # nothing\n"
      "SINGLE='a # b \\n c'\n"
      "DOUBLE=\"tab\\there\\nquote\\\" back\\\\slash\" # after\n"
      "MULTI=\"line1\n"
      "line2\"\n"
      "server.address=127.0.0.1:80\n"
      "CRLF=value\r\n"
      "URL=http://h/?a=b&c=d\n";
  auto vars = ParseDotenv(text);
  ASSERT_TRUE(vars.has_value()) << vars.error().Text();
  // EnvVars is a sequence of name/value pairs (it is indexed and sized below), so this comparison
  // also checks that entries come back in file order.
  EnvVars want = {
      {"PLAIN", "value"},
      {"SPACED", "padded value"},
      {"EXPORTED", "yes"},
      {"INLINE", "abc"},
      {"HASH", "abc#def"},
      {"EMPTY", ""},
      {"EMPTY_COMMENT", ""},
      {"SINGLE", "a # b \\n c"},
      {"DOUBLE", "tab\there\nquote\" back\\slash"},
      {"MULTI", "line1\nline2"},
      {"server.address", "127.0.0.1:80"},
      {"CRLF", "value"},
      {"URL", "http://h/?a=b&c=d"},
  };
  EXPECT_EQ(*vars, want);
}

// Names may contain dots but not '=' or '$'. A blank ends a name, so "BAD NAME=1" reports the
// missing '=' after BAD. After a closing quote only a comment may follow.
TEST(ParseDotenv, RejectsMalformedLinesWithTheirNumber) {
  const struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"A=1\nNOEQUALS\n", "line 2: expected '=' after \"NOEQUALS\""},
      {"A=1\n\nB=\"open\n", "line 3: unterminated quoted value"},
      {"A='open", "line 1: unterminated quoted value"},
      {"=value", "line 1: invalid character '=' in variable name"},
      {"BAD NAME=1", "line 1: expected '=' after \"BAD\""},
      {"A=\"x\" y", "line 1: unexpected text after the quoted value"},
      {"A$=1", "line 1: invalid character '$' in variable name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto vars = ParseDotenv(c.text);
    ASSERT_FALSE(vars.has_value());
    EXPECT_EQ(vars.error().Text(), c.err);
  }
}

// Values written by build-config must read back unchanged.
TEST(DotenvValue, RoundTripsThroughTheParser) {
  // Covers every character that could change a value on reading back: both kinds of quote, '#',
  // leading and trailing blanks, backslashes, newlines, tabs and carriage returns.
  const char* values[] = {"",          "plain",        "with space", " lead",      "trail ",
                          "a#b",       "a #b",         "'quoted'",   "\"dq\"",     "back\\slash",
                          "two\nlines", "tab\tinside", "cr\rx",      "#start",     "mixed ' and \"",
                          "$HOME",     "x=y",          "\\n"};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    auto vars = ParseDotenv(std::string("K=") + DotenvValue(v) + "\n");
    ASSERT_TRUE(vars.has_value()) << vars.error().Text();
    ASSERT_EQ(vars->size(), 1u);
    EXPECT_EQ((*vars)[0].second, v);
  }
  // A value that needs no quoting is written bare, so comma-separated lists stay readable in
  // generated files.
  EXPECT_EQ(DotenvValue("stdout,/var/log/node.log"), "stdout,/var/log/node.log");
}

class LoadEnvFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* n : {"QEL_T_NEW", "QEL_T_KEPT", "QEL_T_EMPTY", "QEL_T_TWICE"}) ::unsetenv(n);
  }
  testutil::TempDir dir;
};

// A variable set to the empty string counts as present and keeps its value. QEL_T_TWICE ends as
// "second" even though the first line would already have set it, so duplicates within the file are
// resolved before the environment is checked.
TEST_F(LoadEnvFileTest, SetsOnlyVariablesTheEnvironmentLacks) {
  ::setenv("QEL_T_KEPT", "from-environment", 1);
  ::setenv("QEL_T_EMPTY", "", 1);
  testutil::WriteFile(dir / "vars.env",
                      "QEL_T_NEW=new\nQEL_T_KEPT=from-file\nQEL_T_EMPTY=from-file\n"
                      "QEL_T_TWICE=first\nQEL_T_TWICE=second\n");
  ASSERT_TRUE(LoadEnvFile(dir / "vars.env").has_value());
  EXPECT_STREQ(std::getenv("QEL_T_NEW"), "new");
  EXPECT_STREQ(std::getenv("QEL_T_KEPT"), "from-environment");
  EXPECT_STREQ(std::getenv("QEL_T_EMPTY"), "");  // set, though empty: kept
  EXPECT_STREQ(std::getenv("QEL_T_TWICE"), "second");
}

TEST_F(LoadEnvFileTest, MissingFileIsNotExistOtherFailuresAreNot) {
  auto missing = LoadEnvFile(dir / "absent.env");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
  // The error text is "open <path>: " followed by the operating system's message.
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "absent.env") + ": No such file or directory");

  // An empty path is treated like a missing file, while a directory or a malformed file fails with
  // some other error.
  auto empty = LoadEnvFile("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(ErrNotExist()));

  auto directory = LoadEnvFile(dir.Path().string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_FALSE(directory.error().Is(ErrNotExist()));

  testutil::WriteFile(dir / "bad.env", "QEL_T_NEW=1\nbroken line\n");
  auto bad = LoadEnvFile(dir / "bad.env");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().Is(ErrNotExist()));
  // The whole file is parsed before any variable is set, so its valid first line has no effect.
  EXPECT_EQ(std::getenv("QEL_T_NEW"), nullptr);  // nothing set from a malformed file
}

}  // namespace
}  // namespace qel::config
