#include "pkg/db/db.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "pkg/config/config.hpp"
#include "pkg/db/migrate.hpp"

namespace qel::db {

using common::Context;
using common::Error;
using common::Fail;
using common::Result;
using common::Status;

namespace {

// mkdir -p with mode 0750 for every directory it creates.
Status makeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0750) == 0) continue;
    int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return common::Failf("mkdir {}: {}", partial.string(), std::strerror(err));
  }
  return {};
}

}  // namespace

// ---- Lease ----

Lease::~Lease() {
  if (conn_) db_->Return(conn_, write_);
}

// ---- Tx ----

Tx::~Tx() {
  if (!done_) (void)Rollback();
}

Result<Stmt> Tx::Prepare(std::string_view sql) const {
  const Context& ctx = lease_.conn().Ctx();
  if (ctx.Done()) return Fail(ctx.Err());
  return lease_.conn().Prepare(sql);
}

Status Tx::Commit() {
  // The caller's deadline covers the whole transaction: past it, nothing commits.
  const Context& ctx = lease_.conn().Ctx();
  if (ctx.Done()) return Fail(ctx.Err());
  QEL_TRY_VOID(lease_.conn().ExecScript("COMMIT"));
  done_ = true;
  return {};
}

Status Tx::Rollback() {
  done_ = true;
  Conn& c = lease_.conn();
  if (!c.InTransaction()) return {};  // SQLite already rolled it back
  // A rollback must run even when the caller's context has ended.
  c.SetContext(Context::Background());
  return c.ExecScript("ROLLBACK");
}

// ---- DB ----

Result<std::shared_ptr<DB>> DB::Open(const std::string& path, bool disableWAL) {
  if (path.empty()) return Fail(Error::New("error opening database: index file can't be empty"));
  QEL_TRY_VOID(makeDirs(std::filesystem::path(path).parent_path()));
  std::shared_ptr<DB> db(new DB(path, disableWAL));
  db->writer_ = QEL_TRY(Conn::Open(path, disableWAL));
  QEL_TRY_VOID(Migrate(*db));
  return db;
}

DB::~DB() = default;

Result<Lease> DB::Read(const Context& ctx) {
  Conn* c = QEL_TRY(Checkout(ctx, false));
  return Lease(this, c, false);
}

Result<Lease> DB::Write(const Context& ctx) {
  Conn* c = QEL_TRY(Checkout(ctx, true));
  return Lease(this, c, true);
}

Result<Tx> DB::Begin(const Context& ctx) {
  auto lease = QEL_TRY(Write(ctx));
  // IMMEDIATE takes the write lock now: a transaction never has to upgrade
  // from a read lock later, which could fail at once instead of waiting.
  QEL_TRY_VOID(lease->ExecScript("BEGIN IMMEDIATE"));
  return Tx(std::move(lease));
}

Result<Conn*> DB::Checkout(const Context& ctx, bool write) {
  auto limit = std::chrono::steady_clock::now() + kBusyTimeout;
  // Registered before taking mu_: the callback may run at once on this thread.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    Conn* got = nullptr;
    if (write && !writerBusy_) {
      writerBusy_ = true;
      got = writer_.get();
    } else if (!write && !idle_.empty()) {
      got = idle_.back();
      idle_.pop_back();
    } else if (!write && static_cast<int>(readers_.size()) + opening_ < kMaxReaders) {
      ++opening_;
      lk.unlock();
      auto opened = Conn::Open(path_, disableWAL_);
      lk.lock();
      --opening_;
      if (!opened) {
        cv_.notify_all();
        return Fail(opened.error());
      }
      readers_.push_back(std::move(*opened));
      got = readers_.back().get();
    }
    if (got) {
      got->SetContext(ctx);
      return got;
    }
    if (cv_.wait_until(lk, limit) == std::cv_status::timeout && std::chrono::steady_clock::now() >= limit) {
      return common::Failf("waiting for a {} connection: {}", write ? "writer" : "reader", ErrBusy());
    }
  }
}

void DB::Return(Conn* c, bool write) {
  c->SetContext(Context::Background());
  // A lease must not leave a transaction open for the next user.
  if (write && c->InTransaction()) (void)c->ExecScript("ROLLBACK");
  {
    std::lock_guard lk(mu_);
    if (write) {
      writerBusy_ = false;
    } else {
      idle_.push_back(c);
    }
  }
  cv_.notify_all();
}

// ---- the process-wide handle ----

namespace {

struct Global {
  std::mutex mu;
  std::shared_ptr<DB> db;  // kept alive until exit: the handle is never closed
  bool tried = false;
  Error err;
};

// Never destroyed, so no task can see the handle closed while the process exits.
Global& global() {
  static Global* g = new Global();
  return *g;
}

std::atomic<DB*> g_fast{nullptr};

}  // namespace

Status InitTheDB() {
  if (g_fast.load(std::memory_order_acquire)) return {};
  Global& g = global();
  std::lock_guard lk(g.mu);
  if (g.db) return {};
  if (g.tried) return Fail(g.err);
  g.tried = true;
  const auto& saver = config::Instance().Saver;
  auto opened = DB::Open(saver.IndexFileName, saver.DisableWAL);
  if (!opened) {
    g.err = opened.error();
    return Fail(g.err);
  }
  g.db = std::move(*opened);
  g_fast.store(g.db.get(), std::memory_order_release);
  return {};
}

DB& TheDB() {
  if (DB* p = g_fast.load(std::memory_order_acquire)) return *p;
  if (auto st = InitTheDB(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    std::exit(1);
  }
  return *g_fast.load(std::memory_order_acquire);
}

void SetForTesting(std::shared_ptr<DB> db) {
  Global& g = global();
  std::lock_guard lk(g.mu);
  g_fast.store(db.get(), std::memory_order_release);
  g.db = std::move(db);
  g.tried = g.db != nullptr;  // nullptr: the next TheDB() opens from the configuration
  g.err = Error();
}

}  // namespace qel::db
