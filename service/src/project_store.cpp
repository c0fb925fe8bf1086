#include "project_store.hpp"

#include "util.hpp"

#include <simdjson.h>
#include <xxhash.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace vs {

namespace {

constexpr std::size_t kMaxDepth = 256;
// The page keeps 25 versions per card; a kept copy never makes it keep more.
constexpr std::size_t kMaxVersions = 25;
constexpr std::size_t kMaxIdBytes = 256;

enum class Shape { list, object, text, whole_list };

struct PartRule {
  const char* name;
  Shape shape;
  bool content_owner_only;    // changing a record's content
  bool structure_owner_only;  // adding, deleting and ordering records
};

// Cards may be written by editors but only the owner adds, deletes, moves
// or files them into sections; saved montages and the publishers' access
// are the owner's; sheets, project notes and sheet keys are anyone's who
// writes (the page guards none of them by role).
const PartRule kRules[kParts] = {
    {"json_data", Shape::list, false, true},      {"notes", Shape::list, false, false},
    {"montages", Shape::list, true, true},        {"characters", Shape::list, false, false},
    {"objects", Shape::list, false, false},       {"timeline", Shape::list, false, false},
    {"type", Shape::text, false, false},          {"meta", Shape::object, false, false},
    {"editor_access", Shape::whole_list, true, true},
};

// Sheet keys that only the owner may change: sharing and the catalogue.
bool owner_only_key(Part p, std::string_view key) {
  return p == Part::meta && (key == "share_all" || key == "catalogue");
}

// The sheet key set only by the share-mode route.
bool route_only_key(Part p, std::string_view key) { return p == Part::meta && key == "share_all"; }

const char* shape_name(Shape s) {
  return s == Shape::object ? "objet" : s == Shape::text ? "texte" : "liste";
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
  std::unique_ptr<Parsers> take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<Parsers>();
    auto p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  void give(std::unique_ptr<Parsers> p) {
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

// Checks one value's text as JSON: 400 when it is not. The text lies in a
// buffer with the parser's padding after it (the body), so it is read in place.
void check_json(Parsers& ps, std::string_view text, std::uint8_t level) {
  simdjson::dom::element e;
  auto err = ps.dom.at(level).parse(text.data(), text.size(), false).get(e);
  if (err == simdjson::DEPTH_ERROR) fail(400, "JSON trop imbriqué", "too_deep");
  if (err) fail(400, "JSON invalide", "bad_json", simdjson::error_message(err));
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
  std::int64_t parked_at = 0;
  std::int64_t body_id = 0;
};

// What one session holds of one record: the stored revision its text is
// based on and that text's hash. `at` is the project revision when the
// record was last served to it whole: versions kept for others after that
// are not in its copy.
struct Seen {
  std::int64_t rev = 0;  // 0: never served, only a kept copy is remembered
  std::uint64_t hash = 0;
  std::int64_t at = 0;
  std::uint64_t parked_hash = 0;
  std::int64_t parked_at = 0;
};

std::int64_t view_of(Db& db, const std::string& session_hash, const std::string& project_id) {
  db.query("INSERT INTO views (session_hash, project_id) VALUES (?, ?) ON CONFLICT DO NOTHING")
      .with(session_hash, project_id)
      .run();
  auto q = db.query("SELECT id FROM views WHERE session_hash = ? AND project_id = ?");
  q.with(session_hash, project_id);
  if (!q.step()) throw DbError(SQLITE_ERROR, "view row missing");
  return q.integer(0);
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
  db.query(
        "INSERT INTO record_order (project_id, part, keys) VALUES (?, ?, ?) "
        "ON CONFLICT (project_id, part) DO UPDATE SET keys = excluded.keys")
      .with(id, static_cast<int>(part), order_text(keys))
      .run();
}

std::int64_t insert_body(Db& db, std::string_view text) {
  db.query("INSERT INTO bodies (body) VALUES (?)").with(text).run();
  return db.last_insert_id();
}

void upsert_seen(Db& db, std::int64_t view, Part part, const std::string& key, const Seen& s) {
  db.query(
        "INSERT INTO seen (view_id, part, key, rev, hash, at, parked_hash, parked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (view_id, part, key) DO UPDATE SET rev = excluded.rev, hash = excluded.hash, at = excluded.at, "
        "parked_hash = excluded.parked_hash, parked_at = excluded.parked_at")
      .with(view, static_cast<int>(part), key, s.rev, as_int(s.hash), s.at, as_int(s.parked_hash), s.parked_at)
      .run();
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

// The writes of one part's records in one push or one answer. SQLite runs
// them as they come (a statement costs microseconds in process); PostgreSQL
// gets one statement per kind of write for the whole part instead of a round
// trip per record. Each key is written at most once per batch; flush() once,
// at the end (before anything reads what the batch writes).
class PartWrites {
 public:
  PartWrites(Db& db, const std::string& id, Part part, std::int64_t view)
      : db_(db), id_(id), part_(static_cast<int>(part)), view_(view) {}
  // Room for `items` writes of texts of `bytes` in all: a 5 MB batch is
  // then built without copying itself over as it grows.
  void reserve(std::size_t items, std::size_t bytes) {
    if (!db_.pg()) return;
    body_ids_.reserve(items, 0);
    body_texts_.reserve(items, bytes);
    for (auto* a : {&rec_revs_, &rec_hashes_, &rec_parked_, &seen_revs_, &seen_hashes_, &seen_at_, &seen_parked_hashes_,
                    &seen_parked_at_})
      a->reserve(items, 0);
  }
  PartWrites(const PartWrites&) = delete;

  void body(std::int64_t body_id, std::string_view text) {
    if (!db_.pg()) {
      db_.query("UPDATE bodies SET body = ? WHERE id = ?").with(text, body_id).run();
      return;
    }
    body_ids_.add(body_id);
    body_texts_.add(text);
  }
  void record(const std::string& key, std::int64_t rev, std::uint64_t hash, std::int64_t parked_at) {
    if (!db_.pg()) {
      db_.query("UPDATE records SET rev = ?, hash = ?, parked_at = ? WHERE project_id = ? AND part = ? AND key = ?")
          .with(rev, as_int(hash), parked_at, id_, part_, key)
          .run();
      return;
    }
    rec_keys_.add(key);
    rec_revs_.add(rev);
    rec_hashes_.add(as_int(hash));
    rec_parked_.add(parked_at);
  }
  void seen(const std::string& key, const Seen& s) {
    if (!db_.pg()) {
      db_.query(
            "INSERT INTO seen (view_id, part, key, rev, hash, at, parked_hash, parked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (view_id, part, key) DO UPDATE SET rev = excluded.rev, hash = excluded.hash, at = excluded.at, "
            "parked_hash = excluded.parked_hash, parked_at = excluded.parked_at")
          .with(view_, part_, key, s.rev, as_int(s.hash), s.at, as_int(s.parked_hash), s.parked_at)
          .run();
      return;
    }
    seen_keys_.add(key);
    seen_revs_.add(s.rev);
    seen_hashes_.add(as_int(s.hash));
    seen_at_.add(s.at);
    seen_parked_hashes_.add(as_int(s.parked_hash));
    seen_parked_at_.add(s.parked_at);
  }
  // A record left out of a push, with what this session saw of it.
  void drop(const std::string& key) {
    if (!db_.pg()) {
      db_.query("DELETE FROM records WHERE project_id = ? AND part = ? AND key = ?").with(id_, part_, key).run();
      db_.query("DELETE FROM seen WHERE view_id = ? AND part = ? AND key = ?").with(view_, part_, key).run();
      return;
    }
    drop_keys_.add(key);
  }

  void flush() {
    if (body_ids_.size())
      db_.query("UPDATE bodies AS b SET body = v.body FROM unnest(?::bigint[], ?::text[]) AS v(id, body) WHERE b.id = v.id")
          .with(body_ids_.bytes(), body_texts_.bytes())
          .run();
    if (rec_keys_.size())
      db_.query(
            "UPDATE records AS r SET rev = v.rev, hash = v.hash, parked_at = v.parked_at "
            "FROM unnest(?::text[], ?::bigint[], ?::bigint[], ?::bigint[]) AS v(key, rev, hash, parked_at) "
            "WHERE r.project_id = ? AND r.part = ? AND r.key = v.key")
          .with(rec_keys_.bytes(), rec_revs_.bytes(), rec_hashes_.bytes(), rec_parked_.bytes(), id_, part_)
          .run();
    if (seen_keys_.size())
      db_.query(
            "INSERT INTO seen (view_id, part, key, rev, hash, at, parked_hash, parked_at) "
            "SELECT ?, ?, v.key, v.rev, v.hash, v.at, v.parked_hash, v.parked_at "
            "FROM unnest(?::text[], ?::bigint[], ?::bigint[], ?::bigint[], ?::bigint[], ?::bigint[]) "
            "AS v(key, rev, hash, at, parked_hash, parked_at) "
            "ON CONFLICT (view_id, part, key) DO UPDATE SET rev = excluded.rev, hash = excluded.hash, at = excluded.at, "
            "parked_hash = excluded.parked_hash, parked_at = excluded.parked_at")
          .with(view_, part_, seen_keys_.bytes(), seen_revs_.bytes(), seen_hashes_.bytes(), seen_at_.bytes(),
                seen_parked_hashes_.bytes(), seen_parked_at_.bytes())
          .run();
    if (drop_keys_.size()) {
      db_.query("DELETE FROM records WHERE project_id = ? AND part = ? AND key = ANY(?::text[])")
          .with(id_, part_, drop_keys_.bytes())
          .run();
      db_.query("DELETE FROM seen WHERE view_id = ? AND part = ? AND key = ANY(?::text[])")
          .with(view_, part_, drop_keys_.bytes())
          .run();
    }
  }

 private:
  Db& db_;
  const std::string& id_;
  int part_;
  std::int64_t view_;
  PgArray body_ids_{PgArray::int8}, body_texts_{PgArray::text};
  PgArray rec_keys_{PgArray::text}, rec_revs_{PgArray::int8}, rec_hashes_{PgArray::int8}, rec_parked_{PgArray::int8};
  PgArray seen_keys_{PgArray::text}, seen_revs_{PgArray::int8}, seen_hashes_{PgArray::int8}, seen_at_{PgArray::int8},
      seen_parked_hashes_{PgArray::int8}, seen_parked_at_{PgArray::int8};
  PgArray drop_keys_{PgArray::text};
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
      auto body = insert_body(db, r.text);
      db.query("INSERT INTO records (project_id, part, key, rev, hash, parked_at, body_id) VALUES (?, ?, ?, ?, ?, 0, ?)")
          .with(id, static_cast<int>(i), r.key, rev, as_int(r.hash), body)
          .run();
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

std::string body_text(Db& db, std::int64_t body_id) {
  auto q = db.query("SELECT body FROM bodies WHERE id = ?");
  q.with(body_id);
  return q.step() ? q.text(0) : std::string();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Keeps a card text that lost to a newer stored one as that card's newest
// version (replacing the one this session kept before, so each copy shows
// once). Answers the stored card's new text, or nothing when the stored
// record is not a card object.
std::optional<std::string> park_in_card(const std::string& stored_text, std::string_view pushed_text,
                                        std::int64_t replaces, std::int64_t kept) {
  Json card = Json::parse(stored_text);
  Json pushed = Json::parse(pushed_text);
  if (!card.is_object() || !pushed.is_object()) return std::nullopt;
  Json version = Json::object();
  version["ts"] = now_ms();
  version["full"] = pushed.contains("full") ? pushed["full"] : Json("");
  version["notes"] = pushed.contains("notes") ? pushed["notes"] : Json::array();
  if (pushed.contains("t")) version["t"] = pushed["t"];
  version["kept"] = kept;
  Json hist = card.contains("hist") && card["hist"].is_array() ? card["hist"] : Json::array();
  if (replaces)
    for (auto it = hist.begin(); it != hist.end(); ++it)
      if (it->is_object() && it->value("kept", std::int64_t{0}) == replaces) {
        hist.erase(it);
        break;
      }
  hist.insert(hist.begin(), std::move(version));
  while (hist.size() > kMaxVersions) hist.erase(hist.end() - 1);
  card["hist"] = std::move(hist);
  return dump_json(card);
}

// The text to store when a session's changed card is taken: an editor's
// move to another section is not applied, and versions kept for others
// since this session last saw the card stay among its versions.
std::string taken_card(const std::string& stored_text, std::string_view pushed_text, bool keep_section,
                       std::int64_t seen_at, bool merge_kept) {
  Json pushed = Json::parse(pushed_text);
  Json card = Json::parse(stored_text);
  if (!pushed.is_object() || !card.is_object()) return std::string(pushed_text);
  bool changed = false;
  if (keep_section && card.contains("p") && pushed.value("p", Json()) != card["p"]) {
    pushed["p"] = card["p"];
    changed = true;
  }
  if (merge_kept && card.contains("hist") && card["hist"].is_array()) {
    Json hist = pushed.contains("hist") && pushed["hist"].is_array() ? pushed["hist"] : Json::array();
    std::unordered_set<std::int64_t> have;
    for (auto& v : hist)
      if (v.is_object() && v.contains("kept")) have.insert(v.value("kept", std::int64_t{0}));
    Json add = Json::array();
    for (auto& v : card["hist"])
      if (v.is_object() && v.value("kept", std::int64_t{0}) > seen_at && !have.count(v.value("kept", std::int64_t{0})))
        add.push_back(v);
    if (!add.empty()) {
      hist.insert(hist.begin(), add.begin(), add.end());
      while (hist.size() > kMaxVersions) hist.erase(hist.end() - 1);
      pushed["hist"] = std::move(hist);
      changed = true;
    }
  }
  return changed ? dump_json(pushed) : std::string(pushed_text);
}

// A copy that cannot be kept inside a card (a sheet, a key, a note) is set
// aside whole, once per session and record.
std::int64_t set_aside(Db& db, const std::string& id, Part part, const std::string& key, const Principal& who,
                       std::string_view text, std::int64_t replaces) {
  auto now = now_iso();
  if (replaces &&
      db.query("UPDATE set_aside SET body = ?, created_at = ? WHERE id = ? AND project_id = ?")
              .with(text, now, replaces, id)
              .run() > 0)
    return replaces;
  db.query("INSERT INTO set_aside (project_id, part, key, user_id, body, created_at) VALUES (?, ?, ?, ?, ?, ?)")
      .with(id, static_cast<int>(part), key, who.user_id, text, now)
      .run();
  return db.last_insert_id();
}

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
  db.query("UPDATE projects SET share_all = ?, catalogue = ? WHERE id = ?").with(share_all, catalogue, id).run();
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

void parse_padded(Incoming& in, const char* data, std::size_t size, std::size_t capacity) {
  PooledParsers pp;
  Parsers& ps = *pp.p;
  try {
    simdjson::padded_string_view view(data, size, capacity);
    simdjson::ondemand::document doc;
    auto err = ps.od.iterate(view).get(doc);
    if (err) fail(400, "JSON invalide", "bad_json", simdjson::error_message(err));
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
      } else {
        check_json(ps, span_of(val), 1);  // not kept, but the body is JSON throughout
      }
    }
    // Nothing may follow the body's object.
    if (!doc.current_location().error()) fail(400, "JSON invalide", "bad_json", "trailing content");
  } catch (const simdjson::simdjson_error& e) {
    fail(400, "JSON invalide", "bad_json", e.what());
  }
}

}  // namespace

void store_new_project(Db& db, const std::string& id, const Incoming& in) {
  insert_records(db, id, in, 1);
  db.query("UPDATE projects SET rev = 1 WHERE id = ?").with(id).run();
  sync_flags(db, id);
}

bool merge_push(Db& db, const std::string& id, Role role, const Principal& who, const Incoming& in) {
  std::int64_t cur = 0;
  {
    auto q = db.query("SELECT rev FROM projects WHERE id = ?");
    q.with(id);
    if (!q.step()) fail(403, "accès refusé", "not_member");
    cur = q.integer(0);
  }
  const std::int64_t next = cur + 1;
  const bool owner = role == Role::owner;
  const std::int64_t view = view_of(db, who.session_hash, id);
  bool changed = false, type_changed = false, owner_keys_changed = false;
  PooledParsers checker;
  std::deque<std::string> texts;  // rewritten cards, kept until their part's writes are sent

  // What is stored of the parts pushed, and what this session holds of
  // them, in three reads for the whole push.
  std::int64_t parts = 0;
  for (std::size_t pi = 0; pi < kParts; ++pi)
    if (in.parts[pi]) parts |= std::int64_t{1} << pi;
  std::array<std::unordered_map<std::string, Stored>, kParts> stored_of;
  std::array<std::unordered_map<std::string, Seen>, kParts> seen_of;
  std::array<std::optional<std::string>, kParts> order_of;
  for (std::size_t pi = 0; pi < kParts; ++pi)
    if (in.parts[pi]) {
      stored_of[pi].reserve(in.parts[pi]->size() + 16);
      seen_of[pi].reserve(in.parts[pi]->size() + 16);
    }
  {
    auto q = db.query(
        "SELECT part, key, rev, hash, parked_at, body_id FROM records "
        "WHERE project_id = ? AND ((? >> CAST(part AS INTEGER)) & 1) = 1");
    q.with(id, parts);
    while (q.step()) {
      auto pi = static_cast<std::size_t>(q.integer(0));
      if (pi < kParts)
        stored_of[pi].emplace(q.view(1), Stored{q.integer(2), as_hash(q.integer(3)), q.integer(4), q.integer(5)});
    }
  }
  {
    auto q = db.query(
        "SELECT part, key, rev, hash, at, parked_hash, parked_at FROM seen "
        "WHERE view_id = ? AND ((? >> CAST(part AS INTEGER)) & 1) = 1");
    q.with(view, parts);
    while (q.step()) {
      auto pi = static_cast<std::size_t>(q.integer(0));
      if (pi < kParts)
        seen_of[pi].emplace(q.view(1), Seen{q.integer(2), as_hash(q.integer(3)), q.integer(4), as_hash(q.integer(5)),
                                            q.integer(6)});
    }
  }
  {
    auto q = db.query("SELECT part, keys FROM record_order WHERE project_id = ?");
    q.with(id);
    while (q.step()) {
      auto pi = static_cast<std::size_t>(q.integer(0));
      if (pi < kParts && in.parts[pi]) order_of[pi] = q.text(1);
    }
  }

  for (std::size_t pi = 0; pi < kParts; ++pi) {
    if (!in.parts[pi]) continue;
    const Part part = static_cast<Part>(pi);
    const PartRule& rule = kRules[pi];
    const auto& pushed = *in.parts[pi];
    PartWrites writes(db, id, part, view);
    {
      std::size_t bytes = 0;
      for (auto& r : pushed) bytes += r.text.size();
      writes.reserve(pushed.size(), bytes);
    }

    auto& stored = stored_of[pi];
    auto& seen = seen_of[pi];
    // Sharing changes only through its own route: a push, even the owner's
    // from a stale tab of the same session, never shares or unshares.
    auto may_content = [&](const std::string& key) {
      return !route_only_key(part, key) && (owner || (!rule.content_owner_only && !owner_only_key(part, key)));
    };
    auto may_structure = [&](const std::string& key) {
      return !route_only_key(part, key) && (owner || (!rule.structure_owner_only && !owner_only_key(part, key)));
    };

    std::unordered_set<std::string_view> pushed_keys;
    pushed_keys.reserve(pushed.size());
    for (const Record& r : pushed) {
      pushed_keys.insert(r.key);
      auto st = stored.find(r.key);
      // A text equal to the stored one is known good; any other is checked
      // before anything of this push is kept.
      if (r.level && (st == stored.end() || r.hash != st->second.hash)) check_json(*checker.p, r.text, r.level);
      auto se_it = seen.find(r.key);
      Seen* se = se_it == seen.end() ? nullptr : &se_it->second;
      const bool served = se && se->rev > 0;

      if (st != stored.end()) {
        Stored& s = st->second;
        if (r.hash == s.hash) {
          // In step with the stored text: remember it as this session's.
          if (!served || se->rev != s.rev || se->hash != r.hash) writes.seen(r.key, Seen{s.rev, r.hash, cur, 0, 0});
          continue;
        }
        if (served && r.hash == se->hash) continue;  // not changed here; someone else's text stays
        if (!may_content(r.key)) continue;            // not this role's to change: silently kept
        if (served && se->rev == s.rev) {
          // Changed by this session only: taken.
          std::string_view text = r.text;
          std::string card;
          if (part == Part::json_data && (!owner || s.parked_at > se->at)) {
            card = taken_card(body_text(db, s.body_id), r.text, !owner, se->at, s.parked_at > se->at);
            text = card;
          }
          auto h = text.data() == r.text.data() ? r.hash : hash_of(text);
          if (h == s.hash) {
            writes.seen(r.key, Seen{s.rev, r.hash, se->at, 0, 0});
            continue;
          }
          if (!card.empty()) text = texts.emplace_back(std::move(card));
          writes.body(s.body_id, text);
          writes.record(r.key, next, h, s.parked_at);
          writes.seen(r.key, Seen{next, r.hash, se->at, 0, 0});
          changed = true;
          type_changed = type_changed || part == Part::type;
          owner_keys_changed = owner_keys_changed || owner_only_key(part, r.key);
          continue;
        }
        // Changed here and by someone else since (or never served to this
        // session): the stored text stays, this one is kept beside it once.
        if (se && se->parked_hash == r.hash) continue;
        Seen keep = se ? *se : Seen{};
        keep.parked_hash = r.hash;
        std::optional<std::string> card;
        if (part == Part::json_data)
          card = park_in_card(body_text(db, s.body_id), r.text, se ? se->parked_at : 0, next);
        if (card) {
          const std::string& kept = texts.emplace_back(std::move(*card));
          writes.body(s.body_id, kept);
          writes.record(r.key, s.rev, hash_of(kept), next);
          keep.parked_at = next;
          changed = true;
        } else {
          keep.parked_at = set_aside(db, id, part, r.key, who, r.text, se ? se->parked_at : 0);
        }
        writes.seen(r.key, keep);
        continue;
      }

      // Not stored.
      bool add;
      if (served) add = r.hash != se->hash && may_content(r.key);  // deleted meanwhile: back only when changed here
      else add = may_structure(r.key);
      if (!add) continue;
      auto body = insert_body(db, r.text);
      db.query("INSERT INTO records (project_id, part, key, rev, hash, parked_at, body_id) VALUES (?, ?, ?, ?, ?, 0, ?)")
          .with(id, static_cast<int>(pi), r.key, next, as_int(r.hash), body)
          .run();
      writes.seen(r.key, Seen{next, r.hash, 0, 0, 0});
      stored.emplace(r.key, Stored{next, r.hash, 0, body});
      changed = true;
      type_changed = type_changed || part == Part::type;
      owner_keys_changed = owner_keys_changed || owner_only_key(part, r.key);
    }
    if (single(part)) {
      writes.flush();
      continue;
    }

    // Records left out of the push: deleted only when this session saw
    // their current text and its role may delete them.
    for (auto it = stored.begin(); it != stored.end();) {
      const auto& [key, s] = *it;
      auto se = seen.find(key);
      if (pushed_keys.count(key) || se == seen.end() || se->second.rev == 0 || se->second.rev != s.rev ||
          s.parked_at > se->second.at || !may_structure(key)) {
        ++it;
        continue;
      }
      writes.drop(key);
      changed = true;
      owner_keys_changed = owner_keys_changed || owner_only_key(part, key);
      it = stored.erase(it);
    }
    writes.flush();

    std::vector<std::string> pushed_order;
    pushed_order.reserve(pushed.size());
    for (auto& r : pushed) pushed_order.push_back(r.key);
    // The usual push: the same records in the same order.
    bool same = pushed_order.size() == stored.size() && order_of[pi] && *order_of[pi] == order_text(pushed_order);
    for (std::size_t k = 0; same && k < pushed_order.size(); ++k) same = stored.count(pushed_order[k]) > 0;
    if (same) continue;
    auto old_order = order_of[pi] ? parse_order(*order_of[pi]) : std::vector<std::string>{};
    std::unordered_set<std::string> exists;
    for (auto& [key, s] : stored) exists.insert(key);
    const bool reorders = owner || !rule.structure_owner_only;
    auto order = reorders ? merge_order(pushed_order, old_order, exists) : merge_order(old_order, pushed_order, exists);
    if (order != old_order) {
      save_order(db, id, part, order);
      changed = true;
    }
  }

  if (type_changed) db.query("UPDATE projects SET type = ? WHERE id = ?").with(in.type_text, id).run();
  if (owner_keys_changed) sync_flags(db, id);
  if (changed) db.query("UPDATE projects SET rev = ? WHERE id = ?").with(next, id).run();
  return changed;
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
                     ",\"updated_at\":" + jstr(pq.view(7)) + "}";
  const std::int64_t rev = pq.integer(8);

  struct Served {
    std::int64_t rev;
    std::uint64_t hash;
    std::string body;
  };
  std::array<std::unordered_map<std::string, Served>, kParts> recs;
  std::size_t size = head.size() + tail.size() + before.size() + after.size() + 256;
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
    for (auto& key : load_order(db, id, part)) emit(key);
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
    auto view = view_of(db, served_to->session_hash, id);
    db.query("DELETE FROM seen WHERE view_id = ?").with(view).run();
    for (std::size_t at = 0; at < served.size();) {  // `served` runs part by part
      const std::size_t pi = served[at].first;
      PartWrites writes(db, id, static_cast<Part>(pi), view);
      for (; at < served.size() && served[at].first == pi; ++at) {
        auto& r = recs[pi].at(served[at].second);
        writes.seen(served[at].second, Seen{r.rev, r.hash, rev, 0, 0});
      }
      writes.flush();
    }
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
    db.query("UPDATE bodies SET body = ? WHERE id = ?").with(text, body).run();
    db.query("UPDATE records SET rev = ?, hash = ? WHERE project_id = ? AND part = ? AND key = ?")
        .with(next, as_int(h), id, part, key)
        .run();
  } else {
    auto body = insert_body(db, text);
    db.query("INSERT INTO records (project_id, part, key, rev, hash, parked_at, body_id) VALUES (?, ?, ?, ?, ?, 0, ?)")
        .with(id, part, key, next, as_int(h), body)
        .run();
    auto order = load_order(db, id, Part::meta);
    order.push_back(key);
    save_order(db, id, Part::meta, order);
  }
  upsert_seen(db, view_of(db, who.session_hash, id), Part::meta, key, Seen{next, h, next, 0, 0});
  db.query("UPDATE projects SET rev = ? WHERE id = ?").with(next, id).run();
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
