#include "pkg/log/encode.hpp"

#include <fmt/format.h>

#include <ctime>

namespace qel::log {

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

namespace {
void AppendValue(std::string& out, const Field::Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) { AppendJSONString(out, s); }
    void operator()(int64_t i) { fmt::format_to(std::back_inserter(out), "{}", i); }
    void operator()(uint64_t u) { fmt::format_to(std::back_inserter(out), "{}", u); }
    void operator()(double d) { fmt::format_to(std::back_inserter(out), "{}", d); }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(const common::Error& e) { AppendJSONString(out, e.Text()); }
    void operator()(std::chrono::nanoseconds d) {
      // Milliseconds, with a fraction only when needed.
      auto ns = d.count();
      if (ns % 1000000 == 0) {
        fmt::format_to(std::back_inserter(out), "{}", ns / 1000000);
      } else {
        fmt::format_to(std::back_inserter(out), "{}", static_cast<double>(ns) / 1e6);
      }
    }
  };
  std::visit(Visitor{out}, v);
}
}  // namespace

void AppendMember(std::string& out, const Field& f) {
  AppendJSONString(out, f.key);
  out += ": ";
  AppendValue(out, f.value);
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  std::time_t tt = secs.count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  fmt::format_to(std::back_inserter(out), ".{:03}", ms);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    fmt::format_to(std::back_inserter(out), "{}{:02}{:02}", sign, off / 3600, (off % 3600) / 60);
  }
}

std::string_view LevelUpper(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::DPanic: return "DPANIC";
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
  }
  return "INFO";
}

std::string_view LevelLower(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::DPanic: return "dpanic";
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
  }
  return "info";
}

void AppendCaller(std::string& out, const std::source_location& loc) {
  std::string_view file = loc.file_name();
  auto last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = file.rfind('/', last - 1);
    file = prev == std::string_view::npos ? file : file.substr(prev + 1);
  }
  out.append(file);
  fmt::format_to(std::back_inserter(out), ":{}", loc.line());
}

}  // namespace qel::log
