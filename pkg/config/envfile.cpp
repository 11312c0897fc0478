/*
 * Parses dotenv text and loads it into the process environment. Parser walks the text once with a
 * position and a line counter: Parse handles comments, the export prefix, names and the '=', Value
 * dispatches to the quoted or unquoted readers, and every error carries the current line.
 * LoadEnvFile reads the file, parses it, keeps the last value per name and sets only variables the
 * environment lacks; DotenvValue goes the other way, producing value text that parses back
 * unchanged.
 */
#include "pkg/config/envfile.hpp"

#include <cstdlib>
#include <map>
#include <optional>

#include "pkg/config/readfile.hpp"

namespace qel::config {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  common::Result<EnvVars> Parse() {
    EnvVars out;
    for (;;) {
      SkipSpaceAndNewlines();
      if (AtEnd()) break;
      if (Peek() == '#') {
        SkipLine();
        continue;
      }
      std::string name = Name();
      // "export" is a prefix only when a blank and then something other than '=' follow, so
      // "export=1" and "export = 1" set a variable named export.
      if (name == "export" && !AtEnd() && IsBlank(Peek())) {
        SkipBlanks();
        if (!AtEnd() && Peek() != '=') name = Name();  // "export NAME=..."
      }
      if (name.empty()) {
        if (AtEnd() || Peek() == '\n') return Err("expected a variable name");
        return Err(fmt::format("invalid character '{}' in variable name", Peek()));
      }
      SkipBlanks();
      // A character that cannot be in a name gets its own message; otherwise, e.g. "NAME value" or
      // a name at the end of a line, the '=' is reported missing.
      if (AtEnd() || Peek() != '=') {
        if (!AtEnd() && Peek() != '\n' && !IsNameChar(Peek()))
          return Err(fmt::format("invalid character '{}' in variable name", Peek()));
        return Err(fmt::format("expected '=' after \"{}\"", name));
      }
      ++pos_;
      SkipBlanks();
      auto value = Value();
      if (!value) return common::Fail(value.error());
      out.emplace_back(std::move(name), std::move(*value));
    }
    return out;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }

  // Reports line_ at the moment of failure, which counts the newlines passed so far.
  std::unexpected<common::Error> Err(const std::string& what) const {
    return common::Failf("line {}: {}", line_, what);
  }

  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek())) ++pos_;
  }
  void SkipSpaceAndNewlines() {
    while (!AtEnd() && (IsBlank(Peek()) || Peek() == '\n')) {
      if (Peek() == '\n') ++line_;
      ++pos_;
    }
  }
  // Stops before the newline so SkipSpaceAndNewlines consumes it and counts the line exactly once.
  void SkipLine() {
    while (!AtEnd() && Peek() != '\n') ++pos_;
  }

  std::string Name() {
    size_t start = pos_;
    while (!AtEnd() && IsNameChar(Peek())) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  common::Result<std::string> Value() {
    if (!AtEnd() && (Peek() == '\'' || Peek() == '"')) {
      // Saved because a quoted value may span lines, and the error should name the line where the
      // quote opened.
      const size_t startLine = line_;
      auto v = Peek() == '\'' ? SingleQuoted() : DoubleQuoted();
      if (!v) return common::Failf("line {}: unterminated quoted value", startLine);
      SkipBlanks();
      // A comment may follow the closing quote, but any other text on the line is an error.
      if (!AtEnd() && Peek() == '#') SkipLine();
      if (!AtEnd() && Peek() != '\n') return Err("unexpected text after the quoted value");
      return std::move(*v);
    }
    // Unquoted: to the end of the line, cut at a # that follows a blank.
    size_t start = pos_;
    size_t end = pos_;
    // The character before pos_ is the last blank skipped after '=', so "A= #x" yields empty while
    // "A=#x" keeps #x; in "A=a#b # c" only the second # starts a comment, giving a#b.
    bool afterBlank = pos_ > 0 && IsBlank(s_[pos_ - 1]);
    while (!AtEnd() && Peek() != '\n') {
      if (Peek() == '#' && afterBlank) break;
      afterBlank = IsBlank(Peek());
      ++pos_;
      end = pos_;
    }
    SkipLine();
    std::string_view v = s_.substr(start, end - start);
    while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
    return std::string(v);
  }

  std::optional<std::string> SingleQuoted() {
    ++pos_;
    std::string out;
    while (!AtEnd() && Peek() != '\'') {
      if (Peek() == '\n') ++line_;
      out += s_[pos_++];
    }
    if (AtEnd()) return std::nullopt;
    ++pos_;
    return out;
  }

  std::optional<std::string> DoubleQuoted() {
    ++pos_;
    std::string out;
    while (!AtEnd() && Peek() != '"') {
      char c = s_[pos_++];
      if (c == '\n') ++line_;
      if (c == '\\' && !AtEnd()) {
        char e = s_[pos_++];
        switch (e) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case '\\': out += '\\'; break;
          case '"': out += '"'; break;
          case '$': out += '$'; break;
          default:
            // Unknown escapes keep both characters, so a backslash before q stays as two
            // characters; an escaped newline still advances the line count.
            out += '\\';
            out += e;
            if (e == '\n') ++line_;
        }
        continue;
      }
      out += c;
    }
    if (AtEnd()) return std::nullopt;
    ++pos_;
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

}  // namespace

common::Result<EnvVars> ParseDotenv(std::string_view text) { return Parser(text).Parse(); }

common::Status LoadEnvFile(const std::string& path) {
  std::string text = QEL_TRY(ReadFileText(path));
  EnvVars vars = QEL_TRY(ParseDotenv(text));
  std::map<std::string, std::string> last;
  // The map keeps only the last assignment of a repeated name.
  for (auto& [k, v] : vars) last[k] = v;
  for (const auto& [k, v] : last) {
    // Only unset names are written, so a value already in the process environment wins over the
    // file.
    if (std::getenv(k.c_str()) == nullptr) ::setenv(k.c_str(), v.c_str(), 1);
  }
  return {};
}

std::string DotenvValue(std::string_view value) {
  bool plain = true;
  // Leading or trailing blanks would be skipped or trimmed, and a leading quote would open a
  // quoted value, so each of these forces quoting.
  if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) || value.front() == '\'' ||
                         value.front() == '"'))
    plain = false;
  for (char c : value) {
    // Any #, quote, backslash or line break forces quoting too, even where the unquoted reader
    // would keep it, e.g. a#b comes out quoted.
    if (c == '#' || c == '\n' || c == '\\' || c == '"' || c == '\'' || c == '\r') plain = false;
  }
  if (plain) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace qel::config
