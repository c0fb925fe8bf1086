// The merge of a push or a sheet save into the stored project: per part,
// each record's fate, then the records deleted, then the order.
#include "internal.hpp"

#include "../field_merge.hpp"

#include <deque>

namespace vs {

namespace store {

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

// One part of a push as it is merged.
struct PartRun {
  std::size_t pi;
  Part part;
  const PartRule& rule;
  const std::vector<Record>& pushed;
  bool delta;  // a change list, not the part whole
  PartWrites writes;
  std::unordered_map<std::string, Stored>& stored;
  std::unordered_map<std::string, Seen>& seen;
  const PartPlan& pl;
  std::unordered_set<std::string_view> own_keys;
  std::vector<std::string> added;
  bool dropped = false;
  const std::unordered_set<std::string_view>& pushed_keys() const { return pl.planned ? pl.pushed_keys : own_keys; }
};

class PushMerge {
 public:
  PushMerge(Db& db, const std::string& id, Role role, const Principal& who, const Incoming& in, Standing standing,
            PushRead* ahead)
      : db_(db), id_(id), who_(who), in_(in), ahead_(ahead), former_(standing == Standing::former),
        owner_(role == Role::owner && !former_), opened_(open_view(db, who, id)), view_(opened_.view),
        log_(id, opened_.view.id), cur_(opened_.rev), next_(cur_ + 1), now_(now_iso()), ts_(now_ms()),
        mine_{0, 0, 0, who.user_id, view_.id, now_}, pp_(parts_of(in)) {}

  PushOutcome run() {
    out_.updated_at = opened_.updated_at;
    read_pushed_state();
    read_texts();
    for (std::size_t pi = 0; pi < kParts; ++pi)
      if (pp_.names(pi)) merge_part(pi);
    if (type_changed_) db_.query("UPDATE projects SET type = ? WHERE id = ?").with(in_.type_text, id_).defer();
    if (owner_keys_changed_) sync_flags(db_, id_);
    if (changed_) db_.query("UPDATE projects SET rev = ? WHERE id = ?").with(next_, id_).defer();
    out_.changed = changed_;
    out_.rev = changed_ ? next_ : cur_;
    if (adopts_ && !former_) out_.changes = collect_changes(db_, log_, id_, view_, out_.rev, recheck_).text();
    else save_view(db_, view_);
    if (ahead_ && !former_) ahead_->after = state_after(db_, id_, in_, pp_, log_, state_);
    return std::move(out_);
  }

 private:
  // Sharing changes only through its own route: a push, even the owner's
  // from a stale tab, never shares or unshares.
  bool content_ok(std::size_t pi, const std::string& key) const {
    const Part part = static_cast<Part>(pi);
    return !former_ && !route_only_key(part, key) &&
           (owner_ || (!kRules[pi].content_owner_only && !owner_only_key(part, key)));
  }
  bool structure_ok(std::size_t pi, const std::string& key) const {
    const Part part = static_cast<Part>(pi);
    return !former_ && !route_only_key(part, key) &&
           (owner_ || (!kRules[pi].structure_owner_only && !owner_only_key(part, key)));
  }
  const PartPlan& plan_of(std::size_t pi) const {
    static const PartPlan kUnplanned;
    return plan_ ? (*plan_)[pi] : kUnplanned;
  }
  void note_flags(Part part, const std::string& key) {
    type_changed_ = type_changed_ || part == Part::type;
    owner_keys_changed_ = owner_keys_changed_ || owner_only_key(part, key);
  }

  // What is stored of the parts pushed, what this page holds of them and
  // their orders: as read ahead of this transaction when none of it changed
  // since (the project's revision and the page's view say so), else now.
  void read_pushed_state() {
    if (ahead_ && ahead_->stamp == Stamp{cur_, view_.id, view_.gen, opened_.used_at}) {
      state_ = std::move(ahead_->state);
      plan_ = &ahead_->plan;
    } else {
      read_state(db_, id_, view_.id, in_, pp_, state_);
    }
  }

  void read_texts();
  void merge_part(std::size_t pi);
  void check_growth(PartRun& p);
  void merge_records(PartRun& p);
  RecordFacts facts_of(const PartRun& p, const Record& r, const Stored* s, const Seen* se) const;
  void answer(Ask ask, RecordFacts& f, PartRun& p, const Record& r, Stored* s);
  void add_record(PartRun& p, const Record& r, bool restored);
  void take_as_sent(PartRun& p, const Record& r, Stored& s);
  void merge_into(PartRun& p, const Record& r, Stored& s, const Seen* se, bool fresh);
  void settle_conflicts(PartRun& p, const Record& r, Stored& s, const Json& S, const Json& P, const Edits& edits,
                        MergeResult& res, bool& edited);
  void drop_records(PartRun& p);
  void order_part(PartRun& p);

  // The stored text of a record, as read ahead (or now, if it was not).
  const std::string& stored_text_of(std::size_t pi, const std::string& key, const Stored& s) {
    auto& body_of = state_.body_of[pi];
    auto it = body_of.find(key);
    if (it == body_of.end()) it = body_of.emplace(key, body_text(db_, s.body_id)).first;
    return it->second;
  }
  // The text a page's base was kept as, as read ahead (or now).
  std::optional<std::string> kept_base(std::size_t pi, const std::string& key, std::uint64_t hash) {
    auto it = base_of_[pi].find(key);
    return it != base_of_[pi].end() ? it->second : base_text(db_, id_, static_cast<Part>(pi), key, hash);
  }
  // The stored record's writer, read once when the merge needs it.
  void know_writer(std::size_t pi, const std::string& key, Stored& s) {
    if (s.writer_known) return;
    auto q = db_.query("SELECT by_user, by_view, at FROM records WHERE project_id = ? AND part = ? AND key = ?");
    q.with(id_, static_cast<int>(pi), key);
    if (q.step()) {
      s.by_user = q.text(0);
      s.by_view = q.integer(1);
      s.at = q.text(2);
    }
    s.writer_known = true;
  }

  Db& db_;
  const std::string& id_;
  const Principal& who_;
  const Incoming& in_;
  PushRead* ahead_;
  const bool former_, owner_;
  Opened opened_;
  View& view_;
  WriteLog log_;
  const std::int64_t cur_, next_;
  const bool adopts_ = !who_.page.empty();  // a page that says who it is takes the answer's changes
  const std::string now_;
  const std::int64_t ts_;
  const Stored mine_;
  const PushParts pp_;
  PushState state_;
  const PushPlan* plan_ = nullptr;
  std::array<std::unordered_map<std::string, std::optional<std::string>>, kParts> base_of_;
  bool changed_ = false, type_changed_ = false, owner_keys_changed_ = false;
  RecordChecker checker_;
  std::deque<std::string> texts_;  // rewritten records, kept until their part's writes are sent
  Recheck recheck_;
  PushOutcome out_;
};

// The other stored texts the merge reads (with their writers), and the texts
// the page's base may be kept as, in one more read when there are any. A
// record the page changed from the stored text is taken as sent without it.
void PushMerge::read_texts() {
  Named wanted(db_), bases(db_, Named::triples);
  for (std::size_t pi = 0; pi < kParts; ++pi) {
    if (!pp_.names(pi) || !in_.parts[pi]) continue;
    const bool delta = in_.delta && !in_.whole[pi];
    const PartPlan& pl = plan_of(pi);
    const auto& recs = *in_.parts[pi];
    for (std::size_t ri = 0; ri < recs.size(); ++ri) {
      if (pl.planned && pl.quiet[ri]) continue;
      const Record& r = recs[ri];
      auto st = state_.stored_of[pi].find(r.key);
      if (st == state_.stored_of[pi].end() || st->second.hash == r.hash) continue;
      auto se = state_.seen_of[pi].find(r.key);
      const bool holds = se != state_.seen_of[pi].end();
      if (!delta && holds && r.hash == se->second.hash) continue;
      const bool read = state_.body_of[pi].count(r.key) > 0;
      if (holds && se->second.hash == st->second.hash && content_ok(pi, r.key)) {
        if (!read && ((delta && r.was) || (!owner_ && static_cast<Part>(pi) == Part::json_data))) wanted.add(pi, r.key);
        continue;
      }
      if (!read) wanted.add(pi, r.key);
      // A change list's `_was` names its edits: the base is not read then.
      if (holds && se->second.hash != st->second.hash && !(delta && r.was)) {
        bases.add(pi, r.key, se->second.hash);
        base_of_[pi].emplace(r.key, std::nullopt);
      }
    }
  }
  if (wanted.empty() && bases.empty()) return;
#define VS_PUSH_TEXTS(PAIRS, TRIPLES)                                                                     \
  "SELECT 0, r.part, r.key, r.by_user, r.by_view, r.at, b.body FROM records r JOIN bodies b ON b.id = r.body_id " \
  "WHERE r.project_id = ? AND (r.part, r.key) IN (" PAIRS ") "                                             \
  "UNION ALL SELECT 1, t.part, t.key, '', t.hash, '', t.body FROM base_texts t "                           \
  "WHERE t.project_id = ? AND (t.part, t.key, t.hash) IN (" TRIPLES ")"
  auto q = db_.pg() ? db_.query(VS_PUSH_TEXTS(VS_PAIRS_PG, VS_TRIPLES_PG))
                    : db_.query(VS_PUSH_TEXTS(VS_PAIRS_SQLITE, VS_TRIPLES_SQLITE));
#undef VS_PUSH_TEXTS
  int i = 1;
  q.bind(i++, id_);
  i = wanted.bind(q, i);
  q.bind(i++, id_);
  bases.bind(q, i);
  while (q.step()) {
    auto pi = static_cast<std::size_t>(q.integer(1));
    if (pi >= kParts) continue;
    std::string key = q.text(2);
    if (q.integer(0) == 0) {
      auto st = state_.stored_of[pi].find(key);
      if (st == state_.stored_of[pi].end()) continue;
      st->second.by_user = q.text(3);
      st->second.by_view = q.integer(4);
      st->second.at = q.text(5);
      st->second.writer_known = true;
      state_.body_of[pi].emplace(std::move(key), q.text(6));
    } else {
      auto it = base_of_[pi].find(key);
      if (it != base_of_[pi].end()) it->second = q.text(6);
    }
  }
}

void PushMerge::merge_part(std::size_t pi) {
  static const std::vector<Record> kNone;
  const Part part = static_cast<Part>(pi);
  PartRun p{pi,
            part,
            kRules[pi],
            in_.parts[pi] ? *in_.parts[pi] : kNone,
            in_.delta && !in_.whole[pi],
            PartWrites(db_, log_, id_, part, view_),
            state_.stored_of[pi],
            state_.seen_of[pi],
            plan_of(pi),
            {},
            {}};
  {
    std::size_t bytes = 0;
    for (auto& r : p.pushed) bytes += r.text.size();
    p.writes.reserve(p.pushed.size(), bytes);
  }
  if (!p.pl.planned) p.own_keys.reserve(p.pushed.size());
  check_growth(p);
  merge_records(p);
  if (single(part)) {
    p.writes.flush();
    return;
  }
  drop_records(p);
  p.writes.flush();
  order_part(p);
}

// A change list that would take the part past its limit is refused before
// any of it is merged (the count after the push checks it again).
void PushMerge::check_growth(PartRun& p) {
  if (!p.delta || single(p.part)) return;
  std::size_t fresh = 0;
  for (auto& r : p.pushed) fresh += p.stored.count(r.key) == 0;
  if (!fresh) return;
  auto q = db_.query("SELECT COUNT(*) FROM records WHERE project_id = ? AND part = ?");
  q.with(id_, static_cast<int>(p.pi));
  const auto now = static_cast<std::size_t>(q.step() ? q.integer(0) : 0), gone = in_.dels[p.pi].size();
  if (now + fresh > gone) check_entries(p.part, now + fresh - gone);
}

// Each record's fate, then what it takes.
void PushMerge::merge_records(PartRun& p) {
  for (std::size_t ri = 0; ri < p.pushed.size(); ++ri) {
    if (p.pl.planned && p.pl.quiet[ri]) continue;
    const Record& r = p.pushed[ri];
    if (!p.pl.planned) p.own_keys.insert(r.key);
    auto st = p.stored.find(r.key);
    Stored* s = st == p.stored.end() ? nullptr : &st->second;
    // A text equal to the stored one is known good; any other is checked
    // before anything of this push is kept.
    if (r.level && (!s || r.hash != s->hash)) checker_.check(r.text, r.level);
    auto se_it = p.seen.find(r.key);
    const Seen* se = se_it == p.seen.end() ? nullptr : &se_it->second;
    RecordFacts f = facts_of(p, r, s, se);
    Verdict v;
    while ((v = record_fate(f)).ask) answer(*v.ask, f, p, r, s);
    switch (v.fate) {
      case Fate::set_aside: set_aside(db_, id_, p.part, r.key, who_.user_id, r.text, now_); break;
      case Fate::refuse:
      case Fate::keep_stored: break;
      case Fate::add:
      case Fate::restore: add_record(p, r, v.fate == Fate::restore); break;
      case Fate::mark_seen:
        if (!se || se->hash != r.hash || se->rev != s->rev) p.writes.seen(r.key, Seen{s->rev, r.hash});
        break;
      case Fate::take_as_sent: take_as_sent(p, r, *s); break;
      case Fate::merge: merge_into(p, r, *s, se, f.others_card.value_or(false)); break;
    }
  }
}

RecordFacts PushMerge::facts_of(const PartRun& p, const Record& r, const Stored* s, const Seen* se) const {
  RecordFacts f;
  f.stored = s != nullptr;
  f.same_as_stored = s && s->hash == r.hash;
  f.held = se != nullptr;
  f.held_as_sent = se && se->hash == r.hash;
  f.held_stored = se && s && se->hash == s->hash;
  f.delta = p.delta;
  f.was = r.was != nullptr;
  f.former = former_;
  f.owner = owner_;
  f.card = p.part == Part::json_data;
  f.may_content = content_ok(p.pi, r.key);
  f.may_structure = structure_ok(p.pi, r.key);
  return f;
}

// The facts that cost a read or a parse, when the fate hangs on one.
void PushMerge::answer(Ask ask, RecordFacts& f, PartRun& p, const Record& r, Stored* s) {
  switch (ask) {
    case Ask::removed: f.removed = was_removed(db_, id_, p.part, r.key); break;
    case Ask::others_card:
      know_writer(p.pi, r.key, *s);
      f.others_card = s->by_view != view_.id;
      break;
    case Ask::edited_older: f.edited_older = edited_older(*r.was, r.text, stored_text_of(p.pi, r.key, *s)); break;
    case Ask::tidy: f.tidy = versions_to_tidy(r.text); break;
    case Ask::same_place: {
      Json P = parse_json(r.text), S = parse_json(stored_text_of(p.pi, r.key, *s));
      f.same_place = same_field(field_of(P, "p"), field_of(S, "p"));
      break;
    }
  }
}

// A record new to the store, by this writer; a card that comes back after
// its deletion tells the owner, and its writer.
void PushMerge::add_record(PartRun& p, const Record& r, bool restored) {
  std::string_view text = r.text;
  std::uint64_t h = r.hash;
  if (p.part == Part::json_data && versions_to_tidy(text)) {
    Json P = parse_json(text);
    if (P.is_discarded()) fail(400, "JSON invalide", "bad_json");
    if (tidy_versions(P, Json::array())) {
      text = texts_.emplace_back(dump_json(P));
      h = hash_of(text);
    }
  }
  auto body = insert_record(db_, log_, id_, p.part, r.key, next_, h, text, mine_);
  p.writes.seen(r.key, Seen{next_, r.hash});
  if (h != r.hash && adopts_) recheck_.emplace_back(p.pi, r.key, r.hash);
  p.stored.emplace(r.key, Stored{next_, h, body, who_.user_id, view_.id, now_});
  p.added.push_back(r.key);
  changed_ = true;
  note_flags(p.part, r.key);
  if (!restored) return;
  Json P = parse_json(text);
  const std::string title = text_field(P, "t");
  std::string owner_id;
  const std::string owner_by = owner_email(db_, id_, &owner_id);
  out_.conflicts.push_back(Json{{"part", p.rule.name},
                                {"id", wire_id(r.key)},
                                {"title", title},
                                {"field", ""},
                                {"outcome", "restored"},
                                {"other", Json{{"by", owner_by}, {"at", now_}}}});
  if (!owner_id.empty())
    out_.others.push_back({owner_id, wire_id(r.key), title, who_.email, now_, R"({"outcome":"restored"})"});
}

void PushMerge::take_as_sent(PartRun& p, const Record& r, Stored& s) {
  p.writes.keep_held(r.key, s.hash, s.body_id);
  p.writes.body(s.body_id, r.text);
  s.by_user = mine_.by_user;
  s.by_view = mine_.by_view;
  s.at = mine_.at;
  p.writes.record(r.key, next_, r.hash, s);
  p.writes.seen(r.key, Seen{next_, r.hash});
  s.hash = r.hash;
  s.rev = next_;
  changed_ = true;
  note_flags(p.part, r.key);
}

// The page's text differs from the stored one: the fields it edited since
// what it held are merged into the stored record.
void PushMerge::merge_into(PartRun& p, const Record& r, Stored& s, const Seen* se, bool fresh) {
  const bool card = p.part == Part::json_data;
  const std::string& stored_text = stored_text_of(p.pi, r.key, s);
  know_writer(p.pi, r.key, s);
  Json S = parse_json(stored_text);
  Json P = parse_json(r.text);
  if (S.is_discarded() || P.is_discarded()) fail(400, "JSON invalide", "bad_json");
  if (card && versions_to_tidy(r.text)) tidy_versions(P, S.is_object() && S.contains("hist") ? S["hist"] : Json::array());
  const bool by_was = p.delta && r.was;
  std::optional<Json> H;  // what the page held, when its edits are found against it
  if (se && !by_was && !fresh) {
    if (se->hash == s.hash) H = S;
    else if (auto t = kept_base(p.pi, r.key, se->hash)) {
      H = parse_json(*t);
      if (H->is_discarded()) H.reset();
    }
  }
  Edits edits;
  if (by_was) edits = edits_from_was(*r.was, P);
  else if (H) edits = edits_between(*H, P);
  else {
    edits = edits_between(S, P);
    edits.base_known = false;
  }
  Json removed = Json::array();
  if (!p.delta && H && H->is_object() && P.is_object() && H->contains("hist") && P.contains("hist"))
    removed = removed_versions((*H)["hist"], P["hist"]);
  const bool may = content_ok(p.pi, r.key);
  auto res = merge_record(
      S, P, edits, [&](const std::string& f) { return may && !(card && !owner_ && f == "p"); }, text_fields(p.part),
      removed);
  if (former_) {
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
  if (!res.conflicts.empty()) settle_conflicts(p, r, s, S, P, edits, res, edited);
  std::string text = dump_json(res.record);
  const auto h = hash_of(text);
  if (h != s.hash) {
    p.writes.keep_held(r.key, s.hash, s.body_id);  // for the pages that still hold it
    p.writes.body(s.body_id, texts_.emplace_back(std::move(text)));
    if (edited) {
      s.by_user = mine_.by_user;
      s.by_view = mine_.by_view;
      s.at = mine_.at;
      note_flags(p.part, r.key);
    }
    p.writes.record(r.key, next_, h, s);
    s.hash = h;
    s.rev = next_;
    changed_ = true;
  }
  // The page holds its own text until it takes the stored one.
  p.writes.seen(r.key, Seen{s.rev, r.hash});
  if (r.hash != s.hash) {
    if (adopts_) recheck_.emplace_back(p.pi, r.key, r.hash);
    else keep_base(db_, id_, p.part, r.key, r.hash, r.text);
  }
}

// Both changed: the card's lock holder keeps its value, otherwise the later
// push wins; the other value is kept, and both are told.
void PushMerge::settle_conflicts(PartRun& p, const Record& r, Stored& s, const Json& S, const Json& P,
                                 const Edits& edits, MergeResult& res, bool& edited) {
  if (s.by_user.empty()) {
    // Stored as the project was made: the owner's.
    auto q = db_.query("SELECT owner_id FROM projects WHERE id = ?");
    q.with(id_);
    if (q.step()) s.by_user = q.text(0);
  }
  bool pusher_wins = edits.base_known && !former_;
  std::optional<Holder> holder;
  if (p.part == Part::json_data) {
    holder = lock_holder(db_, id_, wire_id(r.key));
    if (holder && holder->session_hash != who_.session_hash) pusher_wins = false;
    if (holder && holder->session_hash == who_.session_hash && !former_) pusher_wins = true;
  }
  if (pusher_wins)
    for (auto& c : res.conflicts) set_field(res.record, c.field, c.ours);
  edited = edited || pusher_wins;
  const bool by_holder = !pusher_wins && holder && holder->session_hash != who_.session_hash;
  const std::string other_user = by_holder ? holder->user_id : s.by_user;
  const std::string other_by = by_holder ? holder->email : display_name(db_, s.by_user);
  const std::string other_at = s.at.empty() ? now_ : s.at;
  const Json& loser = pusher_wins ? S : P;
  const std::string loser_user = pusher_wins ? s.by_user : who_.user_id;
  const std::string loser_by = pusher_wins ? other_by : who_.email;
  const std::string loser_at = pusher_wins ? other_at : now_;
  const bool card = p.part == Part::json_data && res.record.is_object();
  if (card) {
    Json hist = res.record.contains("hist") && res.record["hist"].is_array() ? res.record["hist"] : Json::array();
    res.record["hist"] = union_versions(hist, Json::array({conflict_version(loser, ts_, loser_by, loser_user, loser_at)}));
  } else {
    set_aside(db_, id_, p.part, r.key, loser_user, dump_json(loser), loser_at);
  }
  const std::string title = text_field(res.record, "t");
  // Two pages of one account: the other writer is this writer elsewhere.
  const bool self = other_user == who_.user_id;
  for (auto& c : res.conflicts) {
    Json conflict{{"part", p.rule.name},
                  {"id", p.part == Part::meta ? r.key : wire_id(r.key)},
                  {"title", title},
                  {"field", c.field},
                  {"outcome", pusher_wins ? "took_yours" : "kept_stored"},
                  {"other", Json{{"by", other_by}, {"at", other_at}}}};
    if (self) conflict["other"]["self"] = true;
    if (card) conflict["version_ts"] = ts_;
    // A value set aside is shown in the notice, where its writer finds it.
    const Field& lost = pusher_wins ? c.theirs : c.ours;
    if (!card && lost) conflict["set_aside"] = *lost;
    out_.conflicts.push_back(std::move(conflict));
  }
  const bool other_page = by_holder ? holder->session_hash != who_.session_hash
                          : s.by_view ? s.by_view != view_.id
                                      : other_user != who_.user_id;
  if (other_user.empty() || !other_page) return;
  Json data{{"outcome", pusher_wins ? "yours_in_history" : "yours_kept"}, {"part", p.rule.name}};
  if (self) data["self"] = true;
  // The reader's own value set aside, shown in the notice when short enough to read there.
  if (!card && pusher_wins && res.conflicts.front().theirs) {
    std::string v = dump_json(*res.conflicts.front().theirs);
    if (v.size() <= 4096) data["set_aside"] = *res.conflicts.front().theirs;
  }
  out_.others.push_back({other_user, p.part == Part::json_data ? wire_id(r.key) : std::string(), title, who_.email,
                         now_, dump_json(data)});
}

// Records deleted: only those whose stored text the page held, by a role
// that may delete them; any other comes back to the page.
void PushMerge::drop_records(PartRun& p) {
  auto drop = [&](const std::string& key) {
    p.writes.drop(key, next_);
    changed_ = p.dropped = true;
    owner_keys_changed_ = owner_keys_changed_ || owner_only_key(p.part, key);
  };
  if (!p.delta && p.pl.planned) {
    // Only the records sent changed above: those left out are as read ahead.
    for (const auto& key : p.pl.gone) {
      if (!structure_ok(p.pi, key)) continue;
      drop(key);
      p.stored.erase(key);
    }
  } else if (!p.delta) {
    const auto& pushed_keys = p.pushed_keys();
    for (auto it = p.stored.begin(); it != p.stored.end();) {
      auto se = p.seen.find(it->first);
      if (pushed_keys.count(it->first) || se == p.seen.end() || se->second.hash != it->second.hash ||
          !structure_ok(p.pi, it->first)) {
        ++it;
        continue;
      }
      drop(it->first);
      it = p.stored.erase(it);
    }
  } else {
    for (auto& key : in_.dels[p.pi]) {
      auto it = p.stored.find(key);
      if (it == p.stored.end()) continue;
      auto se = p.seen.find(key);
      if (se != p.seen.end() && se->second.hash == it->second.hash && structure_ok(p.pi, key)) {
        drop(key);
        p.stored.erase(it);
      } else if (adopts_) {
        recheck_.emplace_back(p.pi, key, 0);
      }
    }
  }
}

// The part's order: the one sent, merged with the stored one by who may
// order it, or the stored one with the records added at its end.
void PushMerge::order_part(PartRun& p) {
  const std::size_t pi = p.pi;
  const PartPlan& pl = p.pl;
  auto& order_of = state_.order_of;
  // Nothing added or removed: the stored records are those read ahead,
  // and the order sent is the stored one if the plan found it so.
  if (!p.delta && pl.planned && p.added.empty() && !p.dropped && pl.same_order) {
    if (p.part != Part::meta) view_.orders[order_key(pi)] = as_int(hash_of(pl.sent_text));
    return;
  }
  std::optional<std::vector<std::string>> sent_order;
  if (!p.delta) {
    sent_order.emplace();
    sent_order->reserve(p.pushed.size());
    for (auto& r : p.pushed) sent_order->push_back(r.key);
  } else if (in_.orders[pi]) {
    sent_order = in_.orders[pi];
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
    if (!p.delta) {
      keys_now->reserve(p.stored.size());
      for (auto& [key, s] : p.stored) keys_now->insert(key);
    } else {
      auto q = db_.query("SELECT key FROM records WHERE project_id = ? AND part = ?");
      q.with(id_, static_cast<int>(pi));
      while (q.step()) keys_now->insert(q.text(0));
    }
    return *keys_now;
  };
  auto load_old = [&] {
    if (order_of[pi]) old_order = parse_order(*order_of[pi]);
  };
  // A part grows only up to its limit, whatever each push carries.
  if (!p.added.empty()) check_entries(p.part, !p.delta ? p.stored.size() : exists().size());
  if (sent_order) {
    std::string made;
    const std::string& sent_text = !p.delta && pl.planned ? pl.sent_text : (made = order_text(*sent_order));
    if (p.part != Part::meta) view_.orders[order_key(pi)] = as_int(hash_of(sent_text));
    // The usual push: the same records in the same order. A part sent whole
    // holds the stored keys: no copy of them is made to check.
    auto has = [&](const std::string& key) { return !p.delta ? p.stored.count(key) > 0 : exists().count(key) > 0; };
    bool same = order_of[pi] && *order_of[pi] == sent_text &&
                sent_order->size() == (!p.delta ? p.stored.size() : exists().size());
    for (std::size_t k = 0; same && k < sent_order->size(); ++k) same = has((*sent_order)[k]);
    if (same) return;
    load_old();
    const bool reorders = owner_ || (!p.rule.structure_owner_only && !former_);
    order = reorders ? merge_order(*sent_order, old_order, exists()) : merge_order(old_order, *sent_order, exists());
  } else if (p.dropped || !p.added.empty()) {
    load_old();
    for (auto& k : old_order)
      if (exists().count(k)) order.push_back(k);
    std::unordered_set<std::string> in_order(order.begin(), order.end());
    for (auto& k : p.added)
      if (!in_order.count(k)) order.push_back(k);
  } else {
    return;
  }
  if (order != old_order) {
    save_order(db_, log_, id_, p.part, order);
    changed_ = true;
  }
}

}  // namespace

}  // namespace store

PushOutcome merge_push(Db& db, const std::string& id, Role role, const Principal& who, const Incoming& in,
                       Standing standing, PushRead* ahead) {
  return store::PushMerge(db, id, role, who, in, standing, ahead).run();
}

}  // namespace vs
