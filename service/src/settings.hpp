// Start-up settings: flags, or the same names in the environment (VELLORA_…).
#pragma once

#include <optional>
#include <string>

namespace vs {

struct Settings {
  std::string host = "127.0.0.1";
  int port = 8787;                // 0 picks a free port (printed when ready)
  std::string db = "vellora-service.db";
  std::string app_url;            // base of e-mailed links; empty: see resolved_app_url
  std::string page;               // built page served at /app/; empty: none
  std::string outbox;             // empty: "outbox" beside the database
  std::string admin;              // e-mail address made administrator
  std::string invite_key;         // key of invitation links; empty: a random one kept in the store
  std::string affiliate_tag;      // tag added to store links of the resources shelf
  std::string ai_url;             // chat-completions endpoint of the audit; empty: the embedded analyser
  std::string ai_key;             // its bearer key (never logged nor answered)
  std::string ai_model;           // the model asked for
  int max_conns_per_peer = 2048;  // connections open at once from one address
  std::string max_project_body;   // MiB, as given; read into project_body_mib
  std::size_t project_body_mib = 128;  // largest project body a push may send
  std::string trusted_proxy;      // proxies whose X-Forwarded-For is believed (addresses, CIDRs)

  // Mails an account may have the service send in 24 hours; a lower figure
  // in the account's first 24 hours.
  int cohort_adds_per_day = 200;     // learners added to cohorts
  int cohort_adds_first_day = 20;
  int broadcasts_per_day = 10;       // messages to a whole cohort
  int broadcasts_first_day = 2;
  int invites_per_day = 100;         // invitations, their re-sends and cohort reminders
  int invites_first_day = 10;
  int audit_runs = 2;             // audit runs at once, service-wide
  int audit_lease = 30;           // seconds a run's slot outlives its instance's last renewal
  int streams_per_account = 8;    // open event streams per account; the oldest gives way
  int pushes_per_account = 4;     // project pushes and creations of one account in flight in this instance
  bool print_routes = false;      // --routes: print the route table and exit
};

// Parses argv over the environment. On --help or a bad flag, `exit_code` is
// set and the caller stops; `message` then holds the text to print.
struct ParseResult {
  Settings settings;
  std::optional<int> exit_code;
  std::string message;
};

ParseResult parse_settings(int argc, char** argv);

// The base of e-mailed links: --app-url when given, else the page served at
// /app/ on `port` when there is one, else the desktop app's own address.
std::string resolved_app_url(const Settings& s, int port);

}  // namespace vs
