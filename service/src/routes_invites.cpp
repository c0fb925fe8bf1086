// Invitations to a project and the owner's management of its members:
// creation (mailed), cancellation, removal of a member, and the look-up and
// acceptance of an invitation through its token.
//
// A token is never stored: the table keeps its hash. The owner's board can
// still copy a pending invitation's link because the token is an HMAC of the
// invitation's random id under a key kept apart from the invitations (the
// --invite-key setting, else a random key in the store).
#include "app.hpp"
#include "crypto.hpp"
#include "events.hpp"
#include "mail_quota.hpp"
#include "roles.hpp"
#include "util.hpp"

#include <sodium.h>

namespace vs {

namespace {

// Both mail texts in send_invite_mail spell out 7 days by hand, so a change here has to be made
// there too.
constexpr std::chrono::seconds kInviteLife = std::chrono::hours(24 * 7);

// A configured key wins over the stored one, which is created on first use. The key has to stay
// the same while invitations are pending: their rows keep the hash of the token made under the old
// key, so a link rebuilt under another key would match no row.
std::string link_key(const App& app, Db& db) {
  if (!app.settings.invite_key.empty()) return app.settings.invite_key;
  {
    auto q = db.query("SELECT secret FROM service_keys WHERE name = 'invite'");
    if (q.step()) return q.text(0);
  }
  // Two first uses can race here. The conflict clause drops the later key, and the second SELECT
  // makes both callers return the one that was stored.
  db.query("INSERT INTO service_keys (name, secret, created_at) VALUES ('invite', ?, ?) ON CONFLICT (name) DO NOTHING")
      .with(new_token(), now_iso())
      .run();
  auto q = db.query("SELECT secret FROM service_keys WHERE name = 'invite'");
  if (!q.step()) fail(500, "clé d'invitation indisponible", "internal");
  return q.text(0);
}

// The same id and key give the same token, which is what lets create_invite and pending_invites
// rebuild a link instead of storing it. The init/update/final form is used because it takes a key
// of any length, where the one-call form expects exactly 32 bytes.
std::string invite_token(const App& app, Db& db, const std::string& invite_id) {
  auto key = link_key(app, db);
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(invite_id.data()), invite_id.size());
  crypto_auth_hmacsha256_final(&st, mac);
  // Two hex digits per byte and the closing zero: 32 * 2 + 1 = 65 characters.
  char hex[sizeof mac * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return hex;
}

// The base address may already carry a query: "/app" gives "/app?invite=T", while "/app?x=1" gives
// "/app?x=1&invite=T". The token is plain hex, so it needs no escaping.
std::string invite_link(const App& app, const std::string& token) {
  const auto& base = app.settings.app_url;
  return base + (base.find('?') == std::string::npos ? "?" : "&") + "invite=" + token;
}

// An unknown project gives an empty name, not an error.
std::string project_name(Db& db, const std::string& id) {
  auto q = db.query("SELECT nom FROM projects WHERE id = ?");
  q.with(id);
  return q.step() ? q.text(0) : std::string();
}

bool send_invite_mail(App& app, const std::string& to, const std::string& from, const std::string& nom,
                      const std::string& role, const std::string& link, bool en) {
  Mail m;
  m.to = to;
  m.kind = "invite";
  // Both values come from users, and the title also enters the subject header, so they pass
  // through one_line first.
  auto who = one_line(from);
  auto title = one_line(nom);
  if (en) {
    m.subject = "Invitation to the Vellora project " + title;
    m.body = "Hello,\n\n" + who + " invites you to write on the project \"" + title + "\" as " +
             (role == "viewer" ? "viewer" : "editor") + ".\n\nOpen this link to join (valid for 7 days):\n\n" + link +
             "\n\nIf you did not expect it, ignore this e-mail.\n";
  } else {
    m.subject = "Invitation au projet Vellora " + title;
    m.body = "Bonjour,\n\n" + who + " t'invite sur le projet « " + title + " » en tant qu'" +
             (role == "viewer" ? "observateur" : "éditeur") +
             ".\n\nOuvre ce lien pour le rejoindre (valable 7 jours) :\n\n" + link +
             "\n\nSi tu ne t'y attendais pas, ignore cet e-mail.\n";
  }
  return app.outbox.send(m);
}

// The two flags are read from the null state of revoked_at and accepted_at. Expiry has no flag:
// callers compare expires_at with the current time themselves.
struct Found {
  std::string id, project_id, email, role, expires_at;
  std::optional<std::string> accepted_by;
  bool accepted = false;
  bool revoked = false;
};

// Expired, accepted and revoked invitations are returned as well, and each caller decides what to
// refuse. A malformed token ends here without a query and looks the same as an unknown one.
std::optional<Found> find_by_token(Db& db, const std::string& token) {
  if (!token_well_formed(token)) return std::nullopt;
  auto q = db.query(
      "SELECT id, project_id, email, role, expires_at, accepted_by, revoked_at, accepted_at FROM invites "
      "WHERE token_hash = ?");
  q.with(token_hash(token));
  if (!q.step()) return std::nullopt;
  Found f;
  f.id = q.text(0);
  f.project_id = q.text(1);
  f.email = q.text(2);
  f.role = q.text(3);
  f.expires_at = q.text(4);
  if (!q.is_null(5)) f.accepted_by = q.text(5);
  f.revoked = !q.is_null(6);
  f.accepted = !q.is_null(7);
  return f;
}

// A second invitation to a pending address renews that one (role, expiry)
// and mails the same link again.
void create_invite(App& app, Ctx& c) {
  auto id = c.param(1);
  // The normalized form is what gets stored, and accept_invite normalizes the account's address
  // before comparing the two.
  auto email = normalize_email(c.opt_string("email").value_or(""));
  if (!plausible_email(email) || email.size() > 254) fail(400, "e-mail invalide", "bad_email");
  auto role = c.opt_string("role").value_or("editor");
  // Accepting copies this role into the members row, so refusing all but these two keeps an
  // invitation from granting ownership.
  if (role != "editor" && role != "viewer") fail(400, "rôle invalide", "bad_role");
  bool en = c.opt_string("lang").value_or("") == "en";
  auto& db = c.db();
  Tx tx(db);
  {
    auto q = db.query(
        "SELECT 1 FROM members m JOIN users u ON u.id = m.user_id WHERE m.project_id = ? AND u.email = ?");
    q.with(id, email);
    if (q.step()) fail(409, "déjà membre du projet", "already_member");
  }
  auto now = now_iso();
  auto expires = iso_in(kInviteLife);
  std::string invite_id;
  {
    // Expiry is not part of the test, so a lapsed invitation is renewed too. One created on day 0
    // lapses on day 7; inviting the address again on day 10 moves the end to day 17, and the link
    // mailed first works again.
    auto q = db.query(
        "SELECT id FROM invites WHERE project_id = ? AND email = ? AND accepted_at IS NULL AND revoked_at IS NULL");
    q.with(id, email);
    if (q.step()) invite_id = q.text(0);
  }
  if (!invite_id.empty()) {
    // The id is unchanged, so the stored token_hash still fits and is left alone. The caller
    // becomes the sender, which also moves the row to their data export.
    db.query("UPDATE invites SET role = ?, expires_at = ?, invited_by = ? WHERE id = ?")
        .with(role, expires, c.me().user_id, invite_id)
        .run();
  } else {
    // The id has to exist before the insert, because the token and its hash are derived from it.
    invite_id = new_id("i_");
    db.query(
          "INSERT INTO invites (id, project_id, email, role, token_hash, invited_by, created_at, expires_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        .with(invite_id, id, email, role, token_hash(invite_token(app, db, invite_id)), c.me().user_id, now, expires)
        .run();
  }
  auto link = invite_link(app, invite_token(app, db, invite_id));
  auto nom = project_name(db, id);
  // Each mail counts, a re-sent one too.
  spend_mail_quota(app, c, db, MailQuota::invites, 1);
  // The quota is spent before the commit and the mail is sent after it. Delivery therefore does
  // not hold the transaction open, and a failed mail leaves the invitation in place: the answer
  // still says ok, with mail_error and a link the owner can pass on.
  tx.commit();
  Json out{{"ok", true}, {"invite", Json{{"id", invite_id}, {"email", email}, {"role", role}, {"link", link}}}};
  if (send_invite_mail(app, email, c.me().email, nom, role, link, en)) out["mail_sent"] = true;
  else out["mail_error"] = "envoi de l'e-mail impossible";
  c.json(out);
}

// Cancelling revokes: the link is refused from then on.
void revoke_invite(Ctx& c) {
  auto id = c.param(1);
  auto& db = c.db();
  Tx tx(db);
  // The project id in the condition keeps an owner from cancelling another project's invitation.
  // Accepted ones match too: the membership stays, but the link can no longer restore it. A second
  // cancellation changes no row and ends in the 404 below.
  int n = db.query("UPDATE invites SET revoked_at = ? WHERE id = ? AND project_id = ? AND revoked_at IS NULL")
              .with(now_iso(), c.param(2), id)
              .run();
  tx.commit();
  if (n == 0) fail(404, "invitation introuvable", "not_found");
  c.json(Json{{"ok", true}});
}

// The member loses the project at once: membership, locks and presence
// go, and every invitation that brought them in is revoked.
void remove_member(Ctx& c) {
  auto id = c.param(1);
  auto uid = c.param(2);
  auto& db = c.db();
  Tx tx(db);
  std::string role, email;
  {
    // Role and address are read before the deletion because later steps need them: the role for
    // former_members, the address for revoking invitations.
    auto q = db.query("SELECT m.role, u.email FROM members m JOIN users u ON u.id = m.user_id "
                      "WHERE m.project_id = ? AND m.user_id = ?");
    q.with(id, uid);
    if (!q.step()) fail(404, "membre introuvable", "not_found");
    role = q.text(0);
    email = q.text(1);
  }
  if (role == "owner") fail(403, "le propriétaire ne peut pas être retiré", "owner_stays");
  auto now = now_iso();
  std::vector<std::string> cards;
  {
    // The card ids are collected while the locks still exist; the events sent after the commit
    // need them.
    auto q = db.query("SELECT card_id FROM card_locks WHERE project_id = ? AND user_id = ?");
    q.with(id, uid);
    while (q.step()) cards.push_back(q.text(0));
  }
  db.query("DELETE FROM members WHERE project_id = ? AND user_id = ?").with(id, uid).run();
  // Remembered with the role they had: a writer's last push is kept once.
  db.query(
        "INSERT INTO former_members (project_id, user_id, role, removed_at, kept_at) VALUES (?, ?, ?, ?, NULL) "
        "ON CONFLICT (project_id, user_id) DO UPDATE SET role = excluded.role, removed_at = excluded.removed_at, "
        "kept_at = NULL")
      .with(id, uid, role, now)
      .run();
  db.query("DELETE FROM card_locks WHERE project_id = ? AND user_id = ?").with(id, uid).run();
  db.query("DELETE FROM presence WHERE project_id = ? AND user_id = ?").with(id, uid).run();
  // Matching on the account finds invitations it accepted under an earlier address, and matching
  // on the address finds pending ones. Any left open would let accept_invite put the member back.
  db.query("UPDATE invites SET revoked_at = ? WHERE project_id = ? AND (accepted_by = ? OR email = ?) "
           "AND revoked_at IS NULL")
      .with(now, id, uid, email)
      .run();
  // Events go out only once the removal is committed, and the recipients are looked up then, when
  // the removed account has no members row.
  tx.commit();
  // The remaining members see the freed cards at once.
  for (auto& card : cards)
    publish_event(db, project_member_ids(db, id), Json{{"type", "lock"}, {"project_id", id}, {"card_id", card}});
  c.json(Json{{"ok", true}});
}

// Without a session: only what the sign-in screen shows of it.
void show_invite(Ctx& c) {
  auto& db = c.db();
  auto f = find_by_token(db, c.param(1));
  // Expired and accepted invitations are not errors here; they are reported as flags.
  if (!f || f->revoked) fail(404, "invitation introuvable", "not_found");
  // The times are compared as text, which relies on now_iso and iso_in writing one format that
  // sorts by time. An invitation counts as expired from the exact second of its end.
  c.json(Json{{"invite", Json{{"project_nom", project_name(db, f->project_id)}, {"role", f->role},
                              {"email", f->email}, {"expired", f->expires_at <= now_iso()},
                              {"accepted", f->accepted}}}});
}

// The signed-in account joins, when it is the invited address. Accepting
// again (same account) restores a membership that went missing.
void accept_invite(Ctx& c) {
  auto& db = c.db();
  const auto& me = c.me();
  Tx tx(db);
  auto f = find_by_token(db, c.param(1));
  // This comes before the accepted branch, so a revoked invitation is refused even to the account
  // that once used it.
  if (!f || f->revoked) fail(404, "invitation introuvable ou annulée", "not_found");
  // A used invitation skips the expiry and address checks: the account that accepted it may come
  // back after the 7 days or with a changed address. An empty accepted_by equals no user id, so it
  // is refused as well.
  if (f->accepted) {
    if (f->accepted_by != me.user_id) fail(409, "invitation déjà utilisée", "used");
  } else {
    if (f->expires_at <= now_iso()) fail(410, "invitation expirée", "expired");
    if (normalize_email(me.email) != f->email)
      fail(403, "cette invitation est destinée à une autre adresse e-mail", "wrong_account");
    auto now = now_iso();
    db.query("UPDATE invites SET accepted_by = ?, accepted_at = ? WHERE id = ?").with(me.user_id, now, f->id).run();
  }
  // Both paths reach this insert. An existing membership keeps its role: an editor who accepts a
  // viewer invitation stays an editor.
  db.query("INSERT INTO members (project_id, user_id, role, created_at) VALUES (?, ?, ?, ?) "
           "ON CONFLICT (project_id, user_id) DO NOTHING")
      .with(f->project_id, me.user_id, f->role, now_iso())
      .run();
  tx.commit();
  c.json(Json{{"ok", true}, {"project_id", f->project_id}});
}

}  // namespace

void add_invite_routes(Router& r, App& app) {
  // The project id is the first capture, so handlers read it as param(1) and a second id as
  // param(2). The token routes have no project in their path and need no role; there param(1) is
  // the token.
  const std::string one = kApi + "/projects/([^/]+)";

  r.add({
      {Method::post, one + "/invites", Auth::required, Need::owner, "create_invite", with_app(app, create_invite)},
      {Method::del, one + "/invites/([^/]+)", Auth::required, Need::owner, "revoke_invite", revoke_invite},
      {Method::del, one + "/members/([^/]+)", Auth::required, Need::owner, "remove_member", remove_member},
      {Method::get, kApi + "/invites/([^/]+)", Auth::none, Need::none, "show_invite", show_invite},
      {Method::post, kApi + "/invites/([^/]+)/accept", Auth::required, Need::none, "accept_invite", accept_invite},
  });

  // What the account sent and what it accepted; never a token or link.
  app.export_sections.emplace_back("invitations", [](Db& db, const Principal& me) {
    Json list = Json::array();
    // An invitation the account both sent and accepted appears once, as sent, since the CASE tests
    // the sender first.
    auto q = db.query(
        "SELECT id, project_id, email, role, created_at, expires_at, accepted_at, revoked_at, "
        "CASE WHEN invited_by = ? THEN 'sent' ELSE 'accepted' END FROM invites "
        "WHERE invited_by = ? OR accepted_by = ? ORDER BY created_at, id");
    q.with(me.user_id, me.user_id, me.user_id);
    auto opt = [&](int i) { return q.is_null(i) ? Json(nullptr) : Json(q.text(i)); };
    while (q.step())
      list.push_back(Json{{"id", q.text(0)}, {"project_id", q.text(1)}, {"email", q.text(2)}, {"role", q.text(3)},
                          {"created_at", q.text(4)}, {"expires_at", q.text(5)}, {"accepted_at", opt(6)},
                          {"revoked_at", opt(7)}, {"direction", q.text(8)}});
    return list;
  });
}

// The members answer's pending invitations: links only for the owner.
Json pending_invites(App& app, Db& db, const std::string& project_id, bool owner) {
  Json list = Json::array();
  // The rows are read to the end before any link is built, because invite_token runs queries of
  // its own and may insert the key on first use.
  std::vector<std::pair<std::string, Json>> rows;
  auto q = db.query(
      "SELECT id, email, role, expires_at FROM invites WHERE project_id = ? AND accepted_at IS NULL "
      "AND revoked_at IS NULL ORDER BY created_at, id");
  q.with(project_id);
  // One reading of the clock judges every row. Expired invitations stay in the list with their
  // flag, since inviting the address again renews them.
  auto now = now_iso();
  while (q.step())
    rows.emplace_back(q.text(0), Json{{"id", q.text(0)}, {"email", q.text(1)}, {"role", q.text(2)},
                                      {"expired", q.text(3) <= now}, {"link", ""}});
  for (auto& [id, j] : rows) {
    if (owner) j["link"] = invite_link(app, invite_token(app, db, id));
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace vs
