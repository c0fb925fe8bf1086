#include "accounts.hpp"

#include "crypto.hpp"
#include "util.hpp"

namespace vs {

std::optional<Principal> authenticate(const httplib::Request& req) {
  auto header = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size() || lower_ascii(header.substr(0, scheme.size())) != scheme) return std::nullopt;
  auto token = trim(header.substr(scheme.size()));
  if (!token_well_formed(token)) return std::nullopt;  // "session", "null", "undefined"…

  auto& db = Db::local();
  auto hash = token_hash(token);
  auto now = now_iso();
  std::optional<Principal> found;
  std::string expires;
  std::optional<std::string> seen;
  {
    // The read ends before any write below: an open read that then writes cannot
    // wait for another writer (SQLite answers busy at once).
    auto q = db.query(
        "SELECT u.id, u.email, u.account_type, s.expires_at, u.last_seen_at FROM sessions s "
        "JOIN users u ON u.id = s.user_id WHERE s.token_hash = ? AND s.expires_at > ?");
    q.with(hash, now);
    if (!q.step()) return std::nullopt;
    found = Principal{q.text(0), q.text(1), q.text(2), hash};
    expires = q.text(3);
    if (!q.is_null(4)) seen = q.text(4);
  }
  Principal& p = *found;
  // Sessions in use are extended, at most once a day.
  if (expires < iso_in(kSessionLife - std::chrono::hours(24)))
    db.query("UPDATE sessions SET expires_at = ? WHERE token_hash = ?").with(iso_in(kSessionLife), hash).run();
  // The account's last sighting, written at most once a minute so that reads stay reads.
  if (!seen || *seen < iso_in(-kSeenGrain))
    db.query("UPDATE users SET last_seen_at = ? WHERE id = ?").with(now, p.user_id).run();
  return p;
}

std::string open_session(Db& db, const std::string& user_id) {
  auto now = now_iso();
  db.query("DELETE FROM sessions WHERE expires_at <= ?").with(now).run();
  db.query("DELETE FROM auth_tokens WHERE expires_at <= ?").with(now).run();
  auto token = new_token();
  db.query("INSERT INTO sessions (token_hash, user_id, created_at, expires_at) VALUES (?, ?, ?, ?)")
      .with(token_hash(token), user_id, now, iso_in(kSessionLife))
      .run();
  return token;
}

Json user_profile(Db& db, const std::string& user_id) {
  auto q = db.query(
      "SELECT id, email, account_type, is_admin, newsletter_opt_in, theme, pseudo, agreement, created_at, "
      "CASE WHEN pass_hash <> '' THEN 1 ELSE 0 END FROM users WHERE id = ?");
  q.with(user_id);
  if (!q.step()) fail(401, "session expirée", "unauthorized");
  Json u;
  u["id"] = q.text(0);
  u["email"] = q.text(1);
  u["account_type"] = q.text(2);
  u["is_editor"] = q.text(2) == "editor";
  u["is_admin"] = q.integer(3) != 0;
  u["newsletter_opt_in"] = q.integer(4) != 0;
  u["theme"] = q.is_null(5) ? Json(nullptr) : Json::parse(q.view(5));
  if (!q.is_null(6)) u["pseudo"] = q.text(6);
  if (!q.is_null(7)) u["editor_agreement"] = Json::parse(q.view(7));
  u["created_at"] = q.text(8);
  // An account without one signs in and confirms its deletion by mailed links.
  u["has_password"] = q.integer(9) != 0;
  return u;
}

Json user_brief(Db& db, const std::string& user_id) {
  auto q = db.query("SELECT id, email, account_type FROM users WHERE id = ?");
  q.with(user_id);
  if (!q.step()) fail(401, "session expirée", "unauthorized");
  return Json{{"id", q.text(0)}, {"email", q.text(1)}, {"account_type", q.text(2)}};
}

void check_new_password(const std::string& password) {
  if (utf8_length(password) < kMinPassword)
    fail(400, "mot de passe trop court (8 caractères minimum)", "weak_password");
  if (password.size() > kMaxPasswordBytes) fail(400, "mot de passe trop long", "password_too_long");
}

namespace {
constexpr int kFreeFailures = 4;
constexpr long kFirstWaitSeconds = 30;
constexpr long kMaxWaitSeconds = 15 * 60;
}  // namespace

namespace {
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
constexpr std::int64_t kForgetMs = 3600 * 1000;
}  // namespace

long SignInThrottle::wait_for(const std::string& key) {
  auto& db = Db::local();
  auto q = db.query("SELECT blocked_until FROM sign_in_failures WHERE key = ?");
  q.with(token_hash(key));
  if (!q.step()) return 0;
  auto left = q.integer(0) - wall_ms();
  return left <= 0 ? 0 : (left + 999) / 1000;
}

void SignInThrottle::failed(const std::string& key) {
  auto& db = Db::local();
  const auto now = wall_ms();
  const auto hash = token_hash(key);
  Tx tx(db);
  // Quiet entries are forgotten, so the table does not grow without end.
  db.query("DELETE FROM sign_in_failures WHERE last_at < ?").with(now - kForgetMs).run();
  int failures = 1;
  {
    auto q = db.query(
        "INSERT INTO sign_in_failures (key, failures, blocked_until, last_at) VALUES (?, 1, 0, ?) "
        "ON CONFLICT (key) DO UPDATE SET failures = sign_in_failures.failures + 1, last_at = excluded.last_at "
        "RETURNING failures");
    q.with(hash, now);
    if (q.step()) failures = static_cast<int>(q.integer(0));
  }
  if (failures > kFreeFailures) {
    long wait = kFirstWaitSeconds << std::min(failures - kFreeFailures - 1, 10);
    db.query("UPDATE sign_in_failures SET blocked_until = ? WHERE key = ?")
        .with(now + std::min(wait, kMaxWaitSeconds) * 1000, hash)
        .run();
  }
  tx.commit();
}

void SignInThrottle::succeeded(const std::string& key) {
  Db::local().query("DELETE FROM sign_in_failures WHERE key = ?").with(token_hash(key)).run();
}

}  // namespace vs
