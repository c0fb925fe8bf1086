// The stored rows of a project: records and their bodies, page views and
// what each page holds, orders, and their writes batched by dialect.
#include "internal.hpp"

#include <algorithm>
#include <atomic>

namespace vs::store {

namespace {

// The expiry works on dates without a time, so a view's life is counted in whole days.
constexpr auto kViewLife = std::chrono::hours(24 * 30);
// Page views kept of one project for one session (its tabs and windows), and
// for the project across sessions; the least recently used go first, and a
// page whose view is gone is served whole again, as a new page is.
constexpr int kViewsPerSession = 8;
constexpr int kViewsPerProject = 64;

}  // namespace

// A record written twice is counted once: insert().second is true only for a key new to the set. A
// write to another project spoils the whole log, since the state it describes belongs to one
// project.
void WriteLog::record(const std::string& project_id, Part part, const std::string& key) {
  if (!on_) return;
  if (project_id != project_id_) unusable_ = true;
  else keys_ += records_[static_cast<std::size_t>(part)].insert(key).second;
}

void WriteLog::seen(std::int64_t view_id, Part part, const std::string& key) {
  if (!on_) return;
  if (view_id != view_id_) unusable_ = true;
  else keys_ += seen_[static_cast<std::size_t>(part)].insert(key).second;
}

void WriteLog::order(const std::string& project_id, Part part) {
  if (!on_) return;
  if (project_id != project_id_) unusable_ = true;
  else orders_[static_cast<std::size_t>(part)] = true;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Finds the page's view of the project, or makes one. A first pass that finds no view inserts it,
// trims the older ones and goes round again, so the id and generation always come from a row read
// back; `made` tells the caller the view is new.
Opened open_view(Db& db, const Principal& who, const std::string& project_id) {
  const auto today = now_iso().substr(0, 10);
  for (bool made = false;; made = true) {
    Opened o;
    std::string used_at;
    {
      // The LEFT JOIN keeps two cases apart: no row at all means the project does not exist (403),
      // while a row with a null view id means the project is there but this page has no view of it
      // yet.
      auto q = db.query(
          "SELECT p.rev, p.updated_at, v.id, v.synced, v.orders, v.used_at, v.gen FROM projects p "
          "LEFT JOIN views v ON v.project_id = p.id AND v.session_hash = ? AND v.page = ? WHERE p.id = ?");
      q.with(who.session_hash, who.page, project_id);
      if (!q.step()) fail(403, "accès refusé", "not_member");
      o.rev = q.integer(0);
      o.updated_at = q.text(1);
      if (!q.is_null(2)) {
        // Parsed without exceptions: malformed text gives a discarded value, which is not an
        // object and is replaced by an empty one further down.
        o.view = View{q.integer(2), q.integer(3), Json::parse(q.view(4), nullptr, false), q.integer(6)};
        used_at = q.text(5);
      }
    }
    if (!o.view.id) {
      // A view still absent after the insert is an error; without this check the loop could go on
      // forever.
      if (made) throw DbError(SQLITE_ERROR, "view row missing");
      // Another request of the same page may have made the row in the meantime; the insert then
      // does nothing and the next pass reads that row.
      db.query(
            "INSERT INTO views (session_hash, project_id, page, used_at, used) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT DO NOTHING")
          .with(who.session_hash, project_id, who.page, today, now_ms())
          .run();
      // Only this project's views: its write transaction holds them alone.
      db.query(
            "DELETE FROM views WHERE session_hash = ? AND project_id = ? AND id NOT IN (SELECT id FROM views "
            "WHERE session_hash = ? AND project_id = ? ORDER BY used DESC, id DESC LIMIT ?)")
          .with(who.session_hash, project_id, who.session_hash, project_id, kViewsPerSession)
          .run();
      // The row just inserted carries the current time in `used`, so it normally sorts first and
      // outlives both trims. With 64 views in the project, a new one makes 65 and the one with the
      // oldest `used` goes; equal times are settled by the higher id.
      db.query(
            "DELETE FROM views WHERE project_id = ? AND id NOT IN (SELECT id FROM views WHERE project_id = ? "
            "ORDER BY used DESC, id DESC LIMIT ?)")
          .with(project_id, project_id, kViewsPerProject)
          .run();
      continue;
    }
    if (!o.view.orders.is_object()) o.view.orders = Json::object();
    o.used_at = used_at;
    o.made = made;
    // `used_at` holds only a day and serves the expiry, so it is written at most once a day for a
    // view; `used`, in milliseconds, serves the two limits above and moves at each save.
    if (used_at != today) {
      db.query("UPDATE views SET used_at = ? WHERE id = ?").with(today, o.view.id).defer();
      // Views unused for a month are forgotten, at most once an hour here.
      static std::atomic<std::int64_t> last_prune{0};
      auto hour = std::chrono::duration_cast<std::chrono::hours>(Clock::now().time_since_epoch()).count();
      if (last_prune.exchange(hour) != hour)
        db.query("DELETE FROM views WHERE used_at < ?").with(iso_time(Clock::now() - kViewLife).substr(0, 10)).defer();
    }
    return o;
  }
}

// Left as it was when nothing of it changed: no write for the store to make.
void save_view(Db& db, View& v) {
  // `gen` rises by one at most per save, however many keys were touched, and the flag is cleared
  // afterwards so that a second save does not count the same changes again. `used` moves in either
  // case, which keeps an active page from being trimmed.
  db.query("UPDATE views SET synced = ?, orders = ?, gen = gen + ?, used = ? WHERE id = ?")
      .with(v.synced, dump_json(v.orders), v.touched ? 1 : 0, now_ms(), v.id)
      .defer();
  v.touched = false;
}

// Strict, unlike the reading of a view's orders: malformed text or an item that is not a string
// throws.
std::vector<std::string> parse_order(std::string_view text) {
  Json j = Json::parse(text);
  std::vector<std::string> keys;
  keys.reserve(j.size());
  for (auto& k : j) keys.push_back(k.get<std::string>());
  return keys;
}

// An order never stored and one stored as an empty list both come back empty.
std::vector<std::string> load_order(Db& db, const std::string& id, Part part) {
  auto q = db.query("SELECT keys FROM record_order WHERE project_id = ? AND part = ?");
  q.with(id, static_cast<int>(part));
  return q.step() ? parse_order(q.view(0)) : std::vector<std::string>{};
}

// The stored form of an order: a JSON array of the keys, written as the
// JSON library writes it, so that a push can compare texts.
std::string order_text(const std::vector<std::string>& keys) {
  // Two brackets, then two quotes and a comma per key. The keys a and bc reserve 2 + 4 + 5 = 11
  // bytes for the 10 of ["a","bc"]; keys that need escapes may still make the string grow.
  std::size_t size = 2;
  for (auto& k : keys) size += k.size() + 3;
  std::string out;
  out.reserve(size);
  out += '[';
  for (auto& k : keys) {
    if (out.size() > 1) out += ',';
    // Only a quote, a backslash or a control character needs escaping. The cast matters where char
    // is signed: bytes of accented letters would be negative, hence below 0x20, and send the key
    // through the slower path.
    bool plain = std::none_of(k.begin(), k.end(), [](char c) {
      return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    if (plain) out.append("\"").append(k).append("\"");
    else out += jstr(k);
  }
  out += ']';
  return out;
}

void save_order(Db& db, WriteLog& log, const std::string& id, Part part, const std::vector<std::string>& keys) {
  log.order(id, part);
  db.query(
        "INSERT INTO record_order (project_id, part, keys) VALUES (?, ?, ?) "
        "ON CONFLICT (project_id, part) DO UPDATE SET keys = excluded.keys")
      .with(id, static_cast<int>(part), order_text(keys))
      .defer();
}

// Writes the text and then the record that points to it. The body insert cannot be deferred,
// because the record row needs the id it returns; that id is also the result, for callers that
// will later overwrite the text.
std::int64_t insert_record(Db& db, WriteLog& log, const std::string& id, Part part, const std::string& key,
                           std::int64_t rev, std::uint64_t hash, std::string_view text, const Stored& writer) {
  log.record(id, part, key);
  std::int64_t body = 0;
  {
    auto q = db.query("INSERT INTO bodies (body) VALUES (?) RETURNING id");
    q.with(text);
    if (!q.step()) throw DbError(SQLITE_ERROR, "no id for a new body");
    body = q.integer(0);
  }
  db.query(
        "INSERT INTO records (project_id, part, key, rev, hash, parked_at, body_id, by_user, by_view, at) "
        "VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?, ?)")
      .with(id, static_cast<int>(part), key, rev, as_int(hash), body, writer.by_user, writer.by_view, writer.at)
      .defer();
  return body;
}

// On a conflict only `rev` and `hash` are replaced; `at` is set to 0 for a new row and otherwise
// left as it stands.
void upsert_seen(Db& db, WriteLog& log, std::int64_t view, Part part, const std::string& key, const Seen& s) {
  log.seen(view, part, key);
  db.query(
        "INSERT INTO seen (view_id, part, key, rev, hash, at) VALUES (?, ?, ?, ?, ?, 0) "
        "ON CONFLICT (view_id, part, key) DO UPDATE SET rev = excluded.rev, hash = excluded.hash")
      .with(view, static_cast<int>(part), key, s.rev, as_int(s.hash))
      .defer();
}

// ---- batched writes --------------------------------------------------------

PgArray::PgArray(Kind kind) {
  // The header of PostgreSQL's binary array format: one dimension, no nulls, the element type, the
  // element count (0 until bytes() fills it in) and a lower bound of 1. Each element then follows
  // as its length and its bytes.
  for (std::uint32_t v : {1u, 0u, static_cast<std::uint32_t>(kind), 0u, 1u}) put32(v);
}

void PgArray::add(std::string_view text) {
  // PostgreSQL holds no NUL in a text (the store then answers 400).
  if (text.find('\0') != std::string_view::npos) throw DbError(SQLITE_MISMATCH, "postgres: a text holds a NUL character");
  put32(static_cast<std::uint32_t>(text.size()));
  buf_.append(text);
  ++n_;
}

// A bigint is sent as its length, 8, then its high and low halves. Going through the unsigned type
// keeps the bits of negative values, such as hashes stored as signed integers.
void PgArray::add(std::int64_t v) {
  put32(8);
  put32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32));
  put32(static_cast<std::uint32_t>(v));
  ++n_;
}

Stmt::Binary PgArray::bytes() {
  // The count is the fourth word of the header, hence bytes 12 to 15, high byte first: 300
  // elements give 0, 0, 1, 44. It is rewritten on each call, so one array can be bound to several
  // statements.
  for (int i = 0; i < 4; ++i) buf_[12 + i] = static_cast<char>(n_ >> (24 - 8 * i));
  return {buf_};
}

void PgArray::put32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) buf_ += static_cast<char>(v >> shift);
}

// Collects (part, key) names to be bound as a set: parallel arrays matched by position for
// PostgreSQL, one JSON list of pairs for SQLite.
void Named::add(std::size_t part, const std::string& key) {
  ++n_;
  if (pg_) {
    parts_.add(static_cast<std::int64_t>(part));
    keys_.add(key);
  } else {
    list_.push_back(Json::array({part, key}));
  }
}

// The hash belongs to the name added just before it. In a hashed set each name must come through
// this overload, or the hash array falls out of step with the keys.
void Named::add(std::size_t part, const std::string& key, std::uint64_t hash) {
  add(part, key);
  if (pg_) hashes_.add(as_int(hash));
  else list_.back().push_back(as_int(hash));
}

// Returns the next free placeholder, since the number used depends on the dialect. Starting at 2,
// it returns 3 with JSON, 4 with two arrays and 5 with hashes; the SQL text must hold as many.
int Named::bind(Stmt& q, int i) {
  if (!pg_) {
    q.bind(i++, dump_json(list_));
    return i;
  }
  q.bind(i++, parts_.bytes());
  q.bind(i++, keys_.bytes());
  if (hashed_) q.bind(i++, hashes_.bytes());
  return i;
}

// Of use only to PostgreSQL, where rows are gathered until flush(); on SQLite each one is written
// as it comes.
void PartWrites::reserve(std::size_t items, std::size_t bytes) {
  if (!db_.pg()) return;
  body_ids_.reserve(items, 0);
  body_texts_.reserve(items, bytes);
  for (auto* a : {&rec_revs_, &rec_hashes_, &rec_views_, &seen_revs_, &seen_hashes_}) a->reserve(items, 0);
}

// Copies the stored text aside before it is replaced, but only if a view other than the pushing
// one still holds exactly this hash. The text is read from `bodies`, so this must be called before
// body() for the same record: on SQLite both run at once, and the new text would otherwise be kept
// under the old hash.
void PartWrites::keep_held(const std::string& key, std::uint64_t hash, std::int64_t body_id) {
  if (!db_.pg()) {
    db_.query(
          "INSERT INTO base_texts (project_id, part, key, hash, body) SELECT ?, ?, ?, ?, b.body FROM bodies b "
          "WHERE b.id = ? AND EXISTS (SELECT 1 FROM views v JOIN seen s ON s.view_id = v.id AND s.part = ? AND s.key = ? "
          "WHERE v.project_id = ? AND v.id <> ? AND s.hash = ?) "
          "ON CONFLICT (project_id, part, key, hash) DO NOTHING")
        .with(id_, part(), key, as_int(hash), body_id, part(), key, id_, view_, as_int(hash))
        .run();
    return;
  }
  held_keys_.add(key);
  held_hashes_.add(as_int(hash));
  held_bodies_.add(body_id);
}

// The text is replaced in its own row, so the record keeps its body id and record() has no need to
// write it.
void PartWrites::body(std::int64_t body_id, std::string_view text) {
  if (!db_.pg()) {
    db_.query("UPDATE bodies SET body = ? WHERE id = ?").with(text, body_id).run();
    return;
  }
  body_ids_.add(body_id);
  body_texts_.add(text);
}

// The log is told at once in both dialects, even though PostgreSQL gets the row only at flush().
void PartWrites::record(const std::string& key, std::int64_t rev, std::uint64_t hash, const Stored& writer) {
  log_.record(id_, part_, key);
  if (!db_.pg()) {
    db_.query(
          "UPDATE records SET rev = ?, hash = ?, by_user = ?, by_view = ?, at = ? "
          "WHERE project_id = ? AND part = ? AND key = ?")
        .with(rev, as_int(hash), writer.by_user, writer.by_view, writer.at, id_, part(), key)
        .run();
    return;
  }
  rec_keys_.add(key);
  rec_revs_.add(rev);
  rec_hashes_.add(as_int(hash));
  rec_users_.add(writer.by_user);
  rec_views_.add(writer.by_view);
  rec_ats_.add(writer.at);
}

void PartWrites::seen(const std::string& key, const Seen& s) {
  touched_ = true;
  log_.seen(view_, part_, key);
  if (!db_.pg()) {
    db_.query(
          "INSERT INTO seen (view_id, part, key, rev, hash, at) VALUES (?, ?, ?, ?, ?, 0) "
          "ON CONFLICT (view_id, part, key) DO UPDATE SET rev = excluded.rev, hash = excluded.hash")
        .with(view_, part(), key, s.rev, as_int(s.hash))
        .run();
    return;
  }
  seen_keys_.add(key);
  seen_revs_.add(s.rev);
  seen_hashes_.add(as_int(s.hash));
}

// Deletes the record and this page's own `seen` row. The rows of other views stay, and `removals`
// keeps the revision of the deletion; a key removed again later takes the newer revision.
void PartWrites::drop(const std::string& key, std::int64_t rev) {
  touched_ = true;
  log_.record(id_, part_, key);
  log_.seen(view_, part_, key);
  if (!db_.pg()) {
    db_.query("DELETE FROM records WHERE project_id = ? AND part = ? AND key = ?").with(id_, part(), key).run();
    db_.query("DELETE FROM seen WHERE view_id = ? AND part = ? AND key = ?").with(view_, part(), key).run();
    db_.query(
          "INSERT INTO removals (project_id, part, key, rev) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (project_id, part, key) DO UPDATE SET rev = excluded.rev")
        .with(id_, part(), key, rev)
        .run();
    return;
  }
  drop_keys_.add(key);
  // One revision serves the whole batch and the last one given wins, so all drops before a flush
  // must carry the same revision.
  drop_rev_ = rev;
}

// Sends the gathered rows, one statement per kind of write. On SQLite the arrays are empty and
// nothing happens. The held texts go first because their statement reads the bodies that the next
// one overwrites. The arrays are not emptied, so a batch is to be flushed once.
void PartWrites::flush() {
  const int p = part();
  if (held_keys_.size())
    db_.query(
          "INSERT INTO base_texts (project_id, part, key, hash, body) "
          "SELECT ?::text, ?, c.key, c.hash, b.body FROM unnest(?::text[], ?::bigint[], ?::bigint[]) AS c(key, hash, body_id) "
          "JOIN bodies b ON b.id = c.body_id WHERE EXISTS (SELECT 1 FROM views v JOIN seen s ON s.view_id = v.id "
          "AND s.part = ? AND s.key = c.key WHERE v.project_id = ? AND v.id <> ? AND s.hash = c.hash) "
          "ON CONFLICT (project_id, part, key, hash) DO NOTHING")
        .with(id_, p, held_keys_.bytes(), held_hashes_.bytes(), held_bodies_.bytes(), p, id_, view_)
        .defer();
  // unnest pairs the arrays by position: the third id goes with the third text.
  if (body_ids_.size())
    db_.query("UPDATE bodies AS b SET body = v.body FROM unnest(?::bigint[], ?::text[]) AS v(id, body) WHERE b.id = v.id")
        .with(body_ids_.bytes(), body_texts_.bytes())
        .defer();
  if (rec_keys_.size())
    db_.query(
          "UPDATE records AS r SET rev = v.rev, hash = v.hash, by_user = v.by_user, by_view = v.by_view, at = v.at "
          "FROM unnest(?::text[], ?::bigint[], ?::bigint[], ?::text[], ?::bigint[], ?::text[]) "
          "AS v(key, rev, hash, by_user, by_view, at) "
          "WHERE r.project_id = ? AND r.part = ? AND r.key = v.key")
        .with(rec_keys_.bytes(), rec_revs_.bytes(), rec_hashes_.bytes(), rec_users_.bytes(), rec_views_.bytes(),
              rec_ats_.bytes(), id_, p)
        .defer();
  // PostgreSQL refuses an upsert that meets the same row twice in one statement, so a key may be
  // added only once per batch. The same holds for the dropped keys below.
  if (seen_keys_.size())
    db_.query(
          "INSERT INTO seen (view_id, part, key, rev, hash, at) "
          "SELECT ?, ?, v.key, v.rev, v.hash, 0 FROM unnest(?::text[], ?::bigint[], ?::bigint[]) AS v(key, rev, hash) "
          "ON CONFLICT (view_id, part, key) DO UPDATE SET rev = excluded.rev, hash = excluded.hash")
        .with(view_, p, seen_keys_.bytes(), seen_revs_.bytes(), seen_hashes_.bytes())
        .defer();
  if (drop_keys_.size()) {
    db_.query("DELETE FROM records WHERE project_id = ? AND part = ? AND key = ANY(?::text[])")
        .with(id_, p, drop_keys_.bytes())
        .defer();
    db_.query("DELETE FROM seen WHERE view_id = ? AND part = ? AND key = ANY(?::text[])")
        .with(view_, p, drop_keys_.bytes())
        .defer();
    db_.query(
          "INSERT INTO removals (project_id, part, key, rev) SELECT ?::text, ?, k, ? FROM unnest(?::text[]) AS k "
          "ON CONFLICT (project_id, part, key) DO UPDATE SET rev = excluded.rev")
        .with(id_, p, drop_rev_, drop_keys_.bytes())
        .defer();
  }
}

// Inserts the parts in their enum order, at one revision. A text is checked just before its own
// insert, so a bad one can stop the loop after earlier records were written; the caller's
// transaction has to undo those.
void insert_records(Db& db, WriteLog& log, const std::string& id, const Incoming& in, std::int64_t rev) {
  RecordChecker checker;
  for (std::size_t i = 0; i < kParts; ++i) {
    Part part = static_cast<Part>(i);
    std::vector<Record> defaults;
    const std::vector<Record>* recs = in.parts[i] ? &*in.parts[i] : &defaults;
    // The default is JSON text, quotes included, as any record's is. Other absent parts get no
    // records, and those that are lists still get an empty order.
    if (!in.parts[i] && part == Part::type) defaults.push_back(Record{"v", "\"libre\"", hash_of("\"libre\""), 0});
    if (!in.parts[i] && part == Part::editor_access) defaults.push_back(Record{"v", "[]", hash_of("[]"), 0});
    std::vector<std::string> order;
    for (auto& r : *recs) {
      // Level 0 marks a text written here, such as the defaults, which needs no check.
      if (r.level) checker.check(r.text, r.level);
      insert_record(db, log, id, part, r.key, rev, r.hash, r.text);
      order.push_back(r.key);
    }
    if (!single(part)) save_order(db, log, id, part, order);
  }
}

// A missing body reads as empty text; base_text() below returns nullopt instead, so that a missing
// text differs from an empty one.
std::string body_text(Db& db, std::int64_t body_id) {
  auto q = db.query("SELECT body FROM bodies WHERE id = ?");
  q.with(body_id);
  return q.step() ? q.text(0) : std::string();
}

// A value that lost a conflict and cannot be kept inside a card (a sheet,
// a key, a note) is set aside whole, with its writer.
void set_aside(Db& db, const std::string& id, Part part, const std::string& key, const std::string& user_id,
               std::string_view text, const std::string& at) {
  db.query("INSERT INTO set_aside (project_id, part, key, user_id, body, created_at) VALUES (?, ?, ?, ?, ?, ?)")
      .with(id, static_cast<int>(part), key, user_id, text, at.empty() ? now_iso() : at)
      .defer();
}

// A text some page holds that is no longer (or never was) the stored one:
// kept, so that the page's next push is compared with what it held.
void keep_base(Db& db, const std::string& id, Part part, const std::string& key, std::uint64_t hash,
               std::string_view text) {
  // The hash is part of the row's identity, so several earlier texts of one record can be kept
  // side by side for pages that are behind by different amounts. The same hash again is taken for
  // the same text and left alone.
  db.query(
        "INSERT INTO base_texts (project_id, part, key, hash, body) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (project_id, part, key, hash) DO NOTHING")
      .with(id, static_cast<int>(part), key, as_int(hash), text)
      .defer();
}

std::optional<std::string> base_text(Db& db, const std::string& id, Part part, const std::string& key,
                                     std::uint64_t hash) {
  auto q = db.query("SELECT body FROM base_texts WHERE project_id = ? AND part = ? AND key = ? AND hash = ?");
  q.with(id, static_cast<int>(part), key, as_int(hash));
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

// Base texts no page holds any more.
void prune_bases(Db& db, const std::string& id) {
  // What counts as held is read from `seen` when the statement runs, so a push's own `seen` rows
  // must be written before it. The match is on part, key and hash: a page that moved on to a newer
  // text of the record no longer holds the old one.
  db.query(
        "DELETE FROM base_texts WHERE project_id = ? AND NOT EXISTS (SELECT 1 FROM seen s JOIN views v ON v.id = s.view_id "
        "WHERE v.project_id = base_texts.project_id AND s.part = base_texts.part AND s.key = base_texts.key "
        "AND s.hash = base_texts.hash)")
      .with(id)
      .defer();
}

std::string display_name(Db& db, const std::string& user_id) {
  if (user_id.empty()) return {};
  auto q = db.query("SELECT email FROM users WHERE id = ?");
  q.with(user_id);
  return q.step() ? q.text(0) : std::string();
}

// Copies two `meta` records into columns of the project row. It must run after those records are
// written.
void sync_flags(Db& db, const std::string& id) {
  bool share_all = false, catalogue = true;
  auto q = db.query(
      "SELECT r.key, b.body FROM records r JOIN bodies b ON b.id = r.body_id "
      "WHERE r.project_id = ? AND r.part = ? AND r.key IN ('share_all', 'catalogue')");
  q.with(id, static_cast<int>(Part::meta));
  while (q.step()) {
    // The stored JSON text itself is compared, and each flag falls back to its default: sharing
    // needs exactly true, while the catalogue is off only for exactly false. A value of null thus
    // leaves sharing off and the catalogue on.
    if (q.view(0) == "share_all") share_all = q.view(1) == "true";
    else catalogue = q.view(1) != "false";
  }
  db.query("UPDATE projects SET share_all = ?, catalogue = ? WHERE id = ?").with(share_all, catalogue, id).defer();
}

// A part's index as text, to serve as a key of a JSON object: montages gives "2".
std::string order_key(std::size_t pi) { return std::to_string(pi); }

}  // namespace vs::store

namespace vs {

// The records and the project row both start at revision 1, so the first push finds them in
// agreement. The flags come last because they are read from the `meta` records just inserted.
void store_new_project(Db& db, const std::string& id, const Incoming& in) {
  store::WriteLog not_kept;  // a new project: no push state yet
  store::insert_records(db, not_kept, id, in, 1);
  db.query("UPDATE projects SET rev = 1 WHERE id = ?").with(id).defer();
  store::sync_flags(db, id);
}

}  // namespace vs
