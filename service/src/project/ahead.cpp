// What a push reads of its project before and while it merges: the state
// read ahead of the write lock, the plan of what stays as it is, and the
// states kept between a page's pushes.
#include "internal.hpp"

#include <algorithm>
#include <list>
#include <mutex>

namespace vs {

namespace store {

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
    q.bind(i++, id);
    q.bind(i++, whole_parts);
    q.bind(i++, id);
    i = puts.bind(q, i);
    q.bind(i++, id);
    i = dels.bind(q, i);
    q.bind(i++, view_id);
    q.bind(i++, whole_parts);
    q.bind(i++, view_id);
    i = puts.bind(q, i);
    q.bind(i++, view_id);
    i = dels.bind(q, i);
    q.bind(i++, id);
    q.bind(i++, parts);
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

namespace {

// The state of a project as a page's last push left it, kept for that page's
// next push, which then reads only its stamp: at 2,000 cards the read of
// every record and every seen row cost more than the rest of a one-card push
// together. The store stays the truth: a state is taken only while its stamp
// is the stored one, and a page takes its own state out while it pushes, so
// that two of its pushes never share one. The oldest go past a budget.
class KeptStates {
 public:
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

std::optional<Kept> state_after(Db& db, const std::string& id, const Incoming& in, const PushParts& pp,
                                const WriteLog& log, PushState& state) {
  if (!log.usable() || pp.parts != pp.whole) return std::nullopt;
  // A push that rewrote much of the project (a whole book sent anew) has
  // spent far longer under the lock than one more read of the whole state.
  if (log.keys() > kMaxLoggedKeys) {
    state = PushState{};
    read_state(db, id, log.view_id(), in, pp, state);
  } else {
    for (std::size_t pi = 0; pi < kParts; ++pi) {
      if (!((pp.parts >> pi) & 1)) {
        if (!log.records(pi).empty() || !log.seen_keys(pi).empty() || log.order_written(pi)) return std::nullopt;
        continue;
      }
      auto& stored = state.stored_of[pi];
      for (const auto& key : log.records(pi)) {
        auto q = db.query("SELECT rev, hash, body_id FROM records WHERE project_id = ? AND part = ? AND key = ?");
        q.with(id, static_cast<int>(pi), key);
        if (q.step()) stored.insert_or_assign(key, Stored{q.integer(0), as_hash(q.integer(1)), q.integer(2), {}, 0, {}, false});
        else stored.erase(key);
      }
      // As a read ahead finds them: who wrote a record is read when merged.
      for (auto& [key, st] : stored)
        if (st.writer_known) st = Stored{st.rev, st.hash, st.body_id, {}, 0, {}, false};
      auto& seen = state.seen_of[pi];
      for (const auto& key : log.seen_keys(pi)) {
        auto q = db.query("SELECT rev, hash FROM seen WHERE view_id = ? AND part = ? AND key = ?");
        q.with(log.view_id(), static_cast<int>(pi), key);
        if (q.step()) seen.insert_or_assign(key, Seen{q.integer(0), as_hash(q.integer(1))});
        else seen.erase(key);
      }
      if (log.order_written(pi)) {
        auto q = db.query("SELECT keys FROM record_order WHERE project_id = ? AND part = ?");
        q.with(id, static_cast<int>(pi));
        if (q.step()) state.order_of[pi] = q.text(0);
        else state.order_of[pi].reset();
      }
      state.body_of[pi].clear();
    }
  }
  Kept k;
  {
    auto q = db.query("SELECT p.rev, v.gen, v.used_at FROM projects p JOIN views v ON v.id = ? WHERE p.id = ?");
    q.with(log.view_id(), id);
    if (!q.step()) return std::nullopt;
    k.stamp = Stamp{q.integer(0), log.view_id(), q.integer(1), q.text(2)};
  }
  k.parts = pp.parts;
  k.state = std::move(state);
  return k;
}

}  // namespace store

using namespace store;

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

}  // namespace vs
