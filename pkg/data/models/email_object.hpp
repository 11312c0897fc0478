// EmailObject: one row of table `eo`, the index entry of a stored message,
// and the queries over that table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/data/models/transactioner.hpp"

namespace qel::models {

// Direction of GetAll by ctime. Any other value leaves the direction out.
using SortOrder = int;
inline constexpr SortOrder SortOrderAsc = 1;
inline constexpr SortOrder SortOrderDesc = 2;

// The fixed error of UpdateStashed on an object without a flag.
const common::Error& ErrStashedFlagNotSet();

class EmailObject : public Transactioner {
 public:
  int64_t RowID = 0;
  std::string Eo;  // the message hash
  int64_t Ctime = 0;  // ms since 1970-01-01 UTC
  int64_t Size = 0;   // bytes
  std::optional<bool> Stashed;

  // Sets the hash, size and flag, and the ctime to now.
  EmailObject& SetData(std::string hash, int64_t size, std::optional<bool> stashed);
  // The flag, false when absent.
  bool getStashed() const { return Stashed.value_or(false); }

  // Inserts the row unless one with this hash exists; true when it inserted.
  common::Result<bool> InsertIfAbsent(const common::Context& ctx, db::Tx& tx);
  common::Status AppendToInsertTnx(const common::Context& ctx, db::Tx& tx) override;
  common::Status AppendToDeleteTnx(const common::Context& ctx, db::Tx& tx) override;

  // The row of hash; ErrNoRows() when there is none.
  common::Result<EmailObject> GetByID(const std::string& hash) const;
  // At most limit rows ordered by ctime.
  common::Result<std::vector<EmailObject>> GetAll(SortOrder order, int64_t limit) const;
  // The sum of all sizes, 0 for an empty table.
  common::Result<int64_t> GetTotalSize() const;
  // Writes this object's flag into the stored row of Eo.
  common::Status UpdateStashed(const common::Context& ctx);
};

EmailObject NewEmailObject();

// Every row with a ctime greater than ctime, oldest first; only Eo and Ctime set.
common::Result<std::vector<EmailObject>> SelectEmailObjectsByCtime(int64_t ctime);

}  // namespace qel::models
