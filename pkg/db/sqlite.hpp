// A thin RAII layer over the SQLite C API: one connection (Conn) and one
// prepared statement (Stmt). Values only ever reach SQL as bound parameters.
// A Conn is used by one thread at a time; the pool in db.hpp hands them out.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/common/context.hpp"
#include "pkg/common/result.hpp"

namespace qel::db {

// How long a connection waits for a lock held by another connection.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Sentinels, found with Error::Is anywhere in a chain.
// A lock could not be had within the busy timeout ("database is locked").
const common::Error& ErrBusy();
// A query for one row found none.
const common::Error& ErrNoRows();

class Conn;

class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1.
  common::Status BindInt64(int idx, int64_t v);
  common::Status BindText(int idx, std::string_view v);
  common::Status BindBool(int idx, bool v);  // stored as 0 or 1
  common::Status BindNull(int idx);
  // Binds args to the parameters 1..N in order.
  template <class... Args>
  common::Status BindAll(const Args&... args);

  // Runs one step: true when a row is ready to read, false when done.
  common::Result<bool> Step();
  // Steps until done, for statements that return no rows.
  common::Status Exec();

  // Columns are numbered from 0 (valid after Step gave true).
  bool IsNull(int col) const;
  // The column as a 64-bit integer; a NULL or a non-integer value is an error.
  common::Result<int64_t> Int64(int col) const;
  // The column as text; NULL is an error.
  common::Result<std::string> Text(int col) const;
  // The column as an optional flag: NULL gives none, 0/1 false/true.
  common::Result<std::optional<bool>> OptionalBool(int col) const;

 private:
  friend class Conn;
  Stmt(const Conn* conn, sqlite3* db, sqlite3_stmt* s) : conn_(conn), db_(db), stmt_(s) {}
  common::Status Check(int rc) const;
  common::Error ColumnError(int col, std::string_view want) const;

  const Conn* conn_;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Conn {
 public:
  // Opens the file at path (read-write, created if missing, never as a URI),
  // with the busy handler installed and, unless disableWAL, journal_mode=WAL.
  static common::Result<std::unique_ptr<Conn>> Open(const std::string& path, bool disableWAL);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  common::Result<Stmt> Prepare(std::string_view sql);
  // Runs a script of one or more statements without parameters.
  common::Status ExecScript(const std::string& sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  bool InTransaction() const;

  // The context that bounds lock waits and interrupts statements of the
  // current user; Background when idle.
  void SetContext(const common::Context& ctx) { ctx_ = ctx; }
  const common::Context& Ctx() const { return ctx_; }

  // An error for the result code rc of the last call on this connection:
  // the context's error when it ended the call, ErrBusy for locks.
  common::Error LastError(int rc) const;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  static int BusyHandler(void* self, int count);
  static int ProgressHandler(void* self);

  sqlite3* db_;
  common::Context ctx_ = common::Context::Background();
  std::chrono::steady_clock::time_point busySince_{};
};

// ---- inline implementation ----

template <class... Args>
common::Status Stmt::BindAll(const Args&... args) {
  int idx = 0;
  common::Status st;
  auto one = [&](const auto& v) {
    ++idx;
    if (!st) return;
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, bool>) {
      st = BindBool(idx, v);
    } else if constexpr (std::is_integral_v<T>) {
      st = BindInt64(idx, static_cast<int64_t>(v));
    } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
      st = BindNull(idx);
    } else {
      st = BindText(idx, std::string_view(v));
    }
  };
  (one(args), ...);
  return st;
}

}  // namespace qel::db
