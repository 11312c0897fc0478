/*
 * Maps EmailObject to table `eo`. Writes that join a larger transaction go through ExecInTx on the
 * caller's Tx. Each read leases a reader connection with a background context, and the connection
 * goes back when the lease leaves scope. UpdateStashed reads the stored row first and then leases
 * the writer. readRow decodes the five-column layout that the full-row queries share.
 */
#include "pkg/data/models/email_object.hpp"

#include <fmt/format.h>

#include <chrono>

#include "pkg/data/models/exec.hpp"

namespace qel::models {

using common::Context;
using common::Fail;
using common::Result;
using common::Status;

namespace {

// OR IGNORE skips a conflicting row instead of failing; InsertIfAbsent tells the two cases apart
// by the change count.
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO `eo` (`eo`, `ctime`, `size`, `stashed`) VALUES(?,?,?,?)";
constexpr std::string_view kDelete = "DELETE FROM `eo` WHERE `eo` = ?";
constexpr std::string_view kGetByID =
    "SELECT `rowid`, `eo`, `ctime`, `size`, `stashed` FROM `eo` WHERE `eo` = ?";
constexpr std::string_view kTotalSize = "SELECT SUM(`size`) FROM `eo`";
constexpr std::string_view kNewer =
    "SELECT `eo`, `ctime` FROM `eo` WHERE `ctime` > ? ORDER BY `ctime` ASC";
constexpr std::string_view kUpdateStashed =
    "UPDATE `eo` SET `ctime` = ?, `size` = ?, `stashed` = ? WHERE `eo` = ?";

// Wall-clock milliseconds since the Unix epoch, the unit of Ctime.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One row of `rowid`, `eo`, `ctime`, `size`, `stashed`.
Result<EmailObject> readRow(const db::Stmt& s) {
  EmailObject o;
  o.RowID = QEL_TRY(s.Int64(0));
  o.Eo = QEL_TRY(s.Text(1));
  o.Ctime = QEL_TRY(s.Int64(2));
  o.Size = QEL_TRY(s.Int64(3));
  o.Stashed = QEL_TRY(s.OptionalBool(4));
  return o;
}

// Reads every row of a full-row query; any failure ends the listing.
Result<std::vector<EmailObject>> readRows(db::Stmt& s) {
  std::vector<EmailObject> out;
  while (QEL_TRY(s.Step())) out.push_back(QEL_TRY(readRow(s)));
  return out;
}

}  // namespace

const common::Error& ErrStashedFlagNotSet() {
  static const common::Error e = common::Error::New("stashed flag not set");
  return e;
}

EmailObject NewEmailObject() { return EmailObject(); }

EmailObject& EmailObject::SetData(std::string hash, int64_t size, std::optional<bool> stashed) {
  Eo = std::move(hash);
  // Ctime is reset on every call, so calling SetData again moves the object's time forward.
  Ctime = nowMillis();
  Size = size;
  Stashed = stashed;
  return *this;
}

Result<bool> EmailObject::InsertIfAbsent(const Context& ctx, db::Tx& tx) {
  // A missing flag is stored as false.
  QEL_TRY_VOID(detail::ExecInTx(ctx, tx, kInsert, Eo, Ctime, Size, getStashed()));
  // Changes() counts the rows touched by the insert just run: 1 when it inserted, 0 when OR IGNORE
  // skipped it.
  return tx.conn().Changes() > 0;
}

Status EmailObject::AppendToInsertTnx(const Context& ctx, db::Tx& tx) {
  // The inserted-or-skipped answer is dropped; only failure matters to a transactioner.
  QEL_TRY(InsertIfAbsent(ctx, tx));
  return {};
}

Status EmailObject::AppendToDeleteTnx(const Context& ctx, db::Tx& tx) {
  return detail::ExecInTx(ctx, tx, kDelete, Eo);
}

Result<EmailObject> EmailObject::GetByID(const std::string& hash) const {
  auto lease = QEL_TRY(db::TheDB().Read(Context::Background()));
  auto s = QEL_TRY(lease->Prepare(kGetByID));
  QEL_TRY_VOID(s.BindAll(hash));
  if (!QEL_TRY(s.Step())) return Fail(db::ErrNoRows());
  return readRow(s);
}

Result<std::vector<EmailObject>> EmailObject::GetAll(SortOrder order, int64_t limit) const {
  // An order other than the two constants formats an empty direction, which SQL treats as
  // ascending. In SQLite a negative limit means no limit.
  std::string_view direction = order == SortOrderAsc ? "ASC" : order == SortOrderDesc ? "DESC" : "";
  // Only the fixed direction and a number are formatted into the text.
  std::string sql = fmt::format(
      "SELECT `rowid`, `eo`, `ctime`, `size`, `stashed` FROM `eo` ORDER BY `ctime` {} LIMIT {}",
      direction, limit);
  auto lease = QEL_TRY(db::TheDB().Read(Context::Background()));
  auto s = QEL_TRY(lease->Prepare(sql));
  return readRows(s);
}

Result<int64_t> EmailObject::GetTotalSize() const {
  auto lease = QEL_TRY(db::TheDB().Read(Context::Background()));
  auto s = QEL_TRY(lease->Prepare(kTotalSize));
  QEL_TRY(s.Step());  // an aggregate always gives one row
  if (s.IsNull(0)) return int64_t{0};  // SUM over no rows
  return s.Int64(0);
}

Status EmailObject::UpdateStashed(const Context& ctx) {
  // Without a flag there is nothing to write, so the database is not touched.
  if (!Stashed) return Fail(ErrStashedFlagNotSet());
  // Ctime and size are copied from the stored row, so this object's own values, such as the Size 0
  // set by Message::UpdateStashed, do not overwrite them. A missing row fails here with ErrNoRows.
  EmailObject stored = QEL_TRY(GetByID(Eo));
  auto lease = QEL_TRY(db::TheDB().Write(ctx));
  auto s = QEL_TRY(lease->Prepare(kUpdateStashed));
  QEL_TRY_VOID(s.BindAll(stored.Ctime, stored.Size, *Stashed, Eo));
  return s.Exec();
}

Result<std::vector<EmailObject>> SelectEmailObjectsByCtime(int64_t ctime) {
  auto lease = QEL_TRY(db::TheDB().Read(Context::Background()));
  auto s = QEL_TRY(lease->Prepare(kNewer));
  QEL_TRY_VOID(s.BindAll(ctime));
  std::vector<EmailObject> out;
  // Only two columns are selected, so readRow does not apply, and RowID, Size and Stashed keep
  // their defaults.
  while (QEL_TRY(s.Step())) {
    EmailObject o;
    o.Eo = QEL_TRY(s.Text(0));
    o.Ctime = QEL_TRY(s.Int64(1));
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace qel::models
