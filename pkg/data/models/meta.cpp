#include "pkg/data/models/meta.hpp"

namespace qel::models {

using common::Context;
using common::Result;
using common::Status;

Meta NewMeta() { return Meta(); }

Meta& Meta::SetEmailObject(const std::string& hash, int64_t size, std::optional<bool> stashed) {
  email_.SetData(hash, size, stashed);
  rcpt_.SetEo(hash);
  sender_.SetEo(hash);
  return *this;
}

Meta& Meta::SetSender(std::string addressHash) {
  sender_.SetSender(std::move(addressHash));
  return *this;
}

Meta& Meta::SetRcpt(std::string addressHash) {
  rcpt_.SetRcpt(std::move(addressHash));
  return *this;
}

Result<bool> Meta::Save() {
  // The deadline covers the whole transaction, the wait for the writer included.
  Context ctx = common::WithTimeout(Context::Background(), kMetaTxTimeout).first;
  bool inserted = false;
  // Concurrent saves share one transaction (group commit); this one's rows go
  // in its own savepoint, so its failure leaves the others alone.
  auto work = [&](db::Tx& tx) -> Status {
    auto ins = email_.InsertIfAbsent(ctx, tx);
    if (!ins) return common::Failf("failed to insert metadata: {}", ins.error());
    inserted = *ins;
    if (!inserted) return {};  // recorded already: its rows stay as they are
    for (Transactioner* t : {static_cast<Transactioner*>(&rcpt_), static_cast<Transactioner*>(&sender_)}) {
      if (auto st = t->AppendToInsertTnx(ctx, tx); !st) {
        return common::Failf("failed to insert metadata: {}", st.error());
      }
    }
    return {};
  };
  db::GroupPhase failed = db::GroupPhase::kNone;
  auto st = db::TheDB().WriteGrouped(ctx, work, &failed);
  if (!st) {
    switch (failed) {
      case db::GroupPhase::kBegin:
        return common::Failf("failed to init transaction: {}", st.error());
      case db::GroupPhase::kCommit:
        if (!inserted) return common::Fail(st.error());
        return common::Failf("failed to commit transaction: {}", st.error());
      default:
        return common::Fail(st.error());
    }
  }
  return inserted;
}

Status Meta::Delete() {
  Context ctx = common::WithTimeout(Context::Background(), kMetaTxTimeout).first;
  auto tx = db::TheDB().Begin(ctx);
  if (!tx) return common::Failf("failed to init transaction: {}", tx.error());
  for (Transactioner* t : transactioners()) {
    if (auto st = t->AppendToDeleteTnx(ctx, *tx); !st) {
      return common::Failf("failed to delete metadata: {}", st.error());  // rolled back by ~Tx
    }
  }
  return tx->Commit();
}

}  // namespace qel::models
