#include "pkg/db/group_commit.hpp"

#include "pkg/db/db.hpp"

namespace qel::db {

using common::Context;
using common::Fail;
using common::Status;

Status GroupCommitter::Run(const Context& ctx, const std::function<Status(Tx&)>& work,
                           GroupPhase* failed) {
  Pending me{&ctx, &work, {}, GroupPhase::kNone, false};
  std::unique_lock lk(mu_);
  queue_.push_back(&me);
  // Wait while another writer leads a group; it may take this one along.
  cv_.wait(lk, [&] { return me.done || !leading_; });
  if (!me.done) {
    leading_ = true;
    std::deque<Pending*> group;
    while (!queue_.empty() && group.size() < kMaxGroup) {
      group.push_back(queue_.front());
      queue_.pop_front();
    }
    lk.unlock();
    RunGroup(group);
    lk.lock();
    for (Pending* p : group) p->done = true;
    leading_ = false;
    cv_.notify_all();
  }
  if (failed) *failed = me.phase;
  return me.result;
}

void GroupCommitter::RunGroup(std::deque<Pending*>& group) {
  auto failAll = [&](GroupPhase phase, const common::Error& err, bool onlySucceeded) {
    for (Pending* p : group) {
      if (onlySucceeded && !p->result) continue;
      p->result = Fail(err);
      p->phase = phase;
    }
  };
  // The group's transaction does not end with the leader's context: each
  // writer's own context is checked before its work runs.
  auto beginCtx = common::WithTimeout(Context::Background(), kBusyTimeout).first;
  auto tx = db_.Begin(beginCtx);
  if (!tx) return failAll(GroupPhase::kBegin, tx.error(), false);
  Conn& conn = tx->conn();
  for (Pending* p : group) {
    if (p->ctx->Done()) {
      p->result = Fail(p->ctx->Err());
      p->phase = GroupPhase::kBegin;
      continue;
    }
    conn.SetContext(*p->ctx);
    if (auto st = conn.ExecScript("SAVEPOINT grouped_write"); !st) {
      p->result = st;
      p->phase = GroupPhase::kBegin;
    } else if (auto w = (*p->work)(*tx); !w) {
      p->result = w;
      p->phase = GroupPhase::kWork;
      conn.SetContext(Context::Background());
      (void)conn.ExecScript("ROLLBACK TO grouped_write");
    }
    conn.SetContext(Context::Background());
    if (conn.InTransaction()) (void)conn.ExecScript("RELEASE grouped_write");
    if (!conn.InTransaction()) {
      // SQLite gave the whole transaction up (I/O error, disk full): nothing of
      // this group is stored.
      return failAll(GroupPhase::kCommit, common::Errorf("transaction rolled back: {}",
                                                         p->result ? common::Error::New("unknown error")
                                                                   : p->result.error()),
                     false);
    }
  }
  conn.SetContext(Context::Background());
  if (auto st = tx->Commit(); !st) failAll(GroupPhase::kCommit, st.error(), true);
}

}  // namespace qel::db
