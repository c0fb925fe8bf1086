#include "accounts.hpp"

#include "crypto.hpp"
#include "peer.hpp"
#include "util.hpp"

#include <cctype>
#include <mutex>
#include <unordered_map>

namespace vs {

namespace {

// A page id as pages make them (a UUID); anything else counts as none.
std::string page_id(const std::string& v) {
  if (v.empty() || v.size() > 64) return {};
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return {};
  return v;
}

}  // namespace

std::optional<Principal> authenticate(Db& db, const httplib::Request& req) {
  auto header = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size() || lower_ascii(header.substr(0, scheme.size())) != scheme) return std::nullopt;
  auto token = trim(header.substr(scheme.size()));
  if (!token_well_formed(token)) return std::nullopt;  // "session", "null", "undefined"…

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
  p.page = page_id(req.get_header_value("X-Vellora-Page"));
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

long SignInThrottle::wait_for(Db& db, const std::string& key) {
  auto q = db.query("SELECT blocked_until FROM sign_in_failures WHERE key = ?");
  q.with(token_hash(key));
  if (!q.step()) return 0;
  auto left = q.integer(0) - wall_ms();
  return left <= 0 ? 0 : (left + 999) / 1000;
}

long SignInThrottle::wait_for(Db& db, const std::vector<std::string>& keys) {
  long wait = 0;
  for (const auto& k : keys) wait = std::max(wait, wait_for(db, k));
  return wait;
}

void SignInThrottle::failed(Db& db, const std::string& key) { failed(db, std::vector<Key>{{key, kFreeFailures}}); }

void SignInThrottle::failed(Db& db, const std::vector<Key>& keys) {
  Tx tx(db);
  failed_in(db, keys);
  tx.commit();
}

void SignInThrottle::failed_in(Db& db, const std::vector<Key>& keys) {
  const auto now = wall_ms();
  // Quiet entries are forgotten, so the table does not grow without end.
  db.query("DELETE FROM sign_in_failures WHERE last_at < ?").with(now - kForgetMs).run();
  for (const auto& k : keys) {
    const auto hash = token_hash(k.key);
    int failures = 1;
    {
      auto q = db.query(
          "INSERT INTO sign_in_failures (key, failures, blocked_until, last_at) VALUES (?, 1, 0, ?) "
          "ON CONFLICT (key) DO UPDATE SET failures = sign_in_failures.failures + 1, last_at = excluded.last_at "
          "RETURNING failures");
      q.with(hash, now);
      if (q.step()) failures = static_cast<int>(q.integer(0));
      while (q.step()) {
      }
    }
    if (failures > k.free_failures) {
      long wait = kFirstWaitSeconds << std::min(failures - k.free_failures - 1, 10);
      db.query("UPDATE sign_in_failures SET blocked_until = ? WHERE key = ?")
          .with(now + std::min(wait, kMaxWaitSeconds) * 1000, hash)
          .run();
    }
  }
}

namespace {
constexpr int kAttemptsAtOnce = 4;
std::mutex g_attempts_mu;
std::unordered_map<std::string, int> g_attempts;  // only clients with attempts under way
}  // namespace

AttemptSlot take_attempt_slot(Ctx& c, const std::string& client) {
  {
    std::lock_guard lock(g_attempts_mu);
    int& n = g_attempts[client];
    if (n >= kAttemptsAtOnce) {
      c.res.set_header("Retry-After", "1");
      fail(429, "trop de tentatives en cours, réessaie dans 1 s", "rate_limited");
    }
    ++n;
  }
  return AttemptSlot(new int(0), [client](void* p) {
    delete static_cast<int*>(p);
    std::lock_guard lock(g_attempts_mu);
    if (auto it = g_attempts.find(client); it != g_attempts.end() && --it->second <= 0) g_attempts.erase(it);
  });
}

void refuse_while(Ctx& c, long wait) {
  if (wait <= 0) return;
  c.res.set_header("Retry-After", std::to_string(wait));
  fail(429, "trop de tentatives, réessaie dans " + std::to_string(wait) + " s", "rate_limited");
}

namespace {
void busy_hashing(Ctx& c) {
  c.res.set_header("Retry-After", std::to_string(kHashRetryAfterSeconds));
  fail(503, "service occupé, réessaie dans un instant", "busy");
}
}  // namespace

void hash_then(Ctx& c, std::string password, std::function<void(Ctx&, const std::string&)> then) {
  auto resume = c.suspend();
  auto refused = [resume] { resume([](Ctx& c) { busy_hashing(c); }); };
  bool queued = queue_hashing(client_network(c.req), [resume, password = std::move(password), then] {
    std::string hash;
    try {
      hash = hash_password(password);
    } catch (const std::exception& e) {
      std::string why = e.what();
      resume([why](Ctx&) -> void { throw std::runtime_error(why); });
      return;
    }
    resume([then, hash](Ctx& c) { then(c, hash); });
  }, refused);
  if (!queued) refused();
}

void verify_then(Ctx& c, std::string stored, std::string password, std::function<void(Ctx&, bool)> then) {
  auto resume = c.suspend();
  auto refused = [resume] { resume([](Ctx& c) { busy_hashing(c); }); };
  auto job = [resume, stored = std::move(stored), password = std::move(password), then] {
    bool ok = verify_password(stored, password);
    resume([then, ok](Ctx& c) { then(c, ok); });
  };
  bool queued = queue_hashing(client_network(c.req), std::move(job), refused);
  if (!queued) refused();
}

void SignInThrottle::succeeded(Db& db, const std::string& key) {
  db.query("DELETE FROM sign_in_failures WHERE key = ?").with(token_hash(key)).run();
}

}  // namespace vs
