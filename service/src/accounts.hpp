// Accounts and sessions: what the auth routes and every bearer check share.
#pragma once

#include "db.hpp"
#include "http.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <string>

namespace vs {

inline constexpr std::chrono::seconds kSessionLife = std::chrono::hours(24 * 30);
inline constexpr std::chrono::seconds kMagicLife = std::chrono::minutes(15);
inline constexpr std::chrono::seconds kResetLife = std::chrono::hours(1);
inline constexpr std::size_t kMinPassword = 8;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::chrono::seconds kSeenGrain = std::chrono::minutes(1);

// The bearer of the request, when it names a live session.
std::optional<Principal> authenticate(Db& db, const httplib::Request& req);

// A new session for the account; returns the token (kept only hashed).
std::string open_session(Db& db, const std::string& user_id);

// The account as /auth/me shows it (never a hash or token).
Json user_profile(Db& db, const std::string& user_id);

// {id, email, account_type}: the part of the account sign-in answers carry.
Json user_brief(Db& db, const std::string& user_id);

// 400 unless the password is long enough (and not absurdly long).
void check_new_password(const std::string& password);

// Slows repeated failed sign-ins per address and peer: after a few
// failures each further attempt must wait (30 s, doubling up to 15 min).
// Kept in the store (under a hash of the key), so that every instance over
// one database counts the same failures.
class SignInThrottle {
 public:
  struct Key {
    std::string key;
    int free_failures = 4;  // failures before the first wait
  };
  // Seconds to wait before another attempt is heard; 0 when allowed.
  long wait_for(Db& db, const std::string& key);
  // The longest wait of several keys.
  long wait_for(Db& db, const std::vector<std::string>& keys);
  void failed(Db& db, const std::string& key);
  // Counts one failure under each key, in one transaction.
  void failed(Db& db, const std::vector<Key>& keys);
  // The same inside the caller's write transaction.
  void failed_in(Db& db, const std::vector<Key>& keys);
  void succeeded(Db& db, const std::string& key);
};

// A place among the few sign-in, reset and link attempts one client may
// have under way at once on this instance; 429 when they are all taken.
// Held until the last copy is dropped (a continuation may keep one), so that
// a burst from one client costs neither hashes nor store writes.
using AttemptSlot = std::shared_ptr<void>;
AttemptSlot take_attempt_slot(Ctx& c, const std::string& client);

// 429 with Retry-After when `wait` seconds are left.
void refuse_while(Ctx& c, long wait);

// The hash of `password`, made on the hashing threads: the worker is let go,
// and `then` runs on a worker with the hash. 503 with Retry-After when too
// many hashes are waiting.
void hash_then(Ctx& c, std::string password, std::function<void(Ctx&, const std::string&)> then);
// Whether `password` matches `stored`, found the same way.
void verify_then(Ctx& c, std::string stored, std::string password, std::function<void(Ctx&, bool)> then);

}  // namespace vs
