// Project bodies checked and split into records: pooled parsers walk a body
// once, skipping inside its records.
#include "internal.hpp"

#include "../field_merge.hpp"

#include <simdjson.h>

#include <deque>
#include <mutex>

namespace vs {

namespace store {

void check_entries(Part p, std::size_t n, Bounds bounds) {
  if (bounds == Bounds::stored_already) return;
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

namespace {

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
}  // namespace

struct Parsers {
  simdjson::ondemand::parser od;
  std::array<simdjson::dom::parser, 3> dom;  // by level: the body, a part, a record
  Parsers() {
    if (od.allocate(1 << 16, kMaxDepth + 1)) throw std::bad_alloc();
    for (std::size_t level = 0; level < dom.size(); ++level)
      if (dom[level].allocate(1 << 12, kMaxDepth - level)) throw std::bad_alloc();
  }
};

namespace {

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

void split_part(Parsers& ps, Incoming& in, Part part, simdjson::ondemand::value& v, JsonType type, Bounds bounds) {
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
        check_entries(part, recs.size(), bounds);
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
          check_entries(part, recs.size(), bounds);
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

}  // namespace

std::optional<Part> part_of(std::string_view key) {
  for (std::size_t i = 0; i < kParts; ++i)
    if (key == kRules[i].name) return static_cast<Part>(i);
  return std::nullopt;
}

RecordChecker::RecordChecker() : ps_(g_parsers.take()) {}
RecordChecker::~RecordChecker() { g_parsers.give(std::move(ps_)); }
void RecordChecker::check(std::string_view text, std::uint8_t level) { check_json(*ps_, text, level); }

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
void parse_changes(Incoming& in, std::string_view text, Bounds bounds) {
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
      if (list.is_array() || list.is_object()) check_entries(*part, list.size(), bounds);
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

void parse_padded(Incoming& in, const char* data, std::size_t size, std::size_t capacity, Bounds bounds) {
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
        split_part(ps, in, *part, val, type, bounds);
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
  if (delta) parse_changes(in, changes.empty() ? std::string_view("{}") : changes, bounds);
}

}  // namespace

Incoming parse_body(std::string_view body, Bounds bounds) {
  Incoming in;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return in;
  in.buf.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  in.buf.assign(body);
  parse_padded(in, in.buf.data(), in.buf.size(), in.buf.capacity(), bounds);
  return in;
}

}  // namespace store

Incoming parse_project_body(std::string_view body) { return store::parse_body(body, store::Bounds::checked); }

// A request body read with room for the parser's padding is parsed where it
// lies: no 5 MB copy per push. The records then point into `body`.
Incoming parse_project_body(const std::string& body) {
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING) return parse_project_body(std::string_view(body));
  Incoming in;
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return in;
  store::parse_padded(in, body.data(), body.size(), body.capacity(), store::Bounds::checked);
  return in;
}

}  // namespace vs
