// A row object that can take part in a transaction of the index.
#pragma once

#include "pkg/common/context.hpp"
#include "pkg/common/result.hpp"
#include "pkg/db/db.hpp"

namespace qel::models {

class Transactioner {
 public:
  virtual ~Transactioner() = default;
  // Deletes the object's rows inside tx.
  virtual common::Status AppendToDeleteTnx(const common::Context& ctx, db::Tx& tx) = 0;
  // Inserts the object's rows inside tx.
  virtual common::Status AppendToInsertTnx(const common::Context& ctx, db::Tx& tx) = 0;
};

}  // namespace qel::models
