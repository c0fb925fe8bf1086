#include "project_store.hpp"

#include "events.hpp"
#include "field_merge.hpp"
#include "util.hpp"

#include <simdjson.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace vs {

namespace {

constexpr std::size_t kMaxDepth = 256;
constexpr std::size_t kMaxIdBytes = 256;

enum class Shape { list, object, text, whole_list };

struct PartRule {
  const char* name;
  Shape shape;
  bool content_owner_only;    // changing a record's content
  bool structure_owner_only;  // adding, deleting and ordering records
};

// Cards may be written by editors but only the owner adds, deletes, moves
// or files them into sections; saved montages, the work type and the
// publishers' access are the owner's; sheets, project notes and sheet keys are anyone's who
// writes (the page guards none of them by role).
const PartRule kRules[kParts] = {
    {"json_data", Shape::list, false, true},      {"notes", Shape::list, false, false},
    {"montages", Shape::list, true, true},        {"characters", Shape::list, false, false},
    {"objects", Shape::list, false, false},       {"timeline", Shape::list, false, false},
    {"type", Shape::text, true, true},            {"meta", Shape::object, false, false},
    {"editor_access", Shape::whole_list, true, true},
};

// Sheet keys that only the owner may change: sharing, the catalogue, and
// what the book is (its genre and summary, like its type).
bool owner_only_key(Part p, std::string_view key) {
  return p == Part::meta && (key == "share_all" || key == "catalogue" || key == "genre" || key == "summary");
}

// The sheet key set only by the share-mode route.
bool route_only_key(Part p, std::string_view key) { return p == Part::meta && key == "share_all"; }

const char* shape_name(Shape s) {
  return s == Shape::object ? "objet" : s == Shape::text ? "texte" : "liste";
}

// What one push may carry, with room to spare for a real book (see the
// README): records of a list part, keys of the sheet, fields a record's
// `_was` names.
constexpr std::size_t kMaxEntries = 10000;
constexpr std::size_t kMaxMetaKeys = 256;
constexpr std::size_t kMaxWasFields = 256;

const char* part_words(Part p) {
  switch (p) {
    case Part::json_data: return "cartes";
    case Part::notes: return "notes";
    case Part::montages: return "montages";
    case Part::characters: return "fiches de personnages";
    case Part::objects: return "fiches d’objets";
    case Part::timeline: return "événements de la chronologie";
    default: return "éléments";
  }
}

std::string count_text(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

// Set while projects stored before the limits are converted: what the
// store holds already is kept whole.
thread_local bool t_stored_already = false;

void check_entries(Part p, std::size_t n) {
  if (t_stored_already) return;
  if (p == Part::meta) {
    if (n > kMaxMetaKeys)
      fail(413, "fiche du projet trop chargée", "too_many_keys",
           "la fiche du projet (meta) garde " + count_text(kMaxMetaKeys) +
               " rubriques au plus ; retire celles dont tu ne te sers plus, puis enregistre à nouveau");
  } else if (n > kMaxEntries) {
    fail(413, "trop d’éléments dans un seul projet", "too_many_entries",
         std::string("un projet garde ") + count_text(kMaxEntries) + " " + part_words(p) +
             " au plus ; partage ce livre en plusieurs projets, puis enregistre à nouveau");
  }
}

bool single(Part p) { return kRules[static_cast<int>(p)].shape == Shape::text || kRules[static_cast<int>(p)].shape == Shape::whole_list; }

std::uint64_t hash_of(std::string_view s) { return XXH3_64bits(s.data(), s.size()); }
std::int64_t as_int(std::uint64_t h) { return static_cast<std::int64_t>(h); }
std::uint64_t as_hash(std::int64_t v) { return static_cast<std::uint64_t>(v); }

std::string jstr(std::string_view s) { return dump_json(Json(std::string(s))); }

std::string hex64(std::uint64_t h) {
  static const char* d = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[i] = d[h & 15];
  return out;
}

// Parsers keep their buffers between requests; a few are pooled so that a
// service with many worker threads does not hold one large buffer each. A
// body is walked once, on demand, skipping inside its records; a record is
// checked whole only when its text differs from the stored one, by the DOM
// parser of its nesting level, so that the body's depth limit stays as it
// is (a record sits one or two levels inside the body).
struct Parsers {
  simdjson::ondemand::parser od;
  std::array<simdjson::dom::parser, 3> dom;  // by level: the body, a part, a record
  Parsers() {
    if (od.allocate(1 << 16, kMaxDepth + 1)) throw std::bad_alloc();
    for (std::size_t level = 0; level < dom.size(); ++level)
      if (dom[level].allocate(1 << 12, kMaxDepth - level)) throw std::bad_alloc();
  }
};

class ParserPool {
 public:
  static constexpr std::size_t kKeptCapacity = 8 << 20;

  std::unique_ptr<Parsers> take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<Parsers>();
    auto p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  // A parser grown by a big body is let go: kept, its buffers (the size of
  // that body's largest record and more) would stay resident for good.
  void give(std::unique_ptr<Parsers> p) {
    bool grown = p->od.capacity() > kKeptCapacity;
    for (auto& d : p->dom) grown = grown || d.capacity() > kKeptCapacity;
    if (grown) return;
    std::lock_guard lock(mu_);
    if (free_.size() < 8) free_.push_back(std::move(p));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Parsers>> free_;
};

ParserPool g_parsers;

struct PooledParsers {
  std::unique_ptr<Parsers> p = g_parsers.take();
  ~PooledParsers() { g_parsers.give(std::move(p)); }
};

// A body that is not JSON, said in our words (the parser's are not for users).
[[noreturn]] void bad_json(simdjson::error_code err) {
  const char* why = "structure mal formée";
  switch (err) {
    case simdjson::UTF8_ERROR: why = "texte qui n'est pas de l'UTF-8"; break;
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE: why = "nombre illisible ou hors limites"; break;
    case simdjson::STRING_ERROR:
    case simdjson::UNCLOSED_STRING:
    case simdjson::UNESCAPED_CHARS: why = "texte mal formé"; break;
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR: why = "valeur inconnue (true, false ou null attendu)"; break;
    case simdjson::TRAILING_CONTENT: why = "contenu après la fin du JSON"; break;
    default: break;
  }
  fail(400, "JSON invalide", "bad_json", why);
}

// Checks one value's text as JSON: 400 when it is not. The text lies in a
// buffer with the parser's padding after it (the body), so it is read in place.
void check_json(Parsers& ps, std::string_view text, std::uint8_t level) {
  simdjson::dom::element e;
  auto err = ps.dom.at(level).parse(text.data(), text.size(), false).get(e);
  if (err == simdjson::DEPTH_ERROR) fail(400, "JSON trop imbriqué", "too_deep");
  if (err) bad_json(err);
}

std::string_view rtrim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The exact text of one value inside the body.
std::string_view span_of(simdjson::ondemand::value& v) {
  using T = simdjson::ondemand::json_type;
  T t = v.type().value();
  if (t == T::object) return simdjson::ondemand::object(v.get_object().value()).raw_json().value();
  if (t == T::array) return simdjson::ondemand::array(v.get_array().value()).raw_json().value();
  return rtrim(v.raw_json_token());
}

// The id of a list item: its first "id" when that is a usable string, else
// empty. Cards begin with their id ({"id":"…", as pages write them), read
// straight from the text; any other item is parsed. The text lies in the
// body, with the parser's padding after it.
std::string item_id(Parsers& ps, std::string_view text) {
  constexpr std::string_view lead = "{\"id\":\"";
  if (text.substr(0, lead.size()) == lead) {
    auto close = text.find('"', lead.size());
    auto v = text.substr(lead.size(), close == std::string_view::npos ? 0 : close - lead.size());
    if (close != std::string_view::npos && v.find('\\') == std::string_view::npos)
      return v.size() <= kMaxIdBytes ? std::string(v) : std::string();
  }
  if (text.empty() || text[0] != '{') return {};
  simdjson::dom::element e;
  std::string_view id;
  if (ps.dom[2].parse(text.data(), text.size(), false).get(e) || e["id"].get(id) || id.size() > kMaxIdBytes) return {};
  return std::string(id);
}

[[noreturn]] void bad_type(const char* name, Shape s) {
  fail(400, std::string("champ « ") + name + " » : " + shape_name(s) + " attendu(e)", "bad_type");
}

using JsonType = simdjson::ondemand::json_type;

// A value of the wrong kind: 400 bad_json when it is not even JSON, else bad_type.
[[noreturn]] void wrong_kind(Parsers& ps, simdjson::ondemand::value& v, const char* name, Shape shape) {
  check_json(ps, span_of(v), 1);
  bad_type(name, shape);
}

void split_part(Parsers& ps, Incoming& in, Part part, simdjson::ondemand::value& v, JsonType type) {
  const PartRule& rule = kRules[static_cast<int>(part)];
  std::vector<Record> recs;
  switch (rule.shape) {
    case Shape::list: {
      if (type != JsonType::array) wrong_kind(ps, v, rule.name, rule.shape);
      std::unordered_map<std::string, int> seen_keys;
      for (auto item : v.get_array()) {
        Record r;
        simdjson::ondemand::value val = item.value();
        r.text = span_of(val);
        std::string id = item_id(ps, r.text);
        r.hash = hash_of(r.text);
        r.key = id.empty() ? "h:" + hex64(r.hash) : "i:" + id;
        // A repeated key gets its rank; a rank that is some item's own key
        // moves on, so that each key of a part names one record.
        auto [at, fresh] = seen_keys.try_emplace(r.key, 1);
        if (!fresh) {
          std::string base = r.key;
          int& n = at->second;
          do r.key = base + "#" + std::to_string(++n);
          while (!seen_keys.try_emplace(r.key, 1).second);
        }
        recs.push_back(std::move(r));
        check_entries(part, recs.size());
      }
      break;
    }
    case Shape::object: {
      if (type != JsonType::object) wrong_kind(ps, v, rule.name, rule.shape);
      std::unordered_map<std::string, std::size_t> at;
      for (auto field : v.get_object()) {
        std::string key(field.unescaped_key().value());
        simdjson::ondemand::value val = field.value();
        Record r{key, span_of(val), 0};
        r.hash = hash_of(r.text);
        auto it = at.find(key);
        if (it != at.end()) recs[it->second] = std::move(r);  // a repeated key: the last one counts
        else {
          at.emplace(key, recs.size());
          recs.push_back(std::move(r));
          check_entries(part, recs.size());
        }
      }
      break;
    }
    case Shape::text: {
      std::string_view s;
      if (type != JsonType::string || v.get_string().get(s)) wrong_kind(ps, v, rule.name, rule.shape);
      auto t = trim(s);
      if (t.empty() || t.size() > 40) fail(400, "champ « type » invalide", "bad_type");
      in.type_text = t;
      in.owned.push_back(jstr(t));
      recs.push_back(Record{"v", in.owned.back(), hash_of(in.owned.back()), 0});
      break;
    }
    case Shape::whole_list: {
      if (type != JsonType::array) wrong_kind(ps, v, rule.name, rule.shape);
      Record r{"v", span_of(v), 0, 1};
      r.hash = hash_of(r.text);
      recs.push_back(std::move(r));
      break;
    }
  }
  in.parts[static_cast<int>(part)] = std::move(recs);
}

std::optional<Part> part_of(std::string_view key) {
  for (std::size_t i = 0; i < kParts; ++i)
    if (key == kRules[i].name) return static_cast<Part>(i);
  return std::nullopt;
}

// ---- stored state --------------------------------------------------------

struct Stored {
  std::int64_t rev = 0;
  std::uint64_t hash = 0;
  std::int64_t body_id = 0;
  std::string by_user;  // who last edited it, from which view, when
  std::int64_t by_view = 0;
  std::string at;
  // The three above are read only for a record being merged: a push reads
  // every stored record of its parts, and most of them are left as they are.
  bool writer_known = true;
};

// What one page holds of one record: the hash of its text (findable in the
// record itself or among the kept base texts) and the record's revision
// when the page last took it.
struct Seen {
  std::int64_t rev = 0;
  std::uint64_t hash = 0;
};

// One page's view of one project: what it was last fully given (`synced`,
// a project revision) and the hash of each part's order it holds.
struct View {
  std::int64_t id = 0;
  std::int64_t synced = 0;
  Json orders = Json::object();
  // Counts the changes to what the page holds (its seen records), so that
  // what was read of them ahead of a push is known to be still so.
  std::int64_t gen = 0;
  bool touched = false;  // its seen records were written in this transaction
};

std::int64_t now_ms();

constexpr auto kViewLife = std::chrono::hours(24 * 30);
// Page views kept of one project for one session (its tabs and windows), and
// for the project across sessions; the least recently used go first, and a
// page whose view is gone is served whole again, as a new page is.
constexpr int kViewsPerSession = 8;
constexpr int kViewsPerProject = 64;

// What one push wrote of its project's records, of its page's seen records
// and of the orders, by part and key: the state read ahead of it is brought
// up to date from these alone, then kept for the page's next push (see
// KeptStates). Every write to those tables in this file notes itself here
// while a push is being merged; a write for another project or page makes
// the log unusable, and the state is not kept.
struct PushLog {
  std::string project_id;
  std::int64_t view_id = 0;
  std::array<std::unordered_set<std::string>, kParts> records, seen;
  std::array<bool, kParts> orders{};
  bool unusable = false;
  std::size_t keys = 0;
};
thread_local PushLog* t_push_log = nullptr;

void note_record(const std::string& project_id, int part, const std::string& key) {
  PushLog* log = t_push_log;
  if (!log) return;
  if (project_id != log->project_id || part < 0 || part >= static_cast<int>(kParts)) log->unusable = true;
  else log->keys += log->records[part].insert(key).second;
}
void note_seen(std::int64_t view_id, int part, const std::string& key) {
  PushLog* log = t_push_log;
  if (!log) return;
  if (view_id != log->view_id || part < 0 || part >= static_cast<int>(kParts)) log->unusable = true;
  else log->keys += log->seen[part].insert(key).second;
}
void note_order(const std::string& project_id, int part) {
  PushLog* log = t_push_log;
  if (!log) return;
  if (project_id != log->project_id || part < 0 || part >= static_cast<int>(kParts)) log->unusable = true;
  else log->orders[part] = true;
}
// A write the log cannot name key by key (every seen record of a page).
void note_unlisted() {
  if (t_push_log) t_push_log->unusable = true;
}

// The project's revision and time, and this page's view of it (made on first
// use): one read once the view exists. 403 when the project does not exist.
struct Opened {
  std::int64_t rev = 0;
  std::string updated_at;
  View view;
  std::string used_at;  // the view's, as it was read
  bool made = false;     // the view was made by this call: nothing was ever served to it
};

Opened open_view(Db& db, const Principal& who, const std::string& project_id) {
  const auto today = now_iso().substr(0, 10);
  for (bool made = false;; made = true) {
    Opened o;
    std::string used_at;
    {
      auto q = db.query(
          "SELECT p.rev, p.updated_at, v.id, v.synced, v.orders, v.used_at, v.gen FROM projects p "
          "LEFT JOIN views v ON v.project_id = p.id AND v.session_hash = ? AND v.page = ? WHERE p.id = ?");
      q.with(who.session_hash, who.page, project_id);
      if (!q.step()) fail(403, "accès refusé", "not_member");
      o.rev = q.integer(0);
      o.updated_at = q.text(1);
      if (!q.is_null(2)) {
        o.view = View{q.integer(2), q.integer(3), Json::parse(q.view(4), nullptr, false), q.integer(6)};
        used_at = q.text(5);
      }
    }
    if (!o.view.id) {
      if (made) throw DbError(SQLITE_ERROR, "view row missing");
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

View view_of(Db& db, const Principal& who, const std::string& project_id) { return open_view(db, who, project_id).view; }

// Left as it was when nothing of it changed: no write for the store to make.
void save_view(Db& db, View& v) {
  db.query("UPDATE views SET synced = ?, orders = ?, gen = gen + ?, used = ? WHERE id = ?")
      .with(v.synced, dump_json(v.orders), v.touched ? 1 : 0, now_ms(), v.id)
      .defer();
  v.touched = false;
}

std::vector<std::string> parse_order(std::string_view text) {
  Json j = Json::parse(text);
  std::vector<std::string> keys;
  keys.reserve(j.size());
  for (auto& k : j) keys.push_back(k.get<std::string>());
  return keys;
}

std::vector<std::string> load_order(Db& db, const std::string& id, Part part) {
  auto q = db.query("SELECT keys FROM record_order WHERE project_id = ? AND part = ?");
  q.with(id, static_cast<int>(part));
  return q.step() ? parse_order(q.view(0)) : std::vector<std::string>{};
}

// The stored form of an order: a JSON array of the keys, written as the
// JSON library writes it, so that a push can compare texts.
std::string order_text(const std::vector<std::string>& keys) {
  std::size_t size = 2;
  for (auto& k : keys) size += k.size() + 3;
  std::string out;
  out.reserve(size);
  out += '[';
  for (auto& k : keys) {
    if (out.size() > 1) out += ',';
    bool plain = std::none_of(k.begin(), k.end(), [](char c) {
      return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    if (plain) out.append("\"").append(k).append("\"");
    else out += jstr(k);
  }
  out += ']';
  return out;
}

void save_order(Db& db, const std::string& id, Part part, const std::vector<std::string>& keys) {
  note_order(id, static_cast<int>(part));
  db.query(
        "INSERT INTO record_order (project_id, part, keys) VALUES (?, ?, ?) "
        "ON CONFLICT (project_id, part) DO UPDATE SET keys = excluded.keys")
      .with(id, static_cast<int>(part), order_text(keys))
      .defer();
}

std::int64_t insert_body(Db& db, std::string_view text) {
  auto q = db.query("INSERT INTO bodies (body) VALUES (?) RETURNING id");
  q.with(text);
  if (!q.step()) throw DbError(SQLITE_ERROR, "no id for a new body");
  return q.integer(0);
}

void upsert_seen(Db& db, std::int64_t view, Part part, const std::string& key, const Seen& s) {
  note_seen(view, static_cast<int>(part), key);
  db.query(
        "INSERT INTO seen (view_id, part, key, rev, hash, at) VALUES (?, ?, ?, ?, ?, 0) "
        "ON CONFLICT (view_id, part, key) DO UPDATE SET rev = excluded.rev, hash = excluded.hash")
      .with(view, static_cast<int>(part), key, s.rev, as_int(s.hash))
      .defer();
}

// ---- batched writes --------------------------------------------------------

// A one-dimensional PostgreSQL array in binary format: texts go as they are,
// with no escaping for the server to undo.
class PgArray {
 public:
  enum Kind : std::uint32_t { text = 25, int8 = 20 };
  explicit PgArray(Kind kind) {
    for (std::uint32_t v : {1u, 0u, static_cast<std::uint32_t>(kind), 0u, 1u}) put32(v);
  }
  void add(std::string_view text) {
    // PostgreSQL holds no NUL in a text (the store then answers 400).
    if (text.find('\0') != std::string_view::npos) throw DbError(SQLITE_MISMATCH, "postgres: a text holds a NUL character");
    put32(static_cast<std::uint32_t>(text.size()));
    buf_.append(text);
    ++n_;
  }
  void add(std::int64_t v) {
    put32(8);
    put32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32));
    put32(static_cast<std::uint32_t>(v));
    ++n_;
  }
  std::size_t size() const { return n_; }
  void reserve(std::size_t items, std::size_t bytes) { buf_.reserve(buf_.size() + items * 12 + bytes); }
  Stmt::Binary bytes() {
    for (int i = 0; i < 4; ++i) buf_[12 + i] = static_cast<char>(n_ >> (24 - 8 * i));
    return {buf_};
  }

 private:
  void put32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) buf_ += static_cast<char>(v >> shift);
  }
  std::string buf_;
  std::uint32_t n_ = 0;
};

// Records named by part and key (or part, key and hash) as one statement's
// parameters: arrays unnested on PostgreSQL, one JSON text walked by
// json_each on SQLite. The statement takes them as `(…) IN (VS_PAIRS_…)`.
#define VS_PAIRS_PG "SELECT * FROM unnest(?::bigint[], ?::text[])"
#define VS_PAIRS_SQLITE "SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each(?)"
#define VS_TRIPLES_PG "SELECT * FROM unnest(?::bigint[], ?::text[], ?::bigint[])"
#define VS_TRIPLES_SQLITE \
  "SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]'), json_extract(value, '$[2]') FROM json_each(?)"

class Named {
 public:
  // `hashed`: triples, each added with its hash.
  explicit Named(Db& db, bool hashed = false) : pg_(db.pg()), hashed_(hashed) {}
  Named(const Named&) = delete;
  void add(std::size_t part, const std::string& key) {
    ++n_;
    if (pg_) {
      parts_.add(static_cast<std::int64_t>(part));
      keys_.add(key);
    } else {
      list_.push_back(Json::array({part, key}));
    }
  }
  void add(std::size_t part, const std::string& key, std::uint64_t hash) {
    add(part, key);
    if (pg_) hashes_.add(as_int(hash));
    else list_.back().push_back(as_int(hash));
  }
  bool empty() const { return n_ == 0; }
  // Binds them from parameter `i` on; returns the next one.
  int bind(Stmt& q, int i) {
    if (!pg_) {
      q.bind(i++, dump_json(list_));
      return i;
    }
    q.bind(i++, parts_.bytes()).bind(i++, keys_.bytes());
    if (hashed_) q.bind(i++, hashes_.bytes());
    return i;
  }

 private:
  bool pg_;
  bool hashed_;
  std::size_t n_ = 0;
  PgArray parts_{PgArray::int8}, keys_{PgArray::text}, hashes_{PgArray::int8};
  Json list_ = Json::array();
};

// The writes of one part's records in one push or one answer. SQLite runs
// them as they come (a statement costs microseconds in process); PostgreSQL
// gets one statement per kind of write for the whole part instead of one per
// record, sent ahead with the next statement that waits (see Stmt::defer).
// Each key is written at most once per batch; flush() once, at the end
// (before anything reads what the batch writes).
class PartWrites {
 public:
  PartWrites(Db& db, const std::string& id, Part part, View& view)
      : db_(db), id_(id), part_(static_cast<int>(part)), view_(view.id), touched_(view.touched) {}
  // Room for `items` writes of texts of `bytes` in all: a 5 MB batch is
  // then built without copying itself over as it grows.
  void reserve(std::size_t items, std::size_t bytes) {
    if (!db_.pg()) return;
    body_ids_.reserve(items, 0);
    body_texts_.reserve(items, bytes);
    for (auto* a : {&rec_revs_, &rec_hashes_, &rec_views_, &seen_revs_, &seen_hashes_})
      a->reserve(items, 0);
  }
  PartWrites(const PartWrites&) = delete;

  // The stored text of `key` (hash `hash`, in body `body_id`), about to be
  // replaced, kept for the other pages that still hold it, if any does.
  // Before body() of that key.
  void keep_held(const std::string& key, std::uint64_t hash, std::int64_t body_id) {
    if (!db_.pg()) {
      db_.query(
            "INSERT INTO base_texts (project_id, part, key, hash, body) SELECT ?, ?, ?, ?, b.body FROM bodies b "
            "WHERE b.id = ? AND EXISTS (SELECT 1 FROM views v JOIN seen s ON s.view_id = v.id AND s.part = ? AND s.key = ? "
            "WHERE v.project_id = ? AND v.id <> ? AND s.hash = ?) "
            "ON CONFLICT (project_id, part, key, hash) DO NOTHING")
          .with(id_, part_, key, as_int(hash), body_id, part_, key, id_, view_, as_int(hash))
          .run();
      return;
    }
    held_keys_.add(key);
    held_hashes_.add(as_int(hash));
    held_bodies_.add(body_id);
  }
  void body(std::int64_t body_id, std::string_view text) {
    if (!db_.pg()) {
      db_.query("UPDATE bodies SET body = ? WHERE id = ?").with(text, body_id).run();
      return;
    }
    body_ids_.add(body_id);
    body_texts_.add(text);
  }
  void record(const std::string& key, std::int64_t rev, std::uint64_t hash, const Stored& writer) {
    note_record(id_, part_, key);
    if (!db_.pg()) {
      db_.query(
            "UPDATE records SET rev = ?, hash = ?, by_user = ?, by_view = ?, at = ? "
            "WHERE project_id = ? AND part = ? AND key = ?")
          .with(rev, as_int(hash), writer.by_user, writer.by_view, writer.at, id_, part_, key)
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
  void seen(const std::string& key, const Seen& s) {
    touched_ = true;
    note_seen(view_, part_, key);
    if (!db_.pg()) {
      db_.query(
            "INSERT INTO seen (view_id, part, key, rev, hash, at) VALUES (?, ?, ?, ?, ?, 0) "
            "ON CONFLICT (view_id, part, key) DO UPDATE SET rev = excluded.rev, hash = excluded.hash")
          .with(view_, part_, key, s.rev, as_int(s.hash))
          .run();
      return;
    }
    seen_keys_.add(key);
    seen_revs_.add(s.rev);
    seen_hashes_.add(as_int(s.hash));
  }
  // A record left out of a push, with what this session saw of it, noted as
  // removed at `rev` for the pages that still hold it.
  void drop(const std::string& key, std::int64_t rev) {
    touched_ = true;
    note_record(id_, part_, key);
    note_seen(view_, part_, key);
    if (!db_.pg()) {
      db_.query("DELETE FROM records WHERE project_id = ? AND part = ? AND key = ?").with(id_, part_, key).run();
      db_.query("DELETE FROM seen WHERE view_id = ? AND part = ? AND key = ?").with(view_, part_, key).run();
      db_.query(
            "INSERT INTO removals (project_id, part, key, rev) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (project_id, part, key) DO UPDATE SET rev = excluded.rev")
          .with(id_, part_, key, rev)
          .run();
      return;
    }
    drop_keys_.add(key);
    drop_rev_ = rev;
  }

  void flush() {
    if (held_keys_.size())
      db_.query(
            "INSERT INTO base_texts (project_id, part, key, hash, body) "
            "SELECT ?::text, ?, c.key, c.hash, b.body FROM unnest(?::text[], ?::bigint[], ?::bigint[]) AS c(key, hash, body_id) "
            "JOIN bodies b ON b.id = c.body_id WHERE EXISTS (SELECT 1 FROM views v JOIN seen s ON s.view_id = v.id "
            "AND s.part = ? AND s.key = c.key WHERE v.project_id = ? AND v.id <> ? AND s.hash = c.hash) "
            "ON CONFLICT (project_id, part, key, hash) DO NOTHING")
          .with(id_, part_, held_keys_.bytes(), held_hashes_.bytes(), held_bodies_.bytes(), part_, id_, view_)
          .defer();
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
                rec_ats_.bytes(), id_, part_)
          .defer();
    if (seen_keys_.size())
      db_.query(
            "INSERT INTO seen (view_id, part, key, rev, hash, at) "
            "SELECT ?, ?, v.key, v.rev, v.hash, 0 FROM unnest(?::text[], ?::bigint[], ?::bigint[]) AS v(key, rev, hash) "
            "ON CONFLICT (view_id, part, key) DO UPDATE SET rev = excluded.rev, hash = excluded.hash")
          .with(view_, part_, seen_keys_.bytes(), seen_revs_.bytes(), seen_hashes_.bytes())
          .defer();
    if (drop_keys_.size()) {
      db_.query("DELETE FROM records WHERE project_id = ? AND part = ? AND key = ANY(?::text[])")
          .with(id_, part_, drop_keys_.bytes())
          .defer();
      db_.query("DELETE FROM seen WHERE view_id = ? AND part = ? AND key = ANY(?::text[])")
          .with(view_, part_, drop_keys_.bytes())
          .defer();
      db_.query(
            "INSERT INTO removals (project_id, part, key, rev) SELECT ?::text, ?, k, ? FROM unnest(?::text[]) AS k "
            "ON CONFLICT (project_id, part, key) DO UPDATE SET rev = excluded.rev")
          .with(id_, part_, drop_rev_, drop_keys_.bytes())
          .defer();
    }
  }

 private:
  Db& db_;
  const std::string& id_;
  int part_;
  std::int64_t view_;
  bool& touched_;
  PgArray held_keys_{PgArray::text}, held_hashes_{PgArray::int8}, held_bodies_{PgArray::int8};
  PgArray body_ids_{PgArray::int8}, body_texts_{PgArray::text};
  PgArray rec_keys_{PgArray::text}, rec_revs_{PgArray::int8}, rec_hashes_{PgArray::int8}, rec_users_{PgArray::text},
      rec_views_{PgArray::int8}, rec_ats_{PgArray::text};
  PgArray seen_keys_{PgArray::text}, seen_revs_{PgArray::int8}, seen_hashes_{PgArray::int8};
  PgArray drop_keys_{PgArray::text};
  std::int64_t drop_rev_ = 0;
};

void insert_records(Db& db, const std::string& id, const Incoming& in, std::int64_t rev) {
  PooledParsers checker;
  for (std::size_t i = 0; i < kParts; ++i) {
    Part part = static_cast<Part>(i);
    std::vector<Record> defaults;
    const std::vector<Record>* recs = in.parts[i] ? &*in.parts[i] : &defaults;
    if (!in.parts[i] && part == Part::type) defaults.push_back(Record{"v", "\"libre\"", hash_of("\"libre\""), 0});
    if (!in.parts[i] && part == Part::editor_access) defaults.push_back(Record{"v", "[]", hash_of("[]"), 0});
    std::vector<std::string> order;
    for (auto& r : *recs) {
      if (r.level) check_json(*checker.p, r.text, r.level);
      note_record(id, static_cast<int>(i), r.key);
      auto body = insert_body(db, r.text);
      db.query("INSERT INTO records (project_id, part, key, rev, hash, parked_at, body_id) VALUES (?, ?, ?, ?, ?, 0, ?)")
          .with(id, static_cast<int>(i), r.key, rev, as_int(r.hash), body)
          .defer();
      order.push_back(r.key);
    }
    if (!single(part)) save_order(db, id, part, order);
  }
}

// `primary` in its order, then every key of `secondary` that exists but is
// not in `primary`, placed right after its nearest predecessor in
// `secondary` (at the head when it has none).
std::vector<std::string> merge_order(const std::vector<std::string>& primary, const std::vector<std::string>& secondary,
                                     const std::unordered_set<std::string>& exists) {
  std::unordered_set<std::string> in_primary;
  for (auto& k : primary)
    if (exists.count(k)) in_primary.insert(k);
  std::vector<std::string> head;
  std::unordered_map<std::string, std::vector<std::string>> after;
  const std::string* anchor = nullptr;
  std::unordered_set<std::string> placed;
  for (auto& k : secondary) {
    if (in_primary.count(k)) {
      anchor = &k;
    } else if (exists.count(k) && placed.insert(k).second) {
      (anchor ? after[*anchor] : head).push_back(k);
      anchor = &k;
    }
  }
  std::vector<std::string> out;
  out.reserve(in_primary.size() + placed.size());
  std::unordered_set<std::string> emitted;
  // A placed key may have followers of its own: depth first, in order.
  auto emit = [&](const std::string& start) {
    std::vector<const std::string*> stack{&start};
    while (!stack.empty()) {
      const std::string* k = stack.back();
      stack.pop_back();
      if (!emitted.insert(*k).second) continue;
      out.push_back(*k);
      auto it = after.find(*k);
      if (it != after.end())
        for (auto f = it->second.rbegin(); f != it->second.rend(); ++f) stack.push_back(&*f);
    }
  };
  for (auto& f : head) emit(f);
  for (auto& k : primary)
    if (in_primary.count(k)) emit(k);
  return out;
}

// A change list whose base values differ from the stored record: the page
// edited an older text than the one stored (it fetched a newer one while the
// writer typed), so its text is merged, never taken as sent.
bool edited_older(const Json& was, std::string_view pushed, const std::string& stored) {
  Json P = parse_json(pushed), S = parse_json(stored);
  if (P.is_discarded() || S.is_discarded()) return true;
  const FieldIndex in_stored(S);
  for (auto& [name, base] : edits_from_was(was, P).fields)
    if (!same_field(base, name.empty() || !S.is_object() ? field_of(S, name) : in_stored.field(name))) return true;
  return false;
}

std::string body_text(Db& db, std::int64_t body_id) {
  auto q = db.query("SELECT body FROM bodies WHERE id = ?");
  q.with(body_id);
  return q.step() ? q.text(0) : std::string();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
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

// The record's id as pages know it: the card's id, else the key itself.
std::string wire_id(const std::string& key) { return key.rfind("i:", 0) == 0 ? key.substr(2) : key; }
std::string key_of_wire(const std::string& id) { return id.rfind("h:", 0) == 0 ? id : "i:" + id; }

// The project's sharing flags follow its sheet keys: shared only when
// `share_all` is true, listed unless `catalogue` is false.
void sync_flags(Db& db, const std::string& id) {
  bool share_all = false, catalogue = true;
  auto q = db.query(
      "SELECT r.key, b.body FROM records r JOIN bodies b ON b.id = r.body_id "
      "WHERE r.project_id = ? AND r.part = ? AND r.key IN ('share_all', 'catalogue')");
  q.with(id, static_cast<int>(Part::meta));
  while (q.step()) {
    if (q.view(0) == "share_all") share_all = q.view(1) == "true";
    else catalogue = q.view(1) != "false";
  }
  db.query("UPDATE projects SET share_all = ?, catalogue = ? WHERE id = ?").with(share_all, catalogue, id).defer();
}

}  // namespace

const char* part_name(Part p) { return kRules[static_cast<int>(p)].name; }

namespace {
void parse_padded(Incoming& in, const char* data, std::size_t size, std::size_t capacity);
}

Incoming parse_project_body(std::string_view body) {
  Incoming in;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return in;
  in.buf.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  in.buf.assign(body);
  parse_padded(in, in.buf.data(), in.buf.size(), in.buf.capacity());
  return in;
}

// A request body read with room for the parser's padding is parsed where it
// lies: no 5 MB copy per push. The records then point into `body`.
Incoming parse_project_body(const std::string& body) {
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING) return parse_project_body(std::string_view(body));
  Incoming in;
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return in;
  parse_padded(in, body.data(), body.size(), body.capacity());
  return in;
}

namespace {

[[noreturn]] void bad_changes(const std::string& what) { fail(400, "liste de changements invalide : " + what, "bad_type"); }

// The record of a change list as stored: without the page's `_was`, which
// is kept beside it.
Record change_record(Incoming& in, Json item) {
  Record r;
  if (item.is_object()) {
    auto w = item.find("_was");
    if (w != item.end()) {
      in.wases.push_back(std::move(*w));
      item.erase(w);
      r.was = &in.wases.back();
      if (!r.was->is_object()) bad_changes("_was");
      if (r.was->size() > kMaxWasFields)
        fail(400, "trop de champs modifiés dans un élément", "too_many_fields",
             "un élément nomme " + count_text(kMaxWasFields) +
                 " champs modifiés au plus (_was) ; recharge le projet, puis enregistre à nouveau");
    }
  }
  r.text = in.owned.emplace_back(dump_json(item));
  r.hash = hash_of(r.text);
  r.level = 0;
  std::string id;
  if (item.is_object() && item.contains("id") && item["id"].is_string()) id = item["id"].get<std::string>();
  r.key = !id.empty() && id.size() <= kMaxIdBytes ? "i:" + id : "h:" + hex64(r.hash);
  return r;
}

// A change list ({"json_data": {"put": […], "del": […], "order": […]},
// "meta": {"put": {…}, "del": […]}, "type": "…", …) into the parts of `in`.
// A list part given as a plain list is that part whole, as in a document.
void parse_changes(Incoming& in, std::string_view text) {
  in.delta = true;
  Json changes = parse_json(text);  // checked as JSON already
  if (changes.is_discarded()) fail(400, "JSON invalide", "bad_json");
  for (auto& [name, value] : changes.items()) {
    auto part = part_of(name);
    if (!part) continue;
    const std::size_t pi = static_cast<std::size_t>(*part);
    const PartRule& rule = kRules[pi];
    std::vector<Record> recs;
    // Each list of the part (put, del, order, or the part whole) within the
    // limits, before any of it is read.
    auto within = [&](const Json& list) {
      if (list.is_array() || list.is_object()) check_entries(*part, list.size());
    };
    if (rule.shape == Shape::text) {
      if (!value.is_string()) bad_type(rule.name, rule.shape);
      auto t = trim(value.get<std::string>());
      if (t.empty() || t.size() > 40) fail(400, "champ « type » invalide", "bad_type");
      in.type_text = t;
      in.owned.push_back(jstr(t));
      recs.push_back(Record{"v", in.owned.back(), hash_of(in.owned.back()), 0});
    } else if (rule.shape == Shape::whole_list) {
      if (!value.is_array()) bad_type(rule.name, rule.shape);
      in.owned.push_back(dump_json(value));
      recs.push_back(Record{"v", in.owned.back(), hash_of(in.owned.back()), 0});
    } else if (rule.shape == Shape::list && value.is_array()) {
      // The whole part, as in a document: its records, in its order.
      within(value);
      std::vector<std::string> order;
      for (auto& item : value) {
        recs.push_back(change_record(in, item));
        recs.back().was = nullptr;
        order.push_back(recs.back().key);
      }
      in.orders[pi] = std::move(order);
      in.whole[pi] = true;
    } else {
      if (!value.is_object()) bad_type(rule.name, Shape::object);
      if (value.contains("put")) {
        auto& put = value["put"];
        within(put);
        if (rule.shape == Shape::object) {
          if (!put.is_object()) bad_changes(std::string(rule.name) + ".put");
          for (auto& [k, v] : put.items()) {
            in.owned.push_back(dump_json(v));
            recs.push_back(Record{k, in.owned.back(), hash_of(in.owned.back()), 0});
          }
        } else {
          if (!put.is_array()) bad_changes(std::string(rule.name) + ".put");
          std::unordered_set<std::string> keys;
          for (auto& item : put) {
            recs.push_back(change_record(in, item));
            if (!keys.insert(recs.back().key).second) bad_changes("id répété : " + recs.back().key);
          }
        }
      }
      if (value.contains("del")) {
        auto& del = value["del"];
        if (!del.is_array()) bad_changes(std::string(rule.name) + ".del");
        within(del);
        for (auto& k : del) {
          if (!k.is_string()) bad_changes(std::string(rule.name) + ".del");
          in.dels[pi].push_back(rule.shape == Shape::object ? k.get<std::string>() : key_of_wire(k.get<std::string>()));
        }
      }
      if (value.contains("order") && rule.shape == Shape::list) {
        auto& order = value["order"];
        if (!order.is_array()) bad_changes(std::string(rule.name) + ".order");
        within(order);
        std::vector<std::string> keys;
        for (auto& k : order) {
          if (!k.is_string()) bad_changes(std::string(rule.name) + ".order");
          keys.push_back(key_of_wire(k.get<std::string>()));
        }
        in.orders[pi] = std::move(keys);
      }
    }
    in.parts[pi] = std::move(recs);
  }
}

void parse_padded(Incoming& in, const char* data, std::size_t size, std::size_t capacity) {
  PooledParsers pp;
  Parsers& ps = *pp.p;
  std::string_view changes;
  bool delta = false;
  try {
    simdjson::padded_string_view view(data, size, capacity);
    simdjson::ondemand::document doc;
    auto err = ps.od.iterate(view).get(doc);
    if (err) bad_json(err);
    JsonType root_type;
    if (doc.type().get(root_type)) fail(400, "JSON invalide", "bad_json");
    if (root_type != JsonType::object) {
      check_json(ps, std::string_view(data, size), 0);
      fail(400, "le corps doit être un objet JSON", "bad_json");
    }
    for (auto f : doc.get_object()) {
      simdjson::ondemand::field field;
      if (auto err = std::move(f).get(field)) throw simdjson::simdjson_error(err);
      std::string_view key = field.unescaped_key().value();
      simdjson::ondemand::value val = field.value();
      JsonType type = val.type().value();
      auto part = part_of(key);
      if (part) {
        if (type == JsonType::null) wrong_kind(ps, val, kRules[static_cast<int>(*part)].name, kRules[static_cast<int>(*part)].shape);
        split_part(ps, in, *part, val, type);
      } else if (key == "nom") {
        if (type == JsonType::null && val.is_null().value()) {
          in.nom.reset();
          continue;
        }
        std::string_view s;
        if (type != JsonType::string || val.get_string().get(s)) {
          check_json(ps, span_of(val), 1);
          fail(400, "champ « nom » : texte attendu", "bad_type");
        }
        auto t = trim(s);
        if (utf8_length(t) > 300) fail(400, "titre trop long", "too_long");
        in.nom = t;
      } else if (key == "changes") {
        if (type != JsonType::object) wrong_kind(ps, val, "changes", Shape::object);
        changes = span_of(val);
        check_json(ps, changes, 1);
      } else if (key == "delta") {
        auto text = span_of(val);
        check_json(ps, text, 1);
        delta = text == "1" || text == "true";
      } else {
        check_json(ps, span_of(val), 1);  // not kept, but the body is JSON throughout
      }
    }
    // Nothing may follow the body's object.
    if (!doc.current_location().error()) bad_json(simdjson::TRAILING_CONTENT);
  } catch (const simdjson::simdjson_error& e) {
    bad_json(e.error());
  }
  if (delta) parse_changes(in, changes.empty() ? std::string_view("{}") : changes);
}

}  // namespace

void store_new_project(Db& db, const std::string& id, const Incoming& in) {
  insert_records(db, id, in, 1);
  db.query("UPDATE projects SET rev = 1 WHERE id = ?").with(id).defer();
  sync_flags(db, id);
}

namespace {

// Fields that are texts, merged by block when two pages changed them.
const std::vector<std::string>& text_fields(Part p) {
  static const std::vector<std::string> card{"full", "x"}, note{"x"}, none{};
  return p == Part::json_data ? card : p == Part::notes ? note : none;
}

struct Holder {
  std::string session_hash, user_id, email;
};

std::optional<Holder> lock_holder(Db& db, const std::string& id, const std::string& card) {
  auto q = db.query(
      "SELECT l.session_hash, l.user_id, u.email FROM card_locks l JOIN users u ON u.id = l.user_id "
      "WHERE l.project_id = ? AND l.card_id = ? AND l.expires_at > ?");
  q.with(id, card, now_iso());
  if (!q.step()) return std::nullopt;
  return Holder{q.text(0), q.text(1), q.text(2)};
}

std::string text_field(const Json& record, const char* name) {
  if (!record.is_object()) return {};
  auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The losing side of a conflict as a version of its card.
Json conflict_version(const Json& loser, std::int64_t ts, const std::string& by, const std::string& user_id,
                      const std::string& at) {
  Json v = Json::object();
  v["ts"] = ts;
  v["full"] = loser.is_object() && loser.contains("full") ? loser["full"] : Json("");
  v["notes"] = loser.is_object() && loser.contains("notes") && loser["notes"].is_array() ? loser["notes"] : Json::array();
  // The title, summary and status too: a conflict on any of them keeps both.
  for (const char* f : {"t", "x", "s"})
    if (loser.is_object() && loser.contains(f)) v[f] = loser[f];
  v["conflict"] = Json{{"by", by}, {"user_id", user_id}, {"at", at}};
  return v;
}

// Versions a page sends are its writer's: a conflict mark the store does not
// hold already is not taken from it, and no push brings more than the cap.
bool versions_to_tidy(std::string_view text) {
  if (text.find("\"conflict\"") != std::string_view::npos) return true;
  std::size_t n = 0;
  for (auto at = text.find("\"ts\""); at != std::string_view::npos; at = text.find("\"ts\"", at + 4))
    if (++n > kMaxVersions) return true;
  return false;
}

bool tidy_versions(Json& card, const Json& stored_hist) {
  if (!card.is_object() || !card.contains("hist") || !card["hist"].is_array()) return false;
  std::unordered_set<std::string> marked;
  if (stored_hist.is_array())
    for (auto& v : stored_hist)
      if (v.is_object() && v.contains("conflict")) marked.insert(dump_json(v));
  Json hist = Json::array();
  for (auto v : card["hist"]) {
    if (v.is_object() && v.contains("conflict") && !marked.count(dump_json(v))) v.erase("conflict");
    hist.push_back(std::move(v));
  }
  hist = union_versions(Json::array(), hist);
  if (hist == card["hist"]) return false;
  card["hist"] = std::move(hist);
  return true;
}

// The owner's address, who alone deletes cards.
std::string owner_email(Db& db, const std::string& id, std::string* user_id = nullptr) {
  auto q = db.query("SELECT u.id, u.email FROM projects p JOIN users u ON u.id = p.owner_id WHERE p.id = ?");
  q.with(id);
  if (!q.step()) return {};
  if (user_id) *user_id = q.text(0);
  return q.text(1);
}

bool was_removed(Db& db, const std::string& id, Part part, const std::string& key) {
  auto q = db.query("SELECT 1 FROM removals WHERE project_id = ? AND part = ? AND key = ?");
  q.with(id, static_cast<int>(part), key);
  return q.step();
}

// What a page is answered of the records it does not hold as stored.
struct ChangeList {
  std::array<std::vector<std::pair<std::string, std::string>>, kParts> put;  // (key, text)
  std::array<std::vector<std::string>, kParts> del;
  std::array<std::optional<std::vector<std::string>>, kParts> order;

  std::string text() const {
    std::string out = "{";
    bool first = true;
    for (std::size_t pi = 0; pi < kParts; ++pi) {
      if (put[pi].empty() && del[pi].empty() && !order[pi]) continue;
      const Part part = static_cast<Part>(pi);
      if (!first) out += ',';
      first = false;
      out += jstr(kRules[pi].name);
      out += ':';
      if (single(part)) {
        out += put[pi].empty() ? std::string("null") : put[pi].back().second;
        continue;
      }
      out += '{';
      bool inner = false;
      if (!put[pi].empty()) {
        const bool obj = part == Part::meta;
        out += obj ? "\"put\":{" : "\"put\":[";
        for (std::size_t k = 0; k < put[pi].size(); ++k) {
          if (k) out += ',';
          if (obj) out += jstr(put[pi][k].first) + ':';
          out += put[pi][k].second;
        }
        out += obj ? '}' : ']';
        inner = true;
      }
      if (!del[pi].empty()) {
        Json ids = Json::array();
        for (auto& k : del[pi]) ids.push_back(part == Part::meta ? k : wire_id(k));
        out += std::string(inner ? "," : "") + "\"del\":" + dump_json(ids);
        inner = true;
      }
      if (order[pi]) {
        Json ids = Json::array();
        for (auto& k : *order[pi]) ids.push_back(wire_id(k));
        out += std::string(inner ? "," : "") + "\"order\":" + dump_json(ids);
      }
      out += '}';
    }
    return out + "}";
  }
};

std::string order_key(std::size_t pi) { return std::to_string(pi); }

// Everything the page does not hold as stored (records changed since its
// last answer, the `recheck` ones it was just found to hold otherwise,
// removals and orders), remembered as served to it from now on. `since`:
// the revision the page's own copy is at; whatever changed after it is sent
// whether or not the view holds it (an answer the page never read).
ChangeList collect_changes(Db& db, const std::string& id, View& view, std::int64_t rev,
                           const std::vector<std::tuple<std::size_t, std::string, std::uint64_t>>& recheck,
                           std::optional<std::int64_t> since = std::nullopt) {
  const std::int64_t after = since ? std::min(*since, view.synced) : view.synced;
  const std::int64_t sure = since ? *since : std::numeric_limits<std::int64_t>::max();
  ChangeList cl;
  std::array<std::vector<std::pair<std::string, Seen>>, kParts> served;
  std::array<std::unordered_set<std::string>, kParts> listed;
  {
    // One read: the records changed since, the removals of records the page
    // holds, and the orders.
    auto q = db.query(
        "SELECT 0, r.part, r.key, r.rev, r.hash, b.body, CASE WHEN r.rev > ? THEN NULL ELSE s.hash END "
        "FROM records r JOIN bodies b ON b.id = r.body_id "
        "LEFT JOIN seen s ON s.view_id = ? AND s.part = r.part AND s.key = r.key WHERE r.project_id = ? AND r.rev > ? "
        "UNION ALL SELECT 1, m.part, m.key, 0, 0, '', NULL FROM removals m "
        "LEFT JOIN seen s ON s.view_id = ? AND s.part = m.part AND s.key = m.key "
        "WHERE m.project_id = ? AND m.rev > ? AND (s.view_id IS NOT NULL OR m.rev > ?) AND NOT EXISTS "
        "(SELECT 1 FROM records r WHERE r.project_id = m.project_id AND r.part = m.part AND r.key = m.key) "
        "UNION ALL SELECT 2, part, '', 0, 0, keys, NULL FROM record_order WHERE project_id = ?");
    q.with(sure, view.id, id, after, view.id, id, after, sure, id);
    while (q.step()) {
      auto pi = static_cast<std::size_t>(q.integer(1));
      if (pi >= kParts) continue;
      switch (q.integer(0)) {
        case 0: {
          auto h = as_hash(q.integer(4));
          if (!q.is_null(6) && as_hash(q.integer(6)) == h) continue;
          std::string key = q.text(2);
          cl.put[pi].emplace_back(key, q.text(5));
          served[pi].emplace_back(key, Seen{q.integer(3), h});
          listed[pi].insert(std::move(key));
          break;
        }
        case 1:
          cl.del[pi].push_back(q.text(2));
          break;
        default: {
          if (single(static_cast<Part>(pi)) || static_cast<Part>(pi) == Part::meta) continue;
          auto h = as_int(hash_of(q.view(5)));
          auto it = view.orders.find(order_key(pi));
          if (!since && it != view.orders.end() && it->is_number_integer() && it->get<std::int64_t>() == h) continue;
          cl.order[pi] = parse_order(q.view(5));
          view.orders[order_key(pi)] = h;
        }
      }
    }
  }
  for (auto& [pi, key, held] : recheck) {
    if (listed[pi].count(key)) continue;
    auto q = db.query(
        "SELECT r.rev, r.hash, b.body FROM records r JOIN bodies b ON b.id = r.body_id "
        "WHERE r.project_id = ? AND r.part = ? AND r.key = ?");
    q.with(id, static_cast<int>(pi), key);
    if (!q.step() || as_hash(q.integer(1)) == held) continue;
    cl.put[pi].emplace_back(key, q.text(2));
    served[pi].emplace_back(key, Seen{q.integer(0), as_hash(q.integer(1))});
    listed[pi].insert(key);
  }
  for (std::size_t pi = 0; pi < kParts; ++pi) {
    if (served[pi].empty() && cl.del[pi].empty()) continue;
    PartWrites writes(db, id, static_cast<Part>(pi), view);
    for (auto& [key, se] : served[pi]) writes.seen(key, se);
    writes.flush();
    for (auto& key : cl.del[pi]) {
      note_seen(view.id, static_cast<int>(pi), key);
      db.query("DELETE FROM seen WHERE view_id = ? AND part = ? AND key = ?").with(view.id, static_cast<int>(pi), key).defer();
      view.touched = true;
    }
  }
  view.synced = rev;
  save_view(db, view);
  return cl;
}

// What a push reads of the stored parts it names.
struct PushState {
  std::array<std::unordered_map<std::string, Stored>, kParts> stored_of;
  std::array<std::unordered_map<std::string, Seen>, kParts> seen_of;
  std::array<std::optional<std::string>, kParts> order_of;
  std::array<std::unordered_map<std::string, std::string>, kParts> body_of;  // stored texts read
};

// The parts a push names, and those it sends whole (or as one record).
struct PushParts {
  std::int64_t parts = 0, whole = 0;
};

PushParts parts_of(const Incoming& in) {
  PushParts pp;
  for (std::size_t pi = 0; pi < kParts; ++pi) {
    if (!in.parts[pi] && in.dels[pi].empty() && !in.orders[pi]) continue;
    pp.parts |= std::int64_t{1} << pi;
    if (!in.delta || in.whole[pi] || single(static_cast<Part>(pi))) pp.whole |= std::int64_t{1} << pi;
  }
  return pp;
}

// What is stored of the parts pushed, what this page holds of them and
// their orders, in one read for the whole push. A change list needs only
// the records it names (with the stored texts of those it puts, which its
// merge reads); a part sent whole, all of them.
void read_state(Db& db, const std::string& id, std::int64_t view_id, const Incoming& in, const PushParts& pp,
                PushState& st) {
  const std::int64_t parts = pp.parts, whole_parts = pp.whole;
  Named puts(db), dels(db);
  for (std::size_t pi = 0; pi < kParts; ++pi) {
    if (!((parts >> pi) & 1) || ((whole_parts >> pi) & 1)) continue;
    if (in.parts[pi])
      for (auto& r : *in.parts[pi]) puts.add(pi, r.key);
    for (auto& k : in.dels[pi]) dels.add(pi, k);
  }
  auto& stored_of = st.stored_of;
  auto& seen_of = st.seen_of;
  auto& order_of = st.order_of;
  auto& body_of = st.body_of;
  {
#define VS_PUSH_READ(PAIRS)                                                                                          \
  "SELECT 0, part, key, rev, hash, body_id, NULL, 0, NULL, NULL FROM records "                                     \
  "WHERE project_id = ? AND ((? >> CAST(part AS INTEGER)) & 1) = 1 "                                               \
  "UNION ALL SELECT 0, r.part, r.key, r.rev, r.hash, r.body_id, r.by_user, r.by_view, r.at, b.body FROM records r " \
  "JOIN bodies b ON b.id = r.body_id WHERE r.project_id = ? AND (r.part, r.key) IN (" PAIRS ") "                   \
  "UNION ALL SELECT 0, part, key, rev, hash, body_id, NULL, 0, NULL, NULL FROM records "                           \
  "WHERE project_id = ? AND (part, key) IN (" PAIRS ") "                                                           \
  "UNION ALL SELECT 1, part, key, rev, hash, 0, NULL, 0, NULL, NULL FROM seen "                                    \
  "WHERE view_id = ? AND ((? >> CAST(part AS INTEGER)) & 1) = 1 "                                                  \
  "UNION ALL SELECT 1, part, key, rev, hash, 0, NULL, 0, NULL, NULL FROM seen WHERE view_id = ? AND (part, key) IN (" PAIRS ") " \
  "UNION ALL SELECT 1, part, key, rev, hash, 0, NULL, 0, NULL, NULL FROM seen WHERE view_id = ? AND (part, key) IN (" PAIRS ") " \
  "UNION ALL SELECT 2, part, keys, 0, 0, 0, NULL, 0, NULL, NULL FROM record_order "                                \
  "WHERE project_id = ? AND ((? >> CAST(part AS INTEGER)) & 1) = 1"
    auto q = db.pg() ? db.query(VS_PUSH_READ(VS_PAIRS_PG)) : db.query(VS_PUSH_READ(VS_PAIRS_SQLITE));
#undef VS_PUSH_READ
    int i = 1;
    q.bind(i++, id).bind(i++, whole_parts).bind(i++, id);
    i = puts.bind(q, i);
    q.bind(i++, id);
    i = dels.bind(q, i);
    q.bind(i++, view_id).bind(i++, whole_parts).bind(i++, view_id);
    i = puts.bind(q, i);
    q.bind(i++, view_id);
    i = dels.bind(q, i);
    q.bind(i++, id).bind(i++, parts);
    while (q.step()) {
      auto pi = static_cast<std::size_t>(q.integer(1));
      if (pi >= kParts) continue;
      switch (q.integer(0)) {
        case 0: {
          auto& rec = stored_of[pi].try_emplace(q.text(2), Stored{q.integer(3), as_hash(q.integer(4)), q.integer(5), {}, 0, {}, false})
                          .first->second;
          if (q.is_null(9)) break;
          rec.by_user = q.text(6);
          rec.by_view = q.integer(7);
          rec.at = q.text(8);
          rec.writer_known = true;
          body_of[pi].emplace(q.text(2), q.text(9));
          break;
        }
        case 1:
          seen_of[pi].emplace(q.view(2), Seen{q.integer(3), as_hash(q.integer(4))});
          break;
        default:
          order_of[pi] = q.text(2);
      }
    }
  }
}

// What a push of whole parts leaves as it is, worked out from the state read
// ahead of the write lock: under the lock, while that state still holds, the
// merge then visits only the records that may change. A 5 MB push with one
// card changed spent most of its time under the lock finding the other
// 1,999 unchanged, while every other writer waited.
struct PartPlan {
  bool planned = false;
  // By record: stored as sent and held by the page as stored, so that the
  // merge would neither write nor read anything for it. A key sent twice is
  // never quiet: its second record meets what the first one wrote.
  std::vector<char> quiet;
  std::unordered_set<std::string_view> pushed_keys;
  // Stored, not sent, and held by the page as stored: removed if the writer may.
  std::vector<std::string> gone;
  std::string sent_text;    // the order sent, written as stored orders are
  bool same_order = false;  // the stored order, over the same records
};
using PushPlan = std::array<PartPlan, kParts>;

void plan_push(const Incoming& in, const PushParts& pp, const PushState& st, PushPlan& plan) {
  for (std::size_t pi = 0; pi < kParts; ++pi) {
    if (!((pp.parts >> pi) & 1) || !in.parts[pi] || (in.delta && !in.whole[pi])) continue;
    const auto& pushed = *in.parts[pi];
    const auto& stored = st.stored_of[pi];
    const auto& seen = st.seen_of[pi];
    PartPlan& pl = plan[pi];
    pl.pushed_keys.reserve(pushed.size());
    std::unordered_set<std::string_view> twice;
    for (const Record& r : pushed)
      if (!pl.pushed_keys.insert(r.key).second) twice.insert(r.key);
    pl.quiet.assign(pushed.size(), 0);
    for (std::size_t i = 0; i < pushed.size(); ++i) {
      const Record& r = pushed[i];
      auto s = stored.find(r.key);
      if (s == stored.end() || s->second.hash != r.hash || twice.count(r.key)) continue;
      auto se = seen.find(r.key);
      pl.quiet[i] = se != seen.end() && se->second.hash == r.hash && se->second.rev == s->second.rev;
    }
    if (!single(static_cast<Part>(pi))) {
      for (const auto& [key, s] : stored) {
        if (pl.pushed_keys.count(key)) continue;
        auto se = seen.find(key);
        if (se != seen.end() && se->second.hash == s.hash) pl.gone.push_back(key);
      }
      std::vector<std::string> keys;
      keys.reserve(pushed.size());
      for (const Record& r : pushed) keys.push_back(r.key);
      pl.sent_text = order_text(keys);
      pl.same_order = st.order_of[pi] && *st.order_of[pi] == pl.sent_text && keys.size() == stored.size() &&
                      std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return stored.count(k) > 0; });
    }
    pl.planned = true;
  }
}

// What says a state read of a project and a page is still so: the project's
// revision (every write to its records, removals and orders moves it) and the
// page's view (its id, the count of changes to what it holds, the day it was
// last used: a view forgotten and made again under the same id starts its
// count anew, but on another day).
struct Stamp {
  std::int64_t rev = 0, view_id = 0, gen = 0;
  std::string used_at;
  bool operator==(const Stamp&) const = default;
};

// The state of a project as a page's last push left it, kept for that page's
// next push, which then reads only its stamp: at 2,000 cards the read of
// every record and every seen row cost more than the rest of a one-card push
// together. The store stays the truth: a state is taken only while its stamp
// is the stored one, and a page takes its own state out while it pushes, so
// that two of its pushes never share one. The oldest go past a budget.
class KeptStates {
 public:
  struct Kept {
    Stamp stamp;
    std::int64_t parts = 0;  // the parts it holds, each whole
    PushState state;
  };
  std::optional<Kept> take(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    Kept k = std::move(it->second->kept);
    bytes_ -= it->second->bytes;
    lru_.erase(it->second);
    index_.erase(it);
    return k;
  }
  void put(const std::string& key, Kept k) {
    std::size_t bytes = 256;
    for (std::size_t pi = 0; pi < kParts; ++pi) {
      bytes += k.state.stored_of[pi].size() * 192 + k.state.seen_of[pi].size() * 96;
      if (k.state.order_of[pi]) bytes += k.state.order_of[pi]->size();
    }
    if (bytes > kBudget / 4) return;
    std::lock_guard lk(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      bytes_ -= it->second->bytes;
      lru_.erase(it->second);
      index_.erase(it);
    }
    lru_.push_front(Entry{key, std::move(k), bytes});
    index_.emplace(key, lru_.begin());
    bytes_ += bytes;
    while (bytes_ > kBudget && !lru_.empty()) {
      bytes_ -= lru_.back().bytes;
      index_.erase(lru_.back().key);
      lru_.pop_back();
    }
  }

 private:
  static constexpr std::size_t kBudget = 64u << 20;
  struct Entry {
    std::string key;
    Kept kept;
    std::size_t bytes = 0;
  };
  std::mutex mu_;
  std::list<Entry> lru_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
};

KeptStates& kept_states() {
  static KeptStates k;
  return k;
}

std::string kept_key(const std::string& id, const Principal& who, std::int64_t view_id) {
  std::string key = id;
  key.append(1, '\n').append(who.session_hash).append(1, '\n').append(who.page).append(1, '\n');
  key += std::to_string(view_id);
  return key;
}

// Records written by a push past which the state it leaves is read whole
// rather than brought up to date key by key.
constexpr std::size_t kMaxLoggedKeys = 256;

}  // namespace

struct PushRead {
  Stamp stamp;
  std::string key;  // of its kept state
  PushState state;
  PushPlan plan;
  // The state the merge left, with its stamp, once the push is committed.
  std::optional<KeptStates::Kept> after;
};

std::shared_ptr<PushRead> read_ahead(Db& db, const std::string& id, const Principal& who, const Incoming& in) {
  const PushParts pp = parts_of(in);
  // PostgreSQL runs the pushes of other projects beside this one already,
  // and a read of its own would cost round trips; a change list reads little.
  if (db.pg() || !pp.whole) return nullptr;
  auto ahead = std::make_shared<PushRead>();
  Tx tx(db, Tx::Read);
  {
    auto q = db.query(
        "SELECT p.rev, v.id, v.gen, v.used_at FROM projects p JOIN views v ON v.project_id = p.id "
        "AND v.session_hash = ? AND v.page = ? WHERE p.id = ?");
    q.with(who.session_hash, who.page, id);
    if (!q.step()) return nullptr;  // no view yet: made in the transaction
    ahead->stamp = Stamp{q.integer(0), q.integer(1), q.integer(2), q.text(3)};
  }
  ahead->key = kept_key(id, who, ahead->stamp.view_id);
  auto kept = kept_states().take(ahead->key);
  if (kept && kept->stamp == ahead->stamp && kept->parts == pp.parts && pp.parts == pp.whole) {
    ahead->state = std::move(kept->state);
  } else {
    read_state(db, id, ahead->stamp.view_id, in, pp, ahead->state);
  }
  tx.commit();
  plan_push(in, pp, ahead->state, ahead->plan);
  return ahead;
}

void keep_push_state(PushRead* ahead) {
  if (ahead && ahead->after) kept_states().put(ahead->key, std::move(*ahead->after));
}

namespace {

// The state a push leaves, for the page's next push: what it read, with
// every record, seen row and order the push wrote read again, in its
// transaction, and the stamp the push leaves. Nothing when the log cannot
// say what was written, or says too much.
std::optional<KeptStates::Kept> state_after(Db& db, const std::string& id, const Incoming& in, const PushParts& pp,
                                            const PushLog& log, PushState& state) {
  if (log.unusable || pp.parts != pp.whole) return std::nullopt;
  // A push that rewrote much of the project (a whole book sent anew) has
  // spent far longer under the lock than one more read of the whole state.
  if (log.keys > kMaxLoggedKeys) {
    state = PushState{};
    read_state(db, id, log.view_id, in, pp, state);
  } else {
    for (std::size_t pi = 0; pi < kParts; ++pi) {
      if (!((pp.parts >> pi) & 1)) {
        if (!log.records[pi].empty() || !log.seen[pi].empty() || log.orders[pi]) return std::nullopt;
        continue;
      }
      auto& stored = state.stored_of[pi];
      for (const auto& key : log.records[pi]) {
        auto q = db.query("SELECT rev, hash, body_id FROM records WHERE project_id = ? AND part = ? AND key = ?");
        q.with(id, static_cast<int>(pi), key);
        if (q.step()) stored.insert_or_assign(key, Stored{q.integer(0), as_hash(q.integer(1)), q.integer(2), {}, 0, {}, false});
        else stored.erase(key);
      }
      // As a read ahead finds them: who wrote a record is read when merged.
      for (auto& [key, st] : stored)
        if (st.writer_known) st = Stored{st.rev, st.hash, st.body_id, {}, 0, {}, false};
      auto& seen = state.seen_of[pi];
      for (const auto& key : log.seen[pi]) {
        auto q = db.query("SELECT rev, hash FROM seen WHERE view_id = ? AND part = ? AND key = ?");
        q.with(log.view_id, static_cast<int>(pi), key);
        if (q.step()) seen.insert_or_assign(key, Seen{q.integer(0), as_hash(q.integer(1))});
        else seen.erase(key);
      }
      if (log.orders[pi]) {
        auto q = db.query("SELECT keys FROM record_order WHERE project_id = ? AND part = ?");
        q.with(id, static_cast<int>(pi));
        if (q.step()) state.order_of[pi] = q.text(0);
        else state.order_of[pi].reset();
      }
      state.body_of[pi].clear();
    }
  }
  KeptStates::Kept k;
  {
    auto q = db.query("SELECT p.rev, v.gen, v.used_at FROM projects p JOIN views v ON v.id = ? WHERE p.id = ?");
    q.with(log.view_id, id);
    if (!q.step()) return std::nullopt;
    k.stamp = Stamp{q.integer(0), log.view_id, q.integer(1), q.text(2)};
  }
  k.parts = pp.parts;
  k.state = std::move(state);
  return k;
}

}  // namespace

PushOutcome merge_push(Db& db, const std::string& id, Role role, const Principal& who, const Incoming& in, bool former,
                       PushRead* ahead) {
  PushOutcome out;
  Opened opened = open_view(db, who, id);
  const std::int64_t cur = opened.rev;
  const std::int64_t next = cur + 1;
  const bool owner = role == Role::owner && !former;
  PushLog log;
  log.project_id = id;
  log.view_id = opened.view.id;
  struct Logging {
    PushLog* was = t_push_log;
    explicit Logging(PushLog* l) { t_push_log = l; }
    ~Logging() { t_push_log = was; }
  } logging(&log);
  View& view = opened.view;
  out.updated_at = opened.updated_at;
  const bool adopts = !who.page.empty();  // a page that says who it is takes the answer's changes
  const std::string now = now_iso();
  const std::int64_t ts = now_ms();
  const Stored mine{0, 0, 0, who.user_id, view.id, now};
  bool changed = false, type_changed = false, owner_keys_changed = false;
  PooledParsers checker;
  std::deque<std::string> texts;  // rewritten records, kept until their part's writes are sent
  std::vector<std::tuple<std::size_t, std::string, std::uint64_t>> recheck;
  static const std::vector<Record> kNone;

  // Sharing changes only through its own route: a push, even the owner's
  // from a stale tab, never shares or unshares.
  auto content_ok = [&](std::size_t pi, const std::string& key) {
    const Part part = static_cast<Part>(pi);
    return !former && !route_only_key(part, key) &&
           (owner || (!kRules[pi].content_owner_only && !owner_only_key(part, key)));
  };
  auto structure_ok = [&](std::size_t pi, const std::string& key) {
    const Part part = static_cast<Part>(pi);
    return !former && !route_only_key(part, key) &&
           (owner || (!kRules[pi].structure_owner_only && !owner_only_key(part, key)));
  };

  // What is stored of the parts pushed, what this page holds of them and
  // their orders: as read ahead of this transaction when none of it changed
  // since (the project's revision and the page's view say so), else now.
  const PushParts pp = parts_of(in);
  const std::int64_t parts = pp.parts;
  PushState state;
  const PushPlan* plan = nullptr;
  if (ahead && ahead->stamp == Stamp{cur, view.id, view.gen, opened.used_at}) {
    state = std::move(ahead->state);
    plan = &ahead->plan;
  } else {
    read_state(db, id, view.id, in, pp, state);
  }
  static const PartPlan kUnplanned;
  auto plan_of = [&](std::size_t pi) -> const PartPlan& { return plan ? (*plan)[pi] : kUnplanned; };
  auto& stored_of = state.stored_of;
  auto& seen_of = state.seen_of;
  auto& order_of = state.order_of;
  auto& body_of = state.body_of;

  // The other stored texts the merge reads (with their writers), and the
  // texts the page's base may be kept as, in one more read when there are
  // any. A record the page changed from the stored text is taken as sent
  // without it.
  std::array<std::unordered_map<std::string, std::optional<std::string>>, kParts> base_of;
  {
    Named wanted(db), bases(db, true);
    for (std::size_t pi = 0; pi < kParts; ++pi) {
      if (!((parts >> pi) & 1) || !in.parts[pi]) continue;
      const bool delta = in.delta && !in.whole[pi];
      const PartPlan& pl = plan_of(pi);
      const auto& recs = *in.parts[pi];
      for (std::size_t ri = 0; ri < recs.size(); ++ri) {
        if (pl.planned && pl.quiet[ri]) continue;
        const Record& r = recs[ri];
        auto st = stored_of[pi].find(r.key);
        if (st == stored_of[pi].end() || st->second.hash == r.hash) continue;
        auto se = seen_of[pi].find(r.key);
        const bool holds = se != seen_of[pi].end();
        if (!delta && holds && r.hash == se->second.hash) continue;
        const bool read = body_of[pi].count(r.key) > 0;
        if (holds && se->second.hash == st->second.hash && content_ok(pi, r.key)) {
          if (!read && ((delta && r.was) || (!owner && static_cast<Part>(pi) == Part::json_data))) wanted.add(pi, r.key);
          continue;
        }
        if (!read) wanted.add(pi, r.key);
        // A change list's `_was` names its edits: the base is not read then.
        if (holds && se->second.hash != st->second.hash && !(delta && r.was)) {
          bases.add(pi, r.key, se->second.hash);
          base_of[pi].emplace(r.key, std::nullopt);
        }
      }
    }
    if (!wanted.empty() || !bases.empty()) {
#define VS_PUSH_TEXTS(PAIRS, TRIPLES)                                                                     \
  "SELECT 0, r.part, r.key, r.by_user, r.by_view, r.at, b.body FROM records r JOIN bodies b ON b.id = r.body_id " \
  "WHERE r.project_id = ? AND (r.part, r.key) IN (" PAIRS ") "                                             \
  "UNION ALL SELECT 1, t.part, t.key, '', t.hash, '', t.body FROM base_texts t "                           \
  "WHERE t.project_id = ? AND (t.part, t.key, t.hash) IN (" TRIPLES ")"
      auto q = db.pg() ? db.query(VS_PUSH_TEXTS(VS_PAIRS_PG, VS_TRIPLES_PG))
                       : db.query(VS_PUSH_TEXTS(VS_PAIRS_SQLITE, VS_TRIPLES_SQLITE));
#undef VS_PUSH_TEXTS
      int i = 1;
      q.bind(i++, id);
      i = wanted.bind(q, i);
      q.bind(i++, id);
      bases.bind(q, i);
      while (q.step()) {
        auto pi = static_cast<std::size_t>(q.integer(1));
        if (pi >= kParts) continue;
        std::string key = q.text(2);
        if (q.integer(0) == 0) {
          auto st = stored_of[pi].find(key);
          if (st == stored_of[pi].end()) continue;
          st->second.by_user = q.text(3);
          st->second.by_view = q.integer(4);
          st->second.at = q.text(5);
          st->second.writer_known = true;
          body_of[pi].emplace(std::move(key), q.text(6));
        } else {
          auto it = base_of[pi].find(key);
          if (it != base_of[pi].end()) it->second = q.text(6);
        }
      }
    }
  }

  for (std::size_t pi = 0; pi < kParts; ++pi) {
    if (!((parts >> pi) & 1)) continue;
    const Part part = static_cast<Part>(pi);
    const PartRule& rule = kRules[pi];
    const auto& pushed = in.parts[pi] ? *in.parts[pi] : kNone;
    const bool delta = in.delta && !in.whole[pi];  // a change list, not the part whole
    PartWrites writes(db, id, part, view);
    {
      std::size_t bytes = 0;
      for (auto& r : pushed) bytes += r.text.size();
      writes.reserve(pushed.size(), bytes);
    }

    auto& stored = stored_of[pi];
    auto& seen = seen_of[pi];
    auto may_content = [&](const std::string& key) { return content_ok(pi, key); };
    auto may_structure = [&](const std::string& key) { return structure_ok(pi, key); };
    // The stored text of a record, as read above (or now, if it was not).
    // The text a page's base was kept as, as read above (or now).
    auto kept_base = [&](const std::string& key, std::uint64_t hash) {
      auto it = base_of[pi].find(key);
      return it != base_of[pi].end() ? it->second : base_text(db, id, part, key, hash);
    };
    auto stored_text_of = [&](const std::string& key, const Stored& s) -> const std::string& {
      auto it = body_of[pi].find(key);
      if (it == body_of[pi].end()) it = body_of[pi].emplace(key, body_text(db, s.body_id)).first;
      return it->second;
    };
    auto note_flags = [&](const std::string& key) {
      type_changed = type_changed || part == Part::type;
      owner_keys_changed = owner_keys_changed || owner_only_key(part, key);
    };

    const PartPlan& pl = plan_of(pi);
    std::unordered_set<std::string_view> own_keys;
    if (!pl.planned) own_keys.reserve(pushed.size());
    const auto& pushed_keys = pl.planned ? pl.pushed_keys : own_keys;
    std::vector<std::string> added;
    // A change list that would take the part past its limit is refused
    // before any of it is merged (the count after the push checks it again).
    if (delta && !single(part)) {
      std::size_t fresh = 0;
      for (auto& r : pushed) fresh += stored.count(r.key) == 0;
      if (fresh) {
        auto q = db.query("SELECT COUNT(*) FROM records WHERE project_id = ? AND part = ?");
        q.with(id, static_cast<int>(pi));
        const auto now = static_cast<std::size_t>(q.step() ? q.integer(0) : 0), gone = in.dels[pi].size();
        if (now + fresh > gone) check_entries(part, now + fresh - gone);
      }
    }
    for (std::size_t ri = 0; ri < pushed.size(); ++ri) {
      if (pl.planned && pl.quiet[ri]) continue;
      const Record& r = pushed[ri];
      if (!pl.planned) own_keys.insert(r.key);
      auto st = stored.find(r.key);
      // A text equal to the stored one is known good; any other is checked
      // before anything of this push is kept.
      if (r.level && (st == stored.end() || r.hash != st->second.hash)) check_json(*checker.p, r.text, r.level);
      auto se_it = seen.find(r.key);
      const Seen* se = se_it == seen.end() ? nullptr : &se_it->second;

      if (st == stored.end()) {
        if (former) {
          set_aside(db, id, part, r.key, who.user_id, r.text, now);
          continue;
        }
        bool add;
        if (delta) add = r.was ? may_content(r.key) : may_structure(r.key);
        else if (se) add = r.hash != se->hash && may_content(r.key);  // deleted meanwhile: back only when changed here
        else add = may_structure(r.key);
        // A card deleted while a co-writer wrote in it comes back with his
        // text (his page sends it as new once told of the deletion); the
        // owner is told, and so is he.
        bool restored = false;
        if (part == Part::json_data && !owner && delta && may_content(r.key) && was_removed(db, id, part, r.key)) {
          add = restored = true;
        }
        if (!add) continue;
        note_record(id, static_cast<int>(pi), r.key);
        std::string_view text = r.text;
        std::uint64_t h = r.hash;
        if (part == Part::json_data && versions_to_tidy(text)) {
          Json P = parse_json(text);
          if (P.is_discarded()) fail(400, "JSON invalide", "bad_json");
          if (tidy_versions(P, Json::array())) {
            text = texts.emplace_back(dump_json(P));
            h = hash_of(text);
          }
        }
        auto body = insert_body(db, text);
        db.query(
              "INSERT INTO records (project_id, part, key, rev, hash, parked_at, body_id, by_user, by_view, at) "
              "VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?, ?)")
            .with(id, static_cast<int>(pi), r.key, next, as_int(h), body, who.user_id, view.id, now)
            .defer();
        writes.seen(r.key, Seen{next, r.hash});
        if (h != r.hash && adopts) recheck.emplace_back(pi, r.key, r.hash);
        stored.emplace(r.key, Stored{next, h, body, who.user_id, view.id, now});
        added.push_back(r.key);
        changed = true;
        note_flags(r.key);
        if (restored) {
          Json P = parse_json(text);
          const std::string title = text_field(P, "t");
          std::string owner_id;
          const std::string owner_by = owner_email(db, id, &owner_id);
          out.conflicts.push_back(Json{{"part", rule.name},
                                       {"id", wire_id(r.key)},
                                       {"title", title},
                                       {"field", ""},
                                       {"outcome", "restored"},
                                       {"other", Json{{"by", owner_by}, {"at", now}}}});
          if (!owner_id.empty())
            out.others.push_back({owner_id, wire_id(r.key), title, who.email, now, R"({"outcome":"restored"})"});
        }
        continue;
      }

      Stored& s = st->second;
      if (r.hash == s.hash) {
        if (!se || se->hash != r.hash || se->rev != s.rev) writes.seen(r.key, Seen{s.rev, r.hash});
        continue;
      }
      if (!delta && se && r.hash == se->hash) continue;  // not changed here: the stored text stays
      // The stored record's writer, read once when the merge needs it.
      auto know_writer = [&] {
        if (s.writer_known) return;
        auto q = db.query("SELECT by_user, by_view, at FROM records WHERE project_id = ? AND part = ? AND key = ?");
        q.with(id, static_cast<int>(pi), r.key);
        if (q.step()) {
          s.by_user = q.text(0);
          s.by_view = q.integer(1);
          s.at = q.text(2);
        }
        s.writer_known = true;
      };
      // A card of a change list without `_was` is new to its page (an undone
      // deletion putting its old copy back): what the page held is not its
      // base, unless the stored card is this page's own (its push sent again).
      bool fresh = delta && !r.was && part == Part::json_data;
      if (fresh) {
        know_writer();
        fresh = s.by_view != view.id;
      }

      // Nobody changed it since this page took it: the page's text is taken
      // as sent (its versions include the stored ones), unless it changes
      // what this writer may not.
      if (se && se->hash == s.hash && !former && !fresh && may_content(r.key) &&
          !(delta && r.was && edited_older(*r.was, r.text, stored_text_of(r.key, s)))) {
        // Versions to tidy are merged below, united with the stored ones.
        const bool tidy = part == Part::json_data && versions_to_tidy(r.text);
        bool as_sent = !tidy && (owner || part != Part::json_data);
        if (!as_sent && !tidy) {
          Json P = parse_json(r.text), S = parse_json(stored_text_of(r.key, s));
          as_sent = same_field(field_of(P, "p"), field_of(S, "p"));
        }
        if (as_sent) {
          writes.keep_held(r.key, s.hash, s.body_id);
          writes.body(s.body_id, r.text);
          s.by_user = mine.by_user;
          s.by_view = mine.by_view;
          s.at = mine.at;
          writes.record(r.key, next, r.hash, s);
          writes.seen(r.key, Seen{next, r.hash});
          s.hash = r.hash;
          s.rev = next;
          changed = true;
          note_flags(r.key);
          continue;
        }
      }

      // The page's text differs from the stored one: the fields it edited
      // since what it held are merged into the stored record.
      const std::string& stored_text = stored_text_of(r.key, s);
      know_writer();
      Json S = parse_json(stored_text);
      Json P = parse_json(r.text);
      if (S.is_discarded() || P.is_discarded()) fail(400, "JSON invalide", "bad_json");
      if (part == Part::json_data && versions_to_tidy(r.text))
        tidy_versions(P, S.is_object() && S.contains("hist") ? S["hist"] : Json::array());
      std::optional<Json> H;  // what the page held, when its edits are found against it
      if (se && !(delta && r.was) && !fresh) {
        if (se->hash == s.hash) H = S;
        else if (auto t = kept_base(r.key, se->hash)) {
          H = parse_json(*t);
          if (H->is_discarded()) H.reset();
        }
      }
      Edits edits;
      if (delta && r.was) edits = edits_from_was(*r.was, P);
      else if (H) edits = edits_between(*H, P);
      else {
        edits = edits_between(S, P);
        edits.base_known = false;
      }
      Json removed = Json::array();
      if (!delta && H && H->is_object() && P.is_object() && H->contains("hist") && P.contains("hist"))
        removed = removed_versions((*H)["hist"], P["hist"]);
      auto res = merge_record(
          S, P, edits, [&](const std::string& f) { return may_content(r.key) && !(part == Part::json_data && !owner && f == "p"); },
          text_fields(part), removed);
      if (former) {
        // Nothing applies; every field it changed is kept as its copy.
        res.record = S;
        res.taken.clear();
        res.conflicts.clear();
        for (auto& [f, base] : edits.fields) {
          auto o = field_of(P, f), t = field_of(S, f);
          if (!same_field(o, t)) res.conflicts.push_back({f, o, t});
        }
      }
      bool edited = !res.taken.empty();
      if (!res.conflicts.empty() && s.by_user.empty()) {
        // Stored as the project was made: the owner's.
        auto q = db.query("SELECT owner_id FROM projects WHERE id = ?");
        q.with(id);
        if (q.step()) s.by_user = q.text(0);
      }
      if (!res.conflicts.empty()) {
        // Both changed: the card's lock holder keeps its value, otherwise the
        // later push wins; the other value is kept, and both are told.
        bool pusher_wins = edits.base_known && !former;
        std::optional<Holder> holder;
        if (part == Part::json_data) {
          holder = lock_holder(db, id, wire_id(r.key));
          if (holder && holder->session_hash != who.session_hash) pusher_wins = false;
          if (holder && holder->session_hash == who.session_hash && !former) pusher_wins = true;
        }
        if (pusher_wins)
          for (auto& c : res.conflicts) set_field(res.record, c.field, c.ours);
        edited = edited || pusher_wins;
        const bool by_holder = !pusher_wins && holder && holder->session_hash != who.session_hash;
        const std::string other_user = by_holder ? holder->user_id : s.by_user;
        const std::string other_by = by_holder ? holder->email : display_name(db, s.by_user);
        const std::string other_at = s.at.empty() ? now : s.at;
        const Json& loser = pusher_wins ? S : P;
        const std::string loser_user = pusher_wins ? s.by_user : who.user_id;
        const std::string loser_by = pusher_wins ? other_by : who.email;
        const std::string loser_at = pusher_wins ? other_at : now;
        const bool card = part == Part::json_data && res.record.is_object();
        if (card) {
          Json hist = res.record.contains("hist") && res.record["hist"].is_array() ? res.record["hist"] : Json::array();
          res.record["hist"] =
              union_versions(hist, Json::array({conflict_version(loser, ts, loser_by, loser_user, loser_at)}));
        } else {
          set_aside(db, id, part, r.key, loser_user, dump_json(loser), loser_at);
        }
        const std::string title = text_field(res.record, "t");
        // Two pages of one account: the other writer is this writer elsewhere.
        const bool self = other_user == who.user_id;
        for (auto& c : res.conflicts) {
          Json conflict{{"part", rule.name},
                        {"id", part == Part::meta ? r.key : wire_id(r.key)},
                        {"title", title},
                        {"field", c.field},
                        {"outcome", pusher_wins ? "took_yours" : "kept_stored"},
                        {"other", Json{{"by", other_by}, {"at", other_at}}}};
          if (self) conflict["other"]["self"] = true;
          if (card) conflict["version_ts"] = ts;
          // A value set aside is shown in the notice, where its writer finds it.
          const Field& lost = pusher_wins ? c.theirs : c.ours;
          if (!card && lost) conflict["set_aside"] = *lost;
          out.conflicts.push_back(std::move(conflict));
        }
        const bool other_page = by_holder ? holder->session_hash != who.session_hash
                                : s.by_view ? s.by_view != view.id
                                            : other_user != who.user_id;
        if (!other_user.empty() && other_page) {
          Json data{{"outcome", pusher_wins ? "yours_in_history" : "yours_kept"}, {"part", rule.name}};
          if (self) data["self"] = true;
          // The reader's own value set aside, shown in the notice when short enough to read there.
          if (!card && pusher_wins && res.conflicts.front().theirs) {
            std::string v = dump_json(*res.conflicts.front().theirs);
            if (v.size() <= 4096) data["set_aside"] = *res.conflicts.front().theirs;
          }
          out.others.push_back({other_user, part == Part::json_data ? wire_id(r.key) : std::string(), title, who.email,
                                now, dump_json(data)});
        }
      }
      std::string text = dump_json(res.record);
      const auto h = hash_of(text);
      if (h != s.hash) {
        writes.keep_held(r.key, s.hash, s.body_id);  // for the pages that still hold it
        writes.body(s.body_id, texts.emplace_back(std::move(text)));
        if (edited) {
          Stored w = mine;
          s.by_user = w.by_user;
          s.by_view = w.by_view;
          s.at = w.at;
          note_flags(r.key);
        }
        writes.record(r.key, next, h, s);
        s.hash = h;
        s.rev = next;
        changed = true;
      }
      // The page holds its own text until it takes the stored one.
      writes.seen(r.key, Seen{s.rev, r.hash});
      if (r.hash != s.hash) {
        if (adopts) recheck.emplace_back(pi, r.key, r.hash);
        else keep_base(db, id, part, r.key, r.hash, r.text);
      }
    }
    if (single(part)) {
      writes.flush();
      continue;
    }

    // Records deleted: only those whose stored text the page held, by a
    // role that may delete them; any other comes back to the page.
    bool dropped = false;
    auto drop = [&](const std::string& key) {
      writes.drop(key, next);
      changed = dropped = true;
      owner_keys_changed = owner_keys_changed || owner_only_key(part, key);
    };
    if (!delta && pl.planned) {
      // Only the records sent changed in the loop above: those left out are as read ahead.
      for (const auto& key : pl.gone) {
        if (!may_structure(key)) continue;
        drop(key);
        stored.erase(key);
      }
    } else if (!delta) {
      for (auto it = stored.begin(); it != stored.end();) {
        auto se = seen.find(it->first);
        if (pushed_keys.count(it->first) || se == seen.end() || se->second.hash != it->second.hash ||
            !may_structure(it->first)) {
          ++it;
          continue;
        }
        drop(it->first);
        it = stored.erase(it);
      }
    } else {
      for (auto& key : in.dels[pi]) {
        auto it = stored.find(key);
        if (it == stored.end()) continue;
        auto se = seen.find(key);
        if (se != seen.end() && se->second.hash == it->second.hash && may_structure(key)) {
          drop(key);
          stored.erase(it);
        } else if (adopts) {
          recheck.emplace_back(pi, key, 0);
        }
      }
    }
    writes.flush();

    // Nothing added or removed: the stored records are those read ahead,
    // and the order sent is the stored one if the plan found it so.
    if (!delta && pl.planned && added.empty() && !dropped && pl.same_order) {
      if (part != Part::meta) view.orders[order_key(pi)] = as_int(hash_of(pl.sent_text));
      continue;
    }
    std::optional<std::vector<std::string>> sent_order;
    if (!delta) {
      sent_order.emplace();
      sent_order->reserve(pushed.size());
      for (auto& r : pushed) sent_order->push_back(r.key);
    } else if (in.orders[pi]) {
      sent_order = in.orders[pi];
    }
    std::vector<std::string> order;
    // Built only when the order may change (the usual push keeps it).
    std::vector<std::string> old_order;
    // The part's keys as stored now: known when the part was read whole,
    // else read (after this part's writes).
    std::optional<std::unordered_set<std::string>> keys_now;
    auto exists = [&]() -> const std::unordered_set<std::string>& {
      if (keys_now) return *keys_now;
      keys_now.emplace();
      if (!delta) {
        keys_now->reserve(stored.size());
        for (auto& [key, s] : stored) keys_now->insert(key);
      } else {
        auto q = db.query("SELECT key FROM records WHERE project_id = ? AND part = ?");
        q.with(id, static_cast<int>(pi));
        while (q.step()) keys_now->insert(q.text(0));
      }
      return *keys_now;
    };
    auto load_old = [&] {
      if (order_of[pi]) old_order = parse_order(*order_of[pi]);
    };
    // A part grows only up to its limit, whatever each push carries.
    if (!added.empty()) check_entries(part, !delta ? stored.size() : exists().size());
    if (sent_order) {
      std::string made;
      const std::string& sent_text = !delta && pl.planned ? pl.sent_text : (made = order_text(*sent_order));
      if (part != Part::meta) view.orders[order_key(pi)] = as_int(hash_of(sent_text));
      // The usual push: the same records in the same order.
      // A part sent whole holds the stored keys: no copy of them is made to check.
      auto has = [&](const std::string& key) { return !delta ? stored.count(key) > 0 : exists().count(key) > 0; };
      bool same = order_of[pi] && *order_of[pi] == sent_text &&
                  sent_order->size() == (!delta ? stored.size() : exists().size());
      for (std::size_t k = 0; same && k < sent_order->size(); ++k) same = has((*sent_order)[k]);
      if (same) continue;
      load_old();
      const bool reorders = owner || (!rule.structure_owner_only && !former);
      order = reorders ? merge_order(*sent_order, old_order, exists()) : merge_order(old_order, *sent_order, exists());
    } else if (dropped || !added.empty()) {
      load_old();
      for (auto& k : old_order)
        if (exists().count(k)) order.push_back(k);
      std::unordered_set<std::string> in_order(order.begin(), order.end());
      for (auto& k : added)
        if (!in_order.count(k)) order.push_back(k);
    } else {
      continue;
    }
    if (order != old_order) {
      save_order(db, id, part, order);
      changed = true;
    }
  }

  if (type_changed) db.query("UPDATE projects SET type = ? WHERE id = ?").with(in.type_text, id).defer();
  if (owner_keys_changed) sync_flags(db, id);
  if (changed) db.query("UPDATE projects SET rev = ? WHERE id = ?").with(next, id).defer();
  out.changed = changed;
  out.rev = changed ? next : cur;
  if (adopts && !former) out.changes = collect_changes(db, id, view, out.rev, recheck).text();
  else save_view(db, view);
  if (ahead && !former) ahead->after = state_after(db, id, in, pp, log, state);
  return out;
}

std::string changes_text(Db& db, const std::string& id, const Principal& who, std::optional<std::int64_t> since) {
  Opened opened = open_view(db, who, id);
  // A page the service never served (a view forgotten, another session) holds
  // nothing it knows of: it must read the project whole, or deletions go unsaid.
  if (opened.made) return "{\"rev\":" + std::to_string(opened.rev) + ",\"unserved\":true}";
  auto cl = collect_changes(db, id, opened.view, opened.rev, {}, since);
  return "{\"rev\":" + std::to_string(opened.rev) + ",\"changes\":" + cl.text() + "}";
}

bool was_served(Db& db, const std::string& id, const Principal& who) {
  auto q = db.query("SELECT 1 FROM views WHERE session_hash = ? AND project_id = ?");
  q.with(who.session_hash, id);
  return q.step();
}

std::string project_text(Db& db, const std::string& id, std::string_view role, const Principal* served_to,
                         std::string_view before, std::string_view after) {
  auto pq = db.query(
      "SELECT id, nom, type, share_all, catalogue, owner_id, created_at, updated_at, rev FROM projects WHERE id = ?");
  pq.with(id);
  if (!pq.step()) fail(403, "accès refusé", "not_member");
  std::string head = "{\"id\":" + jstr(pq.view(0)) + ",\"nom\":" + jstr(pq.view(1)) + ",\"type\":" + jstr(pq.view(2));
  std::string tail = std::string(",\"share_all\":") + (pq.integer(3) ? "true" : "false") +
                     ",\"catalogue\":" + (pq.integer(4) ? "true" : "false") + ",\"owner_id\":" + jstr(pq.view(5)) +
                     ",\"role\":" + jstr(role) + ",\"created_at\":" + jstr(pq.view(6)) +
                     ",\"updated_at\":" + jstr(pq.view(7)) + ",\"rev\":" + std::to_string(pq.integer(8)) + "}";
  const std::int64_t rev = pq.integer(8);

  struct Served {
    std::int64_t rev;
    std::uint64_t hash;
    std::string body;
  };
  std::array<std::unordered_map<std::string, Served>, kParts> recs;
  std::array<std::string, kParts> order_texts;
  std::size_t size = head.size() + tail.size() + before.size() + after.size() + 256;
  {
    auto q = db.query("SELECT part, keys FROM record_order WHERE project_id = ?");
    q.with(id);
    while (q.step()) {
      auto part = static_cast<std::size_t>(q.integer(0));
      if (part < kParts) order_texts[part] = q.text(1);
    }
  }
  {
    auto q = db.query(
        "SELECT r.part, r.key, r.rev, r.hash, b.body FROM records r JOIN bodies b ON b.id = r.body_id "
        "WHERE r.project_id = ?");
    q.with(id);
    while (q.step()) {
      auto part = static_cast<std::size_t>(q.integer(0));
      if (part >= kParts) continue;
      size += q.view(4).size() + q.view(1).size() + 4;
      recs[part].emplace(q.text(1), Served{q.integer(2), as_hash(q.integer(3)), q.text(4)});
    }
  }

  std::string out;
  out.reserve(size);
  out += before;
  out += head;
  std::vector<std::pair<std::size_t, std::string>> served;  // (part, key) of every record answered
  std::vector<std::pair<std::size_t, std::string>> orders;  // (part, order text) answered
  for (std::size_t pi = 0; pi < kParts; ++pi) {
    Part part = static_cast<Part>(pi);
    if (part == Part::type) {
      auto it = recs[pi].find("v");
      if (it != recs[pi].end()) served.emplace_back(pi, "v");
      continue;  // answered from the project row, kept in step
    }
    out += ",\"";
    out += kRules[pi].name;
    out += "\":";
    if (part == Part::editor_access) {
      auto it = recs[pi].find("v");
      out += it == recs[pi].end() ? std::string("[]") : it->second.body;
      if (it != recs[pi].end()) served.emplace_back(pi, "v");
      continue;
    }
    const bool obj = part == Part::meta;
    out += obj ? '{' : '[';
    bool first = true;
    std::unordered_set<std::string> done;
    auto emit = [&](const std::string& key) {
      auto it = recs[pi].find(key);
      if (it == recs[pi].end() || !done.insert(key).second) return;
      if (!first) out += ',';
      first = false;
      if (obj) {
        out += jstr(key);
        out += ':';
      }
      out += it->second.body;
      served.emplace_back(pi, key);
    };
    std::string& order = order_texts[pi];
    if (!order.empty()) {
      for (auto& key : parse_order(order)) emit(key);
      if (part != Part::meta) orders.emplace_back(pi, std::move(order));
    }
    if (done.size() < recs[pi].size()) {
      // Not in the order list (never expected): answered last, not lost.
      std::vector<std::string> rest;
      for (auto& [key, r] : recs[pi])
        if (!done.count(key)) rest.push_back(key);
      std::sort(rest.begin(), rest.end());
      for (auto& key : rest) emit(key);
    }
    out += obj ? '}' : ']';
  }
  out += tail;
  out += after;

  if (served_to) {
    View view = view_of(db, *served_to, id);
    note_unlisted();
    db.query("DELETE FROM seen WHERE view_id = ?").with(view.id).defer();
    view.touched = true;
    for (std::size_t at = 0; at < served.size();) {  // `served` runs part by part
      const std::size_t pi = served[at].first;
      PartWrites writes(db, id, static_cast<Part>(pi), view);
      for (; at < served.size() && served[at].first == pi; ++at) {
        auto& r = recs[pi].at(served[at].second);
        writes.seen(served[at].second, Seen{r.rev, r.hash});
      }
      writes.flush();
    }
    view.orders = Json::object();
    for (auto& [pi, text] : orders) view.orders[order_key(pi)] = as_int(hash_of(text));
    view.synced = rev;
    save_view(db, view);
    prune_bases(db, id);
  }
  return out;
}

void set_meta_key(Db& db, const std::string& id, const Principal& who, const std::string& key, const Json& value) {
  std::int64_t next = 1;
  {
    auto q = db.query("SELECT rev FROM projects WHERE id = ?");
    q.with(id);
    if (!q.step()) fail(403, "accès refusé", "not_member");
    next = q.integer(0) + 1;
  }
  const int part = static_cast<int>(Part::meta);
  std::string text = dump_json(value);
  auto h = hash_of(text);
  auto q = db.query("SELECT body_id FROM records WHERE project_id = ? AND part = ? AND key = ?");
  q.with(id, part, key);
  if (q.step()) {
    auto body = q.integer(0);
    db.query("UPDATE bodies SET body = ? WHERE id = ?").with(text, body).defer();
    note_record(id, part, key);
    db.query("UPDATE records SET rev = ?, hash = ? WHERE project_id = ? AND part = ? AND key = ?")
        .with(next, as_int(h), id, part, key)
        .defer();
  } else {
    note_record(id, part, key);
    auto body = insert_body(db, text);
    db.query("INSERT INTO records (project_id, part, key, rev, hash, parked_at, body_id) VALUES (?, ?, ?, ?, ?, 0, ?)")
        .with(id, part, key, next, as_int(h), body)
        .defer();
    auto order = load_order(db, id, Part::meta);
    order.push_back(key);
    save_order(db, id, Part::meta, order);
  }
  upsert_seen(db, view_of(db, who, id).id, Part::meta, key, Seen{next, h});
  db.query("UPDATE projects SET rev = ? WHERE id = ?").with(next, id).defer();
}

void convert_legacy_projects(Db& db) {
  std::vector<std::string> ids;
  {
    auto q = db.query("SELECT id FROM projects WHERE json_data <> ''");
    while (q.step()) ids.push_back(q.text(0));
  }
  for (auto& id : ids) {
    Tx tx(db);
    auto q = db.query(
        "SELECT json_data, notes, montages, characters, objects, timeline, type, meta, editor_access "
        "FROM projects WHERE id = ?");
    q.with(id);
    if (!q.step()) continue;
    std::string body = "{";
    const char* names[] = {"json_data", "notes", "montages", "characters", "objects", "timeline"};
    for (int i = 0; i < 6; ++i) body += std::string(i ? "," : "") + "\"" + names[i] + "\":" + q.text(i);
    body += ",\"type\":" + jstr(q.view(6)) + ",\"meta\":" + q.text(7) + ",\"editor_access\":" + q.text(8) + "}";
    t_stored_already = true;
    struct Reset {
      ~Reset() { t_stored_already = false; }
    } reset;
    Incoming in = parse_project_body(body);
    insert_records(db, id, in, 1);
    db.query(
          "UPDATE projects SET rev = 1, json_data = '', notes = '', montages = '', characters = '', objects = '', "
          "timeline = '', meta = '', editor_access = '' WHERE id = ?")
        .with(id)
        .run();
    tx.commit();
  }
}

}  // namespace vs
