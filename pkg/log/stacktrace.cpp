/*
 * Captures up to 64 return addresses with backtrace and has backtrace_symbols name them. It then
 * rewrites each symbol line so the demangled function name comes before the offset and the binary.
 */
#include "pkg/log/stacktrace.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <string_view>

namespace qel::log {
namespace {

// backtrace_symbols gives "binary(mangled+0x1f) [0xaddr]"; show the function
// demangled, then the offset and the binary.
std::string FormatFrame(std::string_view sym) {
  auto open = sym.find('(');
  auto plus = sym.find('+', open == std::string_view::npos ? 0 : open);
  auto close = sym.find(')', plus == std::string_view::npos ? 0 : plus);
  // A missing delimiter, or an empty name between '(' and '+', leaves the line as
  // backtrace_symbols gave it.
  if (open == std::string_view::npos || plus == std::string_view::npos ||
      close == std::string_view::npos || plus == open + 1) {
    return std::string(sym);
  }
  std::string mangled(sym.substr(open + 1, plus - open - 1));
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  // Falls back to the mangled text when demangling fails, for example for C names, which are not
  // mangled.
  std::string out = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  out.append(sym.substr(plus, close - plus));
  out += " (";
  out.append(sym.substr(0, open));
  out += ")";
  return out;
}

}  // namespace

[[gnu::noinline]] std::string StackTrace(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** syms = ::backtrace_symbols(frames, n);
  std::string out;
  // When skip+1 reaches n the result is empty; a null symbol table gives one "?" per remaining
  // frame.
  for (int i = skip + 1; i < n; ++i) {  // +1: this function
    if (!out.empty()) out.push_back('\n');
    if (syms) {
      out += FormatFrame(syms[i]);
    } else {
      out += "?";
    }
  }
  std::free(syms);
  return out;
}

}  // namespace qel::log
