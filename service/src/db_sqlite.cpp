// The SQLite store: one WAL database file.
#include "db.hpp"

namespace vs {

namespace {

[[noreturn]] void fail(sqlite3* db, int rc) {
  throw DbError(rc, std::string("sqlite: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

class SqliteStmt final : public StmtImpl {
 public:
  SqliteStmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~SqliteStmt() override { sqlite3_finalize(s_); }

  void bind_text(int i, std::string_view v, bool stable) override {
    int rc = sqlite3_bind_text64(s_, i, v.data(), v.size(), stable ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) fail(db_, rc);
  }
  void bind_int(int i, std::int64_t v) override {
    int rc = sqlite3_bind_int64(s_, i, v);
    if (rc != SQLITE_OK) fail(db_, rc);
  }
  void bind_null(int i) override {
    int rc = sqlite3_bind_null(s_, i);
    if (rc != SQLITE_OK) fail(db_, rc);
  }
  void bind_binary(int i, std::string_view v) override {
    int rc = sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_STATIC);
    if (rc != SQLITE_OK) fail(db_, rc);
  }
  bool step() override {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc);
  }
  int run() override {
    while (step()) {
    }
    return sqlite3_changes(db_);
  }
  std::string_view view(int col) const override {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    if (!p) return {};
    return {p, static_cast<size_t>(sqlite3_column_bytes(s_, col))};
  }
  std::int64_t integer(int col) const override { return sqlite3_column_int64(s_, col); }
  bool is_null(int col) const override { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  void reset() override {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
};

class SqliteDb final : public Db {
 public:
  explicit SqliteDb(const std::string& path) : Db(Dialect::sqlite) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw DbError(rc, "sqlite: cannot open " + path + ": " + msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 30000);
    // WAL lets readers run beside the writer; FULL makes every answered
    // write survive a power cut, not only a crash of this process.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA foreign_keys=ON");
    // Large pushes would otherwise leave a write-ahead log as big as the largest burst.
    exec("PRAGMA journal_size_limit=67108864");
  }
  ~SqliteDb() override {
    forget_statements();
    sqlite3_close(db_);
  }

  void exec(const char* sql) override {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      throw DbError(rc, "sqlite: " + msg);
    }
  }
  std::int64_t last_insert_id() override { return sqlite3_last_insert_rowid(db_); }

 protected:
  std::unique_ptr<StmtImpl> prepare(const char* sql) override {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) fail(db_, rc);
    return std::make_unique<SqliteStmt>(db_, s);
  }
  sqlite3* sqlite_handle() override { return db_; }
  void begin(bool write) override { exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); }
  void commit() override { exec("COMMIT"); }
  void rollback() noexcept override { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<Db> open_sqlite(const std::string& path) { return std::make_unique<SqliteDb>(path); }

}  // namespace vs
