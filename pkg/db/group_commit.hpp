// Group commit: writers that arrive while another group is committing share
// the next transaction, so a burst of saves costs one COMMIT (one fsync of the
// write-ahead log) instead of one each. Each writer's work runs inside a
// SAVEPOINT of its own: a failing one rolls back only its own statements.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "pkg/common/context.hpp"
#include "pkg/common/result.hpp"

namespace qel::db {

class DB;
class Tx;

// The step of a grouped write that failed.
enum class GroupPhase { kNone, kBegin, kWork, kCommit };

class GroupCommitter {
 public:
  explicit GroupCommitter(DB& db) : db_(db) {}

  // Runs work in a shared write transaction and returns once that transaction
  // has committed (or failed). *failed names the failing step.
  common::Status Run(const common::Context& ctx, const std::function<common::Status(Tx&)>& work,
                     GroupPhase* failed);

  static constexpr size_t kMaxGroup = 128;

 private:
  struct Pending {
    const common::Context* ctx;
    const std::function<common::Status(Tx&)>* work;
    common::Status result;
    GroupPhase phase = GroupPhase::kNone;
    bool done = false;
  };
  void RunGroup(std::deque<Pending*>& group);

  DB& db_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending*> queue_;
  bool leading_ = false;
};

}  // namespace qel::db
