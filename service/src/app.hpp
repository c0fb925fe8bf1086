// What the route families share, and how each one plugs in.
#pragma once

#include "accounts.hpp"
#include "db.hpp"
#include "http.hpp"
#include "outbox.hpp"
#include "settings.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vs {

inline const std::string kApi = "/api";
inline const std::string kAuth = "/api/auth";
// The page's session check, ping and password change fall back to
// "/api/auth" after the API base, which already ends in /api.
inline const std::string kAuthFallback = "/api/api/auth";

struct App {
  Settings settings;
  Outbox outbox;
  SignInThrottle throttle;

  // Sections of the account data export, in order: each family that keeps
  // data about an account adds its own.
  using ExportSection = std::function<Json(Db&, const Principal&)>;
  std::vector<std::pair<std::string, ExportSection>> export_sections;

  // Run inside the transaction that ends a session (sign-out), so that
  // families holding per-session state (locks, streams) can drop it.
  std::vector<std::function<void(Db&, const Principal&)>> on_sign_out;
  // Run once that transaction has committed (events raised, streams closed).
  std::vector<std::function<void(Db&, const Principal&)>> after_sign_out;
  // Run once an account's deletion has committed.
  std::vector<std::function<void(Db&, const Principal&)>> after_account_deleted;
};

// A route's handler made of one that also reads the App.
inline Handler with_app(App& app, void (*f)(App&, Ctx&)) {
  return [&app, f](Ctx& c) { f(app, c); };
}

// Deletes the account and everything it owns, then runs the deletion hooks
// (its open streams closed). `guard` runs first inside the transaction and may
// fail() to refuse; an account already gone answers 404.
void delete_account(App& app, Db& db, const Principal& who, const std::function<void(Db&)>& guard = {});

// One function per route family; later families add theirs here.
void add_auth_routes(Router& r, App& app);
void add_account_routes(Router& r, App& app);
void add_project_routes(Router& r, App& app);
void add_app_routes(Router& r, App& app);
void add_collab_routes(Router& r, App& app);
void add_pdf_routes(Router& r, App& app);
void add_media_routes(Router& r, App& app);
void add_shop_routes(Router& r, App& app);
void add_invite_routes(Router& r, App& app);
// A project's pending invitations as the members answer lists them.
Json pending_invites(App& app, Db& db, const std::string& project_id, bool owner);
void add_ai_routes(Router& r, App& app);
void add_follow_routes(Router& r, App& app);
void add_cohort_routes(Router& r, App& app);
void add_admin_routes(Router& r, App& app);

// A single-use sign-in link for the account (the e-mailed kind), valid for
// `life`; nothing when the account already got several in the last quarter
// hour. Call inside a write transaction; never answer or log the link.
std::optional<std::string> sign_in_link(App& app, Db& db, const std::string& user_id, std::chrono::seconds life);

}  // namespace vs
