/*
 * Wraps the SQLite C API in two RAII types: a Conn owns one database handle and a Stmt owns one
 * prepared statement that reports its failures through the Conn that prepared it. Each Conn
 * carries a context, set by its current user. The busy handler and the progress handler both read
 * that context, so a lock wait ends at kBusyTimeout or when the context ends, and a running
 * statement is interrupted once the context ends. LastError then maps result codes to errors: the
 * context's own error when it ended the call, a chain to ErrBusy for locks, and SQLite's message
 * otherwise.
 */
#include "pkg/db/sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace qel::db {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;

// One static instance, built on first use, so every busy error wraps the same sentinel.
const Error& ErrBusy() {
  static const Error e = Error::New("database is locked");
  return e;
}

const Error& ErrNoRows() {
  static const Error e = Error::New("no rows in result set");
  return e;
}

namespace {

// Extended result codes keep the primary code in the low byte, so variants such as
// SQLITE_BUSY_SNAPSHOT also count as busy; SQLITE_LOCKED is treated the same as SQLITE_BUSY.
bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// SQLite's text for the last failure on db, with the OS error of a failed
// file operation.
std::string ErrText(sqlite3* db) {
  // A failed sqlite3_open_v2 can leave the handle null when memory ran out, so there is nothing to
  // ask for a message.
  std::string text = db ? sqlite3_errmsg(db) : "out of memory";
  int primary = db ? (sqlite3_errcode(db) & 0xff) : 0;
  // Only open and I/O failures get the OS text appended, giving for example "unable to open
  // database file: Permission denied".
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) {
    if (int sys = sqlite3_system_errno(db); sys != 0) {
      text += ": ";
      text += std::strerror(sys);
    }
  }
  return text;
}

// Creates a missing database file with owner-only permissions; SQLite would
// create it 0644. The WAL and shared-memory files take the file's mode.
void CreateFileIfMissing(const std::string& path) {
  // O_EXCL makes this fail on an existing file, so the mode and content of an existing file are
  // never touched; SQLite opens the file itself afterwards.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // Any failure (it exists, or cannot be made) is left for SQLite to report.
}

}  // namespace

// ---- Stmt ----

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status Stmt::Check(int rc) const {
  if (rc == SQLITE_OK) return {};
  // LastError reads the handle's latest error state, so it must run before any other call on the
  // same connection.
  return Fail(conn_->LastError(rc));
}

Status Stmt::BindInt64(int idx, int64_t v) { return Check(sqlite3_bind_int64(stmt_, idx, v)); }

Status Stmt::BindText(int idx, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only has to live for this call and
  // needs no terminating zero.
  return Check(sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Stmt::BindBool(int idx, bool v) { return BindInt64(idx, v ? 1 : 0); }

Status Stmt::BindNull(int idx) { return Check(sqlite3_bind_null(stmt_, idx)); }

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, including busy after the handler gave up or SQLITE_INTERRUPT from the progress
  // handler, goes through LastError.
  return Fail(conn_->LastError(rc));
}

Status Stmt::Exec() {
  for (;;) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
  }
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Error Stmt::ColumnError(int col, std::string_view want) const {
  const char* name = sqlite3_column_name(stmt_, col);
  const char* got = "NULL";
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: got = "integer"; break;
    case SQLITE_FLOAT: got = "real"; break;
    case SQLITE_TEXT: got = "text"; break;
    case SQLITE_BLOB: got = "blob"; break;
    default: break;
  }
  return common::Errorf("cannot read column {} ({}) as {}", name ? name : "?", got, want);
}

Result<int64_t> Stmt::Int64(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
    case SQLITE_TEXT: {
      // Decimal text is accepted, as SQLite's own integer affinity would.
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
      int n = sqlite3_column_bytes(stmt_, col);
      int64_t v = 0;
      auto [end, ec] = std::from_chars(p, p + n, v);
      // The whole text must parse, with at least one digit and within range: "12" gives 12, while
      // "", " 12", "+12" and "12a" all fall through to the column error.
      if (ec == std::errc() && end == p + n && n > 0) return v;
      break;
    }
    default:
      break;
  }
  return Fail(ColumnError(col, "an integer"));
}

Result<std::string> Stmt::Text(int col) const {
  // An empty non-NULL text can come back as a null pointer, which the fallback below turns into
  // "".
  if (IsNull(col)) return Fail(ColumnError(col, "text"));
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::optional<bool>> Stmt::OptionalBool(int col) const {
  if (IsNull(col)) return std::optional<bool>();
  // Only integer storage is read: a REAL 1.0 or the text "1" is an error.
  if (sqlite3_column_type(stmt_, col) == SQLITE_INTEGER) {
    auto v = sqlite3_column_int64(stmt_, col);
    if (v == 0 || v == 1) return std::optional<bool>(v == 1);
  }
  return Fail(ColumnError(col, "a flag"));
}

// ---- Conn ----

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, bool disableWAL) {
  // This SQLite build reads names starting with "file:" as URIs; the index is
  // always a plain path.
  std::string name = path.starts_with("file:") ? "./" + path : path;
  // Runs before the open so that SQLite finds the file already made 0600.
  CreateFileIfMissing(name);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = ErrText(raw);
    // The handle must be closed even when the open fails; sqlite3_close_v2 accepts a null handle.
    sqlite3_close_v2(raw);
    return Fail(Error::New(std::move(text)));
  }
  std::unique_ptr<Conn> c(new Conn(raw));
  // The handlers get the raw Conn pointer; the Conn lives on the heap, so moving the unique_ptr
  // keeps that address valid.
  sqlite3_busy_handler(raw, &Conn::BusyHandler, c.get());
  // SQLite calls the progress handler about every 1000 virtual-machine instructions, which bounds
  // how long an ended context goes unnoticed.
  sqlite3_progress_handler(raw, 1000, &Conn::ProgressHandler, c.get());
  // A failed WAL switch fails Open; returning the error destroys c, which closes the handle.
  if (!disableWAL) QEL_TRY_VOID(c->ExecScript("PRAGMA journal_mode=WAL"));
  return c;
}

Conn::~Conn() { sqlite3_close_v2(db_); }

Result<Stmt> Conn::Prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  // Only the first statement in sql is compiled; any text after it is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  // SQLite reports success with a null statement when sql holds only whitespace or comments.
  if (!s) return Fail(common::Errorf("empty statement: \"{}\"", sql));
  return Stmt(this, db_, s);
}

Status Conn::ExecScript(const std::string& sql) {
  char* msg = nullptr;
  // sqlite3_exec runs the statements in order and stops at the first failure; the effects of the
  // earlier ones stay unless a transaction is rolled back.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (msg) sqlite3_free(msg);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return {};
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

// Autocommit is off only while an explicit transaction is open; SQLite turns it back on when an
// error rolls the whole transaction back.
bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Error Conn::LastError(int rc) const {
  int primary = rc & 0xff;
  // When the context ended, the caller sees its cancellation or deadline instead of a lock or
  // interrupt error.
  if ((IsBusy(rc) || primary == SQLITE_INTERRUPT) && ctx_.Done()) return ctx_.Err();
  if (IsBusy(rc)) return Error::Wrap(ErrText(db_), ErrBusy());
  return Error::New(ErrText(db_));
}

int Conn::BusyHandler(void* self, int count) {
  auto* c = static_cast<Conn*>(self);
  auto now = std::chrono::steady_clock::now();
  // Count 0 starts a new lock wait, so the clock restarts for each contended statement.
  if (count == 0) c->busySince_ = now;
  auto waited = now - c->busySince_;
  // Returning 0 makes SQLite give up with SQLITE_BUSY; returning 1 makes it try the lock again.
  if (waited >= kBusyTimeout || c->ctx_.Done()) return 0;
  // Short waits first, as SQLite's own handler does, then 100 ms steps.
  static constexpr std::array<int, 12> kDelaysMs{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  std::chrono::steady_clock::duration d =
      std::chrono::milliseconds(kDelaysMs[std::min<size_t>(count, kDelaysMs.size() - 1)]);
  // Waits run 1, 2, 5 ms and so on, 328 ms in total over the first 12 tries, then 100 ms each;
  // after 4950 ms of waiting, the next wait is cut to 50 ms so the total stays at 5000 ms.
  d = std::min(d, kBusyTimeout - waited);
  c->ctx_.WaitFor(d);  // returns early when the context ends
  return 1;
}

int Conn::ProgressHandler(void* self) {
  // Non-zero interrupts the running statement (SQLITE_INTERRUPT).
  return static_cast<Conn*>(self)->ctx_.Done() ? 1 : 0;
}

}  // namespace qel::db
