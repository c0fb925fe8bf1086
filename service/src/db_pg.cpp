// The PostgreSQL store, through libpq. Statements are prepared per
// connection with their parameters' types taken from the first binding
// (integers as int8, texts left for the server to infer from the column).
#include "db.hpp"

#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vs {

namespace {

constexpr Oid kInt8 = 20;
// Every instance's write transactions share this lock (see Tx); a project's
// write holds it shared, plus the project's own lock (in the two-key space,
// apart from the one-key lock above).
constexpr const char* kBeginWrite = "SELECT pg_advisory_xact_lock(7661696700311)";
constexpr const char* kBeginProjectWrite =
    "SELECT pg_advisory_xact_lock_shared(7661696700311), pg_advisory_xact_lock(7311, hashtext(?))";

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
    PQreset(c_);
    if (PQstatus(c_) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(c_);
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      throw DbError(SQLITE_BUSY, "postgres: cannot reconnect: " + msg);
    }
    setup();
  }

  void exec(const char* sql) override {
    ensure();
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
    begin_on_live(write ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ");
    in_tx_ = true;
    try {
      if (write) exec(kBeginWrite);
    } catch (...) {
      rollback();
      throw;
    }
  }
  void begin_project(std::string_view id) override {
    begin_on_live("BEGIN");
    in_tx_ = true;
    try {
      query(kBeginProjectWrite).with(id).run();
    } catch (...) {
      rollback();
      throw;
    }
  }
  void commit() override {
    PGresult* r = PQexec(c_, "COMMIT");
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
    if (PQstatus(c_) != CONNECTION_OK || broken_) return;
    PGresult* r = PQexec(c_, "ROLLBACK");
    if (r) PQclear(r);
  }

 private:
  void setup() {
    ++gen_;
    PQsetNoticeProcessor(c_, [](void*, const char*) {}, nullptr);
    // Waits on locks end like SQLite's busy timeout: the request answers 503.
    PGresult* r = PQexec(c_, "SET lock_timeout = '30s'; SET client_encoding = 'UTF8'; SET TIME ZONE 'UTC'");
    auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK) fail_result(c_, r);
    PQclear(r);
  }

  std::string address_;
  PGconn* c_ = nullptr;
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
    if (!db_.broken() || db_.in_tx() || !(rereadable_ || !sent_)) throw;
    send();
  }
}

void PgStmt::send() {
  db_.ensure();
  PGconn* c = db_.conn();
  sent_ = false;
  if (prepared_gen_ != db_.generation()) {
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
