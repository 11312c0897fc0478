// Runs one statement with bound parameters inside a transaction (internal).
#pragma once

#include <string_view>

#include "pkg/common/context.hpp"
#include "pkg/common/result.hpp"
#include "pkg/db/db.hpp"

namespace qel::models::detail {

template <class... Args>
common::Status ExecInTx(const common::Context& ctx, db::Tx& tx, std::string_view sql,
                        const Args&... args) {
  if (ctx.Done()) return common::Fail(ctx.Err());
  auto stmt = QEL_TRY(tx.Prepare(sql));
  QEL_TRY_VOID(stmt.BindAll(args...));
  return stmt.Exec();
}

}  // namespace qel::models::detail
