// Projects and their members, under /api/projects. Every route that names a
// project declares the role it needs.
#include "app.hpp"
#include "events.hpp"
#include "project/project_store.hpp"
#include "roles.hpp"
#include "util.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>
#include <cerrno>
#include <cstdlib>

namespace vs {

namespace {

// Pushes and creations of one account being read or merged at once in this
// instance. What they cost (a body of up to --max-project-body each, and a
// worker) is this process's memory and this process's workers, so the count
// is kept here: a count in the store would add writes to every push and
// bound nothing that one instance holds.
class PushSlots {
 public:
  using Slot = std::shared_ptr<void>;
  // Called once: with a slot, or with null when none came in time. Never
  // on the stack of wait() itself.
  using Then = std::function<void(Slot)>;

  void set_cap(int n) { cap_ = n; }

  // A slot free now, or null.
  Slot enter(const std::string& user_id) {
    std::lock_guard lk(mu_);
    auto& a = accounts_[user_id];
    if (a.in_flight >= cap_ || !a.waiting.empty()) {
      if (a.in_flight == 0 && a.waiting.empty()) accounts_.erase(user_id);
      return nullptr;
    }
    ++a.in_flight;
    return slot(user_id);
  }

  // The next slot of the account that frees within `patience`, in the order asked.
  void wait(const std::string& user_id, std::chrono::milliseconds patience, Then then) {
    {
      std::lock_guard lk(mu_);
      accounts_[user_id].waiting.push_back({std::chrono::steady_clock::now() + patience, std::move(then)});
      if (!expirer_.joinable()) expirer_ = std::thread([this] { expire(); });
    }
    cv_.notify_one();
  }

 private:
  struct Waiter {
    std::chrono::steady_clock::time_point until;
    Then then;
  };
  struct Account {
    int in_flight = 0;
    std::deque<Waiter> waiting;
  };
  struct Held {
    Held(PushSlots* s, std::string u) : slots(s), user_id(std::move(u)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { slots->leave(user_id); }
    PushSlots* slots;
    std::string user_id;
  };
  Slot slot(const std::string& user_id) { return std::make_shared<Held>(this, user_id); }

  // A freed slot goes to the account's first waiter, if any.
  void leave(const std::string& user_id) {
    Then next;
    Slot handed;
    {
      std::lock_guard lk(mu_);
      auto it = accounts_.find(user_id);
      if (it == accounts_.end()) return;
      auto& a = it->second;
      if (!a.waiting.empty()) {
        next = std::move(a.waiting.front().then);
        a.waiting.pop_front();
        handed = slot(user_id);
      } else if (--a.in_flight <= 0) {
        accounts_.erase(it);
      }
    }
    if (next) next(std::move(handed));
  }

  // Waiters whose time ran out are told so.
  void expire() {
    std::unique_lock lk(mu_);
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      auto soonest = std::chrono::steady_clock::time_point::max();
      std::vector<Then> late;
      for (auto it = accounts_.begin(); it != accounts_.end();) {
        auto& q = it->second.waiting;
        for (auto w = q.begin(); w != q.end();) {
          if (w->until <= now) {
            late.push_back(std::move(w->then));
            w = q.erase(w);
          } else {
            soonest = std::min(soonest, w->until);
            ++w;
          }
        }
        if (q.empty() && it->second.in_flight == 0) it = accounts_.erase(it);
        else ++it;
      }
      if (!late.empty()) {
        lk.unlock();
        for (auto& t : late) t(nullptr);
        late.clear();
        lk.lock();
        continue;
      }
      if (soonest == std::chrono::steady_clock::time_point::max()) cv_.wait(lk);
      else cv_.wait_until(lk, soonest);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Account> accounts_;
  int cap_ = 4;
  std::thread expirer_;
};

PushSlots& push_slots() {
  static auto* slots = new PushSlots;  // never destroyed: its thread and the requests outlive main's objects
  return *slots;
}

constexpr int kPushRetryAfter = 2;  // seconds
// How long a push waits for one of its account's slots, its worker let go meanwhile.
constexpr std::chrono::milliseconds kPushPatience{5000};

[[noreturn]] void too_many_pushes(Ctx& c) {
  c.res.set_header("Retry-After", std::to_string(kPushRetryAfter));
  fail(503, "trop d'envois de projets en cours pour ce compte, réessaie dans un instant", "too_many_pushes");
}

// Runs `rest` holding one of the account's push slots: the one its body's
// admission took, else one free now, else the first to free in a short
// while; none: 503 with Retry-After.
void with_push_slot(Ctx& c, std::function<void(Ctx&)> rest) {
  if (c.admitted()) return rest(c);
  if (auto slot = push_slots().enter(c.me().user_id)) return rest(c);
  auto resume = c.suspend();
  push_slots().wait(c.me().user_id, kPushPatience, [resume, rest = std::move(rest)](PushSlots::Slot slot) {
    resume([slot = std::move(slot), rest](Ctx& c) {
      if (!slot) too_many_pushes(c);
      rest(c);
    });
  });
}

// Before a large body is read: whether this account may push to the project
// at all, as update_project decides (a writer, or a former writer whose
// words the push would keep), with the refusals it would answer.
void check_may_push(Db& db, const std::string& id, const Principal& me) {
  std::optional<Role> mine;
  {
    auto q = db.query("SELECT role FROM members WHERE project_id = ? AND user_id = ?");
    q.with(id, me.user_id);
    if (q.step()) mine = role_of(q.view(0));
  }
  if (mine) {
    check_role(mine, kWriters);
    return;
  }
  if (was_served(db, id, me)) {
    auto q = db.query("SELECT role, kept_at FROM former_members WHERE project_id = ? AND user_id = ?");
    q.with(id, me.user_id);
    const bool keeps = !q.step() || (q.is_null(1) && q.view(0) != "viewer");
    if (keeps) return;
  }
  fail(403, "accès refusé", "not_member");
}

// A large body's slot is taken before it is read, and not waited for: its
// sender has not sent it yet, and tries again after Retry-After.
PushSlots::Slot slot_now(Ctx& c) {
  auto slot = push_slots().enter(c.me().user_id);
  if (!slot) too_many_pushes(c);
  return slot;
}

std::shared_ptr<void> admit_push(Ctx& c) {
  check_may_push(c.db(), c.param(1), c.me());
  return slot_now(c);
}

// Any signed-in account may make a project.
std::shared_ptr<void> admit_creation(Ctx& c) { return slot_now(c); }

void create_project_now(Ctx& c) {
  const auto& me = c.me();
  Incoming in = parse_project_body(c.req.body);
  std::string nom = in.nom.value_or("");
  if (nom.empty()) nom = "Nouveau projet";
  std::string type = in.parts[static_cast<int>(Part::type)] ? in.type_text : "libre";

  auto& db = c.db();
  auto id = new_id("p_");
  auto now = now_iso();
  Tx tx(db);
  db.query(
        "INSERT INTO projects (id, owner_id, nom, type, json_data, notes, montages, characters, objects, timeline, "
        "meta, editor_access, share_all, catalogue, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, '', '', '', '', '', '', '', '', 0, 1, ?, ?)")
      .with(id, me.user_id, nom, type, now, now)
      .run();
  db.query("INSERT INTO members (project_id, user_id, role, created_at) VALUES (?, ?, 'owner', ?)")
      .with(id, me.user_id, now)
      .run();
  store_new_project(db, id, in);
  auto text = project_text(db, id, "owner", &me, "{\"project\":", "}");
  tx.commit();
  c.raw_json(std::move(text));
}

// The answer to a push: what the page holds that differs from the store,
// the conflicts, and the revision it now stands on.
std::string push_answer(const std::string& id, const std::string& updated_at, const PushOutcome& out) {
  return "{\"ok\":true,\"id\":" + dump_json(Json(id)) + ",\"updated_at\":" + dump_json(Json(updated_at)) +
         ",\"rev\":" + std::to_string(out.rev) + ",\"changes\":" + out.changes +
         ",\"conflicts\":" + dump_json(out.conflicts) + "}";
}

// Only the keys sent are merged: a sheet save ({meta, nom}) keeps the cards.
// Each record is merged field by field with what this page held (see
// project/project_store.hpp); what only the owner may change is kept as
// stored for anyone else and answered back.
void update_project_now(Ctx& c) {
  const auto& me = c.me();
  auto id = c.param(1);
  Incoming in = parse_project_body(c.req.body);
  if (in.nom && in.nom->empty()) fail(400, "titre vide", "empty_title");
  auto done = push_project(c.db(), id, me, in);
  if (done.refused) {
    c.json(Json{{"error", "accès refusé"}, {"code", "not_member"}, {"kept", done.kept}}, 403);
    return;
  }
  c.raw_json(push_answer(id, done.updated_at, done.out));
}

void create_project(Ctx& c) { with_push_slot(c, create_project_now); }
void update_project(Ctx& c) { with_push_slot(c, update_project_now); }

// One entry per membership, in the order the projects were made.
void list_projects(Ctx& c) {
  auto& db = c.db();
  auto q = db.query(
      "SELECT p.id, p.nom, m.role, p.type, p.catalogue, p.share_all, p.updated_at, p.created_at, p.owner_id, "
      "u.email FROM members m JOIN projects p ON p.id = m.project_id JOIN users u ON u.id = p.owner_id "
      "WHERE m.user_id = ? ORDER BY p.created_at, p.id");
  q.with(c.me().user_id);
  Json list = Json::array();
  while (q.step())
    list.push_back(Json{{"id", q.text(0)}, {"nom", q.text(1)}, {"role", q.text(2)}, {"type", q.text(3)},
                        {"catalogue", q.integer(4) != 0}, {"share_all", q.integer(5) != 0},
                        {"updated_at", q.text(6)}, {"created_at", q.text(7)}, {"owner_id", q.text(8)},
                        {"owner_email", q.text(9)}});
  c.json(Json{{"projects", list}});
}

// Opening a project remembers what this session was served of it.
void get_project(Ctx& c) {
  auto& db = c.db();
  auto id = c.param(1);
  Tx tx(db);
  auto text = project_text(db, id, role_name(c.checked_role()), &c.me(), "{\"project\":", "}");
  tx.commit();
  c.raw_json(std::move(text));
}

// What changed since this page was last served the project (and, with
// `?since=REV`, since that revision of the page's own copy).
void project_changes(Ctx& c) {
  auto& db = c.db();
  auto id = c.param(1);
  std::optional<std::int64_t> since;
  if (c.req.has_param("since")) {
    const auto raw = c.req.get_param_value("since");
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(raw.c_str(), &end, 10);
    if (raw.empty() || *end || errno || v < 0) fail(400, "révision « since » invalide", "bad_since");
    since = v;
  }
  Tx tx(db, Tx::Project{id});
  auto text = changes_text(db, id, c.me(), since);
  tx.commit();
  c.raw_json(std::move(text));
}

void delete_project(Ctx& c) {
  auto& db = c.db();
  Tx tx(db);
  db.query("DELETE FROM projects WHERE id = ?").with(c.param(1)).run();  // members and the rest cascade
  tx.commit();
  c.no_content();
}

// Sharing with publishers, kept in step with the sheet's share_all.
void set_share_mode(Ctx& c) {
  auto on = c.opt_bool("on");
  if (!on) fail(400, "champ manquant : on", "missing_field");
  auto& db = c.db();
  auto id = c.param(1);
  Tx tx(db);
  set_meta_key(db, id, c.me(), "share_all", Json(*on));
  auto now = now_iso();
  db.query("UPDATE projects SET share_all = ?, updated_at = ? WHERE id = ?").with(*on, now, id).run();
  tx.commit();
  c.json(Json{{"ok", true}, {"share_all", *on}, {"updated_at", now}});
}

// The push route's check: a writer, or someone this session served the
// project to (removed since), whom the push itself answers, keeping a
// former writer's words once. The push reads the role again in its own
// transaction: the member may have been removed meanwhile.
void check_pusher(Ctx& c) {
  auto& db = c.db();
  auto id = c.param(1);
  std::optional<Role> mine;
  {
    auto q = db.query("SELECT role FROM members WHERE project_id = ? AND user_id = ?");
    q.with(id, c.me().user_id);
    if (q.step()) mine = role_of(q.view(0));
  }
  if (!mine && was_served(db, id, c.me())) return;
  c.role = check_role(mine, kWriters);
}

void list_members(App& app, Ctx& c) {
  auto& db = c.db();
  auto id = c.param(1);
  Tx tx(db, Tx::Read);
  auto q = db.query(
      "SELECT m.user_id, u.email, m.role FROM members m JOIN users u ON u.id = m.user_id WHERE m.project_id = ? "
      "ORDER BY m.role <> 'owner', m.created_at, u.email");
  q.with(id);
  Json members = Json::array();
  while (q.step()) members.push_back(Json{{"user_id", q.text(0)}, {"email", q.text(1)}, {"role", q.text(2)}});
  auto invites = pending_invites(app, db, id, c.checked_role() == Role::owner);
  tx.commit();
  c.json(Json{{"members", members}, {"invites", invites}});
}

}  // namespace

void add_project_routes(Router& r, App& app) {
  const std::string base = kApi + "/projects";
  const std::string one = base + "/([^/]+)";
  const auto big = server_limits().max_project_body;
  push_slots().set_cap(app.settings.pushes_per_account);
  r.add({
      {Method::get, base, Auth::required, Need::none, "list_projects", list_projects},
      {Method::post_raw, base, Auth::required, Need::none, "create_project", create_project, big, admit_creation},
      {Method::get, one, Auth::required, Need::member, "get_project", get_project},
      {Method::put_raw, one, Auth::required, Need::editor, "update_project", update_project, big, admit_push, {},
       check_pusher},
      {Method::get, one + "/changes", Auth::required, Need::member, "project_changes", project_changes},
      {Method::del, one, Auth::required, Need::owner, "delete_project", delete_project},
      {Method::put, one + "/share-mode", Auth::required, Need::owner, "set_share_mode", set_share_mode},
      {Method::get, one + "/members", Auth::required, Need::member, "list_members",
       with_app(app, list_members)},
  });

  app.export_sections.emplace_back("projects", [](Db& db, const Principal& me) {
    Json list = Json::array();
    std::vector<std::string> ids;
    {
      auto q = db.query("SELECT id FROM projects WHERE owner_id = ? ORDER BY created_at, id");
      q.with(me.user_id);
      while (q.step()) ids.push_back(q.text(0));
    }
    for (auto& id : ids) list.push_back(Json::parse(project_text(db, id, "owner")));
    return list;
  });
  app.export_sections.emplace_back("memberships", [](Db& db, const Principal& me) {
    Json list = Json::array();
    auto q = db.query(
        "SELECT m.project_id, p.nom, m.role, m.created_at FROM members m JOIN projects p ON p.id = m.project_id "
        "WHERE m.user_id = ? ORDER BY m.created_at, m.project_id");
    q.with(me.user_id);
    while (q.step())
      list.push_back(Json{{"project_id", q.text(0)}, {"nom", q.text(1)}, {"role", q.text(2)}, {"joined_at", q.text(3)}});
    return list;
  });
}

}  // namespace vs
