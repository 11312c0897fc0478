// The metadata index handle: one SQLite file shared by every task of the node.
//
// Writes go through one writer connection that a task holds for a whole
// statement or transaction (BEGIN IMMEDIATE), so writers of this process queue
// on a mutex instead of polling SQLite's lock. Reads take one of a few reader
// connections and, in WAL mode, run beside the writer. Every wait for a
// connection ends when the caller's context ends or after the busy timeout.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/context.hpp"
#include "pkg/common/result.hpp"
#include "pkg/db/group_commit.hpp"
#include "pkg/db/sqlite.hpp"

namespace qel::db {

class DB;

// A connection checked out of a DB for one operation; returned on destruction.
class Lease {
 public:
  Lease(Lease&& o) noexcept : db_(o.db_), conn_(o.conn_), write_(o.write_) { o.conn_ = nullptr; }
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  Conn& conn() const { return *conn_; }
  Conn* operator->() const { return conn_; }

 private:
  friend class DB;
  Lease(DB* db, Conn* conn, bool write) : db_(db), conn_(conn), write_(write) {}
  DB* db_;
  Conn* conn_;
  bool write_;
};

// A write transaction; rolled back on destruction unless committed.
class Tx {
 public:
  Tx(Tx&& o) noexcept : lease_(std::move(o.lease_)), done_(o.done_) { o.done_ = true; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  Conn& conn() const { return lease_.conn(); }
  // Prepares a statement for this transaction; refused once the context ended.
  common::Result<Stmt> Prepare(std::string_view sql) const;
  // Fails, leaving the transaction to roll back, once the context has ended.
  common::Status Commit();
  common::Status Rollback();

 private:
  friend class DB;
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Lease lease_;
  bool done_ = false;
};

class DB {
 public:
  // Steps 1-5 of opening: checks the name, creates its directory (0750, with
  // parents), opens the file and migrates it to the newest schema.
  static common::Result<std::shared_ptr<DB>> Open(const std::string& path, bool disableWAL);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // A reader connection, for queries.
  common::Result<Lease> Read(const common::Context& ctx);
  // The writer connection, held alone until the lease ends.
  common::Result<Lease> Write(const common::Context& ctx);
  // The writer connection in a BEGIN IMMEDIATE transaction.
  common::Result<Tx> Begin(const common::Context& ctx);

  // Runs work in a write transaction shared with the writers that arrive
  // meanwhile (see GroupCommitter); *failed names the step that failed.
  common::Status WriteGrouped(const common::Context& ctx,
                              const std::function<common::Status(Tx&)>& work, GroupPhase* failed) {
    return group_.Run(ctx, work, failed);
  }

  const std::string& Path() const { return path_; }

  static constexpr int kMaxReaders = 4;

 private:
  friend class Lease;
  DB(std::string path, bool disableWAL)
      : path_(std::move(path)), disableWAL_(disableWAL), group_(*this) {}
  common::Result<Conn*> Checkout(const common::Context& ctx, bool write);
  void Return(Conn* c, bool write);

  const std::string path_;
  const bool disableWAL_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<Conn> writer_;
  bool writerBusy_ = false;
  std::vector<std::unique_ptr<Conn>> readers_;  // every reader opened
  std::vector<Conn*> idle_;                     // readers not leased
  int opening_ = 0;                             // readers being opened
  GroupCommitter group_;
};

// The shared handle, opened from saver.indexFileName / saver.disableWAL and
// migrated on the first call; never closed. A failed first opening ends the
// process (its error on standard error, exit status 1).
DB& TheDB();
// The first opening of TheDB, for start-up code that reports the failure
// itself. Later calls give the first outcome again; there is no second attempt.
common::Status InitTheDB();
// Makes TheDB() return db from now on (tests and benchmarks). The handle it
// replaces is closed, so no operation may be running.
void SetForTesting(std::shared_ptr<DB> db);

}  // namespace qel::db
