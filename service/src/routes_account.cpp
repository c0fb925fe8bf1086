// Account services: the support message, the data export and the deletion.
#include "app.hpp"
#include "crypto.hpp"
#include "peer.hpp"
#include "util.hpp"

namespace vs {

namespace {

std::string bounded(const Ctx& c, const char* key, std::size_t max_chars) {
  auto v = trim(c.opt_string(key).value_or(""));
  if (utf8_length(v) > max_chars)
    fail(400, std::string("champ « ") + key + " » trop long", "too_long",
         std::to_string(max_chars) + " caractères au plus");
  return v;
}

// Messages in the last quarter hour from this address, or from this peer.
constexpr int kSupportPerWindow = 5;

void support_rate(Db& db, const std::string& email, const std::string& peer) {
  auto since = iso_in(-std::chrono::minutes(15));
  auto q = db.query(
      "SELECT COALESCE(SUM(CASE WHEN peer = ? THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN LOWER(email) = ? AND email <> '' THEN 1 ELSE 0 END), 0) "
      "FROM support_messages WHERE created_at > ?");
  q.with(peer, email, since);
  if (q.step() && (q.integer(0) >= kSupportPerWindow || q.integer(1) >= kSupportPerWindow))
    fail(429, "trop de messages, réessaie plus tard", "rate_limited");
}

constexpr auto kDeletionLife = std::chrono::hours(1);

// Mails a link that confirms the deletion, to an account that has no password to
// retype; a few per quarter hour at most (the answer stays the same).
void mail_deletion_link(App& app, Db& db, const Principal& me, bool en) {
  Tx tx(db);
  auto q = db.query("SELECT COUNT(*) FROM deletion_links WHERE user_id = ? AND created_at > ?");
  q.with(me.user_id, iso_in(-std::chrono::minutes(15)));
  if (q.step() && q.integer(0) >= 5) fail(429, "trop de liens demandés, réessaie plus tard", "rate_limited");
  auto token = new_token();
  db.query("INSERT INTO deletion_links (token_hash, user_id, created_at, expires_at) VALUES (?, ?, ?, ?)")
      .with(token_hash(token), me.user_id, now_iso(), iso_in(kDeletionLife))
      .run();
  const auto& base = app.settings.app_url;
  auto link = base + (base.find('?') == std::string::npos ? "?" : "&") + "delete=" + token;
  Mail m;
  m.to = me.email;
  m.kind = "delete";
  m.subject = en ? "Confirm the deletion of your Vellora account" : "Confirme la suppression de ton compte Vellora";
  m.body = en ? "Hello,\n\nYou asked to delete your Vellora account and every project it owns. Open this link to "
                "confirm (valid for one hour, once):\n\n" + link +
                    "\n\nIf you did not ask for it, ignore this e-mail: your account stays as it is.\n"
              : "Bonjour,\n\nTu as demandé la suppression de ton compte Vellora et de tous les projets qu'il possède. "
                "Ouvre ce lien pour la confirmer (valable une heure, une seule fois) :\n\n" + link +
                    "\n\nSi tu n'as rien demandé, ignore cet e-mail : ton compte reste tel quel.\n";
  if (!app.outbox.send(m)) fail(500, "envoi de l'e-mail impossible", "mail_failed");
  tx.commit();
}

}  // namespace

void delete_account(App& app, Db& db, const Principal& who, const std::function<void(Db&)>& guard) {
  {
    Tx tx(db);
    if (guard) guard(db);
    // Sessions, owned projects (with their memberships), memberships elsewhere
    // and the rest of the account's rows go with it by cascade.
    if (db.query("DELETE FROM users WHERE id = ?").with(who.user_id).run() == 0)
      fail(404, "compte introuvable", "no_account");
    tx.commit();
  }
  for (auto& hook : app.after_account_deleted) hook(db, who);
}

namespace {

// Sent with or without a session; the page sends none.
void send_support(App& app, Ctx& c) {
  auto message = bounded(c, "message", 20000);
  if (message.empty()) fail(400, "message vide", "empty_message");
  auto email = bounded(c, "email", 254);
  auto subject = bounded(c, "subject", 300);
  auto build = bounded(c, "build", 200);
  auto lang = bounded(c, "lang", 10);
  auto& db = c.db();
  Tx tx(db);
  auto peer = client_address(c.req);
  support_rate(db, normalize_email(email), peer);
  db.query(
        "INSERT INTO support_messages (id, user_id, email, subject, message, build, lang, created_at, peer) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .with(new_id("s_"), c.principal ? std::optional(c.principal->user_id) : std::nullopt, email, subject, message, build, lang, now_iso(), peer)
      .run();
  tx.commit();
  Mail m;
  m.to = app.settings.admin.empty() ? "support" : app.settings.admin;
  m.reply_to = plausible_email(normalize_email(email)) ? normalize_email(email) : "";
  m.subject = "[support] " + (subject.empty() ? std::string("(sans objet)") : subject);
  m.body = "De : " + (email.empty() ? std::string("(anonyme)") : email) + "\nBuild : " + build +
           "\nLangue : " + lang + "\n\n" + message + "\n";
  m.kind = "support";
  // The message is stored either way; a failed mail is only logged.
  app.outbox.send(m);
  c.json(Json::object());
}

// Everything held about the account, never a password hash or a token.
void export_account(App& app, Ctx& c) {
  auto& db = c.db();
  Tx tx(db, Tx::Read);  // one consistent snapshot
  Json out;
  out["exported_at"] = now_iso();
  for (auto& [name, section] : app.export_sections) out[name] = section(db, c.me());
  tx.commit();
  c.res.set_header("Content-Disposition", "attachment; filename=\"vellora-export.json\"");
  c.json(out);
}

// Owned projects go with the account (their memberships with them); the
// account leaves the projects of others.
// The password is asked again, and failures are slowed like sign-ins.
void delete_own_account(App& app, Ctx& c) {
  auto& db = c.db();
  auto password = c.opt_string("password").value_or("");
  auto key = "delete|" + c.me().email + "|" + client_address(c.req);
  refuse_while(c, app.throttle.wait_for(db, key));
  std::string stored;
  {
    auto q = db.query("SELECT pass_hash FROM users WHERE id = ?");
    q.with(c.me().user_id);
    if (q.step()) stored = q.text(0);
  }
  // No password to retype: the owner of the mailbox confirms by the mailed link.
  if (stored.empty()) {
    mail_deletion_link(app, db, c.me(), c.opt_string("lang").value_or("") == "en");
    c.json(Json{{"mailed", true}}, 202);
    return;
  }
  // 403, not 401: a 401 would read as a refused session.
  auto refused = [&app, key](Ctx& c) {
    app.throttle.failed(c.db(), key);
    fail(403, "mot de passe incorrect", "bad_password");
  };
  if (password.empty() || password.size() > kMaxPasswordBytes || stored.empty()) refused(c);
  verify_then(c, stored, password, [&app, key, refused](Ctx& c, bool ok) {
    if (!ok) refused(c);
    app.throttle.succeeded(c.db(), key);
    delete_account(app, c.db(), c.me());
    c.no_content();
  });
}

// The mailed link's confirmation: no session needed, the link is the proof.
void confirm_deletion(App& app, Ctx& c) {
  auto token = c.need_string("token");
  auto invalid = [] { fail(400, "Lien invalide ou expiré.", "invalid_token"); };
  if (!token_well_formed(token)) invalid();
  auto& db = c.db();
  Principal who;
  {
    auto q = db.query(
        "SELECT u.id, u.email, u.account_type FROM deletion_links d JOIN users u ON u.id = d.user_id "
        "WHERE d.token_hash = ? AND d.expires_at > ?");
    q.with(token_hash(token), now_iso());
    if (!q.step()) invalid();
    who = Principal{q.text(0), q.text(1), q.text(2), ""};
  }
  // Spent inside the deletion's transaction: two clicks delete once.
  delete_account(app, db, who, [&](Db& d) {
    if (d.query("DELETE FROM deletion_links WHERE token_hash = ? AND expires_at > ?")
            .with(token_hash(token), now_iso())
            .run() == 0)
      invalid();
  });
  c.json(Json{{"ok", true}, {"email", who.email}});
}

}  // namespace

void add_account_routes(Router& r, App& app) {

  app.export_sections.emplace_back("account", [](Db& db, const Principal& me) { return user_profile(db, me.user_id); });
  app.export_sections.emplace_back("support_messages", [](Db& db, const Principal& me) {
    Json list = Json::array();
    auto q = db.query(
        "SELECT id, email, subject, message, build, lang, created_at FROM support_messages WHERE user_id = ? "
        "ORDER BY created_at");
    q.with(me.user_id);
    while (q.step())
      list.push_back(Json{{"id", q.text(0)}, {"email", q.text(1)}, {"subject", q.text(2)}, {"message", q.text(3)},
                          {"build", q.text(4)}, {"lang", q.text(5)}, {"created_at", q.text(6)}});
    return list;
  });

  r.add({
      {Method::post, kAuth + "/support", Auth::optional, Need::none, "send_support", with_app(app, send_support)},
      {Method::get, kAuth + "/export", Auth::required, Need::none, "export_account", with_app(app, export_account)},
      {Method::del, kAuth + "/account", Auth::required, Need::none, "delete_own_account",
       with_app(app, delete_own_account)},
      {Method::post, kAuth + "/account/delete", Auth::none, Need::none, "confirm_deletion",
       with_app(app, confirm_deletion)},
  });
}

}  // namespace vs
