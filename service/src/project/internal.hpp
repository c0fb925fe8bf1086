// What the files of the project store share: the parts' rules, the stored
// rows and their writes, the state a push reads, and the write log that
// keeps that state up to date.
#pragma once

#include "project_store.hpp"

#include "../util.hpp"

#include <xxhash.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vs::store {

// ---- rules (rules.cpp) ----------------------------------------------------

constexpr std::size_t kMaxDepth = 256;
constexpr std::size_t kMaxIdBytes = 256;

enum class Shape { list, object, text, whole_list };

struct PartRule {
  const char* name;
  Shape shape;
  bool content_owner_only;    // changing a record's content
  bool structure_owner_only;  // adding, deleting and ordering records
};
extern const PartRule kRules[kParts];

// Sheet keys that only the owner may change, and the one only its route sets.
bool owner_only_key(Part p, std::string_view key);
bool route_only_key(Part p, std::string_view key);
const char* shape_name(Shape s);
// Parts held as one record ("v"): the type and the publishers' access.
bool single(Part p);

// What one push may carry, with room to spare for a real book (see the
// README): records of a list part, keys of the sheet, fields a record's
// `_was` names.
constexpr std::size_t kMaxEntries = 10000;
constexpr std::size_t kMaxMetaKeys = 256;
constexpr std::size_t kMaxWasFields = 256;
const char* part_words(Part p);
std::string count_text(std::size_t n);

// What decides the fate of one pushed record. The facts that cost a read or
// a parse stay unknown until the fate hangs on them: record_fate then asks
// for one, and is called again once it is known.
struct RecordFacts {
  bool stored = false;          // the store holds the key
  bool same_as_stored = false;  // the text sent is the stored one
  bool held = false;            // the page holds some text of the record
  bool held_as_sent = false;    // … the very text it sends
  bool held_stored = false;     // … the stored one
  bool delta = false;           // a record of a change list, not of a part sent whole
  bool was = false;             // sent with its base values (`_was`)
  bool former = false;          // the writer is no longer a member
  bool owner = false;
  bool card = false;
  bool may_content = false;    // the writer may change it
  bool may_structure = false;  // the writer may add it
  std::optional<bool> removed;       // a card the owner deleted (a co-writer's new card)
  std::optional<bool> others_card;   // the stored card is another page's (a card sent anew)
  std::optional<bool> edited_older;  // the base values are not the stored ones
  std::optional<bool> tidy;          // the card's versions need tidying
  std::optional<bool> same_place;    // the card stays where the stored one is filed
};
enum class Fate { set_aside, add, restore, refuse, mark_seen, keep_stored, take_as_sent, merge };
enum class Ask { removed, others_card, edited_older, tidy, same_place };
struct Verdict {
  Fate fate = Fate::merge;
  std::optional<Ask> ask = std::nullopt;  // set: that fact first, then ask again
};
Verdict record_fate(const RecordFacts& f);

// ---- bodies (body.cpp) ----------------------------------------------------

// Texts stored before the limits existed are kept whole when converted.
enum class Bounds { checked, stored_already };
void check_entries(Part p, std::size_t n, Bounds bounds = Bounds::checked);
Incoming parse_body(std::string_view body, Bounds bounds);
std::optional<Part> part_of(std::string_view key);

inline std::uint64_t hash_of(std::string_view s) { return XXH3_64bits(s.data(), s.size()); }
inline std::int64_t as_int(std::uint64_t h) { return static_cast<std::int64_t>(h); }
inline std::uint64_t as_hash(std::int64_t v) { return static_cast<std::uint64_t>(v); }
inline std::string jstr(std::string_view s) { return dump_json(Json(std::string(s))); }

// The record's id as pages know it: the card's id, else the key itself.
inline std::string wire_id(const std::string& key) { return key.rfind("i:", 0) == 0 ? key.substr(2) : key; }
inline std::string key_of_wire(const std::string& id) { return id.rfind("h:", 0) == 0 ? id : "i:" + id; }

// Checks record texts as JSON (400 when one is not), with a pooled parser
// held while it lives.
struct Parsers;
class RecordChecker {
 public:
  RecordChecker();
  ~RecordChecker();
  RecordChecker(const RecordChecker&) = delete;
  void check(std::string_view text, std::uint8_t level);

 private:
  std::unique_ptr<Parsers> ps_;
};

// ---- stored rows (rows.cpp) -----------------------------------------------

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

// What one push wrote of its project's records, of its page's seen records
// and of the orders, by part and key: the state read ahead of it is brought
// up to date from these alone, then kept for the page's next push. Every
// writer of those tables is handed a log; a log made for no push notes
// nothing, and a write for another project or page makes a push's log
// unusable (its state is then not kept).
class WriteLog {
 public:
  WriteLog() = default;  // for a write no push state follows
  WriteLog(std::string project_id, std::int64_t view_id)
      : on_(true), project_id_(std::move(project_id)), view_id_(view_id) {}
  WriteLog(const WriteLog&) = delete;

  void record(const std::string& project_id, Part part, const std::string& key);
  void seen(std::int64_t view_id, Part part, const std::string& key);
  void order(const std::string& project_id, Part part);
  // A write the log cannot name key by key (every seen record of a page).
  void unlisted() { unusable_ = unusable_ || on_; }

  bool usable() const { return on_ && !unusable_; }
  std::int64_t view_id() const { return view_id_; }
  std::size_t keys() const { return keys_; }
  const std::unordered_set<std::string>& records(std::size_t pi) const { return records_[pi]; }
  const std::unordered_set<std::string>& seen_keys(std::size_t pi) const { return seen_[pi]; }
  bool order_written(std::size_t pi) const { return orders_[pi]; }

 private:
  bool on_ = false;
  std::string project_id_;
  std::int64_t view_id_ = 0;
  std::array<std::unordered_set<std::string>, kParts> records_, seen_;
  std::array<bool, kParts> orders_{};
  bool unusable_ = false;
  std::size_t keys_ = 0;
};

std::int64_t now_ms();

// The project's revision and time, and this page's view of it (made on first
// use): one read once the view exists. 403 when the project does not exist.
struct Opened {
  std::int64_t rev = 0;
  std::string updated_at;
  View view;
  std::string used_at;  // the view's, as it was read
  bool made = false;    // the view was made by this call: nothing was ever served to it
};
Opened open_view(Db& db, const Principal& who, const std::string& project_id);
inline View view_of(Db& db, const Principal& who, const std::string& project_id) {
  return open_view(db, who, project_id).view;
}
// Left as it was when nothing of it changed: no write for the store to make.
void save_view(Db& db, View& v);

std::vector<std::string> parse_order(std::string_view text);
std::vector<std::string> load_order(Db& db, const std::string& id, Part part);
// The stored form of an order: a JSON array of the keys, written as the
// JSON library writes it, so that a push can compare texts.
std::string order_text(const std::vector<std::string>& keys);
void save_order(Db& db, WriteLog& log, const std::string& id, Part part, const std::vector<std::string>& keys);

// The one way a record is made: its text in a body of its own, the record
// at `rev` by `writer` (nobody's: a project's first texts). Returns the body.
std::int64_t insert_record(Db& db, WriteLog& log, const std::string& id, Part part, const std::string& key,
                           std::int64_t rev, std::uint64_t hash, std::string_view text, const Stored& writer = {});
void upsert_seen(Db& db, WriteLog& log, std::int64_t view, Part part, const std::string& key, const Seen& s);
// Every part of `in` stored new at `rev` (absent parts empty or their defaults).
void insert_records(Db& db, WriteLog& log, const std::string& id, const Incoming& in, std::int64_t rev);

// A one-dimensional PostgreSQL array in binary format: texts go as they are,
// with no escaping for the server to undo.
class PgArray {
 public:
  enum Kind : std::uint32_t { text = 25, int8 = 20 };
  explicit PgArray(Kind kind);
  void add(std::string_view text);
  void add(std::int64_t v);
  std::size_t size() const { return n_; }
  void reserve(std::size_t items, std::size_t bytes) { buf_.reserve(buf_.size() + items * 12 + bytes); }
  Stmt::Binary bytes();

 private:
  void put32(std::uint32_t v);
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
  enum Shape { pairs, triples };  // triples: each added with its hash
  explicit Named(Db& db, Shape shape = pairs) : pg_(db.pg()), hashed_(shape == triples) {}
  Named(const Named&) = delete;
  void add(std::size_t part, const std::string& key);
  void add(std::size_t part, const std::string& key, std::uint64_t hash);
  bool empty() const { return n_ == 0; }
  // Binds them from parameter `i` on; returns the next one.
  int bind(Stmt& q, int i);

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
  PartWrites(Db& db, WriteLog& log, const std::string& id, Part part, View& view)
      : db_(db), log_(log), id_(id), part_(part), view_(view.id), touched_(view.touched) {}
  PartWrites(const PartWrites&) = delete;
  // Room for `items` writes of texts of `bytes` in all: a 5 MB batch is
  // then built without copying itself over as it grows.
  void reserve(std::size_t items, std::size_t bytes);
  // The stored text of `key` (hash `hash`, in body `body_id`), about to be
  // replaced, kept for the other pages that still hold it, if any does.
  // Before body() of that key.
  void keep_held(const std::string& key, std::uint64_t hash, std::int64_t body_id);
  void body(std::int64_t body_id, std::string_view text);
  void record(const std::string& key, std::int64_t rev, std::uint64_t hash, const Stored& writer);
  void seen(const std::string& key, const Seen& s);
  // A record left out of a push, with what this session saw of it, noted as
  // removed at `rev` for the pages that still hold it.
  void drop(const std::string& key, std::int64_t rev);
  void flush();

 private:
  int part() const { return static_cast<int>(part_); }
  Db& db_;
  WriteLog& log_;
  const std::string& id_;
  Part part_;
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

std::string body_text(Db& db, std::int64_t body_id);
// A value that lost a conflict and cannot be kept inside a card (a sheet,
// a key, a note) is set aside whole, with its writer.
void set_aside(Db& db, const std::string& id, Part part, const std::string& key, const std::string& user_id,
               std::string_view text, const std::string& at);
// A text some page holds that is no longer (or never was) the stored one:
// kept, so that the page's next push is compared with what it held.
void keep_base(Db& db, const std::string& id, Part part, const std::string& key, std::uint64_t hash,
               std::string_view text);
std::optional<std::string> base_text(Db& db, const std::string& id, Part part, const std::string& key,
                                     std::uint64_t hash);
// Base texts no page holds any more.
void prune_bases(Db& db, const std::string& id);
std::string display_name(Db& db, const std::string& user_id);
// The project's sharing flags follow its sheet keys: shared only when
// `share_all` is true, listed unless `catalogue` is false.
void sync_flags(Db& db, const std::string& id);
std::string order_key(std::size_t pi);

// ---- the state a push reads (ahead.cpp) -------------------------------------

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
  bool names(std::size_t pi) const { return (parts >> pi) & 1; }
};
PushParts parts_of(const Incoming& in);
void read_state(Db& db, const std::string& id, std::int64_t view_id, const Incoming& in, const PushParts& pp,
                PushState& st);

// What a push of whole parts leaves as it is, worked out from the state read
// ahead of the write lock: under the lock, while that state still holds, the
// merge then visits only the records that may change.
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

// A push's state as kept for the page's next push.
struct Kept {
  Stamp stamp;
  std::int64_t parts = 0;  // the parts it holds, each whole
  PushState state;
};

// The state a push leaves, for the page's next push: what it read, with
// every record, seen row and order the push wrote (as `log` says) read
// again, in its transaction. Nothing when the log cannot say what was
// written.
std::optional<Kept> state_after(Db& db, const std::string& id, const Incoming& in, const PushParts& pp,
                                const WriteLog& log, PushState& state);

// ---- answers (serve.cpp) --------------------------------------------------

// What a page is answered of the records it does not hold as stored.
struct ChangeList {
  std::array<std::vector<std::pair<std::string, std::string>>, kParts> put;  // (key, text)
  std::array<std::vector<std::string>, kParts> del;
  std::array<std::optional<std::vector<std::string>>, kParts> order;
  std::string text() const;
};

// (part, key, hash held) of records a page was just found to hold otherwise.
using Recheck = std::vector<std::tuple<std::size_t, std::string, std::uint64_t>>;
ChangeList collect_changes(Db& db, WriteLog& log, const std::string& id, View& view, std::int64_t rev,
                           const Recheck& recheck, std::optional<std::int64_t> since = std::nullopt);

}  // namespace vs::store

namespace vs {

struct PushRead {
  store::Stamp stamp;
  std::string key;  // of its kept state
  store::PushState state;
  store::PushPlan plan;
  // The state the merge left, with its stamp, once the push is committed.
  std::optional<store::Kept> after;
};

}  // namespace vs
