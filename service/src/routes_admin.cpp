// The back office under /api/admin, for administrator accounts only: the
// service's figures and accounts, the AI provider's remaining credit, the
// deletion of an account and an announcement to every account's bell.
// Every route checks the flag in the store; nothing here trusts the page.
#include "app.hpp"
#include "events.hpp"
#include "roles.hpp"
#include "util.hpp"

#include <httplib.h>

#include <optional>

namespace vs {

namespace {

// A second press of the same announcement within this window sends nothing more.
constexpr std::chrono::seconds kRepeatWindow{10};
// Both limits count characters, not bytes, since bounded measures with utf8_length.
constexpr std::size_t kMaxTitle = 200;
constexpr std::size_t kMaxBody = 20000;
// The credit line must not hold the panel up for long.
constexpr int kCreditConnectSeconds = 4;
constexpr int kCreditReadSeconds = 8;

// Size in bytes. PostgreSQL reports it directly; otherwise it is SQLite's page count times its
// page size, so 250 pages of 4096 bytes give 1,024,000. A query without a row counts as 0.
std::int64_t data_size(Db& db) {
  if (db.pg()) {
    auto q = db.query("SELECT pg_database_size(current_database())");
    return q.step() ? q.integer(0) : 0;
  }
  std::int64_t pages = 0, size = 0;
  {
    auto q = db.query("PRAGMA page_count");
    if (q.step()) pages = q.integer(0);
  }
  {
    auto q = db.query("PRAGMA page_size");
    if (q.step()) size = q.integer(0);
  }
  return pages * size;
}

// Keeps SQL NULL apart from empty text, so the page can tell a missing date from a blank one.
Json nullable(Stmt& q, int col) { return q.is_null(col) ? Json(nullptr) : Json(q.text(col)); }

// Trims before measuring, so surrounding blanks don't use up the limit. A missing field comes back
// as "", and the caller decides whether empty is acceptable.
std::string bounded(const Ctx& c, const char* key, std::size_t max_chars) {
  auto v = trim(c.opt_string(key).value_or(""));
  if (utf8_length(v) > max_chars)
    fail(400, std::string("champ « ") + key + " » trop long", "too_long", std::to_string(max_chars) + " caractères au plus");
  return v;
}

// A missing key, a null and a non-number all give nullopt; a caller that must tell null apart has
// to look at the object itself.
std::optional<double> number(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

Json or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// The provider's own account of the key: {data: {limit, usage, limit_remaining}}.
// Only these figures, or a short reason of ours, ever reach the answer: never the
// key, never what the provider wrote.
Json ai_credit(const Settings& s) {
  if (s.ai_url.empty() || s.ai_key.empty()) return Json{{"ok", false}, {"error", "aucun fournisseur payant configuré"}};
  std::string url = s.ai_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return Json{{"ok", false}, {"error", "adresse du fournisseur invalide"}};
  auto path_start = url.find('/', scheme_end + 3);
  std::string origin = path_start == std::string::npos ? url : url.substr(0, path_start);
  std::string path = (path_start == std::string::npos ? "" : url.substr(path_start)) + "/key";
  httplib::Client cli(origin);
  if (!cli.is_valid()) return Json{{"ok", false}, {"error", "adresse du fournisseur non prise en charge"}};
  cli.set_connection_timeout(kCreditConnectSeconds);
  cli.set_read_timeout(kCreditReadSeconds);
  auto res = cli.Get(path, httplib::Headers{{"Authorization", "Bearer " + s.ai_key}});
  // Empty when no HTTP response arrived at all, such as on a timeout; a response with an error
  // status is handled below.
  if (!res) return Json{{"ok", false}, {"error", "fournisseur injoignable"}};
  if (res->status == 401 || res->status == 403) return Json{{"ok", false}, {"error", "clé refusée par le fournisseur"}};
  if (res->status < 200 || res->status >= 300) return Json{{"ok", false}, {"error", "erreur du fournisseur"}};
  // Exceptions are turned off: malformed JSON yields a discarded value, which fails the is_object
  // test and gets the unreadable answer.
  auto j = Json::parse(res->body, nullptr, false);
  if (!j.is_object() || !j.contains("data") || !j["data"].is_object())
    return Json{{"ok", false}, {"error", "réponse du fournisseur illisible"}};
  const Json& d = j["data"];
  auto limit = number(d, "limit");
  auto usage = number(d, "usage");
  auto left = number(d, "limit_remaining");
  // An explicit null limit means no cap, while an absent or non-numeric one is unreadable.
  // contains must come first, because operator[] on a const object may not be used with a missing
  // key.
  bool no_cap = d.contains("limit") && d["limit"].is_null();
  if (!limit && !no_cap) return Json{{"ok", false}, {"error", "réponse du fournisseur illisible"}};
  Json remaining = nullptr;  // no cap
  // The provider's own remainder wins; failing that, a limit of 20 with 7.5 used gives 12.5. With
  // neither figure, remaining stays null although total is set, so null alone does not prove there
  // is no cap.
  if (!no_cap) {
    if (left) remaining = *left;
    else if (usage) remaining = *limit - *usage;
  }
  return Json{{"ok", true}, {"remaining", remaining}, {"total", or_null(limit)}, {"used", or_null(usage)}};
}

void admin_stats(Ctx& c) {
  auto& db = c.db();
  Tx tx(db, Tx::Read);  // the count and the list from one snapshot
  Json list = Json::array();
  // Counts owned projects only, not memberships elsewhere. The e-mail breaks ties between equal
  // creation times, which keeps the order stable.
  auto q = db.query(
      "SELECT u.email, (SELECT COUNT(*) FROM projects p WHERE p.owner_id = u.id), u.created_at, u.last_seen_at, "
      "u.is_admin FROM users u ORDER BY u.created_at DESC, u.email");
  while (q.step())
    list.push_back(Json{{"email", q.text(0)}, {"projects", q.integer(1)}, {"created_at", nullable(q, 2)},
                        {"last_seen_at", nullable(q, 3)}, {"admin", q.integer(4) != 0}});
  Json out{{"users", list.size()}, {"db", Json{{"dataSize", data_size(db)}}}, {"list", list}};
  tx.commit();
  c.json(out);
}

// Provider failures travel as ok: false with a reason in an ordinary answer, not through fail.
void admin_ai_credit(App& app, Ctx& c) {
    c.json(ai_credit(app.settings));
}

// The address is matched exactly, as the sign-in matches it: no pattern.
void admin_delete_user(App& app, Ctx& c) {
  auto& db = c.db();
  auto email = normalize_email(c.need_string("email"));
  if (email.empty()) fail(400, "adresse requise", "missing_field");
  Principal target;
  bool admin = false;
  {
    auto q = db.query("SELECT id, email, account_type, is_admin FROM users WHERE email = ?");
    q.with(email);
    if (!q.step()) fail(404, "compte introuvable", "no_account");
    target = Principal{q.text(0), q.text(1), q.text(2), ""};
    admin = q.integer(3) != 0;
  }
  // Compared by id, and before the admin test: the caller is an administrator too, so the other
  // order would hide this more precise reason.
  if (target.user_id == c.me().user_id) fail(403, "impossible de supprimer ton propre compte", "own_account");
  if (admin) fail(403, "impossible de supprimer un compte administrateur", "admin_account");
  // The guard runs inside the deletion's transaction and reads the flag again, so an account
  // promoted since the first read is refused before anything is deleted. If the account has
  // vanished meanwhile, the guard passes and delete_account answers 404.
  delete_account(app, db, target, [&](Db& d) {
    auto q = d.query("SELECT is_admin FROM users WHERE id = ?");
    q.with(target.user_id);
    if (q.step() && q.integer(0) != 0) fail(403, "impossible de supprimer un compte administrateur", "admin_account");
  });
  c.json(Json{{"ok", true}});
}

// One notification per account and one event for them all, in one transaction.
void admin_broadcast(Ctx& c) {
  auto& db = c.db();
  auto title = bounded(c, "title", kMaxTitle);
  auto body = bounded(c, "body", kMaxBody);
  if (body.empty()) fail(400, "message requis", "missing_field");
  const std::string text = title.empty() ? body : title + "\n\n" + body;
  // Declared outside the transaction's block because deliver needs it after the commit.
  NotifyBatch batch("update", "");
  std::int64_t recipients = 0;
  {
    Tx tx(db);
    {
      auto q = db.query(
          "SELECT recipients FROM broadcasts WHERE admin_id = ? AND title = ? AND body = ? AND created_at > ? "
          "ORDER BY created_at DESC LIMIT 1");
      // The negative offset gives the moment ten seconds ago. Only the same administrator with
      // identical title and body matches: a second press after 4 seconds is a repeat, one after 12
      // seconds sends again.
      q.with(c.me().user_id, title, body, iso_in(-kRepeatWindow));
      if (q.step()) {
        recipients = q.integer(0);
        tx.commit();
        // Answers with the count stored by the first send; the batch is still empty, so nothing is
        // added or delivered.
        c.json(Json{{"ok", true}, {"recipients", recipients}, {"repeated", true}});
        return;
      }
    }
    // Ids are collected first, so the SELECT is finished before batch.add starts working on the
    // same connection.
    std::vector<std::string> ids;
    {
      auto q = db.query("SELECT id FROM users ORDER BY id");
      while (q.step()) ids.push_back(q.text(0));
    }
    for (auto& id : ids) batch.add(db, id, "", "", text);
    batch.announce(db);
    recipients = static_cast<std::int64_t>(batch.size());
    // This row is what the repeat check looks for. Written in the same transaction as the
    // notifications, it cannot remain after a failed send and block the retry.
    db.query("INSERT INTO broadcasts (id, admin_id, title, body, recipients, created_at) VALUES (?, ?, ?, ?, ?, ?)")
        .with(new_id("b_"), c.me().user_id, title, body, recipients, now_iso())
        .run();
    tx.commit();
  }
  // Runs only once the commit has succeeded, so no one is told of notifications that were rolled
  // back.
  batch.deliver();
  c.json(Json{{"ok", true}, {"recipients", recipients}});
}

}  // namespace

// Need::admin on each route makes check_access call require_admin before the handler, which is why
// the handlers don't test the caller's flag themselves. A route added here needs the same
// declaration.
void add_admin_routes(Router& r, App& app) {
  const std::string base = kApi + "/admin";

  r.add({
      {Method::get, base + "/stats", Auth::required, Need::admin, "admin_stats", admin_stats},
      {Method::get, base + "/ai-credit", Auth::required, Need::admin, "admin_ai_credit",
       with_app(app, admin_ai_credit)},
      {Method::post, base + "/user-delete", Auth::required, Need::admin, "admin_delete_user",
       with_app(app, admin_delete_user)},
      {Method::post, base + "/broadcast", Auth::required, Need::admin, "admin_broadcast", admin_broadcast},
  });
}

}  // namespace vs
