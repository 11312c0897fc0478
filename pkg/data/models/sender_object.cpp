/*
 * Inserts or deletes the single sender row of a message in table `sh`. Each is one statement run
 * through ExecInTx inside the caller's transaction, which fails first if the context has ended.
 */
#include "pkg/data/models/sender_object.hpp"

#include "pkg/data/models/exec.hpp"

namespace qel::models {

SenderObject NewSenderObject() { return SenderObject(); }

SenderObject& SenderObject::SetEo(std::string hash) {
  Eo = std::move(hash);
  return *this;
}

SenderObject& SenderObject::SetSender(std::string addressHash) {
  Sender = std::move(addressHash);
  return *this;
}

common::Status SenderObject::AppendToInsertTnx(const common::Context& ctx, db::Tx& tx) {
  return detail::ExecInTx(ctx, tx, "INSERT INTO `sh`(`eo`, `sh`) VALUES(?,?)", Eo, Sender);
}

common::Status SenderObject::AppendToDeleteTnx(const common::Context& ctx, db::Tx& tx) {
  return detail::ExecInTx(ctx, tx, "DELETE FROM `sh` WHERE `eo` = ?", Eo);
}

}  // namespace qel::models
