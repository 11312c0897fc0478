// Edge coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// clang 14, the clang of this platform, cannot compile our code (libstdc++ 12's
// <expected> needs C++20 features it lacks), so the fuzz build uses g++. g++
// instruments each basic block with a call to __sanitizer_cov_trace_pc; this
// file maps the caller's address into a table of 8-bit counters that it hands
// to libFuzzer as inline counters, which libFuzzer treats as its features.
// (libFuzzer's own trace_pc only refuses to run; the build weakens it.) The
// comparison hooks of -fsanitize-coverage=trace-cmp are libFuzzer's own.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {
alignas(64) uint8_t gCounters[1 << 16];
}

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint64_t h = (static_cast<uint64_t>(pc) ^ (pc >> 15)) * 0x9E3779B97F4A7C15ull;
  uint8_t& c = gCounters[h >> 48];
  c = static_cast<uint8_t>(c + 1);
}

__attribute__((constructor)) static void RegisterCounters() {
  __sanitizer_cov_8bit_counters_init(gCounters, gCounters + sizeof gCounters);
}
