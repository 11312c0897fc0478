/*
 * Holds the process-wide task panic hook in one function-local static that the setter and reader
 * share.
 */
#include "pkg/common/tasks.hpp"

namespace qel::common {

namespace {
PanicHook& HookSlot() {
  static PanicHook hook;
  return hook;
}
}  // namespace

void SetTaskPanicHook(PanicHook hook) { HookSlot() = std::move(hook); }
const PanicHook& TaskPanicHook() { return HookSlot(); }

}  // namespace qel::common
