/*
 * Chooses SQLite or PostgreSQL from the target's prefix and keeps that choice in unlocked globals,
 * which connect() then reads. A lease takes a connection from a mutex-guarded idle list or opens
 * one, and its destructor puts it back. Statements come from the cache of the connection that
 * route() names, and Tx pairs begin with commit or rollback.
 */
#include "db.hpp"

#include <mutex>
#include <vector>

namespace vs {

namespace {
std::string g_target;
Dialect g_dialect = Dialect::sqlite;
}  // namespace

bool Db::is_postgres_address(std::string_view t) {
  return t.rfind("postgresql://", 0) == 0 || t.rfind("postgres://", 0) == 0;
}

std::string Db::printable(const std::string& target) {
  if (!is_postgres_address(target)) return target;
  auto start = target.find("://") + 3;
  auto at = target.find('@', start);
  auto slash = target.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) {
    // No user part; a password may still come as a query key.
    auto q = target.find("password=");
    return q == std::string::npos ? target : target.substr(0, q) + "password=***";
  }
  auto colon = target.find(':', start);
  std::string out = target;
  if (colon != std::string::npos && colon < at) out = target.substr(0, colon + 1) + "***" + target.substr(at);
  auto q = out.find("password=");
  if (q != std::string::npos) out = out.substr(0, q) + "password=***";
  return out;
}

void Db::open_file(const std::string& target) {
  g_target = target;
  g_dialect = is_postgres_address(target) ? Dialect::postgres : Dialect::sqlite;
}

Dialect Db::store() { return g_dialect; }

std::unique_ptr<Db> Db::connect() {
  return g_dialect == Dialect::postgres ? open_postgres(g_target) : open_sqlite(g_target);
}

namespace {
// Idle connections, at most about as many as exchanges ran at once.
std::mutex g_idle_mu;
std::vector<std::unique_ptr<Db>> g_idle;
constexpr std::size_t kMaxIdle = 64;
}  // namespace

Db& DbLease::get() {
  if (db_) return *db_;
  {
    std::lock_guard lk(g_idle_mu);
    if (!g_idle.empty()) {
      db_ = std::move(g_idle.back());
      g_idle.pop_back();
    }
  }
  // Opened after the mutex is released, so a slow connect holds up no other lease.
  if (!db_) db_ = Db::connect();
  return *db_;
}

void DbLease::drop_if_postgres() {
  if (db_ && db_->pg()) db_.reset();
}

DbLease::~DbLease() {
  if (!db_) return;
  std::lock_guard lk(g_idle_mu);
  // With the list full, db_ stays here and is closed as the member is destroyed, after the lock is
  // gone.
  if (g_idle.size() < kMaxIdle) g_idle.push_back(std::move(db_));
}

Db::~Db() = default;

Stmt Db::query(Sql sql) {
  Db& d = route();
  auto it = d.cache_.find(sql.text());
  // Two live Stmts of one text share a StmtImpl, so the first to end resets the other.
  if (it == d.cache_.end()) it = d.cache_.emplace(sql.text(), d.prepare(sql.text())).first;
  return Stmt(it->second.get());
}

Tx::Tx(Db& db, Mode mode) : db_(db), mode_(mode) {
  if (mode_ == Fleeting && !db_.pg()) db_.exec("PRAGMA synchronous=NORMAL");
  try {
    db_.begin(mode_ != Read);
    // Inside the transaction, so that a connection the server dropped is
    // first opened anew by BEGIN.
    if (mode_ == Fleeting && db_.pg()) db_.exec("SET LOCAL synchronous_commit TO off");
  } catch (...) {
    // No destructor runs after a throwing constructor, so full flushing is restored here.
    relax_done();
    throw;
  }
}

Tx::Tx(Db& db, Project p) : db_(db) { db_.begin_project(p.id); }

Tx::~Tx() {
  if (!done_) db_.rollback();
  relax_done();
}

void Tx::relax_done() noexcept {
  if (mode_ != Fleeting || db_.pg()) return;
  try {
    db_.exec("PRAGMA synchronous=FULL");
  } catch (...) {
  }
}

void Tx::commit() {
  db_.commit();
  // Reached only if commit() did not throw; otherwise the destructor rolls back.
  done_ = true;
}

}  // namespace vs
