// The PostgreSQL store, through libpq. Statements are prepared per
// connection with their parameters' types taken from the first binding
// (integers as int8, texts left for the server to infer from the column).
// Inside a transaction, deferred writes and BEGIN are sent in pipeline mode
// and ride with the next statement that waits for its answer (or COMMIT):
// one round trip for all of them, run in the order sent.
#include "db.hpp"

#include <libpq-fe.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace vs {

namespace {

constexpr Oid kInt8 = 20;
// Statements sent ahead before a sync waits for them: their answers are a
// few bytes each and must fit the socket's buffer, or the server would stop
// reading while we still write.
constexpr std::size_t kMaxAhead = 256;
// Every instance's write transactions share this lock (see Tx); a project's
// write holds it shared, plus the project's own lock (in the two-key space,
// apart from the one-key lock above).
constexpr const char* kBeginWrite = "BEGIN; SELECT pg_advisory_xact_lock(7661696700311)";
constexpr char kBeginProjectWrite[] =
    "SELECT pg_advisory_xact_lock_shared(7661696700311), pg_advisory_xact_lock(7311, hashtext(?))";

// VELLORA_PG_TRACE set: one line on stderr per round trip to the server,
// with the statements it carried, for counting them (never in production).
const bool kTrace = std::getenv("VELLORA_PG_TRACE") != nullptr;

void trace(std::size_t statements, std::string_view what) {
  if (!kTrace) return;
  std::fprintf(stderr, "vellora-service: pg round trip, %zu statement(s): %.*s\n", statements,
               static_cast<int>(what.size()), what.data());
}

int kind_of(const char* sqlstate) {
  if (!sqlstate) return SQLITE_BUSY;  // no answer: the connection broke
  std::string_view s(sqlstate);
  if (s.rfind("23", 0) == 0) return SQLITE_CONSTRAINT;
  // Serialization failures, deadlocks, lock timeouts, a server going away:
  // the request may be tried again.
  if (s == "40001" || s == "40P01" || s == "55P03" || s == "57014" || s.rfind("08", 0) == 0 || s == "57P01" ||
      s == "57P02" || s == "57P03" || s == "53300")
    return SQLITE_BUSY;
  return SQLITE_ERROR;
}

[[noreturn]] void fail_result(PGconn* c, PGresult* r, const std::string& context = {}) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  int code = kind_of(state);
  std::string msg = r ? PQresultErrorMessage(r) : "";
  if (msg.empty()) msg = PQerrorMessage(c);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  if (r) PQclear(r);
  throw DbError(code, "postgres: " + msg + context);
}

// The answer says the connection is gone (libpq's own error, a broken link,
// a server shutting down), not that the statement failed.
bool connection_lost(PGconn* c, PGresult* r) {
  if (PQstatus(c) != CONNECTION_OK) return true;
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (!state) return true;
  std::string_view s(state);
  return s.rfind("08", 0) == 0 || s == "57P01" || s == "57P02" || s == "57P03";
}

bool word_at(std::string_view s, std::size_t i, std::string_view w) {
  if (i + w.size() > s.size()) return false;
  for (std::size_t k = 0; k < w.size(); ++k)
    if (std::toupper(static_cast<unsigned char>(s[i + k])) != w[k]) return false;
  return true;
}

// `?` placeholders become $1, $2, … (outside quotes and comments); SQLite's
// INSERT OR IGNORE becomes ON CONFLICT DO NOTHING.
std::string translate(const char* sql, int& params) {
  std::string_view in(sql);
  std::string out;
  out.reserve(in.size() + 16);
  params = 0;
  bool ignore = false;
  std::size_t lead = in.find_first_not_of(" \t\r\n");
  if (lead != std::string_view::npos && word_at(in, lead, "INSERT OR IGNORE ")) {
    out.append("INSERT ");
    in.remove_prefix(lead + std::strlen("INSERT OR IGNORE "));
    ignore = true;
  }
  for (std::size_t i = 0; i < in.size(); ++i) {
    char ch = in[i];
    if (ch == '\'' || ch == '"') {
      std::size_t j = i + 1;
      while (j < in.size() && in[j] != ch) ++j;
      out.append(in.substr(i, j - i + 1));
      i = j;
    } else if (ch == '-' && i + 1 < in.size() && in[i + 1] == '-') {
      std::size_t j = in.find('\n', i);
      if (j == std::string_view::npos) j = in.size();
      out.append(in.substr(i, j - i));
      i = j - 1;
    } else if (ch == '?') {
      out += '$';
      out += std::to_string(++params);
    } else {
      out += ch;
    }
  }
  if (ignore) {
    while (!out.empty() && (out.back() == ';' || std::isspace(static_cast<unsigned char>(out.back())))) out.pop_back();
    std::size_t ret = std::string::npos;
    for (std::size_t i = 0; i + 10 <= out.size(); ++i)
      if (word_at(out, i, " RETURNING ")) ret = i;
    if (ret == std::string::npos) out += " ON CONFLICT DO NOTHING";
    else out.insert(ret, " ON CONFLICT DO NOTHING");
  }
  return out;
}

class PgDb;

class PgStmt final : public StmtImpl {
 public:
  PgStmt(PgDb& db, std::string name, std::string sql, int params)
      : db_(db), name_(std::move(name)), sql_(std::move(sql)), n_(params), own_(params), vals_(params, nullptr),
        lengths_(params, 0), formats_(params, 0), types_(params, 0) {
    // A plain read may be sent again on a fresh connection when the old one
    // turns out dead; nothing of it can have happened.
    std::size_t lead = sql_.find_first_not_of(" \t\r\n");
    rereadable_ = lead != std::string::npos && word_at(sql_, lead, "SELECT ") && sql_.find("pg_") == std::string::npos;
  }
  ~PgStmt() override {
    if (res_) PQclear(res_);
  }

  void bind_text(int i, std::string_view v, bool stable) override {
    check(i);
    if (v.find('\0') != std::string_view::npos)
      throw DbError(SQLITE_MISMATCH, "postgres: a text holds a NUL character");
    if (stable && v.data()[v.size()] == '\0') {
      vals_[i - 1] = v.data();
    } else {
      own_[i - 1].assign(v);
      vals_[i - 1] = own_[i - 1].c_str();
    }
  }
  void bind_int(int i, std::int64_t v) override {
    check(i);
    own_[i - 1] = std::to_string(v);
    vals_[i - 1] = own_[i - 1].c_str();
    if (!prepared_) types_[i - 1] = kInt8;
  }
  void bind_null(int i) override {
    check(i);
    vals_[i - 1] = nullptr;
  }
  void bind_binary(int i, std::string_view v) override {
    check(i);
    vals_[i - 1] = v.data();
    lengths_[i - 1] = static_cast<int>(v.size());
    formats_[i - 1] = 1;
    binary_ = true;
  }
  bool step() override {
    if (!ran_) execute();
    return ++row_ < rows_;
  }
  int run() override {
    if (!ran_) execute();
    const char* n = PQcmdTuples(res_);
    return n && *n ? std::atoi(n) : 0;
  }
  void defer() override;
  std::string_view view(int col) const override {
    if (!res_ || row_ < 0 || row_ >= rows_ || PQgetisnull(res_, row_, col)) return {};
    return {PQgetvalue(res_, row_, col), static_cast<std::size_t>(PQgetlength(res_, row_, col))};
  }
  std::int64_t integer(int col) const override {
    auto v = view(col);
    if (v.empty()) return 0;
    if (v == "t") return 1;
    if (v == "f") return 0;
    return std::strtoll(v.data(), nullptr, 10);
  }
  bool is_null(int col) const override {
    return !res_ || row_ < 0 || row_ >= rows_ || PQgetisnull(res_, row_, col);
  }
  void reset() override {
    if (res_) PQclear(res_);
    res_ = nullptr;
    ran_ = false;
    row_ = -1;
    rows_ = 0;
    for (int i = 0; i < n_; ++i) {
      vals_[i] = nullptr;
      formats_[i] = 0;
      if (own_[i].capacity() > (1 << 16)) std::string().swap(own_[i]);
    }
    binary_ = false;
  }

 private:
  void check(int i) const {
    if (i < 1 || i > n_) throw DbError(SQLITE_RANGE, "postgres: no parameter " + std::to_string(i) + " in " + sql_);
  }
  void execute();
  void send();
  // Into the pipeline; the answer is read at the next sync.
  void queue();
  friend class PgDb;

  PgDb& db_;
  std::string name_, sql_;
  int n_;
  std::vector<std::string> own_;
  std::vector<const char*> vals_;
  std::vector<int> lengths_, formats_;  // read only for values in binary format
  bool binary_ = false;
  std::vector<Oid> types_;
  bool prepared_ = false;
  bool rereadable_ = false;
  bool sent_ = false;
  int prepared_gen_ = -1;
  PGresult* res_ = nullptr;
  bool ran_ = false;
  int row_ = -1, rows_ = 0;
};

class PgDb final : public Db {
 public:
  explicit PgDb(const std::string& address) : Db(Dialect::postgres), address_(address) {
    c_ = PQconnectdb(address.c_str());
    if (!c_ || PQstatus(c_) != CONNECTION_OK) {
      std::string msg = c_ ? PQerrorMessage(c_) : "out of memory";
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      if (c_) PQfinish(c_);
      c_ = nullptr;
      throw DbError(SQLITE_CANTOPEN, "postgres: cannot connect to " + Db::printable(address) + ": " + msg);
    }
    setup();
  }
  ~PgDb() override {
    forget_statements();
    if (c_) PQfinish(c_);
  }

  PGconn* conn() { return c_; }
  bool in_tx() const { return in_tx_; }
  bool broken() const { return broken_; }
  // Called before throwing a failed answer: a lost connection is opened anew at its next use.
  void check_lost(PGresult* r) {
    if (connection_lost(c_, r)) broken_ = true;
  }
  int generation() const { return gen_; }

  // A broken connection is opened again between transactions (the server
  // restarted, a proxy dropped it); inside one the request fails as busy.
  void ensure() {
    if (PQstatus(c_) == CONNECTION_OK && !broken_) return;
    if (in_tx_) throw DbError(SQLITE_BUSY, "postgres: connection lost inside a transaction");
    broken_ = false;
    awaited_.clear();
    if (PQpipelineStatus(c_) != PQ_PIPELINE_OFF) {
      // Lost in the middle of a pipeline: a new connection, not a reset one.
      PQfinish(c_);
      c_ = PQconnectdb(address_.c_str());
    } else {
      PQreset(c_);
    }
    if (PQstatus(c_) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(c_);
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      throw DbError(SQLITE_BUSY, "postgres: cannot reconnect: " + msg);
    }
    setup();
  }

  void exec(const char* sql) override {
    ensure();
    if (pipelined()) sync(false);
    trace(1, sql);
    PGresult* r = PQexec(c_, sql);
    auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      check_lost(r);
      fail_result(c_, r);
    }
    PQclear(r);
  }

  std::int64_t last_insert_id() override {
    auto q = query("SELECT lastval()");
    return q.step() ? q.integer(0) : 0;
  }

  std::string next_name() { return "s" + std::to_string(++names_); }

  // ---- pipeline mode: statements sent ahead, answered at the next sync ----
  bool pipelined() const { return !awaited_.empty(); }
  void enter_pipeline() {
    if (PQpipelineStatus(c_) == PQ_PIPELINE_OFF && !PQenterPipelineMode(c_)) lost("cannot enter pipeline mode");
  }
  // `prepared`: the statement whose PQsendPrepare this answers.
  void await(int sent, const std::string* sql, PgStmt* prepared = nullptr) {
    if (!sent) lost(PQerrorMessage(c_));
    awaited_.push_back({sql, prepared});
  }
  void sent_ahead() {
    if (awaited_.size() >= kMaxAhead) sync(false);
  }
  // Sends a sync and reads every answer awaited, in order; with `keep_last`,
  // the last one's result is the caller's. The first failure is thrown once
  // all are read (what followed it did not run).
  PGresult* sync(bool keep_last);
  // A connection found dead by the transaction's first round trip (only
  // BEGIN and the lock before it, nothing of which can have happened) is
  // opened anew and both are sent again, once.
  bool replay_begin() {
    if (!replay_ || !broken_) return false;
    std::string id = std::move(*replay_);
    replay_.reset();
    in_tx_ = false;
    begin_project(id);
    replay_.reset();
    return true;
  }
  void sent_other() { replay_.reset(); }
  [[noreturn]] void lost(const std::string& why) {
    broken_ = true;
    std::string msg = why;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    throw DbError(SQLITE_BUSY, "postgres: " + msg);
  }

 protected:
  std::unique_ptr<StmtImpl> prepare(const char* sql) override {
    int params = 0;
    std::string text = translate(sql, params);
    return std::make_unique<PgStmt>(*this, next_name(), std::move(text), params);
  }
  // BEGIN on a connection found dead is sent again on a fresh one.
  void begin_on_live(const char* sql) {
    try {
      exec(sql);
    } catch (const DbError&) {
      if (!broken_) throw;
      exec(sql);
    }
  }
  void begin(bool write) override {
    if (!write) {
      begin_on_live("BEGIN ISOLATION LEVEL REPEATABLE READ");
      in_tx_ = true;
      return;
    }
    try {
      begin_on_live(kBeginWrite);  // BEGIN and the lock in one round trip
    } catch (...) {
      rollback();
      throw;
    }
    in_tx_ = true;
  }
  // BEGIN and the project's lock go ahead, with the transaction's first
  // statement; a lock that times out fails that statement.
  void begin_project(std::string_view id) override {
    ensure();
    try {
      send_begin_project(id);
    } catch (...) {
      rollback();
      throw;
    }
  }
  void commit() override {
    replay_.reset();
    PGresult* r = nullptr;
    if (pipelined()) {
      // What was sent ahead and COMMIT: one round trip. A failure ahead
      // leaves COMMIT unrun; the caller's rollback ends the transaction.
      await(PQsendQueryParams(c_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0), &kCommitText);
      r = sync(true);
    } else {
      trace(1, "COMMIT");
      r = PQexec(c_, "COMMIT");
    }
    in_tx_ = false;
    if (!r || PQresultStatus(r) != PGRES_COMMAND_OK) {
      check_lost(r);
      fail_result(c_, r);
    }
    // COMMIT of a transaction that an earlier error spoilt rolls it back.
    bool rolled_back = std::strcmp(PQcmdStatus(r), "ROLLBACK") == 0;
    PQclear(r);
    if (rolled_back) throw DbError(SQLITE_ABORT, "postgres: the transaction failed and was rolled back");
  }
  void rollback() noexcept override {
    in_tx_ = false;
    replay_.reset();
    if (PQstatus(c_) != CONNECTION_OK || broken_) return;
    if (pipelined()) {
      try {
        sync(false);  // what was sent ahead goes with the transaction anyway
      } catch (...) {
      }
      if (broken_) return;
    }
    trace(1, "ROLLBACK");
    PGresult* r = PQexec(c_, "ROLLBACK");
    if (r) PQclear(r);
  }

 private:
  void send_begin_project(std::string_view id) {
    enter_pipeline();
    await(PQsendQueryParams(c_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0), &kBeginText);
    in_tx_ = true;
    query(kBeginProjectWrite).with(id).defer();
    replay_.emplace(id);
  }

  void setup() {
    ++gen_;
    PQsetNoticeProcessor(c_, [](void*, const char*) {}, nullptr);
    // Waits on locks end like SQLite's busy timeout: the request answers 503.
    trace(1, "SET (connection setup)");
    PGresult* r = PQexec(c_, "SET lock_timeout = '30s'; SET client_encoding = 'UTF8'; SET TIME ZONE 'UTC'");
    auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK) fail_result(c_, r);
    PQclear(r);
  }

  static inline const std::string kBeginText = "BEGIN", kCommitText = "COMMIT";
  struct Awaited {
    const std::string* sql;
    PgStmt* prepared;
  };

  std::string address_;
  PGconn* c_ = nullptr;
  std::vector<Awaited> awaited_;
  std::optional<std::string> replay_;  // the project whose BEGIN and lock alone are ahead
  int gen_ = 0;
  int names_ = 0;
  bool in_tx_ = false;
  bool broken_ = false;
};

void PgStmt::execute() {
  try {
    send();
  } catch (const DbError& e) {
    // A connection the server dropped (a restart, an idle timeout) is only
    // seen when used: a statement that cannot have taken effect goes again.
    if (db_.replay_begin()) {
      send();
      return;
    }
    if (!db_.broken() || db_.in_tx() || !(rereadable_ || !sent_)) throw;
    send();
  }
}

void PgStmt::queue() {
  db_.enter_pipeline();
  PGconn* c = db_.conn();
  if (prepared_gen_ != db_.generation()) {
    db_.await(PQsendPrepare(c, name_.c_str(), sql_.c_str(), n_, types_.data()), &sql_, this);
    prepared_ = true;
    prepared_gen_ = db_.generation();
  }
  db_.await(PQsendQueryPrepared(c, name_.c_str(), n_, vals_.data(), binary_ ? lengths_.data() : nullptr,
                                binary_ ? formats_.data() : nullptr, 0),
            &sql_);
}

void PgStmt::defer() {
  if (!db_.in_tx()) {
    run();  // on its own, a statement is its own transaction: nothing to wait with
    return;
  }
  db_.sent_other();
  db_.ensure();
  queue();
  db_.sent_ahead();
}

PGresult* PgDb::sync(bool keep_last) {
  std::vector<Awaited> awaited;
  awaited.swap(awaited_);
  if (kTrace) {
    std::string what;
    for (auto& a : awaited) what += (what.empty() ? "" : " | ") + std::string(a.prepared ? "(prepare) " : "") + *a.sql;
    trace(awaited.size(), what);
  }
  if (!PQpipelineSync(c_)) lost(PQerrorMessage(c_));
  PGresult* failed = nullptr;
  std::size_t failed_at = 0;
  PGresult* last = nullptr;
  bool gone = false;
  // Each statement's answer is followed by a null; the sync's ends the lot.
  std::size_t i = 0;
  bool answered = false;
  for (;;) {
    PGresult* r = PQgetResult(c_);
    if (!r) {
      if (!answered || PQstatus(c_) != CONNECTION_OK) {
        gone = true;
        break;
      }
      ++i;
      answered = false;
      continue;
    }
    const auto st = PQresultStatus(r);
    if (st == PGRES_PIPELINE_SYNC) {
      PQclear(r);
      break;
    }
    answered = true;
    const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    if (i < awaited.size() && !ok && awaited[i].prepared) awaited[i].prepared->prepared_gen_ = -1;
    if (!ok && st != PGRES_PIPELINE_ABORTED && !failed) {
      failed = r;
      failed_at = i;
    } else if (ok && keep_last && i + 1 == awaited.size()) {
      if (last) PQclear(last);
      last = r;
    } else {
      PQclear(r);
    }
  }
  if (gone || !PQexitPipelineMode(c_)) broken_ = true;
  if (failed) {
    if (last) PQclear(last);
    check_lost(failed);
    // A statement sent ahead is named: the caller's own is known to it.
    const bool own = keep_last && failed_at + 1 == awaited.size();
    fail_result(c_, failed, own || failed_at >= awaited.size() ? std::string() : " (in: " + *awaited[failed_at].sql + ")");
  }
  if (gone || (keep_last && !last)) {
    if (last) PQclear(last);
    lost(PQerrorMessage(c_));
  }
  replay_.reset();
  return last;
}

void PgStmt::send() {
  db_.ensure();
  PGconn* c = db_.conn();
  sent_ = false;
  if (db_.pipelined()) {
    // Behind statements sent ahead: this one goes with them.
    if (res_) PQclear(res_);
    res_ = nullptr;
    sent_ = true;
    queue();
    res_ = db_.sync(true);
    ran_ = true;
    row_ = -1;
    rows_ = PQntuples(res_);
    return;
  }
  if (prepared_gen_ != db_.generation()) {
    trace(1, "(prepare) " + sql_);
    PGresult* p = PQprepare(c, name_.c_str(), sql_.c_str(), n_, types_.data());
    if (!p || PQresultStatus(p) != PGRES_COMMAND_OK) {
      db_.check_lost(p);
      fail_result(c, p, " (in: " + sql_ + ")");
    }
    PQclear(p);
    prepared_ = true;
    prepared_gen_ = db_.generation();
  }
  if (res_) PQclear(res_);
  sent_ = true;
  trace(1, sql_);
  res_ = PQexecPrepared(c, name_.c_str(), n_, vals_.data(), binary_ ? lengths_.data() : nullptr,
                        binary_ ? formats_.data() : nullptr, 0);
  auto st = res_ ? PQresultStatus(res_) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    PGresult* r = res_;
    res_ = nullptr;
    db_.check_lost(r);
    fail_result(c, r);
  }
  ran_ = true;
  row_ = -1;
  rows_ = PQntuples(res_);
}

}  // namespace

std::unique_ptr<Db> open_postgres(const std::string& address) { return std::make_unique<PgDb>(address); }

}  // namespace vs
