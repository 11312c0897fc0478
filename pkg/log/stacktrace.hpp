// The calling thread's stack as text, for the fallback logger's error records.
#pragma once

#include <string>

namespace qel::log {

// One frame a line ("function+offset (binary)", or the binary and offset when
// the symbol is unknown), innermost first, without the `skip` innermost frames
// of the logger itself.
std::string StackTrace(int skip);

}  // namespace qel::log
