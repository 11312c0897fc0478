#include "cmd/node/processes.hpp"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "pkg/common/tasks.hpp"
#include "pkg/log/log.hpp"

namespace qel::node {

namespace {

// Keeps the node up without doing any work: waits for the global context and
// returns. For smoke tests of start-up and stop (PROCESSES_TO_RUN=idle).
void runIdle(const ProcessEnv& env) { env.ctx.Wait(); }

std::vector<std::string> splitNames(std::string_view list) {
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    names.emplace_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

void startProcesses(const ProcessEnv& env) {
  const char* listed = std::getenv("PROCESSES_TO_RUN");
  std::string_view list = (listed != nullptr && *listed != '\0') ? listed : kDefaultProcesses;
  const auto& table = processTable();
  for (const std::string& name : splitNames(list)) {
    auto it = table.find(name);
    if (it == table.end()) log::Instance().Fatal("unknown process", {log::String("process", name)});
    ProcessAction action = it->second;
    common::FnWrapper([action, env] { action(env); }, env.wg);
  }
}

}  // namespace

const std::map<std::string, ProcessAction>& processTable() {
  // One line per process.
  static const std::map<std::string, ProcessAction> table = {
      {"idle", runIdle},
      {"cleaner", prepareAndRunCleaner},
      {"apiServer", prepareAndRunAPIServer},
  };
  return table;
}

void runProcesses(const ProcessEnv& env) {
  // An exception escaping here goes to the panic reporter like one escaping a task.
  try {
    startProcesses(env);
  } catch (...) {
    if (const auto& hook = common::TaskPanicHook()) hook();
    throw;
  }
}

}  // namespace qel::node
