// Secrets: random tokens, their stored hashes, and password hashes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vs {

// libsodium must be ready before any other call here.
bool crypto_init();

// 256 random bits as 64 hex digits. Only its hash is ever stored.
std::string new_token();

// A bearer or e-mailed token as the service could have issued it: 64 hex
// digits. Placeholders the page may hold ("session", "null", …) never pass.
bool token_well_formed(std::string_view token);

// SHA-256 of the token, hex: the only form in which tokens are kept.
std::string token_hash(std::string_view token);

// Argon2id with the interactive limits; at most a few at once, since each
// one takes tens of megabytes.
std::string hash_password(std::string_view password);
bool verify_password(std::string_view stored_hash, std::string_view password);

// Runs `job` on the hashing threads, away from the request workers. The
// queue is shared fairly between sources (a client's network): they take
// turns, and when it is full a source with fewer hashes waiting takes the
// place of the newest one of the source with the most, whose `refused` then
// runs. False when there is no room for this source (the caller answers 503).
bool queue_hashing(const std::string& source, std::function<void()> job, std::function<void()> refused);
inline constexpr int kHashRetryAfterSeconds = 2;

// A hash of a random password, checked when the account does not exist so
// that the answer takes as long either way.
const std::string& decoy_hash();

}  // namespace vs
