// Project documents stored per record, and the merge of pushes.
//
// A document (cards, notes, montages, sheets, type, sheet keys, publishers'
// access) is kept as one row per record: each card, character, object and
// event by its id, each `meta` key by its name, items without an id by a
// hash of their text. Each record carries the project revision at which its
// text last changed and who last edited it. For every page (session and
// page id) and project the service remembers the text of each record that
// page holds, so that a push changes a record only in the fields that page
// edited since; when two pages changed one field, texts are merged by
// block, or the other value is kept as a conflict copy, and both are told.
#pragma once

#include "../db.hpp"
#include "../http.hpp"
#include "../roles.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

// The document keys, in the order they are answered.
enum class Part : int { json_data, notes, montages, characters, objects, timeline, type, meta, editor_access };
inline constexpr std::size_t kParts = 9;
const char* part_name(Part p);

struct Record {
  std::string key;        // "i:" + id, "h:" + text hash, a meta key, or "v" for one-record parts
  std::string_view text;  // the record's JSON text as sent
  std::uint64_t hash = 0;
  // How deep the text lies inside the body (1 for a part, 2 for an item of
  // one), for the depth limit when it is checked; 0 for a text of our own.
  std::uint8_t level = 2;
  // A record of a change list: the page's base values of the fields it
  // edited (`_was`); none for a record new to the page.
  const Json* was = nullptr;
};

// A parsed project body (creation, push or sheet save). The record texts
// point into `buf` (or into the string given, when parsed in place), or into
// `owned` for the few values that are rewritten.
struct Incoming {
  std::string buf;
  std::deque<std::string> owned;
  std::array<std::optional<std::vector<Record>>, kParts> parts;  // absent keys stay empty
  std::optional<std::string> nom;                                // trimmed title when sent
  std::string type_text;                                         // the trimmed type, when sent
  // A change list ({"delta": 1, "changes": …}) rather than the whole
  // document: the records put, the keys deleted and the orders sent.
  bool delta = false;
  std::array<std::vector<std::string>, kParts> dels;
  std::array<std::optional<std::vector<std::string>>, kParts> orders;
  std::array<bool, kParts> whole{};  // a list part of a change list sent whole
  std::deque<Json> wases;
};

// Checks and splits a body: 400 for text that is not a JSON object, a key
// of the wrong type or nesting deeper than 256; 413 above the size limit.
// The text inside each record is checked when it is stored (a record equal
// to the stored one needs no check): creation and merge answer 400 then.
Incoming parse_project_body(std::string_view body);
// The same, parsed in place when `body` has room for the parser's padding:
// the result then points into `body`, which must outlive it.
Incoming parse_project_body(const std::string& body);

// Stores a new project's records (absent parts empty or their defaults);
// the project row must exist.
void store_new_project(Db& db, const std::string& id, const Incoming& in);

struct PushOutcome {
  bool changed = false;  // anything stored changed (updated_at moves, members hear of it)
  std::int64_t rev = 0;  // the project's revision after the push
  std::string updated_at;  // the project's time as it was before the push
  std::string changes = "{}";  // what the page holds that differs from the store, as a change list
  Json conflicts = Json::array();
  // The other writers of conflicts: (user id, card id, title, by, at), and
  // what became of their text, from their side (a JSON object).
  struct Other {
    std::string user_id, card_id, title, by, at, data;
  };
  std::vector<Other> others;
};

// What a push of whole parts reads of the stored project, read before its
// transaction (in a read transaction of its own), so that on SQLite the one
// write lock is not held for it; null where that gains nothing (PostgreSQL
// runs the pushes of other projects side by side already) or the page has
// no view yet. Nothing is refused here: the merge checks the role.
struct PushRead;
std::shared_ptr<PushRead> read_ahead(Db& db, const std::string& id, const Principal& who, const Incoming& in);
// Once the push's transaction is committed: the state it left is kept for
// the page's next push, which then needs to read only whether it still holds.
void keep_push_state(PushRead* ahead);

// Who pushes: a member, or a writer no longer one (`former`), of whose push
// nothing is applied and whose edited texts are kept as conflict copies.
enum class Standing { member, former };

// Merges a push or a sheet save into the stored project, in the caller's
// transaction, as `who` (whose role is `role`, from the page `who.page`).
// `ahead`, when given, is taken instead of reading again if nothing of it
// changed since.
PushOutcome merge_push(Db& db, const std::string& id, Role role, const Principal& who, const Incoming& in,
                       Standing standing = Standing::member, PushRead* ahead = nullptr);

// A push as a whole: read ahead, the project's transaction, the writer's
// role (403 for anyone who may not write), the merge, the members told,
// the commit, and the state kept for the page's next push. A writer removed
// since the page opened the project is refused (`refused`), its words kept
// once (`kept`).
struct PushDone {
  bool refused = false;
  bool kept = false;
  std::string updated_at;  // the project's time after the push
  PushOutcome out;
};
PushDone push_project(Db& db, const std::string& id, const Principal& who, const Incoming& in);

// {"rev": N, "changes": …}: what the store holds that differs from what the
// page was served, then remembered as served (a write). With `since`, also
// everything changed after that revision (a page reopened from its own copy
// at `since`, which may have missed an answer). {"rev": N, "unserved": true}
// when the page was never served the project: it must read it whole.
std::string changes_text(Db& db, const std::string& id, const Principal& who,
                         std::optional<std::int64_t> since = std::nullopt);

// Whether this session was ever served the project (a former member's page).
bool was_served(Db& db, const std::string& id, const Principal& who);

// The whole project as JSON text, stored texts spliced in as they are;
// `before` and `after` wrap it in one buffer. With `served_to`, the texts are
// remembered as served to that page (a write: call inside a write
// transaction). 403 when the project does not exist.
std::string project_text(Db& db, const std::string& id, std::string_view role, const Principal* served_to = nullptr,
                         std::string_view before = {}, std::string_view after = {});

// One `meta` key set by a route of its own (the share switch), as a change
// made by `who`'s session.
void set_meta_key(Db& db, const std::string& id, const Principal& who, const std::string& key, const Json& value);

// Moves projects written before records existed into records; run at start.
void convert_legacy_projects(Db& db);

}  // namespace vs
