// Field-level merge of one record pushed by a page against the stored one:
// only the fields the page edited since its base count, texts are merged
// three ways by block, and versions (`hist`) are a union, never an edit.
// Pure functions over JSON values, apart from the database.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vs {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxVersions = 25;

// The blocks of a text: top-level elements of HTML (a paragraph, a div of a
// script card, a line break) and the text between them; plain text (no tag)
// by line. Concatenated, the blocks give the text back exactly.
std::vector<std::string> split_blocks(std::string_view text);

// Three-way merge of `ours` and `theirs`, both changed from `base`, by
// block; nothing when both changed the same block differently. A base
// block both sides moved stays once, where `theirs` put it; plain lines
// brought together are never glued.
std::optional<std::string> merge_text(std::string_view base, std::string_view ours, std::string_view theirs);

// Versions of both sides, newest first, each (ts, content) once: the
// newest kMaxVersions ordinary versions and, beside them, the newest
// kMaxVersions conflict copies. `removed` are versions the page held at
// its base and dropped since: they stay dropped.
Json union_versions(const Json& stored, const Json& pushed, const Json& removed = Json::array());

// The value of one field, or nothing when the record lacks it.
using Field = std::optional<Json>;

struct FieldConflict {
  std::string field;
  Field ours, theirs;
};

struct MergeResult {
  Json record;                           // the text to store
  std::vector<std::string> taken;        // fields set to the page's value (merged ones included)
  std::vector<std::string> merged;       // of those, texts merged from both sides
  std::vector<FieldConflict> conflicts;  // both changed, not mergeable: left at the stored value
};

// Which fields of a record a page edited and from what: each edited field
// with its base value; `base_known` false when the page's base is not known
// (a copy never served): every differing field then counts as a conflict.
struct Edits {
  std::vector<std::pair<std::string, Field>> fields;
  bool base_known = true;
};

// The fields of `pushed` that differ from `held` (what the page was known
// to hold), `hist` and the id apart. Records that are not objects are one
// field named "".
Edits edits_between(const Json& held, const Json& pushed);
// The same from a page's own account: `was` holds the base value of each
// field it edited (a field absent from the base is null there).
Edits edits_from_was(const Json& was, const Json& pushed);

// Merges the page's edits into the stored record. `allowed` says which
// fields this writer may change (others stay as stored); texts named in
// `text_fields` are merged by block when both sides changed them. Versions
// of both sides are united (`removed` as in union_versions).
MergeResult merge_record(const Json& stored, const Json& pushed, const Edits& edits,
                         const std::function<bool(const std::string&)>& allowed,
                         const std::vector<std::string>& text_fields, const Json& removed = Json::array());

// Equal values, an absent field and null counting as one.
bool same_field(const Field& a, const Field& b);

// The value of a field of a record ("" for the whole record when it is not an object).
Field field_of(const Json& record, const std::string& name);
void set_field(Json& record, const std::string& name, const Field& value);

// Versions the page held (`held`) and no longer holds (`pushed`).
Json removed_versions(const Json& held, const Json& pushed);

// `text` parsed as Json::parse(text, nullptr, false) does (a discarded value
// when it is not JSON, a repeated key keeping its first place and last
// value), in time linear in the number of keys: the library's own parser
// looks every key up in its object, which a record of many fields makes
// quadratic.
Json parse_json(std::string_view text);

// The fields of one object by name, for records of many fields.
class FieldIndex {
 public:
  explicit FieldIndex(const Json& record);
  const Json* find(const std::string& name) const;
  Field field(const std::string& name) const;

 private:
  const Json& record_;
  std::unordered_map<std::string_view, const Json*> by_name_;
};

}  // namespace vs
