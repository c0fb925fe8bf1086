// The SQLite store: one WAL database file.
#include "db.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vs {

namespace {

// The writers of this process take the file's one write lock in the order
// they came, handed from one to the next. SQLite's own busy handler polls
// with growing sleeps instead: a writer that came early could sleep through
// many turns of later ones, and pushes queued for a second or more behind a
// few milliseconds of work each.
class WriterQueue {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    if (!held_ && waiting_.empty()) {
      held_ = true;
      return;
    }
    Waiter me;
    waiting_.push_back(&me);
    me.cv.wait(lk, [&] { return me.granted; });
  }
  bool others_waiting() { return waiting() > 0; }
  std::size_t waiting() {
    std::lock_guard lk(mu_);
    return waiting_.size();
  }
  void unlock() {
    std::lock_guard lk(mu_);
    if (waiting_.empty()) {
      held_ = false;
      return;
    }
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    next->granted = true;  // held_ stays set: the lock passes straight on
    next->cv.notify_one();
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  std::mutex mu_;
  bool held_ = false;
  std::deque<Waiter*> waiting_;
};

// Another process writing the same file is waited for in short steps, for
// up to 30 s (then the request answers busy).
int wait_for_other_process(void*, int tries) {
  constexpr int kStepMs = 2, kLimitMs = 30000;
  if (tries * kStepMs >= kLimitMs) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(tries < 10 ? 1 : kStepMs));
  return 1;
}

// Pages in the log past which a checkpoint is due (SQLite's own default).
constexpr int kCheckpointPages = 1000;

// Checkpoints run on a thread of their own, never in the commit of a
// request: copying a large log back into the database took a writer a few
// hundred milliseconds while every other writer waited on it. The log is
// flushed before any write is answered (LogFlush), and a checkpoint flushes
// it again before it copies anything back.
class Checkpointer {
 public:
  explicit Checkpointer(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}
  ~Checkpointer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  // A commit left the log `pages` long: a checkpoint is due once a
  // thousand of them are not yet copied back. Counted from the log's length,
  // it ran after every commit once the log had grown past that, which under
  // steady writes it never stops doing (a reader always holds it), and its
  // flushes of the database stood in the way of every commit's own.
  void committed(int pages) {
    const int copied = copied_.load();
    if (pages >= kCheckpointPages && (pages < copied || pages - copied >= kCheckpointPages)) wake();
  }
  void wake() {
    {
      std::lock_guard lk(mu_);
      due_ = true;
    }
    cv_.notify_one();
  }

 private:
  void run() {
    sqlite3* db = nullptr;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return due_ || stop_; });
      if (stop_) break;
      due_ = false;
      lk.unlock();
      if (!db && sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        db = nullptr;
      }
      if (db) {
        sqlite3_busy_handler(db, wait_for_other_process, nullptr);
        int log = 0, copied = 0;
        if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK && copied >= 0)
          copied_.store(copied);
      }
      lk.lock();
    }
    lk.unlock();
    sqlite3_close(db);
  }

  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false, stop_ = false;
  std::atomic<int> copied_{0};  // frames of the log copied back at the last checkpoint
  std::thread thread_;
};

// The write-ahead log flushed to disk by the writer that committed to it,
// once it has handed the write turn on: SQLite flushes inside COMMIT, with
// the file's one write lock held, and every writer queued behind a group
// waited for that group's flush before it could even begin. Our own
// descriptor of the log, checked to be the file SQLite writes at each use.
class LogFlush {
 public:
  explicit LogFlush(std::string path) : path_(std::move(path) + "-wal") {}
  // 0, or the errno of what failed. Flushes run side by side.
  int flush() {
    std::shared_ptr<Fd> f;
    {
      std::lock_guard lk(mu_);
      struct stat now{}, held{};
      if (::stat(path_.c_str(), &now) != 0) return errno;
      if (fd_ && (::fstat(fd_->fd, &held) != 0 || held.st_ino != now.st_ino || held.st_dev != now.st_dev)) fd_.reset();
      if (!fd_) {
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        fd_ = std::make_shared<Fd>(fd);
        // The log's name in its folder, as SQLite makes sure of when it makes the log.
        auto slash = path_.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
        int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d < 0) return errno;
        const int rc = ::fsync(d) == 0 ? 0 : errno;
        ::close(d);
        if (rc) return rc;
      }
      f = fd_;
    }
    return ::fdatasync(f->fd) == 0 ? 0 : errno;
  }

 private:
  struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() { ::close(fd); }
    int fd;
  };
  std::string path_;
  std::mutex mu_;
  std::shared_ptr<Fd> fd_;
};

class SqliteDb;

// Write transactions that queued behind one another are committed together:
// each runs in a savepoint of one open transaction on a connection of their
// own, hands the turn to the next, and is answered once the transaction
// holding it is committed, so that queued writers share one flush to disk
// and none is answered before its write is durable.
struct Group {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<DbError> error;
  std::size_t members = 0;
  // The writers already queued when it opened: later ones make the next
  // group, so that a steady stream of writers never holds one open.
  std::size_t size = 1;
};

// Most writers committed in one flush, so that none waits on an endless group.
constexpr std::size_t kMaxGroup = 64;

// What the connections of this process to one database file share.
struct FileState {
  explicit FileState(std::string p) : path(std::move(p)), checkpoints(path), log(path) {}
  std::string path;
  WriterQueue writers;
  Checkpointer checkpoints;
  LogFlush log;
  // Only the thread holding the turn touches these two.
  std::unique_ptr<SqliteDb> grouped;  // the connection write transactions run on
  std::shared_ptr<Group> open;        // its transaction's members, not yet committed
  std::atomic<std::thread::id> holder{};
};

FileState& file_state(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<FileState>> files;
  std::lock_guard lk(mu);
  auto& f = files[path];
  if (!f) f = std::make_unique<FileState>(path);
  return *f;
}

[[noreturn]] void fail(sqlite3* db, int rc) {
  throw DbError(rc, std::string("sqlite: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

void take_write_turn(SqliteDb& db);
void end_solo_write(SqliteDb& db);
bool may_reset(SqliteDb& db);

class SqliteStmt final : public StmtImpl {
 public:
  SqliteStmt(SqliteDb& owner, sqlite3* db, sqlite3_stmt* s)
      : owner_(owner), db_(db), s_(s), writes_(!sqlite3_stmt_readonly(s)) {}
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
    // A write outside a write transaction waits for its turn like one.
    if (writes_ && !solo_) {
      take_write_turn(owner_);
      solo_ = sqlite3_get_autocommit(db_);
    }
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
      end_solo();
      return false;
    }
    DbError e(rc, std::string("sqlite: ") + sqlite3_errmsg(db_));
    end_solo();
    throw e;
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
    // A statement of the grouped connection left by a writer whose turn has
    // passed was reset as the turn passed; it may be another's now.
    if (!may_reset(owner_)) return;
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    end_solo();
  }

 private:
  // A write on its own is committed once it has run (or was reset).
  void end_solo() {
    if (!solo_) return;
    solo_ = false;
    sqlite3_reset(s_);
    end_solo_write(owner_);
  }

  SqliteDb& owner_;
  sqlite3* db_;
  sqlite3_stmt* s_;
  const bool writes_;
  bool solo_ = false;  // holds the write turn for this one autocommitted statement
};

class SqliteDb final : public Db {
 public:
  SqliteDb(const std::string& path, bool grouped = false)
      : Db(Dialect::sqlite), file_(&file_state(path)), grouped_(grouped) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw DbError(rc, "sqlite: cannot open " + path + ": " + msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, wait_for_other_process, nullptr);
    // WAL lets readers run beside the writer; FULL makes every answered
    // write survive a power cut, not only a crash of this process. The
    // write transactions' own connection commits without the flush, which
    // its committer makes once the turn has passed (LogFlush), before any
    // of them is answered.
    exec_here("PRAGMA journal_mode=WAL");
    exec_here(grouped ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
    exec_here("PRAGMA foreign_keys=ON");
    // Large pushes would otherwise leave a write-ahead log as big as the largest burst.
    exec_here("PRAGMA journal_size_limit=67108864");
    // Replaces SQLite's checkpoint at commit (see Checkpointer).
    Checkpointer* ck = &file_->checkpoints;
    sqlite3_wal_hook(
        db_,
        [](void* arg, sqlite3*, const char*, int pages) {
          static_cast<Checkpointer*>(arg)->committed(pages);
          return SQLITE_OK;
        },
        ck);
  }
  ~SqliteDb() override {
    forget_statements();
    if (turn_) release_turn();
    sqlite3_close(db_);
  }

  void exec(const char* sql) override {
    if (via_) return via_->exec_here(sql);
    exec_here(sql);
  }
  std::int64_t last_insert_id() override { return sqlite3_last_insert_rowid(via_ ? via_->db_ : db_); }

  // This connection's turn to write on its own (a statement outside a
  // transaction, a read transaction that writes): the open group is
  // committed first, as nothing else may write beside it.
  void take_turn() {
    if (grouped_ || turn_ || via_) return;
    acquire_turn();
    try {
      settle();
    } catch (const DbError&) {
      // The group's members are told; this write is none of theirs.
    }
  }
  void give_turn() {
    if (turn_) release_turn();
  }
  // A statement written outside a transaction has been committed.
  void end_solo() {
    if (sqlite3_get_autocommit(db_)) give_turn();
  }
  bool may_reset() const { return !grouped_ || file_->holder.load() == std::this_thread::get_id(); }

 protected:
  std::unique_ptr<StmtImpl> prepare(const char* sql) override {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) fail(db_, rc);
    return std::make_unique<SqliteStmt>(*this, db_, s);
  }
  Db& route() override { return via_ ? static_cast<Db&>(*via_) : *this; }
  sqlite3* sqlite_handle() override { return db_; }

  void begin(bool write) override {
    if (!write) return exec_here("BEGIN");
    acquire_turn();
    try {
      auto& g = grouped();
      if (!file_->open) {
        g.exec_here("BEGIN IMMEDIATE");
        file_->open = std::make_shared<Group>();
        file_->open->size = std::min(kMaxGroup, 1 + file_->writers.waiting());
      }
      g.exec_here("SAVEPOINT writer");
      group_ = file_->open;
      via_ = &g;
    } catch (...) {
      leave_turn();
      throw;
    }
  }

  // Returns once the write is on disk: committed here when no writer waits
  // for the turn, else by a later member of the group.
  void commit() override {
    if (!via_) {
      exec_here("COMMIT");
      give_turn();
      return;
    }
    via_->exec_here("RELEASE writer");  // a failure keeps the turn until the rollback
    auto group = std::move(group_);
    via_ = nullptr;
    group->members++;
    if (group->members < group->size && file_->writers.others_waiting()) {
      pass_turn();
      std::unique_lock lk(group->mu);
      group->cv.wait(lk, [&] { return group->done; });
      if (group->error) throw *group->error;
      return;
    }
    std::shared_ptr<Group> committed;
    try {
      committed = commit_group();
    } catch (...) {
      release_turn();
      throw;
    }
    release_turn();
    answer(committed);
  }

  // Undoes this writer's savepoint only; the group's other members stand.
  void rollback() noexcept override {
    if (!via_) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      give_turn();
      return;
    }
    sqlite3_exec(via_->db_, "ROLLBACK TO writer; RELEASE writer", nullptr, nullptr, nullptr);
    via_ = nullptr;
    group_.reset();
    leave_turn();
  }

 private:
  void exec_here(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      throw DbError(rc, "sqlite: " + msg);
    }
  }

  SqliteDb& grouped() {
    if (!file_->grouped) file_->grouped = std::make_unique<SqliteDb>(file_->path, true);
    return *file_->grouped;
  }

  void acquire_turn() {
    file_->writers.lock();
    file_->holder = std::this_thread::get_id();
    turn_ = true;
  }
  void release_turn() {
    turn_ = false;
    file_->holder = std::thread::id();
    file_->writers.unlock();
  }
  // The next writer joins the open group; what this one left of the grouped
  // connection's statements is reset first.
  void pass_turn() {
    if (file_->grouped) file_->grouped->reset_statements();
    release_turn();
  }
  // The turn given up by a writer with nothing of its own to commit.
  void leave_turn() noexcept {
    if (file_->writers.others_waiting()) return pass_turn();
    try {
      settle();
    } catch (...) {
    }
    release_turn();
  }
  void reset_statements() {
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s)) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  }

  // Commits the open group, if any, and answers its members. Called with the turn.
  void settle() { answer(commit_group()); }

  // Commits the open group to the log, not yet flushed; the failure, if
  // any, is the group's. Called with the turn.
  std::shared_ptr<Group> commit_group() {
    auto group = std::move(file_->open);
    if (!group) return nullptr;
    auto& g = *file_->grouped;
    g.reset_statements();
    if (sqlite3_get_autocommit(g.db_)) {
      // An error (a full disk, say) rolled the whole transaction back.
      group->error.emplace(SQLITE_ABORT, "sqlite: the transaction of queued writes was rolled back");
    } else {
      int rc = sqlite3_exec(g.db_, "COMMIT", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        group->error.emplace(rc, std::string("sqlite: ") + sqlite3_errmsg(g.db_));
        sqlite3_exec(g.db_, "ROLLBACK", nullptr, nullptr, nullptr);
      }
    }
    return group;
  }

  // The group's commit flushed to disk, then its members answered; with or
  // without the turn.
  void answer(const std::shared_ptr<Group>& group) {
    if (!group) return;
    if (!group->error) {
      if (int e = file_->log.flush())
        group->error.emplace(SQLITE_IOERR_FSYNC, std::string("sqlite: the log was not flushed to disk: ") + std::strerror(e));
    }
    {
      std::lock_guard lk(group->mu);
      group->done = true;
    }
    group->cv.notify_all();
    if (group->error) throw *group->error;
  }

  sqlite3* db_ = nullptr;
  FileState* file_;
  const bool grouped_;   // the connection the write transactions share
  bool turn_ = false;
  SqliteDb* via_ = nullptr;  // the grouped connection, while in a write transaction
  std::shared_ptr<Group> group_;
};

// A write inside a read transaction takes the turn until that transaction ends.
void take_write_turn(SqliteDb& db) { db.take_turn(); }
void end_solo_write(SqliteDb& db) { db.end_solo(); }
bool may_reset(SqliteDb& db) { return db.may_reset(); }

}  // namespace

std::unique_ptr<Db> open_sqlite(const std::string& path) { return std::make_unique<SqliteDb>(path); }

}  // namespace vs
