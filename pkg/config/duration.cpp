/*
 * Parses and formats durations in Go's time text syntax. ParseDuration reads one component at a
 * time, with LeadingInt and LeadingFraction taking the digits and UnitOf the unit, and accumulates
 * the magnitude in uint64 capped at kLimit so that the most negative int64 stays reachable; the
 * sign is applied at the end. FormatDuration works the other way, building the text from the right
 * with PrependFrac and PrependInt.
 */
#include "pkg/config/duration.hpp"

#include <cstdint>
#include <utility>

namespace qel::config {

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kLimit = uint64_t{1} << 63;  // |min int64|

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Go's strconv.Quote for the texts that appear in our messages.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

common::Error Invalid(std::string_view orig) {
  return common::Error::New("time: invalid duration " + Quote(orig));
}

// Consumes leading digits into v; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& v) {
  v = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying so the uint64 never wraps; the bound after adding lets v reach
    // exactly kLimit, which only a negative duration can use.
    if (v > (kLimit - 1) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits as a fraction: value f / scale; stops adding digits
// once f would overflow (the rest cannot change the result).
void LeadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  f = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    // Once another digit would pass kLimit, the remaining digits are consumed but ignored, and
    // scale stops growing together with f so their ratio stays correct to the kept precision.
    if (f > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    f = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitOf(std::string_view u, uint64_t& unit) {
  // Exact, case-sensitive match against the table, so "H" or "sec" are unknown units.
  static const std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", kNanosecond},  {"us", kMicrosecond}, {"\xC2\xB5s", kMicrosecond},  // U+00B5
      {"\xCE\xBCs", kMicrosecond},                                               // U+03BC
      {"ms", kMillisecond}, {"s", kSecond},       {"m", kMinute},
      {"h", kHour},
  };
  for (const auto& [name, value] : kUnits) {
    if (name == u) {
      unit = value;
      return true;
    }
  }
  return false;
}

}  // namespace

common::Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone 0, signed or not, is the only text accepted without a unit; an empty text or a bare
  // sign is invalid.
  if (s == "0") return Duration{0};
  if (s.empty()) return common::Fail(Invalid(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return common::Fail(Invalid(orig));

    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return common::Fail(Invalid(orig));
    // pre and post record whether digits stood before and after the dot, so ".5s" and "5.s" parse
    // but a lone "." does not.
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return common::Fail(Invalid(orig));

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    // The unit is the run up to the next digit or dot, so "1h30m" yields the units h and m, and
    // "10" fails as missing a unit.
    if (i == 0) return common::Fail(common::Error::New("time: missing unit in duration " + Quote(orig)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitOf(u, unit)) {
      return common::Fail(
          common::Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig)));
    }
    // Overflow is checked before the multiply so v never wraps.
    if (v > kLimit / unit) return common::Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // The fraction adds f times unit/scale, truncated: for "1.5h", v is 3600000000000 and f=5,
      // scale=10 add 1800000000000, giving 5400000000000ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return common::Fail(Invalid(orig));
    }
    total += v;
    if (total > kLimit) return common::Fail(Invalid(orig));
  }
  // total is at most kLimit here, and the unsigned negation of kLimit converts to the most
  // negative int64, so "-9223372036854775808ns" parses while the same text without the sign fails
  // on the next check.
  if (neg) return Duration{static_cast<int64_t>(0 - total)};
  if (total > kLimit - 1) return common::Fail(Invalid(orig));
  return Duration{static_cast<int64_t>(total)};
}

namespace {

// Prepends the fraction v / 10^prec without trailing zeros (and without the
// dot when it is zero); leaves the integer part in v.
void PrependFrac(std::string& out, uint64_t& v, int prec) {
  // print stays false through the trailing zero digits, so v=1500000 with prec 6 skips five zeros
  // and writes .5, leaving 1 in v.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // The magnitude is taken in unsigned arithmetic so negating the most negative int64 does not
  // overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single unit is used with a fraction: 1500000ns prints as 1.5ms.
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      out = "ns";
    } else if (u < kMillisecond) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    PrependFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    // From one second up, the seconds carry a nine-digit fraction and minutes and hours are
    // prepended only when nonzero: 5400 seconds gives 0s, then 30m, then 1h, i.e. 1h30m0s.
    out = "s";
    PrependFrac(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(out.begin(), 'm');
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(out.begin(), 'h');
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

}  // namespace qel::config
