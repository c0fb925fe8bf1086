// Accounts and sessions: what the auth routes and every bearer check share.
#pragma once

#include "db.hpp"
#include "http.hpp"

#include <chrono>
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
std::optional<Principal> authenticate(const httplib::Request& req);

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
  // Seconds to wait before another attempt is heard; 0 when allowed.
  long wait_for(const std::string& key);
  void failed(const std::string& key);
  void succeeded(const std::string& key);
};

}  // namespace vs
