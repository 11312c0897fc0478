// The migration runner. The version table keeps one row per applied (or
// reverted) migration; the current version is the newest version whose newest
// row says applied. Pending scripts run in version order, each in a
// transaction together with its version row, so a failed script leaves the
// database at the last version that was fully applied.
#include "pkg/db/migrate.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <string>

#include "pkg/db/db.hpp"
#include "pkg/log/log.hpp"

namespace qel::db {

using common::Context;
using common::Fail;
using common::Result;
using common::Status;

namespace {

// Creates the version table, with the row of version 0, when it is missing.
Status ensureVersionTable(DB& db) {
  auto tx = QEL_TRY(db.Begin(Context::Background()));
  auto exists = QEL_TRY(tx.Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?"));
  QEL_TRY_VOID(exists.BindAll(kVersionTable));
  QEL_TRY(exists.Step());
  int64_t n = QEL_TRY(exists.Int64(0));
  if (n > 0) return tx.Rollback();  // nothing to do

  QEL_TRY_VOID(tx.conn().ExecScript(fmt::format(
      "CREATE TABLE {} ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "version_id INTEGER NOT NULL, "
      "is_applied INTEGER NOT NULL, "
      "tstamp TIMESTAMP DEFAULT (datetime('now')))",
      kVersionTable)));
  auto insert = QEL_TRY(tx.Prepare(
      fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (?, ?)", kVersionTable)));
  QEL_TRY_VOID(insert.BindAll(int64_t{0}, true));
  QEL_TRY_VOID(insert.Exec());
  return tx.Commit();
}

// The current version: reading from the newest row down, the first version
// whose newest row is marked applied. A table without such a row is at 0.
Result<int64_t> currentVersion(DB& db) {
  QEL_TRY_VOID(ensureVersionTable(db));
  auto lease = QEL_TRY(db.Read(Context::Background()));
  auto rows = QEL_TRY(lease->Prepare(
      fmt::format("SELECT version_id, is_applied FROM {} ORDER BY id DESC", kVersionTable)));
  std::set<int64_t> superseded;
  for (;;) {
    if (!QEL_TRY(rows.Step())) break;
    int64_t version = QEL_TRY(rows.Int64(0));
    int64_t applied = QEL_TRY(rows.Int64(1));
    if (superseded.contains(version)) continue;
    if (applied != 0) return version;
    superseded.insert(version);  // reverted: older rows of it no longer count
  }
  return int64_t{0};
}

Status apply(DB& db, const Migration& m) {
  auto tx = QEL_TRY(db.Begin(Context::Background()));
  if (auto st = tx.conn().ExecScript(std::string(m.sql)); !st) return st;
  auto row = QEL_TRY(tx.Prepare(
      fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (?, ?)", kVersionTable)));
  QEL_TRY_VOID(row.BindAll(m.version, true));
  QEL_TRY_VOID(row.Exec());
  return tx.Commit();
}

}  // namespace

Status Migrate(DB& db) {
  auto logger = log::Instance().With(
      {log::String("operation", "migrations"), log::String("statusTable", kVersionTable)});

  if (auto v = currentVersion(db); v) {
    logger.Info("current database version", {log::Int("version", *v)});
  } else {
    logger.Error("failed to print version", {log::Err(v.error())});
  }

  auto current = currentVersion(db);
  if (!current) return common::Failf("failed to read the schema version: {}", current.error());

  int64_t version = *current;
  int applied = 0;
  for (const auto& m : Migrations()) {
    if (m.version <= version) continue;
    auto start = std::chrono::steady_clock::now();
    if (auto st = apply(db, m); !st) {
      return common::Failf("failed to apply migration {} {}: {}", m.version, m.name, st.error());
    }
    version = m.version;
    ++applied;
    logger.Info("migration applied",
                {log::Int("version", m.version), log::String("name", m.name),
                 log::Duration("duration", std::chrono::steady_clock::now() - start)});
  }
  if (applied == 0) {
    logger.Info("no migrations to run", {log::Int("version", version)});
  } else {
    logger.Info("database migrated", {log::Int("version", version)});
  }
  return {};
}

}  // namespace qel::db
