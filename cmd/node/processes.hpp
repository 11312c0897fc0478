// The node's processes: the table of names that PROCESSES_TO_RUN may list,
// each bound to the action that builds its component and runs it until the
// global context ends, and runProcesses that starts the listed ones.
#pragma once

#include <map>
#include <string>

#include "pkg/common/context.hpp"
#include "pkg/common/queue.hpp"
#include "pkg/common/waitgroup.hpp"
#include "pkg/config/config.hpp"
#include "pkg/data/models/message.hpp"

namespace qel::node {

// The two queues between processes, made once at program start and never
// closed. Producers wait while a queue is full.
struct Queues {
  static constexpr size_t kReUploadCapacity = 1000;
  static constexpr size_t kDeleteCapacity = 3000;
  // Messages the registry asked for again: control channel -> synchronizer.
  common::BoundedQueue<models::Message> ReUpload{kReUploadCapacity};
  // Deleted messages to withdraw: cleaner and synchronizer -> synchronizer.
  common::BoundedQueue<models::Message> Delete{kDeleteCapacity};
};

// What a process action gets.
struct ProcessEnv {
  common::Context ctx;                // the global context; return when it ends
  Queues& queues;
  common::WaitGroup& wg;              // for tasks the process starts itself
  const config::QelNodeConfig& cfg;   // read-only
};

// Runs on a task of its own; returns when the process has stopped.
using ProcessAction = void (*)(const ProcessEnv&);

// The process actions, each in a file of its own (process_<name>.cpp).
void prepareAndRunCleaner(const ProcessEnv& env);
void prepareAndRunAPIServer(const ProcessEnv& env);

// Name -> action.
const std::map<std::string, ProcessAction>& processTable();

// The names used when PROCESSES_TO_RUN is unset or empty.
inline constexpr const char* kDefaultProcesses = "cleaner,apiServer,uploader,wsclient";

// Starts each process named in PROCESSES_TO_RUN (split at every comma, nothing
// trimmed) in a task counted in env.wg, in order; a name given twice starts
// twice. An unknown name is a fatal record "unknown process" (exit 1).
// Returns without waiting.
void runProcesses(const ProcessEnv& env);

}  // namespace qel::node
