#include "field_merge.hpp"

#include "markup.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

namespace vs {

namespace {

bool void_element(std::string_view name) {
  static const char* names[] = {"area", "base", "br", "col", "embed", "hr", "img", "input",
                                "link", "meta", "param", "source", "track", "wbr"};
  for (auto* n : names)
    if (name == n) return true;
  return false;
}

struct Tag {
  std::size_t end;  // one past '>'
  enum Kind { open, close, single } kind;
};

// The tag starting at `at` ('<'): where it ends and whether it opens,
// closes or stands alone. Quoted attribute values may hold '>'.
Tag read_tag(std::string_view s, std::size_t at) {
  if (s.compare(at, 4, "<!--") == 0) {
    auto e = s.find("-->", at + 4);
    return {e == std::string_view::npos ? s.size() : e + 3, Tag::single};
  }
  std::size_t i = at + 1;
  bool closing = i < s.size() && s[i] == '/';
  if (closing) ++i;
  std::size_t name_start = i;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == ':')) ++i;
  std::string name(s.substr(name_start, i - name_start));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  char quote = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  std::size_t end = i < s.size() ? i + 1 : s.size();
  if (closing) return {end, Tag::close};
  if (name.empty() || void_element(name) || (end >= 2 && s[end - 2] == '/')) return {end, Tag::single};
  return {end, Tag::open};
}

// Each distinct block as a small number, so that comparing is cheap.
std::vector<int> ids_of(const std::vector<std::string>& blocks, std::unordered_map<std::string, int>& table) {
  std::vector<int> out;
  out.reserve(blocks.size());
  for (auto& b : blocks) out.push_back(table.emplace(b, static_cast<int>(table.size())).first->second);
  return out;
}

// For each block of `a`, the index of its partner in `b` along a longest
// common subsequence, or -1. Nothing when the texts are too long to compare.
std::optional<std::vector<int>> matches(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> m(a.size(), -1);
  std::size_t lo = 0, hi_a = a.size(), hi_b = b.size();
  while (lo < hi_a && lo < hi_b && a[lo] == b[lo]) {
    m[lo] = static_cast<int>(lo);
    ++lo;
  }
  while (hi_a > lo && hi_b > lo && a[hi_a - 1] == b[hi_b - 1]) {
    m[hi_a - 1] = static_cast<int>(hi_b - 1);
    --hi_a;
    --hi_b;
  }
  const std::size_t n = hi_a - lo, k = hi_b - lo;
  if (n == 0 || k == 0) return m;
  if (n * k > 4'000'000) return std::nullopt;
  std::vector<std::uint32_t> dp((n + 1) * (k + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return dp[i * (k + 1) + j]; };
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = k; j-- > 0;)
      at(i, j) = a[lo + i] == b[lo + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  for (std::size_t i = 0, j = 0; i < n && j < k;) {
    if (a[lo + i] == b[lo + j]) {
      m[lo + i] = static_cast<int>(lo + j);
      ++i;
      ++j;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      ++i;
    } else {
      ++j;
    }
  }
  return m;
}

std::string text_or_empty(const Field& f) { return f && f->is_string() ? f->get<std::string>() : std::string(); }
bool text_or_absent(const Field& f) { return !f || f->is_null() || f->is_string(); }

std::int64_t ts_of(const Json& v) {
  if (!v.is_object()) return 0;
  auto it = v.find("ts");
  if (it == v.end() || !it->is_number()) return 0;
  return it->get<std::int64_t>();
}

bool is_conflict_copy(const Json& v) { return v.is_object() && v.contains("conflict"); }

}  // namespace

bool same_field(const Field& a, const Field& b) {
  bool an = !a || a->is_null(), bn = !b || b->is_null();
  if (an || bn) return an && bn;
  return *a == *b;
}

std::vector<std::string> split_blocks(std::string_view s) {
  std::vector<std::string> out;
  // A plain text, "<" or not, is merged line by line.
  if (!is_markup(s)) {
    std::size_t at = 0;
    while (at < s.size()) {
      auto nl = s.find('\n', at);
      std::size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
      out.emplace_back(s.substr(at, end - at));
      at = end;
    }
    return out;
  }
  std::size_t at = 0;
  while (at < s.size()) {
    if (s[at] != '<') {
      auto next = s.find('<', at);
      if (next == std::string_view::npos) next = s.size();
      out.emplace_back(s.substr(at, next - at));
      at = next;
      continue;
    }
    Tag t = read_tag(s, at);
    if (t.kind != Tag::open) {
      out.emplace_back(s.substr(at, t.end - at));
      at = t.end;
      continue;
    }
    // An element: up to the close that brings the depth back to zero.
    int depth = 1;
    std::size_t i = t.end;
    while (depth > 0 && i < s.size()) {
      auto next = s.find('<', i);
      if (next == std::string_view::npos) {
        i = s.size();
        break;
      }
      Tag inner = read_tag(s, next);
      if (inner.kind == Tag::open) ++depth;
      else if (inner.kind == Tag::close) --depth;
      i = inner.end;
    }
    out.emplace_back(s.substr(at, i - at));
    at = i;
  }
  return out;
}

namespace {

// A paragraph of the base that both sides moved, each elsewhere, was taken
// out twice and put in twice: it stays once, where the stored side put it.
// Only blocks with words count (separators repeat on purpose). `merged`
// holds (block id, source): 0 the base, 1 ours, 2 theirs.
void drop_double_moves(std::vector<std::pair<int, int>>& merged, const std::vector<int>& o, const std::vector<int>& a,
                       const std::vector<int>& b, const std::vector<std::string>& text_of) {
  auto wordy = [&](int n) {
    return std::any_of(text_of[n].begin(), text_of[n].end(), [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
  };
  std::unordered_map<int, int> in_base, in_a, in_b, in_out;
  for (int n : o) ++in_base[n];
  for (int n : a) ++in_a[n];
  for (int n : b) ++in_b[n];
  for (auto& m : merged) ++in_out[m.first];
  for (int source : {1, 0, 2}) {
    for (std::size_t k = merged.size(); k-- > 0;) {
      const int n = merged[k].first;
      if (merged[k].second != source || !in_base.count(n) || !wordy(n)) continue;
      if (in_out[n] <= std::max(in_a[n], in_b[n])) continue;
      --in_out[n];
      merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
}

}  // namespace

std::optional<std::string> merge_text(std::string_view base, std::string_view ours, std::string_view theirs) {
  if (ours == theirs) return std::string(ours);
  if (base == theirs) return std::string(ours);
  if (base == ours) return std::string(theirs);
  auto O = split_blocks(base), A = split_blocks(ours), B = split_blocks(theirs);
  std::unordered_map<std::string, int> table;
  auto o = ids_of(O, table), a = ids_of(A, table), b = ids_of(B, table);
  auto ma = matches(o, a), mb = matches(o, b);
  if (!ma || !mb) return std::nullopt;

  // Each side's changes as hunks: base blocks [os, oe) replaced by that
  // side's blocks [from, to) (an empty base range is an insertion).
  struct Hunk {
    std::size_t os, oe, from, to;
    const std::vector<std::string>* side;
    bool theirs;
  };
  std::vector<Hunk> hunks;
  auto collect = [&](const std::vector<int>& m, std::size_t n_side, const std::vector<std::string>& side, bool is_theirs) {
    std::size_t i = 0, j = 0;
    while (i < o.size() || j < n_side) {
      if (i < o.size() && m[i] >= 0 && static_cast<std::size_t>(m[i]) == j) {
        ++i;
        ++j;
        continue;
      }
      std::size_t os = i, from = j;
      while (i < o.size() && m[i] < 0) ++i;
      std::size_t to = i < o.size() ? static_cast<std::size_t>(m[i]) : n_side;
      hunks.push_back({os, i, from, to, &side, is_theirs});
      j = to;
    }
  };
  collect(*ma, a.size(), A, false);
  collect(*mb, b.size(), B, true);
  // In base order; at one place insertions before replacements, the stored
  // side's first.
  std::stable_sort(hunks.begin(), hunks.end(), [](const Hunk& x, const Hunk& y) {
    if (x.os != y.os) return x.os < y.os;
    bool xi = x.oe == x.os, yi = y.oe == y.os;
    if (xi != yi) return xi;
    return x.theirs && !y.theirs;
  });
  auto same_blocks = [](const Hunk& x, const Hunk& y) {
    if (x.oe != y.oe || x.to - x.from != y.to - y.from) return false;
    for (std::size_t k = 0; k < x.to - x.from; ++k)
      if ((*x.side)[x.from + k] != (*y.side)[y.from + k]) return false;
    return true;
  };
  // The merged blocks, each with where it came from: 0 the base, 1 ours, 2 theirs.
  std::vector<std::pair<int, int>> merged;  // (block id, source)
  std::size_t pos = 0;
  const Hunk* last = nullptr;
  for (auto& h : hunks) {
    if (last && h.os == last->os && h.oe == h.os && last->oe == last->os && same_blocks(*last, h)) continue;
    if (h.os < pos || (last && h.os == last->os && h.oe > h.os && last->oe > last->os)) {
      // Both sides changed the same base blocks: fine only when alike.
      if (last && h.os == last->os && same_blocks(*last, h)) continue;
      return std::nullopt;
    }
    for (; pos < h.os; ++pos) merged.emplace_back(o[pos], 0);
    const auto& ids = h.theirs ? b : a;
    for (std::size_t k = h.from; k < h.to; ++k) merged.emplace_back(ids[k], h.theirs ? 2 : 1);
    pos = h.oe;
    last = &h;
  }
  for (; pos < O.size(); ++pos) merged.emplace_back(o[pos], 0);

  std::vector<std::string> text_of(table.size());
  for (auto& [t, n] : table) text_of[n] = t;
  drop_double_moves(merged, o, a, b, text_of);

  // Plain text: a last line without its line feed, followed by another
  // side's line, is ended rather than glued to it.
  const bool plain = base.find('<') == std::string_view::npos && ours.find('<') == std::string_view::npos &&
                     theirs.find('<') == std::string_view::npos;
  std::string out;
  for (auto& m : merged) {
    if (plain && !out.empty() && out.back() != '\n') out += '\n';
    out += text_of[m.first];
  }
  return out;
}

Json union_versions(const Json& stored, const Json& pushed, const Json& removed) {
  std::unordered_set<std::string> gone, have;
  if (removed.is_array())
    for (auto& v : removed) gone.insert(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::vector<Json> all;
  for (const Json* side : {&stored, &pushed}) {
    if (!side->is_array()) continue;
    for (auto& v : *side) {
      auto key = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      if (gone.count(key) || !have.insert(key).second) continue;
      all.push_back(v);
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const Json& x, const Json& y) { return ts_of(x) > ts_of(y); });
  // Ordinary versions and conflict copies each keep their newest
  // kMaxVersions: a flood of copies never pushes the history out.
  std::size_t ordinary = 0, copies = 0;
  Json out = Json::array();
  for (auto& v : all) {
    auto& n = is_conflict_copy(v) ? copies : ordinary;
    if (n == kMaxVersions) continue;
    ++n;
    out.push_back(std::move(v));
  }
  return out;
}

Json removed_versions(const Json& held, const Json& pushed) {
  Json out = Json::array();
  if (!held.is_array()) return out;
  std::unordered_set<std::string> now;
  if (pushed.is_array())
    for (auto& v : pushed) now.insert(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  for (auto& v : held)
    if (!now.count(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) out.push_back(v);
  return out;
}

Field field_of(const Json& record, const std::string& name) {
  if (name.empty()) return record;
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(name);
  if (it == record.end()) return std::nullopt;
  return *it;
}

void set_field(Json& record, const std::string& name, const Field& value) {
  if (name.empty()) {
    record = value ? *value : Json();
    return;
  }
  if (!record.is_object()) return;
  if (value) record[name] = *value;
  else record.erase(name);
}

Edits edits_between(const Json& held, const Json& pushed) {
  Edits e;
  if (!held.is_object() || !pushed.is_object()) {
    if (held != pushed) e.fields.emplace_back("", held);
    return e;
  }
  const FieldIndex in_pushed(pushed), in_held(held);
  for (auto& [k, v] : held.items()) {
    if (k == "hist" || k == "id") continue;
    const Json* p = in_pushed.find(k);
    if (!p || *p != v) e.fields.emplace_back(k, v);
  }
  for (auto& [k, v] : pushed.items()) {
    if (k == "hist" || k == "id" || in_held.find(k)) continue;
    e.fields.emplace_back(k, std::nullopt);
  }
  return e;
}

Edits edits_from_was(const Json& was, const Json& pushed) {
  Edits e;
  if (!pushed.is_object()) {
    e.fields.emplace_back("", was);
    return e;
  }
  if (!was.is_object()) return e;
  for (auto& [k, v] : was.items()) {
    if (k == "hist" || k == "id") continue;
    e.fields.emplace_back(k, v.is_null() ? Field() : Field(v));
  }
  return e;
}

MergeResult merge_record(const Json& stored, const Json& pushed, const Edits& edits,
                         const std::function<bool(const std::string&)>& allowed,
                         const std::vector<std::string>& text_fields, const Json& removed) {
  MergeResult r;
  r.record = stored;
  const bool objects = stored.is_object() && pushed.is_object();
  // Fields are looked up by name and the record's new values laid in once
  // at the end, whatever the number of fields.
  std::optional<FieldIndex> in_pushed, in_stored;
  if (objects) in_pushed.emplace(pushed), in_stored.emplace(stored);
  std::unordered_map<std::string, Field> set;
  std::vector<std::string> added;
  auto put = [&](const std::string& name, const Field& value) {
    if (name.empty()) {
      set_field(r.record, name, value);
      return;
    }
    auto [it, fresh] = set.insert_or_assign(name, value);
    if (fresh && !in_stored->find(name)) added.push_back(name);
  };
  for (auto& [name, base] : edits.fields) {
    if (!name.empty() && !objects) continue;
    if (!allowed(name)) continue;
    Field ours = objects && !name.empty() ? in_pushed->field(name) : field_of(pushed, name);
    Field theirs = objects && !name.empty() ? in_stored->field(name) : field_of(stored, name);
    if (same_field(ours, theirs)) continue;
    if (edits.base_known && same_field(theirs, base)) {
      put(name, ours);
      r.taken.push_back(name);
      continue;
    }
    const bool text = std::find(text_fields.begin(), text_fields.end(), name) != text_fields.end();
    if (edits.base_known && text && text_or_absent(ours) && text_or_absent(theirs) && text_or_absent(base)) {
      if (auto m = merge_text(text_or_empty(base), text_or_empty(ours), text_or_empty(theirs))) {
        put(name, Json(*m));
        r.taken.push_back(name);
        r.merged.push_back(name);
        continue;
      }
    }
    r.conflicts.push_back({name, ours, theirs});
  }
  if (!set.empty() && r.record.is_object()) {
    // As set_field one by one: a field keeps its place, a new one goes last.
    Json out = Json::object();
    auto& fields = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    fields.reserve(r.record.size() + added.size());
    for (auto& [k, v] : r.record.items()) {
      auto it = set.find(k);
      if (it == set.end()) fields.emplace_back(k, std::move(v));
      else if (it->second) fields.emplace_back(k, std::move(*it->second));
    }
    for (auto& k : added)
      if (auto& v = set[k]) fields.emplace_back(k, std::move(*v));
    r.record = std::move(out);
  }
  if (objects && pushed.contains("hist") && pushed["hist"].is_array()) {
    Json sh = stored.contains("hist") && stored["hist"].is_array() ? stored["hist"] : Json::array();
    Json u = union_versions(sh, pushed["hist"], removed);
    if (u != sh) r.record["hist"] = std::move(u);
  }
  return r;
}

FieldIndex::FieldIndex(const Json& record) : record_(record) {
  // A few fields are found faster by looking.
  if (record.is_object() && record.size() > 16) {
    by_name_.reserve(record.size());
    for (auto& [k, v] : record.items()) by_name_.emplace(k, &v);
  }
}

const Json* FieldIndex::find(const std::string& name) const {
  if (!record_.is_object()) return nullptr;
  if (by_name_.empty()) {
    auto it = record_.find(name);
    return it == record_.end() ? nullptr : &*it;
  }
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

Field FieldIndex::field(const std::string& name) const {
  const Json* v = find(name);
  return v ? Field(*v) : std::nullopt;
}

namespace {

// Builds the value as the library's own parser does, keeping an index of
// the keys of each object being filled once it has more than a few.
class LinearBuilder {
 public:
  using string_t = Json::string_t;
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json root;

 private:
  struct Frame {
    Json* node;
    std::string key;
    std::unordered_map<std::string, std::size_t> index;
  };
  std::vector<Frame> frames_;

  Json* place(Json&& v) {
    if (frames_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = frames_.back();
    if (f.node->is_array()) {
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    // The object's fields as the list they are, added to without a lookup.
    auto& fields = static_cast<Json::object_t::Container&>(f.node->get_ref<Json::object_t&>());
    std::size_t at = fields.size();
    if (f.index.empty() && fields.size() < 16) {
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].first == f.key) at = i;
    } else {
      if (f.index.empty())
        for (std::size_t i = 0; i < fields.size(); ++i) f.index.emplace(fields[i].first, i);
      auto [it, fresh] = f.index.try_emplace(f.key, fields.size());
      at = it->second;
    }
    if (at < fields.size()) {
      fields[at].second = std::move(v);
      return &fields[at].second;
    }
    fields.emplace_back(std::move(f.key), std::move(v));
    return &fields.back().second;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& v) {
    Json* node = place(std::move(v));
    frames_.push_back(Frame{node, {}, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }
};

}  // namespace

Json parse_json(std::string_view text) {
  LinearBuilder b;
  if (!Json::sax_parse(text, &b, Json::input_format_t::json, true, false)) return Json(Json::value_t::discarded);
  return std::move(b.root);
}

}  // namespace vs
