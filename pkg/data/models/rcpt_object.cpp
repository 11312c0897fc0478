#include "pkg/data/models/rcpt_object.hpp"

#include "pkg/data/models/exec.hpp"

namespace qel::models {

RcptObject NewRcptObject() { return RcptObject(); }

RcptObject& RcptObject::SetEo(std::string hash) {
  Eo = std::move(hash);
  return *this;
}

RcptObject& RcptObject::SetRcpt(std::string addressHash) {
  Rcpts.push_back(std::move(addressHash));
  return *this;
}

common::Status RcptObject::AppendToInsertTnx(const common::Context& ctx, db::Tx& tx) {
  if (Rcpts.empty()) return {};
  if (ctx.Done()) return common::Fail(ctx.Err());
  // Two parameters per recipient, so SQLite's limit on parameters bounds the
  // recipients of one message; beyond it the statement fails.
  std::string sql = "INSERT INTO `rh`(`eo`, `rh`) VALUES (?,?)";
  for (size_t i = 1; i < Rcpts.size(); ++i) sql += ", (?, ?)";
  auto stmt = QEL_TRY(tx.Prepare(sql));
  int idx = 0;
  for (const auto& r : Rcpts) {
    QEL_TRY_VOID(stmt.BindText(++idx, Eo));
    QEL_TRY_VOID(stmt.BindText(++idx, r));
  }
  return stmt.Exec();
}

common::Status RcptObject::AppendToDeleteTnx(const common::Context& ctx, db::Tx& tx) {
  return detail::ExecInTx(ctx, tx, "DELETE FROM `rh` WHERE `eo` = ?", Eo);
}

}  // namespace qel::models
