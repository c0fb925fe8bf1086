// SQLite access: one connection per worker thread on the same WAL database,
// prepared statements only (cached per connection), RAII transactions.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vs {

struct DbError : std::runtime_error {
  int code;
  DbError(int c, const std::string& what) : std::runtime_error(what), code(c) {}
  bool busy() const { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }
  bool constraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }
};

struct Null {};

class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Stmt(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
  ~Stmt();

  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  Stmt& bind(int i, Null);
  Stmt& bind(int i, const std::optional<std::string>& v) { return v ? bind(i, *v) : bind(i, Null{}); }
  // Binds without a copy: `v` must outlive the statement's run (big texts).
  Stmt& bind_ref(int i, const std::optional<std::string>& v);

  template <typename... A>
  Stmt& with(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // True while a row is available.
  bool step();
  // Runs to completion; returns the number of rows changed.
  int run();

  std::string text(int col) const;
  std::string_view view(int col) const;  // valid until the next step
  std::int64_t integer(int col) const;
  bool is_null(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
};

class Db {
 public:
  // Called once before any thread uses the database.
  static void open_file(const std::string& path);
  // This thread's connection, opened on first use.
  static Db& local();

  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;

  // `sql` must be a string literal: statements are cached by its address.
  Stmt query(const char* sql);
  void exec(const char* sql);
  sqlite3* raw() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// BEGIN IMMEDIATE takes the write lock up front, so two writers never
// deadlock upgrading a read lock; the busy timeout queues them instead.
class Tx {
 public:
  explicit Tx(Db& db, bool write = true);
  ~Tx();
  void commit();

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace vs
