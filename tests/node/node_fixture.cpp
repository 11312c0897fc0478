/*
 * Implements the shared fixture: the constructor fills cfg with a complete valid configuration
 * rooted in the temporary directory, WriteConfig serialises cfg as two-level YAML, and Node runs
 * the binary there with extra environment. Tests change cfg key by key, call WriteConfig, then
 * Node, and compare stdout with Prelude, or use IsRecord and FindRecord to match time-stamped
 * records whatever their clock value.
 */
#include "tests/node/node_fixture.hpp"

#include <filesystem>
#include <regex>

namespace qel::nodetest {

NodeTest::NodeTest() {
  const std::string store = dir / "store";
  // Cleaner, saver and synchronizer share one root directory, which the rule on root directories
  // requires.
  cfg = {
      {"server", {{"address", "127.0.0.1:0"}, {"token", kToken}}},
      {"logger", {{"level", "debug"}}},
      {"cleaner", {{"rootDir", store}, {"hardQuotaGb", "10"}, {"softQuotaGb", "8"}, {"interval", "1m"}}},
      {"crypter", {{"publicKey", dir / "registry.pem"}}},
      {"saver", {{"rootDir", store}, {"indexFileName", dir / "index.db"}, {"addressHashKey", kHashKey}}},
      {"synchronizer", {{"rootDir", store}}},
  };
}

std::string NodeTest::WriteConfig(const std::string& name) {
  std::string text;
  for (const auto& [section, fields] : cfg) {
    text += section + ":\n";
    // Values are written unquoted, so a test can put YAML syntax such as "~" or "''" straight into
    // a value.
    for (const auto& [field, value] : fields) text += "  " + field + ": " + value + "\n";
  }
  const std::string path = dir / name;
  testutil::WriteFile(path, text);
  return path;
}

testutil::RunResult NodeTest::Node(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {testutil::BinPath("qel-node")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Run(argv, env, dir.Path().string());
}

std::string NodeTest::Prelude(const std::string& configPath, const std::string& envFile) {
  // With the default empty envFile the lines read "loading variables from " and "[INFO]:  isn't
  // exists, skip", with two spaces.
  return "[INFO]: loading variables from " + envFile + "\n" + "[INFO]: " + envFile +
         " isn't exists, skip\n" + "[INFO]: read config from " + configPath + "\n";
}

std::vector<std::string> NodeTest::Files() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool IsRecord(const std::string& line, const std::string& rest) {
  static const std::regex time(std::string("^") + kTimeRe);
  std::smatch m;
  if (!std::regex_search(line, m, time)) return false;
  // The text after the time stamp must equal rest exactly, so a prefix or an extended record does
  // not match.
  return line.substr(static_cast<size_t>(m.length(0))) == rest;
}

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t lf = out.find('\n', start);
    // A final piece without a line feed is kept, while a trailing line feed adds no empty line:
    // "a\nb\n" gives two lines.
    if (lf == std::string::npos) {
      lines.push_back(out.substr(start));
      break;
    }
    lines.push_back(out.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

int FindRecord(const std::string& out, const std::string& rest) {
  auto lines = Lines(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (IsRecord(lines[i], rest)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace qel::nodetest
