// What pages are answered: the whole project, the changes a page does not
// hold, and a push as a whole.
#include "internal.hpp"

#include "../events.hpp"

#include <algorithm>
#include <limits>

namespace vs {

namespace store {

std::string ChangeList::text() const {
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

// Everything the page does not hold as stored (records changed since its
// last answer, the `recheck` ones it was just found to hold otherwise,
// removals and orders), remembered as served to it from now on. `since`:
// the revision the page's own copy is at; whatever changed after it is sent
// whether or not the view holds it (an answer the page never read).
ChangeList collect_changes(Db& db, WriteLog& log, const std::string& id, View& view, std::int64_t rev,
                           const Recheck& recheck, std::optional<std::int64_t> since) {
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
    PartWrites writes(db, log, id, static_cast<Part>(pi), view);
    for (auto& [key, se] : served[pi]) writes.seen(key, se);
    writes.flush();
    for (auto& key : cl.del[pi]) {
      log.seen(view.id, static_cast<Part>(pi), key);
      db.query("DELETE FROM seen WHERE view_id = ? AND part = ? AND key = ?").with(view.id, static_cast<int>(pi), key).defer();
      view.touched = true;
    }
  }
  view.synced = rev;
  save_view(db, view);
  return cl;
}

}  // namespace store

using namespace store;

std::string changes_text(Db& db, const std::string& id, const Principal& who, std::optional<std::int64_t> since) {
  Opened opened = open_view(db, who, id);
  // A page the service never served (a view forgotten, another session) holds
  // nothing it knows of: it must read the project whole, or deletions go unsaid.
  if (opened.made) return "{\"rev\":" + std::to_string(opened.rev) + ",\"unserved\":true}";
  WriteLog not_kept;  // no push state follows an answer
  auto cl = collect_changes(db, not_kept, id, opened.view, opened.rev, {}, since);
  return "{\"rev\":" + std::to_string(opened.rev) + ",\"changes\":" + cl.text() + "}";
}

bool was_served(Db& db, const std::string& id, const Principal& who) {
  auto q = db.query("SELECT 1 FROM views WHERE session_hash = ? AND project_id = ?");
  q.with(who.session_hash, id);
  return q.step();
}

namespace {

// A record as answered, with what the page is then noted to hold.
struct Served {
  std::int64_t rev;
  std::uint64_t hash;
  std::string body;
};
using ServedRecords = std::array<std::unordered_map<std::string, Served>, kParts>;
using Answered = std::vector<std::pair<std::size_t, std::string>>;  // (part, key or order text)

// Every part's records in its stored order (the type's is answered from the
// project row); `served` and `orders` note what was answered.
void write_parts(std::string& out, ServedRecords& recs, std::array<std::string, kParts>& order_texts, Answered& served,
                 Answered& orders) {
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
}

// The texts answered remembered as served to the page, every other record
// it held forgotten.
void remember_served(Db& db, const std::string& id, const Principal& who, const ServedRecords& recs,
                     const Answered& served, const Answered& orders, std::int64_t rev) {
  View view = view_of(db, who, id);
  WriteLog not_kept;  // every seen row of the page rewritten: no push state follows
  not_kept.unlisted();
  db.query("DELETE FROM seen WHERE view_id = ?").with(view.id).defer();
  view.touched = true;
  for (std::size_t at = 0; at < served.size();) {  // `served` runs part by part
    const std::size_t pi = served[at].first;
    PartWrites writes(db, not_kept, id, static_cast<Part>(pi), view);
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

}  // namespace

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

  ServedRecords recs;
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
  Answered served;  // (part, key) of every record answered
  Answered orders;  // (part, order text) answered
  write_parts(out, recs, order_texts, served, orders);
  out += tail;
  out += after;

  if (served_to) remember_served(db, id, *served_to, recs, served, orders, rev);
  return out;
}

namespace {

// The other writers of conflicts hear of them on the bell.
void notify_others(Db& db, NotifyBatch& batch, const PushOutcome& out) {
  for (auto& o : out.others) batch.add(db, o.user_id, o.card_id, o.by, o.title, o.data);
  batch.announce(db);
}

// Removed since this page opened the project: a writer's words are kept
// once, as copies beside the stored texts, and the owner is told; every
// later push, and any of a viewer, is refused with nothing kept.
PushDone refuse_former(Db& db, const std::string& id, const Principal& who, const Incoming& in, NotifyBatch& batch,
                       PushRead* ahead) {
  std::string role;
  bool kept_before = false;
  {
    auto q = db.query("SELECT role, kept_at FROM former_members WHERE project_id = ? AND user_id = ?");
    q.with(id, who.user_id);
    if (q.step()) {
      role = q.text(0);
      kept_before = !q.is_null(1);
    }
  }
  PushDone done;
  done.refused = true;
  done.kept = !kept_before && role != "viewer";
  if (!done.kept) return done;
  auto out = merge_push(db, id, Role::editor, who, in, Standing::former, ahead);
  db.query(
        "INSERT INTO former_members (project_id, user_id, role, removed_at, kept_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (project_id, user_id) DO UPDATE SET kept_at = excluded.kept_at")
      .with(id, who.user_id, role.empty() ? std::string("editor") : role, now_iso(), now_iso())
      .run();
  auto q = db.query("SELECT owner_id FROM projects WHERE id = ?");
  q.with(id);
  if (!out.conflicts.empty() && q.step() && q.text(0) != who.user_id)
    out.others.push_back({q.text(0), "", "", who.email, now_iso(), R"({"outcome":"former_kept"})"});
  notify_others(db, batch, out);
  done.out = std::move(out);
  return done;
}

}  // namespace

PushDone push_project(Db& db, const std::string& id, const Principal& who, const Incoming& in) {
  // Read before the project's transaction, which on SQLite holds the write
  // lock of every project: the merge then reads again only what changed.
  auto ahead = read_ahead(db, id, who, in);
  Tx tx(db, Tx::Project{id});
  NotifyBatch batch("sync_conflict", id);
  // The members, read once: the writer's role, and who hears of the change.
  std::vector<std::string> members;
  std::optional<Role> mine;
  {
    auto q = db.query("SELECT user_id, role FROM members WHERE project_id = ?");
    q.with(id);
    while (q.step()) {
      members.push_back(q.text(0));
      if (q.view(0) == who.user_id) mine = role_of(q.view(1));
    }
  }
  if (!mine && was_served(db, id, who)) {
    PushDone done = refuse_former(db, id, who, in, batch, ahead.get());
    tx.commit();
    batch.deliver();
    return done;
  }
  Role role = check_role(mine, kWriters);
  PushDone done;
  done.out = merge_push(db, id, role, who, in, Standing::member, ahead.get());
  const PushOutcome& out = done.out;
  bool changed = out.changed;
  if (role == Role::owner && in.nom) {
    changed = db.query("UPDATE projects SET nom = ? WHERE id = ? AND nom <> ?").with(*in.nom, id, *in.nom).run() > 0 ||
              changed;
  }
  done.updated_at = out.updated_at;  // as read by the merge, in this transaction
  if (changed) {
    done.updated_at = now_iso();
    db.query("UPDATE projects SET updated_at = ? WHERE id = ?").with(done.updated_at, id).defer();
  }
  notify_others(db, batch, out);
  std::string event;
  if (out.changed)
    event = store_event(db, members, Json{{"type", "project_changed"}, {"project_id", id}, {"rev", out.rev}, {"page", who.page}});
  tx.commit();
  keep_push_state(ahead.get());
  batch.deliver();
  if (!event.empty()) event_hub().deliver(members, event);
  return done;
}

}  // namespace vs
