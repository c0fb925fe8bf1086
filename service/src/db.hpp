// The store: SQLite (a file path) or PostgreSQL (a postgresql:// address),
// behind one API. Handlers use a connection lent for their exchange (see
// DbLease), background threads own theirs; prepared statements only (cached
// per connection), RAII transactions. SQL is written once with
// `?` placeholders; on PostgreSQL they become $1, $2, ….
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vs {

// `code` is an SQLite result code; PostgreSQL errors are mapped onto the
// same few kinds (busy, constraint, other).
struct DbError : std::runtime_error {
  int code;
  DbError(int c, const std::string& what) : std::runtime_error(what), code(c) {}
  bool busy() const { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }
  bool constraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }
  // A text the store cannot hold (PostgreSQL takes no NUL character).
  bool unstorable_text() const { return (code & 0xff) == SQLITE_MISMATCH; }
};

struct Null {};

// One backend's prepared statement, owned by its connection's cache.
class StmtImpl {
 public:
  virtual ~StmtImpl() = default;
  // `stable`: the text outlives the statement's run, no copy needed.
  virtual void bind_text(int i, std::string_view v, bool stable) = 0;
  virtual void bind_int(int i, std::int64_t v) = 0;
  virtual void bind_null(int i) = 0;
  // Bytes that outlive the run: a BLOB on SQLite, a value in PostgreSQL's
  // binary format (arrays of texts go so, with no escaping).
  virtual void bind_binary(int i, std::string_view bytes) = 0;
  virtual bool step() = 0;
  virtual int run() = 0;
  virtual void defer() { run(); }
  virtual std::string_view view(int col) const = 0;
  virtual std::int64_t integer(int col) const = 0;
  virtual bool is_null(int col) const = 0;
  // Back to unbound and unrun, ready for the next use.
  virtual void reset() = 0;
};

class Stmt {
 public:
  explicit Stmt(StmtImpl* s) : s_(s) {}
  Stmt(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  ~Stmt() {
    if (s_) s_->reset();
  }

  Stmt& bind(int i, std::string_view v) { return s_->bind_text(i, v, false), *this; }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::int64_t v) { return s_->bind_int(i, v), *this; }
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  Stmt& bind(int i, Null) { return s_->bind_null(i), *this; }
  struct Binary {
    std::string_view bytes;  // must outlive the statement's run
  };
  Stmt& bind(int i, Binary v) { return s_->bind_binary(i, v.bytes), *this; }
  Stmt& bind(int i, const std::optional<std::string>& v) { return v ? bind(i, *v) : bind(i, Null{}); }
  // Binds without a copy: `v` must outlive the statement's run (big texts).
  Stmt& bind_ref(int i, const std::optional<std::string>& v) {
    if (!v) return bind(i, Null{});
    return s_->bind_text(i, *v, true), *this;
  }

  template <typename... A>
  Stmt& with(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // True while a row is available.
  bool step() { return s_->step(); }
  // Runs to completion; returns the number of rows changed.
  int run() { return s_->run(); }
  // A write whose outcome nobody reads. On PostgreSQL, inside a transaction,
  // it travels with the next statement's round trip (or the commit), in
  // order, and a failure is thrown there; elsewhere it runs at once.
  void defer() { s_->defer(); }

  std::string text(int col) const { return std::string(view(col)); }
  std::string_view view(int col) const { return s_->view(col); }  // valid until the next step
  std::int64_t integer(int col) const { return s_->integer(col); }
  bool is_null(int col) const { return s_->is_null(col); }

 private:
  StmtImpl* s_;
};

enum class Dialect { sqlite, postgres };

// The text of a statement, known at compile time. Statements are cached by
// the text's address, so it must be a string literal (or another array that
// lives as long as the program): a built string would add a statement per
// call and hand a later caller the statement of whatever text reused its
// address. The consteval constructor refuses anything else at compile time.
class Sql {
 public:
  template <std::size_t N>
  consteval Sql(const char (&text)[N]) : text_(text) {}  // implicit: db.query("…") reads as before
  const char* text() const { return text_; }

 private:
  const char* text_;
};

class Db {
 public:
  // Called once before any thread uses the database: a file path opens
  // SQLite, a postgresql:// (or postgres://) address opens PostgreSQL.
  static void open_file(const std::string& target);
  // A connection of its own, outside the lent ones.
  static std::unique_ptr<Db> connect();
  // The store chosen by open_file.
  static Dialect store();
  static bool is_postgres_address(std::string_view target);
  // The address as it may be logged (a password in it masked).
  static std::string printable(const std::string& target);

  virtual ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Dialect dialect() const { return dialect_; }
  bool pg() const { return dialect_ == Dialect::postgres; }

  // Statements are cached by the text's address (see Sql).
  Stmt query(Sql sql);
  // Runs one or more statements without parameters.
  virtual void exec(const char* sql) = 0;
  // The id the last INSERT gave an INTEGER PRIMARY KEY on this connection.
  virtual std::int64_t last_insert_id() = 0;
  // SQLite only (nullptr on PostgreSQL).
  [[deprecated("SQLite only: use query(), last_insert_id() or pg()")]] sqlite3* raw() { return sqlite_handle(); }

 protected:
  explicit Db(Dialect d) : dialect_(d) {}
  virtual std::unique_ptr<StmtImpl> prepare(const char* sql) = 0;
  virtual sqlite3* sqlite_handle() { return nullptr; }
  // The connection this one's statements run on at the moment (SQLite's
  // write transactions share one, see db_sqlite.cpp).
  virtual Db& route() { return *this; }
  virtual void begin(bool write) = 0;
  virtual void begin_project(std::string_view) { begin(true); }
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;
  void forget_statements() { cache_.clear(); }

 private:
  friend class Tx;
  Dialect dialect_;
  std::unordered_map<const char*, std::unique_ptr<StmtImpl>> cache_;
};

// A connection lent from the idle ones (opened when none is idle) on first
// use, and given back when the lease ends, for the next exchange.
class DbLease {
 public:
  DbLease() = default;
  DbLease(DbLease&& o) noexcept = default;
  DbLease& operator=(DbLease&&) = delete;
  DbLease(const DbLease&) = delete;
  ~DbLease();
  Db& get();
  // Closed instead of given back: PostgreSQL's client keeps its buffers at
  // the largest message it carried (a whole book, after a big push); SQLite's
  // connections keep no such thing and are always given back.
  void drop_if_postgres();

 private:
  std::unique_ptr<Db> db_;
};

std::unique_ptr<Db> open_sqlite(const std::string& path);
std::unique_ptr<Db> open_postgres(const std::string& address);

// A write transaction runs alone: on SQLite the process's writers queue in
// arrival order for the write lock, taken up front (no deadlock upgrading a
// read lock), and those queued together commit together; commit() returns
// once the write is on disk. On PostgreSQL it takes one transaction-scoped
// advisory lock that every instance's writers share, so two writes never
// interleave on any instance. A read transaction sees one consistent snapshot.
//
// A project's write transaction changes only that project's own rows (its
// records, its views and seen records, its row in projects): on PostgreSQL it
// runs beside the writes to other projects, but never beside another write
// to the same project nor beside a plain write transaction.
class Tx {
 public:
  // Write: durable on disk at commit. Read: one snapshot, writes nothing.
  // Fleeting: a write worth seconds (leases, presence, stream tickets): its
  // commit skips the flush to disk, so it never queues behind one; a power
  // cut loses at most its last moments, the database itself stays sound.
  enum Mode { Write, Read, Fleeting };
  explicit Tx(Db& db, Mode mode = Write);
  struct Project {
    std::string_view id;
  };
  Tx(Db& db, Project p);
  ~Tx();
  void commit();

 private:
  // A fleeting write's connection goes back to flushing every commit.
  void relax_done() noexcept;
  Db& db_;
  Mode mode_ = Write;
  bool done_ = false;
};

}  // namespace vs
