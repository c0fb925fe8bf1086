// Writing together: card locks, presence and chat under /api/projects/{id},
// the bell under /api/follows/notifs and the event stream under /api/events.
// Everything lives in the database, so that instances sharing it agree.
#include "app.hpp"
#include "events.hpp"
#include "roles.hpp"
#include "util.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace vs {

namespace {

// A lock lives 40 seconds past its last take or heartbeat: taken at 10:00:00 it ends at 10:00:40,
// and a heartbeat at 10:00:30 moves that to 10:01:10. A client that vanishes thus frees its card
// without any clean-up, because readers compare `expires_at` with the current time.
constexpr std::chrono::seconds kLease{40};
// Someone counts as present for 25 seconds after the last beat, so clients have to beat more often
// than that to stay listed.
constexpr std::chrono::seconds kPresenceWindow{25};
constexpr std::size_t kMaxMessageChars = 4000;
constexpr int kMaxMessages = 500;
constexpr int kMaxNotifs = 200;

// A card id comes back in every lock list and event: text that could not be
// written back as JSON, or that holds control characters (C0, DEL, and C1,
// which UTF-8 writes C2 80 to C2 9F), is refused here.
std::string card_param(const Ctx& c, std::size_t i) {
  // The limit of 200 is in bytes, not characters. Running the UTF-8 check first matters for the
  // loop below, which reads lead bytes without testing the sequence again.
  auto card = c.param(i);
  bool ok = !card.empty() && card.size() <= 200 && valid_utf8(card);
  for (std::size_t k = 0; ok && k < card.size(); ++k) {
    auto ch = static_cast<unsigned char>(card[k]);
    // The last byte has no successor, so 0 stands in and cannot fall in the 80 to 9F range.
    auto next = k + 1 < card.size() ? static_cast<unsigned char>(card[k + 1]) : 0;
    // In valid UTF-8 the byte C2 can only be a lead byte, so looking at the next one is enough: C2
    // 85 is refused, while C2 A0 (a no-break space) and C3 A9 (é) pass.
    ok = ch >= 0x20 && ch != 0x7f && !(ch == 0xC2 && next >= 0x80 && next <= 0x9F);
  }
  if (!ok) fail(400, "cartouche invalide", "bad_card");
  return card;
}

// The one shape in which a lock leaves the server, shared by take, heartbeat, conflict answers and
// the list. The session hash is deliberately not a parameter: it stays on the server side.
Json lock_json(const std::string& card, const std::string& email, const std::string& expires) {
  return Json{{"card_id", card}, {"user_email", email}, {"expires_at", expires}};
}

struct Holder {
  std::string session_hash, user_id, email, expires_at;
};

// Returns the lock only while its lease runs. An expired row may still sit in the table, and it
// counts here as no lock. The comparison is made on timestamp text, so `now` must have the same
// format as the stored values, which `now_iso` and `iso_in` supply.
std::optional<Holder> live_holder(Db& db, const std::string& project, const std::string& card, const std::string& now) {
  auto q = db.query(
      "SELECT l.session_hash, l.user_id, u.email, l.expires_at FROM card_locks l JOIN users u ON u.id = l.user_id "
      "WHERE l.project_id = ? AND l.card_id = ? AND l.expires_at > ?");
  q.with(project, card, now);
  if (!q.step()) return std::nullopt;
  return Holder{q.text(0), q.text(1), q.text(2), q.text(3)};
}

// The event names the card but not its new state, and it is the same for a take and a release, so
// a receiver has to read the lock list again. Callers commit their own change first, otherwise
// that reading could still find the old state.
void lock_event(Db& db, const std::string& project, const std::string& card) {
  publish_event(db, project_member_ids(db, project), Json{{"type", "lock"}, {"project_id", project}, {"card_id", card}});
}

void take_lock(Ctx& c) {
  const auto& me = c.me();
  auto id = c.param(1);
  auto card = card_param(c, 2);
  auto& db = c.db();
  auto now = now_iso();
  auto expires = iso_in(kLease);
  Tx tx(db, Tx::Fleeting);
  // The holder is looked up in the same transaction as the write below, so the decision and the
  // upsert belong together.
  auto holder = live_holder(db, id, card, now);
  // Ownership goes by session, not by account: the same person signed in twice gets a 409 from the
  // second session while the first one holds the card.
  if (holder && holder->session_hash != me.session_hash) {
    tx.commit();
    Json j{{"error", holder->email + " édite cette cartouche"},
           {"code", "locked"},
           {"lock", lock_json(card, holder->email, holder->expires_at)}};
    c.json(j, 409);
    return;
  }
  // There is one row per project and card. Getting here means the row is absent, expired or
  // already this session's, so overwriting it takes nothing from a live holder. A renewal also
  // resets `created_at`.
  db.query(
        "INSERT INTO card_locks (project_id, card_id, user_id, session_hash, created_at, expires_at) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (project_id, card_id) DO UPDATE SET user_id = excluded.user_id, "
        "session_hash = excluded.session_hash, created_at = excluded.created_at, expires_at = excluded.expires_at")
      .with(id, card, me.user_id, me.session_hash, now, expires)
      .run();
  tx.commit();
  if (!holder) lock_event(db, id, card);  // a renewal by the holder changes nothing others see
  c.json(Json{{"ok", true}, {"lock", lock_json(card, me.email, expires)}});
}

// Only the caller's session's own live lock is renewed; anything else is 409.
void heartbeat(Ctx& c) {
  // Unlike `take_lock`, this never creates a row. The lease test in the UPDATE keeps an expired
  // lock from being revived: the client must take it again, which also announces it to the others.
  const auto& me = c.me();
  auto id = c.param(1);
  auto card = card_param(c, 2);
  auto& db = c.db();
  auto now = now_iso();
  auto expires = iso_in(kLease);
  Tx tx(db, Tx::Fleeting);
  int n = db.query(
                "UPDATE card_locks SET expires_at = ? WHERE project_id = ? AND card_id = ? AND session_hash = ? "
                "AND expires_at > ?")
              .with(expires, id, card, me.session_hash, now)
              .run();
  // Zero rows means the lock expired, was released or now belongs to another session. Since this
  // session's live lock would have matched the UPDATE, a holder found here is another session;
  // with none, the answer carries no `lock` field.
  if (n == 0) {
    auto holder = live_holder(db, id, card, now);
    tx.commit();
    Json j{{"error", "verrou perdu"}, {"code", "lock_lost"}};
    if (holder) j["lock"] = lock_json(card, holder->email, holder->expires_at);
    c.json(j, 409);
    return;
  }
  tx.commit();
  c.json(Json{{"ok", true}, {"lock", lock_json(card, me.email, expires)}});
}

// A release by anyone but the holding session changes nothing.
void release(Ctx& c) {
  const auto& me = c.me();
  auto id = c.param(1);
  auto card = card_param(c, 2);
  auto& db = c.db();
  Tx tx(db, Tx::Fleeting);
  // The lease is not tested, so a row of this session that has expired but was not replaced is
  // removed too and counts as released. If another session took the card meanwhile, the hash no
  // longer matches and its lock stays.
  int n = db.query("DELETE FROM card_locks WHERE project_id = ? AND card_id = ? AND session_hash = ?")
              .with(id, card, me.session_hash)
              .run();
  tx.commit();
  // Sent after the commit, and only if a row went away, so that repeated releases do not wake the
  // other members.
  if (n > 0) lock_event(db, id, card);
  c.json(Json{{"ok", true}, {"released", n > 0}});
}

void list_locks(Ctx& c) {
  const auto& me = c.me();
  auto id = c.param(1);
  auto& db = c.db();
  Tx tx(db, Tx::Read);
  auto q = db.query(
      "SELECT l.card_id, u.email, l.expires_at, l.session_hash, l.user_id FROM card_locks l "
      "JOIN users u ON u.id = l.user_id WHERE l.project_id = ? AND l.expires_at > ? ORDER BY l.card_id");
  q.with(id, now_iso());
  Json locks = Json::array();
  while (q.step()) {
    Json l = lock_json(q.text(0), q.text(1), q.text(2));
    l["user_id"] = q.text(4);
    // True only for the session asking. A lock held by the same account in another session has the
    // caller's `user_id` but `mine` false, which lets a client tell the two apart.
    l["mine"] = q.view(3) == me.session_hash;
    locks.push_back(std::move(l));
  }
  tx.commit();
  c.json(Json{{"locks", locks}});
}

// Callers open the transaction. The test is strict: at 10:00:25 a beat from 10:00:00 is already
// out.
Json present_list(Db& db, const std::string& id) {
  auto q = db.query(
      "SELECT p.user_id, u.email FROM presence p JOIN users u ON u.id = p.user_id "
      "WHERE p.project_id = ? AND p.seen_at > ? ORDER BY u.email");
  q.with(id, iso_time(Clock::now() - kPresenceWindow));
  Json list = Json::array();
  while (q.step()) list.push_back(Json{{"user_id", q.text(0)}, {"user_email", q.text(1)}});
  return list;
}

void beat_presence(Ctx& c) {
  const auto& me = c.me();
  auto id = c.param(1);
  auto& db = c.db();
  Tx tx(db, Tx::Fleeting);
  // One row per project and person, so several tabs or devices of one account show up as a single
  // presence.
  db.query(
        "INSERT INTO presence (project_id, user_id, seen_at) VALUES (?, ?, ?) "
        "ON CONFLICT (project_id, user_id) DO UPDATE SET seen_at = excluded.seen_at")
      .with(id, me.user_id, now_iso())
      .run();
  // Read after the upsert and before the commit, so the caller's own fresh beat is part of the
  // answer.
  auto list = present_list(db, id);
  tx.commit();
  c.json(Json{{"present", list}});
}

void get_presence(Ctx& c) {
  auto id = c.param(1);
  auto& db = c.db();
  Tx tx(db, Tx::Read);
  auto list = present_list(db, id);
  tx.commit();
  c.json(Json{{"present", list}});
}

// A null `to_id` marks a message to the whole project; otherwise it holds the one recipient's user
// id.
Json message_json(const std::string& id, const std::string& from_id, const std::string& from_email,
                  const std::optional<std::string>& to_id, const std::string& text, const std::string& at) {
  return Json{{"id", id},     {"from_id", from_id}, {"from_email", from_email},
              {"to_id", to_id ? Json(*to_id) : Json(nullptr)}, {"text", text}, {"created_at", at}};
}

// The whole-project messages and the caller's private ones, oldest first.
void get_messages(Ctx& c) {
  const auto& me = c.me();
  auto id = c.param(1);
  std::string since;
  if (c.req.has_param("since")) {
    auto raw = c.req.get_param_value("since");
    if (!raw.empty()) {
      auto t = parse_iso(raw);
      if (!t) fail(400, "date « since » invalide", "bad_since", "ISO-8601 attendu");
      // The date is parsed and written back so that it has the format of the stored times, because
      // the query compares them as text. Without a `since`, the string stays empty, sorts before
      // any timestamp and lets the whole history through.
      since = iso_time(*t);
    }
  }
  auto& db = c.db();
  Tx tx(db, Tx::Read);
  // Taken before the messages are read, so it does not run ahead of what the list covers.
  auto server_time = now_iso();
  auto q = db.query(
      "SELECT m.id, m.from_id, u.email, m.to_id, m.text, m.created_at FROM messages m "
      "JOIN users u ON u.id = m.from_id WHERE m.project_id = ? AND m.created_at > ? "
      "AND (m.to_id IS NULL OR m.from_id = ? OR m.to_id = ?) ORDER BY m.created_at DESC LIMIT ?");
  // Descending order makes the limit keep the newest rows: of 600 matching messages, the latest
  // 500 are returned.
  q.with(id, since, me.user_id, me.user_id, kMaxMessages);
  std::vector<Json> rows;
  while (q.step())
    rows.push_back(message_json(q.text(0), q.text(1), q.text(2),
                                q.is_null(3) ? std::nullopt : std::optional(q.text(3)), q.text(4), q.text(5)));
  tx.commit();
  Json list = Json::array();
  // Walks the rows backwards to turn the newest-first result into the oldest-first list that
  // clients get.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) list.push_back(std::move(*it));
  c.json(Json{{"messages", list}, {"server_time", server_time}});
}

void post_message(Ctx& c) {
  const auto& me = c.me();
  auto id = c.param(1);
  auto text = c.need_string("text");
  // Trimming serves this test only; the text is stored with its spaces as typed.
  if (trim(text).empty()) fail(400, "message vide", "empty_message");
  // Counted in characters, so 4000 accented letters pass although they take 8000 bytes in UTF-8.
  if (utf8_length(text) > kMaxMessageChars)
    fail(400, "message trop long", "too_long", std::to_string(kMaxMessageChars) + " caractères au plus");
  auto to = c.opt_string("to");
  // An empty recipient means the same as a missing one: the message goes to the whole project.
  if (to && to->empty()) to.reset();

  auto& db = c.db();
  Tx tx(db);
  if (to) {
    if (*to == me.user_id) fail(400, "destinataire invalide", "bad_recipient");
    // Membership is checked in the transaction that inserts, so a private message is addressed to
    // someone who belongs to the project at that point.
    auto q = db.query("SELECT 1 FROM members WHERE project_id = ? AND user_id = ?");
    q.with(id, *to);
    if (!q.step()) fail(400, "le destinataire n'est pas membre du projet", "not_member");
  }
  // Times are unique and increasing within a project, so `since` never
  // skips nor repeats a message.
  auto now = Clock::now();
  std::string at = iso_time(now);
  {
    auto q = db.query("SELECT MAX(created_at) FROM messages WHERE project_id = ?");
    q.with(id);
    if (q.step() && !q.is_null(0)) {
      auto last = q.text(0);
      // Text order equals time order for this format. If the last message is at .500 and the
      // clock, perhaps of another instance, says .498, the new one gets .501.
      if (last >= at)
        if (auto t = parse_iso(last)) at = iso_time(*t + std::chrono::milliseconds(1));
    }
  }
  auto mid = new_id("m_");
  db.query("INSERT INTO messages (id, project_id, from_id, to_id, text, created_at) VALUES (?, ?, ?, ?, ?, ?)")
      .with(mid, id, me.user_id, to, text, at)
      .run();
  tx.commit();
  // A private message is announced to its two parties alone. The event holds no text: clients
  // fetch it through `get_messages`, which filters by recipient, so the commit has to come first.
  std::vector<std::string> who = to ? std::vector<std::string>{me.user_id, *to} : project_member_ids(db, id);
  publish_event(db, who, Json{{"type", "chat"}, {"project_id", id}});
  c.json(Json{{"ok", true}, {"message", message_json(mid, me.user_id, me.email, to, text, at)}});
}

void list_notifs(Ctx& c) {
  const auto& me = c.me();
  auto& db = c.db();
  Tx tx(db, Tx::Read);
  auto q = db.query(
      "SELECT id, type, project_id, card_id, from_email, text, is_read, created_at, data FROM notifications "
      "WHERE user_id = ? ORDER BY created_at DESC, id DESC LIMIT ?");
  q.with(me.user_id, kMaxNotifs);
  Json list = Json::array();
  while (q.step()) {
    list.push_back(Json{{"id", q.text(0)},         {"type", q.text(1)}, {"project_id", q.text(2)},
                        {"card_id", q.text(3)},    {"from_email", q.text(4)}, {"text", q.text(5)},
                        {"read", q.integer(6) != 0}, {"created_at", q.text(7)}});
    // A conflict names its card, the other writer and the time of that push.
    if (q.view(1) == "sync_conflict") {
      // These repeat fields already set above under the names used for a conflict; the general
      // ones stay, so a client can read either.
      auto& n = list.back();
      n["title"] = n["text"];
      n["by"] = n["from_email"];
      n["at"] = n["created_at"];
      // What became of the reader's own text, said from their side.
      if (!q.view(8).empty()) {
        // With exceptions off, unreadable JSON yields a discarded value instead of a throw. It is
        // no object, so the notification is still listed, just without `data`.
        Json d = Json::parse(q.view(8), nullptr, false);
        if (d.is_object()) n["data"] = std::move(d);
      }
    }
  }
  std::int64_t unread = 0;
  {
    // Counted apart from the list, which stops at 200: with 250 unread the answer lists 200 and
    // still says 250.
    auto u = db.query("SELECT COUNT(*) FROM notifications WHERE user_id = ? AND is_read = 0");
    u.with(me.user_id);
    if (u.step()) unread = u.integer(0);
  }
  tx.commit();
  c.json(Json{{"notifs", list}, {"unread", unread}});
}

// What a sign-out leaves to do once its transaction has committed: the
// locks it dropped are announced and its streams closed.
std::mutex g_ended_mu;
// Maps a session hash to the (project, card) pairs it held. `on_sign_out` fills the entry and
// `after_sign_out` takes it out, both under `g_ended_mu`. It is process memory, so the two hooks
// of one sign-out must run in the same process.
std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> g_ended_locks;

void mark_notifs_read(Ctx& c) {
  c.db().query("UPDATE notifications SET is_read = 1 WHERE user_id = ? AND is_read = 0").with(c.me().user_id).run();
  c.json(Json{{"ok", true}});
}

// {id}: that notification; {}: every one of the account.
void delete_notifs(Ctx& c) {
  auto id = c.opt_string("id");
  auto& db = c.db();
  // The account is part of both conditions, so an id that belongs to someone else deletes nothing
  // and the answer is simply `deleted` 0.
  int n = id ? db.query("DELETE FROM notifications WHERE id = ? AND user_id = ?").with(*id, c.me().user_id).run()
             : db.query("DELETE FROM notifications WHERE user_id = ?").with(c.me().user_id).run();
  c.json(Json{{"ok", true}, {"deleted", n}});
}

// The stream never sees the session token: an authenticated request gets
// a single-use ticket, valid for a few seconds, that opens it.
void stream_ticket(Ctx& c) {
  auto ticket = issue_stream_ticket(c.db(), c.me());
  c.json(Json{{"ticket", ticket}, {"expires_in", kTicketLife.count()}});
}

// The route asks for no authentication because the ticket itself identifies the caller. The user
// id and session hash copied onto the stream are the keys that the sign-out and account deletion
// hooks below use to close streams.
std::shared_ptr<EventStream> open_events(Ctx& c) {
  auto ticket = c.req.get_param_value("ticket");
  auto p = redeem_stream_ticket(c.db(), ticket);
  if (!p) fail(401, "ticket invalide ou expiré", "bad_ticket");
  auto s = std::make_shared<EventStream>();
  s->user_id = p->user_id;
  s->session_hash = p->session_hash;
  return s;
}

}  // namespace

void add_collab_routes(Router& r, App& app) {
  // The capture groups fix the parameter numbers the handlers rely on: `param(1)` is the project
  // and `param(2)` the card. Adding a group ahead of them would shift both.
  const std::string one = kApi + "/projects/([^/]+)";
  const std::string card = one + "/cards/([^/]+)";
  const std::string notifs = kApi + "/follows/notifs";
  // Locking asks for the editor role, while presence, chat and the lock list ask only for
  // membership. Notification routes name no project, so they need no role; their queries filter on
  // the caller's account instead.
  r.add({
      {Method::post, card + "/lock", Auth::required, Need::editor, "take_lock", take_lock},
      {Method::post, card + "/heartbeat", Auth::required, Need::editor, "heartbeat", heartbeat},
      {Method::post, card + "/release", Auth::required, Need::editor, "release", release},
      {Method::get, one + "/locks", Auth::required, Need::member, "list_locks", list_locks},
      {Method::post, one + "/presence", Auth::required, Need::member, "beat_presence", beat_presence},
      {Method::get, one + "/presence", Auth::required, Need::member, "get_presence", get_presence},
      {Method::get, one + "/messages", Auth::required, Need::member, "get_messages", get_messages},
      {Method::post, one + "/messages", Auth::required, Need::member, "post_message", post_message},
      {Method::get, notifs, Auth::required, Need::none, "list_notifs", list_notifs},
      {Method::post, notifs + "/read", Auth::required, Need::none, "mark_notifs_read", mark_notifs_read},
      {Method::del, notifs, Auth::required, Need::none, "delete_notifs", delete_notifs},
      {Method::post, kApi + "/events/ticket", Auth::required, Need::none, "stream_ticket", stream_ticket},
      {.method = Method::stream, .path = kApi + "/events", .auth = Auth::none, .need = Need::none,
       .name = "open_events", .open = open_events},
  });

  app.on_sign_out.push_back([](Db& db, const Principal& me) {
    std::vector<std::pair<std::string, std::string>> locks;
    {
      // The pairs must be read before the DELETE below, since afterwards nothing tells which cards
      // to announce. Expired rows are included.
      auto q = db.query("SELECT project_id, card_id FROM card_locks WHERE session_hash = ?");
      q.with(me.session_hash);
      while (q.step()) locks.emplace_back(q.text(0), q.text(1));
    }
    db.query("DELETE FROM card_locks WHERE session_hash = ?").with(me.session_hash).run();
    std::lock_guard lk(g_ended_mu);
    g_ended_locks[me.session_hash] = std::move(locks);
  });
  app.after_sign_out.push_back([](Db& db, const Principal& me) {
    std::vector<std::pair<std::string, std::string>> locks;
    {
      // The entry is moved out and erased within this block, so the mutex is free again before the
      // hub and the database are used.
      std::lock_guard lk(g_ended_mu);
      auto it = g_ended_locks.find(me.session_hash);
      if (it != g_ended_locks.end()) {
        locks = std::move(it->second);
        g_ended_locks.erase(it);
      }
    }
    // The session's streams are closed before its dropped locks are announced to the project
    // members.
    event_hub().close_session(me.session_hash);
    for (auto& [project, card] : locks) lock_event(db, project, card);
  });
  // Goes by user id rather than session, so it covers the account's streams from every session.
  app.after_account_deleted.push_back([](Db&, const Principal& me) { event_hub().close_user(me.user_id); });

  // Exports what the person wrote, private messages included; messages received from others are
  // not part of it.
  app.export_sections.emplace_back("messages", [](Db& db, const Principal& me) {
    Json list = Json::array();
    auto q = db.query(
        "SELECT id, project_id, to_id, text, created_at FROM messages WHERE from_id = ? ORDER BY created_at, id");
    q.with(me.user_id);
    while (q.step())
      list.push_back(Json{{"id", q.text(0)}, {"project_id", q.text(1)},
                          {"to_id", q.is_null(2) ? Json(nullptr) : Json(q.text(2))}, {"text", q.text(3)},
                          {"created_at", q.text(4)}});
    return list;
  });
  // Has the fields of the bell's list, but oldest first and without its cap of 200.
  app.export_sections.emplace_back("notifications", [](Db& db, const Principal& me) {
    Json list = Json::array();
    auto q = db.query(
        "SELECT id, type, project_id, card_id, from_email, text, is_read, created_at FROM notifications "
        "WHERE user_id = ? ORDER BY created_at, id");
    q.with(me.user_id);
    while (q.step())
      list.push_back(Json{{"id", q.text(0)},      {"type", q.text(1)},       {"project_id", q.text(2)},
                          {"card_id", q.text(3)}, {"from_email", q.text(4)}, {"text", q.text(5)},
                          {"read", q.integer(6) != 0}, {"created_at", q.text(7)}});
    return list;
  });
}

}  // namespace vs
