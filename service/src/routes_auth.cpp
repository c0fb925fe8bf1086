// Sign-up, sign-in, e-mailed links, password reset and change, profile,
// theme and sign-out, under /api/auth.
#include "app.hpp"
#include "crypto.hpp"
#include "peer.hpp"
#include "util.hpp"

namespace vs {

namespace {

const char* kAgreementVersion = "2025-01";
const char* kAgreementText =
    "ACCORD DE CONFIDENTIALITÉ — COMPTE ÉDITEUR VELLORA\n"
    "\n"
    "1. Objet. En tant qu'éditeur, tu peux lire les projets que des auteurs choisissent de te présenter "
    "sur Vellora. Ces textes sont des œuvres inédites qui restent la propriété de leurs auteurs.\n"
    "\n"
    "2. Confidentialité. Tu t'engages à ne copier, diffuser, publier ni communiquer à quiconque tout ou "
    "partie d'un texte lu sur Vellora sans l'accord écrit de son auteur, et à ne pas t'en servir pour "
    "une autre fin que l'évaluation éditoriale.\n"
    "\n"
    "3. Notes. Les notes que tu laisses sur un texte ne sont visibles que de son auteur.\n"
    "\n"
    "4. Durée. Cet engagement vaut pendant toute la durée de ton compte et cinq ans après sa suppression.\n"
    "\n"
    "5. Manquement. Tout manquement peut entraîner la fermeture du compte, sans préjudice des droits "
    "des auteurs.\n"
    "\n"
    "En signant de ton nom complet, tu déclares avoir lu et accepté cet accord.\n";
// The same agreement, same version, for a sign-up made in English.
const char* kAgreementTextEn =
    "CONFIDENTIALITY AGREEMENT — VELLORA PUBLISHER ACCOUNT\n"
    "\n"
    "1. Purpose. As a publisher, you may read the projects that authors choose to present to you "
    "on Vellora. These texts are unpublished works that remain the property of their authors.\n"
    "\n"
    "2. Confidentiality. You undertake not to copy, distribute, publish or pass on to anyone all or "
    "part of a text read on Vellora without its author's written consent, and not to use it for "
    "any purpose other than editorial evaluation.\n"
    "\n"
    "3. Notes. The notes you leave on a text are visible to its author only.\n"
    "\n"
    "4. Duration. This undertaking holds for the whole life of your account and five years after its deletion.\n"
    "\n"
    "5. Breach. Any breach may lead to the account being closed, without prejudice to the authors' rights.\n"
    "\n"
    "By signing with your full name, you declare that you have read and accepted this agreement.\n";

// Failures one client may make across every address (or token) before it
// waits: enough for a household or an office behind one address, too few
// for one password tried over many accounts.
constexpr int kPeerFreeFailures = 20;
// Link requests one client may make before it waits.
constexpr int kPeerFreeLinkRequests = 20;

bool english(const Ctx& c) { return c.opt_string("lang").value_or("") == "en"; }

std::string link_to(const App& app, const char* key, const std::string& token) {
  const auto& base = app.settings.app_url;
  return base + (base.find('?') == std::string::npos ? "?" : "&") + key + "=" + token;
}

Json signed_in(Db& db, const std::string& user_id, const std::string& token) {
  return Json{{"token", token}, {"user", user_brief(db, user_id)}};
}

// Either e-mail or username may carry the address (the page sends both).
std::string address_of(const Ctx& c) {
  auto email = c.opt_string("email");
  if (!email || trim(*email).empty()) email = c.opt_string("username");
  if (!email || trim(*email).empty()) fail(400, "champ manquant : email", "missing_field");
  return normalize_email(*email);
}

std::optional<std::string> find_user(Db& db, const std::string& email) {
  auto q = db.query("SELECT id FROM users WHERE email = ?");
  q.with(email);
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

// A single-use token of `kind`, unless the account already got several in
// the last quarter hour (a flood guard). An empty `user_id` (no such
// account) makes the same look-up and no token.
std::optional<std::string> issue_token(Db& db, const std::string& user_id, const char* kind,
                                       std::chrono::seconds life) {
  auto since = iso_in(-std::chrono::minutes(15));
  {
    auto q = db.query("SELECT COUNT(*) FROM auth_tokens WHERE user_id = ? AND kind = ? AND created_at > ?");
    q.with(user_id, kind, since);
    if (q.step() && q.integer(0) >= 5) return std::nullopt;
  }
  if (user_id.empty()) return std::nullopt;

  auto token = new_token();
  db.query("INSERT INTO auth_tokens (token_hash, user_id, kind, created_at, expires_at) VALUES (?, ?, ?, ?, ?)")
      .with(token_hash(token), user_id, kind, now_iso(), iso_in(life))
      .run();
  return token;
}

// The mail of the link of a new token of `kind`, or nothing (no account, or
// the flood guard): the answer is the same either way.
std::optional<Mail> link_mail(App& app, Db& db, const std::string& user_id, const std::string& email, const char* kind,
                              std::chrono::seconds life, bool en) {
  auto token = issue_token(db, user_id, kind, life);
  if (!token) return std::nullopt;
  bool magic = std::string_view(kind) == "magic";
  Mail m;
  m.to = email;
  m.kind = kind;
  auto link = link_to(app, magic ? "token" : "reset", *token);
  if (magic) {
    m.subject = en ? "Your Vellora sign-in link" : "Ton lien de connexion Vellora";
    m.body = en ? "Hello,\n\nOpen this link to sign in to Vellora (valid for 15 minutes, once):\n\n" + link +
                      "\n\nIf you did not ask for it, ignore this e-mail.\n"
                : "Bonjour,\n\nOuvre ce lien pour te connecter à Vellora (valable 15 minutes, une seule fois) :\n\n" +
                      link + "\n\nSi tu n'as rien demandé, ignore cet e-mail.\n";
  } else {
    m.subject = en ? "Reset your Vellora password" : "Réinitialise ton mot de passe Vellora";
    m.body = en ? "Hello,\n\nOpen this link to choose a new password (valid for one hour, once):\n\n" + link +
                      "\n\nIf you did not ask for it, ignore this e-mail: your password stays as it is.\n"
                : "Bonjour,\n\nOuvre ce lien pour choisir un nouveau mot de passe (valable une heure, une seule "
                  "fois) :\n\n" +
                      link + "\n\nSi tu n'as rien demandé, ignore cet e-mail : ton mot de passe reste le même.\n";
  }
  return m;
}

// Marks an unused, unexpired token of `kind` used; returns its account.
std::optional<std::string> consume(Db& db, const std::string& token, const char* kind) {
  if (!token_well_formed(token)) return std::nullopt;
  auto now = now_iso();
  auto q = db.query(
      "UPDATE auth_tokens SET used_at = ? WHERE token_hash = ? AND kind = ? AND used_at IS NULL AND expires_at > ? "
      "RETURNING user_id");
  q.with(now, token_hash(token), kind, now);
  if (!q.step()) return std::nullopt;
  auto user = q.text(0);
  while (q.step()) {
  }
  return user;
}

std::string stored_hash(Db& db, const std::string& user_id) {
  auto q = db.query("SELECT pass_hash FROM users WHERE id = ?");
  q.with(user_id);
  if (!q.step()) fail(401, "session expirée", "unauthorized");
  return q.text(0);
}

void create_account(App& app, Ctx& c, const std::string& email, const std::string& type,
                    const std::optional<std::string>& agreement, const std::string& hash);

void register_account(App& app, Ctx& c) {
  auto email = address_of(c);
  if (!plausible_email(email)) fail(400, "adresse e-mail invalide", "bad_email");
  auto password = c.need_string("password");
  check_new_password(password);
  auto type = c.opt_string("account_type").value_or("author");
  if (type != "author" && type != "editor") fail(400, "type de compte inconnu", "bad_account_type");

  std::optional<std::string> agreement;
  if (type == "editor") {
    const Json* a = c.opt_field("agreement");
    if (!a || !a->is_object()) fail(400, "accord de confidentialité requis", "agreement_required");
    auto name = a->contains("name") && (*a)["name"].is_string() ? trim((*a)["name"].get<std::string>()) : "";
    if (utf8_length(name) < 2) fail(400, "signature requise (nom complet)", "agreement_required");
    if (name.size() > 200) fail(400, "signature trop longue", "agreement_required");
    std::string version = a->contains("version") && (*a)["version"].is_string() ? (*a)["version"].get<std::string>() : "";
    // Only the agreement this service hands out can be signed: a form that never
    // received it has nothing the publisher read.
    if (trim(version) != kAgreementVersion)
      fail(400, "accord de confidentialité non reçu ou périmé : recharge l'accord et signe-le", "agreement_version");
    agreement = Json{{"version", kAgreementVersion}, {"name", one_line(name)}, {"accepted_at", now_iso()}}.dump();
  }

  if (find_user(c.db(), email)) fail(409, "un compte existe déjà pour cette adresse", "exists");
  hash_then(c, password, [&app, email, type, agreement](Ctx& c, const std::string& hash) {
    create_account(app, c, email, type, agreement, hash);
  });
}

void create_account(App& app, Ctx& c, const std::string& email, const std::string& type,
                    const std::optional<std::string>& agreement, const std::string& hash) {
  auto& db = c.db();
  Tx tx(db);
  auto id = new_id("u_");
  auto now = now_iso();
  try {
    db.query(
          "INSERT INTO users (id, email, pass_hash, account_type, is_admin, agreement, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        .with(id, email, hash, type, !app.settings.admin.empty() && email == app.settings.admin, agreement, now, now)
        .run();
  } catch (const DbError& e) {
    if (e.constraint()) fail(409, "un compte existe déjà pour cette adresse", "exists");
    throw;
  }
  auto token = open_session(db, id);
  tx.commit();
  c.json(signed_in(db, id, token));
}

void sign_in(App& app, Ctx& c) {
  auto email = address_of(c);
  auto password = c.need_string("password");
  // Failures count for this address from this client, and for this client
  // over every address.
  auto client = client_address(c.req);
  auto key = email + "|" + client;
  auto peer = "sign-in|" + client;
  auto slot = take_attempt_slot(c, client);
  auto& db = c.db();
  refuse_while(c, app.throttle.wait_for(db, std::vector<std::string>{key, peer}));
  auto user = find_user(db, email);
  bool fits = password.size() <= kMaxPasswordBytes;
  auto stored = user && fits ? stored_hash(db, *user) : std::string();
  // An account without a password yet signs in by mailed links only; the
  // decoy takes the same time.
  bool real = !stored.empty();
  verify_then(c, real ? stored : decoy_hash(), fits ? password : std::string(),
              [&app, user, real, key, peer, slot](Ctx& c, bool ok) {
                if (!real || !ok) {
                  app.throttle.failed(c.db(), {{key}, {peer, kPeerFreeFailures}});
                  fail(401, "e-mail ou mot de passe incorrect", "bad_credentials");
                }
                auto& db = c.db();
                app.throttle.succeeded(db, key);
                Tx tx(db);
                auto token = open_session(db, *user);
                tx.commit();
                c.json(signed_in(db, *user, token));
              });
}

void change_password(App& app, Ctx& c) {
  const auto& me = c.me();
  auto current = c.opt_string("currentPassword");
  if (!current) current = c.opt_string("oldPassword");
  auto fresh = c.opt_string("newPassword");
  if (!fresh) fresh = c.opt_string("password");
  if (!fresh) fail(400, "champ manquant : newPassword", "missing_field");
  check_new_password(*fresh);

  auto key = me.email + "|" + client_address(c.req);
  refuse_while(c, app.throttle.wait_for(c.db(), key));
  auto cur = current.value_or("");
  // An account made for someone else (a learner) has no password until its
  // owner, signed in by a mailed link, sets the first one.
  auto stored = stored_hash(c.db(), me.user_id);
  auto store_new = [](Ctx& c, const std::string& fresh) {
    hash_then(c, fresh, [](Ctx& c, const std::string& hash) {
      const auto& me = c.me();
      auto& db = c.db();
      Tx tx(db);
      db.query("UPDATE users SET pass_hash = ?, updated_at = ? WHERE id = ?").with(hash, now_iso(), me.user_id).run();
      // Other devices sign in again; this one keeps its session.
      db.query("DELETE FROM sessions WHERE user_id = ? AND token_hash <> ?").with(me.user_id, me.session_hash).run();
      tx.commit();
      c.json(Json::object());
    });
  };
  if (stored.empty()) return store_new(c, *fresh);
  // 403, not 401: a 401 would read as a refused session.
  auto refused = [&app, key](Ctx& c) {
    app.throttle.failed(c.db(), key);
    fail(403, "mot de passe actuel incorrect", "bad_password");
  };
  if (cur.size() > kMaxPasswordBytes) refused(c);
  verify_then(c, stored, cur, [&app, key, refused, store_new, fresh = *fresh](Ctx& c, bool ok) {
    if (!ok) refused(c);
    app.throttle.succeeded(c.db(), key);
    store_new(c, fresh);
  });
}

// The reset once its hash is made: the token is spent now, so a token used
// meanwhile by another request is refused here.
void finish_reset(Ctx& c, const std::string& token, const std::string& hash) {
  auto& db = c.db();
  Tx tx(db);
  auto user = consume(db, token, "reset");
  if (!user) fail(400, "Lien invalide ou expiré.", "invalid_token");
  auto now = now_iso();
  db.query("UPDATE users SET pass_hash = ?, updated_at = ? WHERE id = ?").with(hash, now, *user).run();
  // Whoever held the old password is signed out everywhere.
  db.query("DELETE FROM sessions WHERE user_id = ?").with(*user).run();
  db.query("UPDATE auth_tokens SET used_at = ? WHERE user_id = ? AND kind = 'reset' AND used_at IS NULL")
      .with(now, *user)
      .run();
  auto session = open_session(db, *user);
  tx.commit();
  c.json(signed_in(db, *user, session));
}

}  // namespace

std::optional<std::string> sign_in_link(App& app, Db& db, const std::string& user_id, std::chrono::seconds life) {
  auto token = issue_token(db, user_id, "magic", life);
  if (!token) return std::nullopt;
  return link_to(app, "token", *token);
}

namespace {

void editor_agreement(Ctx& c) {
  bool en = c.req.has_param("lang") && c.req.get_param_value("lang") == "en";
  c.json(Json{{"version", kAgreementVersion}, {"text", en ? kAgreementTextEn : kAgreementText}});
}

// The same answer whether or not the account exists.
void request_link(App& app, Ctx& c, const char* kind, std::chrono::seconds life) {
  auto email = normalize_email(c.need_string("email"));
  if (!plausible_email(email)) fail(400, "adresse e-mail invalide", "bad_email");
  bool en = english(c);
  auto client = client_address(c.req);
  auto peer = "link|" + client;
  auto slot = take_attempt_slot(c, client);
  auto& db = c.db();
  refuse_while(c, app.throttle.wait_for(db, peer));
  std::optional<Mail> mail;
  {
    // The same look-ups and writes for an address with or without an
    // account, and the mail written off the answer's path.
    Tx tx(db);
    app.throttle.failed_in(db, {{peer, kPeerFreeLinkRequests}});
    mail = link_mail(app, db, find_user(db, email).value_or(""), email, kind, life, en);
    tx.commit();
  }
  if (mail) app.outbox.post(std::move(*mail));
  c.json(Json::object());
}

void verify_link(App& app, Ctx& c) {
  auto token = c.need_string("token");
  auto client = client_address(c.req);
  auto peer = "token|" + client;
  auto slot = take_attempt_slot(c, client);
  auto& db = c.db();
  refuse_while(c, app.throttle.wait_for(db, peer));
  Tx tx(db);
  auto user = consume(db, token, "magic");
  if (!user) {
    app.throttle.failed_in(db, {{peer, kPeerFreeFailures}});
    tx.commit();
    fail(400, "Lien invalide ou expiré.", "invalid_token");
  }
  auto session = open_session(db, *user);
  tx.commit();
  c.json(signed_in(db, *user, session));
}

void reset_password(App& app, Ctx& c) {
  auto token = c.need_string("token");
  auto fresh = c.opt_string("newPassword");
  if (!fresh) fresh = c.opt_string("password");
  if (!fresh) fail(400, "champ manquant : newPassword", "missing_field");
  check_new_password(*fresh);  // before the token is spent, so a retry can use it
  if (!token_well_formed(token)) fail(400, "Lien invalide ou expiré.", "invalid_token");
  auto client = client_address(c.req);
  auto peer = "token|" + client;
  auto slot = take_attempt_slot(c, client);
  auto& db = c.db();
  refuse_while(c, app.throttle.wait_for(db, peer));
  // The token is looked up before anything is hashed: a wrong one costs a
  // read, never a hash. It is spent only once the hash is made.
  bool live = false;
  {
    auto q = db.query(
        "SELECT 1 FROM auth_tokens WHERE token_hash = ? AND kind = 'reset' AND used_at IS NULL AND expires_at > ?");
    q.with(token_hash(token), now_iso());
    live = q.step();
  }
  if (!live) {
    app.throttle.failed(db, {{peer, kPeerFreeFailures}});
    fail(400, "Lien invalide ou expiré.", "invalid_token");
  }
  hash_then(c, *fresh, [token, slot](Ctx& c, const std::string& hash) { finish_reset(c, token, hash); });
}

void show_me(Ctx& c) { c.json(Json{{"user", user_profile(c.db(), c.me().user_id)}}); }

// A theme up to 1 MiB, its 413 said by the route itself.
constexpr std::size_t kMaxThemeBody = 2u << 20;

void save_theme(Ctx& c) {
  auto it = c.body.find("theme");
  if (it == c.body.end()) fail(400, "champ manquant : theme", "missing_field");
  if (!it->is_object() && !it->is_null()) fail(400, "champ « theme » : objet attendu", "bad_type");
  std::optional<std::string> text;
  if (it->is_object()) text = it->dump();
  if (text && text->size() > (1u << 20)) fail(413, "thème trop volumineux", "too_large");
  c.db().query("UPDATE users SET theme = ?, updated_at = ? WHERE id = ?").with(text, now_iso(), c.me().user_id).run();
  c.json(Json::object());
}

void sign_out(App& app, Ctx& c) {
  if (c.principal) {
    auto& db = c.db();
    Tx tx(db);
    for (auto& hook : app.on_sign_out) hook(db, *c.principal);
    db.query("DELETE FROM sessions WHERE token_hash = ?").with(c.principal->session_hash).run();
    tx.commit();
    for (auto& hook : app.after_sign_out) hook(db, *c.principal);
  }
  c.no_content();
}

}  // namespace

void add_auth_routes(Router& r, App& app) {
  auto link = [&app](const char* kind, std::chrono::seconds life) {
    return [&app, kind, life](Ctx& c) { request_link(app, c, kind, life); };
  };
  std::vector<RouteEntry> routes;
  for (const char* name : {"register", "signup", "users"})
    routes.push_back({Method::post, kAuth + "/" + name, Auth::none, Need::none, "register_account",
                      with_app(app, register_account)});
  for (const char* name : {"login", "signin", "authenticate"})
    routes.push_back({Method::post, kAuth + "/" + name, Auth::none, Need::none, "sign_in", with_app(app, sign_in)});
  for (const auto& auth : {kAuth, kAuthFallback}) {
    routes.push_back({Method::get, auth + "/me", Auth::required, Need::none, "show_me", show_me});
    routes.push_back({Method::post, auth + "/password", Auth::required, Need::none, "change_password",
                      with_app(app, change_password)});
  }
  r.add(std::move(routes));
  r.add({
      {Method::get, kAuth + "/editor-agreement", Auth::none, Need::none, "editor_agreement", editor_agreement},
      {Method::post, kAuth + "/magic", Auth::none, Need::none, "request_magic_link", link("magic", kMagicLife)},
      {Method::post, kAuth + "/forgot", Auth::none, Need::none, "request_reset_link", link("reset", kResetLife)},
      {Method::post, kAuth + "/verify", Auth::none, Need::none, "verify_link", with_app(app, verify_link)},
      {Method::post, kAuth + "/reset", Auth::none, Need::none, "reset_password", with_app(app, reset_password)},
      {Method::post, kAuth + "/theme", Auth::required, Need::none, "save_theme", save_theme, kMaxThemeBody},
      {Method::post, kAuth + "/logout", Auth::optional, Need::none, "sign_out", with_app(app, sign_out)},
  });
}

}  // namespace vs
