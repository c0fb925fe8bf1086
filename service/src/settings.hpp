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
  std::string max_project_body;   // MiB, as given; read into project_body_mib
  std::size_t project_body_mib = 128;  // largest project body a push may send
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
