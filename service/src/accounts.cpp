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
  auto q = db.query(
      "SELECT u.id, u.email, u.account_type, s.expires_at FROM sessions s JOIN users u ON u.id = s.user_id "
      "WHERE s.token_hash = ? AND s.expires_at > ?");
  q.with(hash, now);
  if (!q.step()) return std::nullopt;
  Principal p{q.text(0), q.text(1), q.text(2), hash};
  std::string expires = q.text(3);
  // Sessions in use are extended, at most once a day.
  if (expires < iso_in(kSessionLife - std::chrono::hours(24)))
    db.query("UPDATE sessions SET expires_at = ? WHERE token_hash = ?").with(iso_in(kSessionLife), hash).run();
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
      "SELECT id, email, account_type, is_admin, newsletter_opt_in, theme, pseudo, agreement, created_at "
      "FROM users WHERE id = ?");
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

long SignInThrottle::wait_for(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  auto now = std::chrono::steady_clock::now();
  if (it->second.blocked_until <= now) return 0;
  return std::chrono::ceil<std::chrono::seconds>(it->second.blocked_until - now).count();
}

void SignInThrottle::failed(const std::string& key) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // Forget quiet entries so the table does not grow without end.
  if (entries_.size() > 100000)
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last > std::chrono::hours(1); });
  auto& e = entries_[key];
  if (now - e.last > std::chrono::hours(1)) e.failures = 0;
  e.last = now;
  if (++e.failures > kFreeFailures) {
    long wait = kFirstWaitSeconds << std::min(e.failures - kFreeFailures - 1, 10);
    e.blocked_until = now + std::chrono::seconds(std::min(wait, kMaxWaitSeconds));
  }
}

void SignInThrottle::succeeded(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

}  // namespace vs
