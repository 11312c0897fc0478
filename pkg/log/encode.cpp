/*
 * Encodes record parts as text appended to a caller's string: JSON strings with UTF-8 checking,
 * numbers, millisecond durations, local time stamps, level names and short source locations.
 * AppendMember combines key encoding with a variant visitor over the field's value. AppendTime
 * keeps a per-thread cache of the formatted second, so only the milliseconds are recomputed for
 * records within the same second.
 */
#include "pkg/log/encode.hpp"

#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <iterator>

namespace qel::log {
namespace {

// Integers are the most common field values: to_chars is cheaper than fmt.
template <class T>
void AppendInt(std::string& out, T v) {
  // 24 bytes hold the longest 64-bit value, 20 digits plus a sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

// Length of the well-formed UTF-8 sequence starting at p (n bytes left), or 0
// when the bytes there are not one (stray continuation, overlong form,
// surrogate, beyond U+10FFFF, truncated).
size_t UTF8SequenceLen(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // Lead bytes under 0xC2 are continuation bytes (0x80 to 0xBF) or overlong two-byte forms (C0,
  // C1).
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3) return 0;
    // E0 needs a second byte of at least A0 (else overlong); ED at most 9F, which excludes the
    // surrogates U+D800 to U+DFFF.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (n < 4) return 0;
    // F0 needs at least 90 (else overlong); F4 at most 8F, which caps the value at U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    // Printable ASCII other than quote and backslash is left in the pending run and copied in bulk
    // later.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t len = UTF8SequenceLen(p + i, n - i)) {
        i += len;
        continue;
      }
    }
    // Flushes the pending run before writing the escape for byte i.
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x80) {
          // Only the one bad byte is replaced, so FF FE gives two U+FFFD escapes.
          out += "\\ufffd";
        } else {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        }
    }
    start = ++i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void AppendJSONFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
  } else if (std::isinf(d)) {
    out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    // Shortest text that reads back as the same double; its exponent form
    // (1e+20) is valid JSON.
    fmt::format_to(std::back_inserter(out), "{}", d);
  }
}

void AppendMillis(std::string& out, std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  // Negation in unsigned arithmetic keeps INT64_MIN from overflowing.
  uint64_t mag = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) out.push_back('-');
  AppendInt(out, mag / 1000000);
  uint32_t frac = static_cast<uint32_t>(mag % 1000000);
  // Whole milliseconds print without a fraction: 2000000 ns gives "2", 1500000 ns gives "1.5",
  // 1234 ns gives "0.001234".
  if (frac == 0) return;
  char digits[6];
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int len = 6;
  while (digits[len - 1] == '0') --len;
  out.push_back('.');
  out.append(digits, static_cast<size_t>(len));
}

namespace {

void AppendValue(std::string& out, const Field::Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) { AppendJSONString(out, s); }
    void operator()(int64_t i) { AppendInt(out, i); }
    void operator()(uint64_t u) { AppendInt(out, u); }
    void operator()(double d) { AppendJSONFloat(out, d); }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(const common::Error& e) { AppendJSONString(out, e.Text()); }
    // Durations become a bare millisecond number, not a string.
    void operator()(std::chrono::nanoseconds d) { AppendMillis(out, d); }
  };
  std::visit(Visitor{out}, v);
}

// The date and time of one second, formatted once per thread and second:
// localtime_r is the costly part of a record.
struct SecondText {
  // INT64_MIN matches no real second, so the first AppendTime on a thread always formats.
  int64_t sec = INT64_MIN;
  char clock[24];  // 2025-03-07T09:05:01
  size_t clock_len = 0;
  char zone[8];  // +0100 or Z
  size_t zone_len = 0;
};

void FormatSecond(SecondText& st, int64_t sec) {
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  st.clock_len = std::strftime(st.clock, sizeof st.clock, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is seconds east of UTC: -16200 gives "-0430", 3600 gives "+0100".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    st.zone[0] = 'Z';
    st.zone_len = 1;
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    auto end = fmt::format_to_n(st.zone, sizeof st.zone, "{}{:02}{:02}", sign, off / 3600,
                                (off % 3600) / 60);
    st.zone_len = end.size;
  }
  st.sec = sec;
}

}  // namespace

void AppendMember(std::string& out, const Field& f, JSONStyle style) {
  AppendJSONString(out, f.key);
  out += style == JSONStyle::Spaced ? ": " : ":";
  AppendValue(out, f.value);
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  thread_local SecondText cache;
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Floor division so times before the epoch keep millis in 0..999: ms = -1 gives sec = -1 and
  // millis 999; ms = 1042 gives sec 1 and ".042".
  int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  int millis = static_cast<int>(ms - sec * 1000);
  if (cache.sec != sec) FormatSecond(cache, sec);
  out.append(cache.clock, cache.clock_len);
  char frac[4] = {'.', static_cast<char>('0' + millis / 100),
                  static_cast<char>('0' + millis / 10 % 10), static_cast<char>('0' + millis % 10)};
  out.append(frac, 4);
  out.append(cache.zone, cache.zone_len);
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
  // Reached only for a value outside the enumerators.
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
  // Keep the last directory and the file name; a bare file name stays as is.
  std::string_view file = loc.file_name();
  auto last = file.rfind('/');
  // last > 0 keeps "/core.cpp" whole; "/src/pkg/log/core.cpp" becomes "log/core.cpp", and
  // "a/b.cpp" has no earlier slash so stays whole.
  if (last != std::string_view::npos && last > 0) {
    auto prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  out.append(file);
  out.push_back(':');
  AppendInt(out, loc.line());
}

}  // namespace qel::log
