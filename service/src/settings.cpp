/*
 * Builds one Settings value from three layers: the member defaults, then the environment, then
 * argv, each overwriting the one before. The environment and argv share one option table and one
 * converter, so a value meets the same range check whichever way it came. Checks and defaults that
 * depend on the merged result run only after both have been read. A failure returns at once with
 * exit code 2 and a message, and help returns with 0. The base of e-mailed links is worked out
 * separately, because it needs a port passed in by the caller.
 */
#include "settings.hpp"

#include "db.hpp"
#include "peer.hpp"
#include "util.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace vs {

namespace {

// The defaults quoted here are plain text, repeated from the initialisers in Settings, so a change
// to one needs the same change in the other. An unknown flag or a missing value prints this text
// after its error; a value that is refused prints the error alone.
const char* kUsage =
    "Usage: vellora-service [options]\n"
    "Each option can also be given in the environment under the name shown.\n"
    "  --host HOST      address to listen on (VELLORA_HOST, default 127.0.0.1)\n"
    "  --port PORT      port to listen on, 0 for any free port (VELLORA_PORT, default 8787)\n"
    "  --db STORE       SQLite database file, or a PostgreSQL address\n"
    "                   postgresql://user@host:port/dbname (VELLORA_DB, default\n"
    "                   vellora-service.db); instances sharing one PostgreSQL\n"
    "                   database share every account, project and event\n"
    "  --app-url URL    app address used in e-mailed links (VELLORA_APP_URL; default:\n"
    "                   the page at /app/ when --page is given, else\n"
    "                   vellora://localhost/index.html)\n"
    "  --page FILE      built page (dist/index.html) served at /app/, so that\n"
    "                   e-mailed links open in a browser (VELLORA_PAGE)\n"
    "  --outbox DIR     folder where e-mails are written as files (VELLORA_OUTBOX,\n"
    "                   default: outbox beside the SQLite file, else ./outbox)\n"
    "  --admin EMAIL    account made administrator (VELLORA_ADMIN)\n"
    "  --amazon-assoc-tag TAG  affiliate tag added to store links of the resources\n"
    "                   shelf (AMAZON_ASSOC_TAG)\n"
    "  --ai-url URL     chat-completions endpoint (…/v1) that runs the consistency\n"
    "                   audit (VELLORA_AI_URL); without it the service's own\n"
    "                   deterministic analyser runs, with no network\n"
    "  --ai-key KEY     the endpoint's key (VELLORA_AI_KEY; prefer the environment)\n"
    "  --ai-model NAME  the model asked for, needed with --ai-url (VELLORA_AI_MODEL)\n"
    "  --audit-runs N   audit runs at once across the service (VELLORA_AUDIT_RUNS,\n"
    "                   default 2); a further run is answered 503 until one ends\n"
    "  --audit-lease S  seconds a run's slot is held after its instance last\n"
    "                   renewed it (VELLORA_AUDIT_LEASE, default 30): the slot of\n"
    "                   an instance that died is free again after that\n"
    "  --streams-per-account N  open event streams per account (VELLORA_STREAMS_PER_ACCOUNT,\n"
    "                   default 8); a further one closes the account's oldest\n"
    "  --pushes-per-account N  project pushes and creations of one account read or\n"
    "                   merged at once in this instance (VELLORA_PUSHES_PER_ACCOUNT,\n"
    "                   default 4); a further one is answered 503 with Retry-After\n"
    "  --invite-key KEY key from which invitation links are made (VELLORA_INVITE_KEY;\n"
    "                   default: a random key kept in the store)\n"
    "  --max-conns-per-peer N  connections open at once from one address, the next\n"
    "                   ones answered 503 (VELLORA_MAX_CONNS_PER_PEER, default 2048;\n"
    "                   behind a reverse proxy every client shares its address)\n"
    "  --max-project-body MIB  largest project a push may send, in MiB\n"
    "                   (VELLORA_MAX_PROJECT_BODY, default 128: a 500,000-word book\n"
    "                   with 25 versions per card is about 79)\n"
    "  --trusted-proxy LIST  addresses or networks (CIDR) of reverse proxies, comma\n"
    "                   separated, whose X-Forwarded-For is believed: the limits\n"
    "                   then key on the right-most address no trusted proxy holds\n"
    "                   (VELLORA_TRUSTED_PROXY; default: none, the socket's peer)\n"
    "  --cohort-adds-per-day N, --cohort-adds-first-day N\n"
    "                   learners an account may add to its cohorts in 24 hours, and\n"
    "                   in its first 24 hours (VELLORA_COHORT_ADDS_PER_DAY, default\n"
    "                   200; VELLORA_COHORT_ADDS_FIRST_DAY, default 20)\n"
    "  --broadcasts-per-day N, --broadcasts-first-day N\n"
    "                   messages to a whole cohort, the same way (VELLORA_BROADCASTS_\n"
    "                   PER_DAY, default 10; VELLORA_BROADCASTS_FIRST_DAY, default 2)\n"
    "  --invites-per-day N, --invites-first-day N\n"
    "                   project invitations (re-sends included) and cohort reminders,\n"
    "                   the same way (VELLORA_INVITES_PER_DAY, default 100;\n"
    "                   VELLORA_INVITES_FIRST_DAY, default 10)\n"
    "  --routes         print the route table (method, path, role, handler, sign-in,\n"
    "                   body, where a project role finds its project) and exit\n"
    "  --help           show this text\n";

// One row of the option table. The two member pointers decide where a value goes: `field` when
// set, else `number`, else the port.
struct Option {
  std::string_view flag;
  const char* env;
  std::string Settings::*field;  // null for a number
  int Settings::*number = nullptr;  // null for the port
  // Checked for numbers only. The defaults are the port's range, which is why the --port row can
  // leave them out.
  int min = 0, max = 65535;
};

// Rows with a null `field` are parsed as integers. --max-project-body is stored as text here and
// converted once everything has been read. --routes and --help have no row, hence no environment
// name and no "=value" form.
const Option kOptions[] = {
    {"--host", "VELLORA_HOST", &Settings::host},     {"--port", "VELLORA_PORT", nullptr},
    {"--db", "VELLORA_DB", &Settings::db},           {"--app-url", "VELLORA_APP_URL", &Settings::app_url},
    {"--outbox", "VELLORA_OUTBOX", &Settings::outbox}, {"--admin", "VELLORA_ADMIN", &Settings::admin},
    {"--page", "VELLORA_PAGE", &Settings::page},
    {"--invite-key", "VELLORA_INVITE_KEY", &Settings::invite_key},
    {"--amazon-assoc-tag", "AMAZON_ASSOC_TAG", &Settings::affiliate_tag},
    {"--ai-url", "VELLORA_AI_URL", &Settings::ai_url},
    {"--ai-key", "VELLORA_AI_KEY", &Settings::ai_key},
    {"--ai-model", "VELLORA_AI_MODEL", &Settings::ai_model},
    {"--max-conns-per-peer", "VELLORA_MAX_CONNS_PER_PEER", nullptr, &Settings::max_conns_per_peer, 1, 1000000},
    {"--max-project-body", "VELLORA_MAX_PROJECT_BODY", &Settings::max_project_body},
    {"--trusted-proxy", "VELLORA_TRUSTED_PROXY", &Settings::trusted_proxy},
    {"--cohort-adds-per-day", "VELLORA_COHORT_ADDS_PER_DAY", nullptr, &Settings::cohort_adds_per_day, 0, 1000000},
    {"--cohort-adds-first-day", "VELLORA_COHORT_ADDS_FIRST_DAY", nullptr, &Settings::cohort_adds_first_day, 0, 1000000},
    {"--broadcasts-per-day", "VELLORA_BROADCASTS_PER_DAY", nullptr, &Settings::broadcasts_per_day, 0, 1000000},
    {"--broadcasts-first-day", "VELLORA_BROADCASTS_FIRST_DAY", nullptr, &Settings::broadcasts_first_day, 0, 1000000},
    {"--invites-per-day", "VELLORA_INVITES_PER_DAY", nullptr, &Settings::invites_per_day, 0, 1000000},
    {"--invites-first-day", "VELLORA_INVITES_FIRST_DAY", nullptr, &Settings::invites_first_day, 0, 1000000},
    {"--audit-runs", "VELLORA_AUDIT_RUNS", nullptr, &Settings::audit_runs, 1, 64},
    {"--audit-lease", "VELLORA_AUDIT_LEASE", nullptr, &Settings::audit_lease, 1, 3600},
    {"--streams-per-account", "VELLORA_STREAMS_PER_ACCOUNT", nullptr, &Settings::streams_per_account, 1, 1000},
    {"--pushes-per-account", "VELLORA_PUSHES_PER_ACCOUNT", nullptr, &Settings::pushes_per_account, 1, 1000},
};

// Stores one value, or returns false with `error` filled (no newline) and `s` unchanged. Text is
// taken as it comes, even empty, so "--ai-url=" on the command line clears an address set in the
// environment.
bool set_value(Settings& s, const Option& o, const std::string& value, std::string& error) {
  if (o.field) {
    s.*o.field = value;
    return true;
  }
  char* end = nullptr;
  long n = std::strtol(value.c_str(), &end, 10);
  // The empty test is needed because strtol gives 0 for "" with `*end` at the terminator, which
  // would pass wherever 0 is allowed. `*end` refuses trailing characters, as in "80x". A figure
  // too large for long is clamped to its limit and fails the range test, so the cast to int below
  // loses nothing.
  if (value.empty() || *end || n < o.min || n > o.max) {
    // substr(2) drops the dashes: 65 for --audit-runs reads "invalid audit-runs: 65 (1 to 64)".
    error = o.number ? "invalid " + std::string(o.flag.substr(2)) + ": " + value + " (" + std::to_string(o.min) +
                           " to " + std::to_string(o.max) + ")"
                     : "invalid port: " + value;
    return false;
  }
  (o.number ? s.*o.number : s.port) = static_cast<int>(n);
  return true;
}

}  // namespace

// An early return leaves the settings partly filled and not fully checked, so `exit_code` must be
// looked at before they are used.
ParseResult parse_settings(int argc, char** argv) {
  ParseResult r;
  std::string error;
  // A variable set to nothing counts as unset and keeps the default. A bad one ends the parse
  // before argv is read, so a flag for the same option does not override it.
  for (const auto& o : kOptions)
    if (const char* v = std::getenv(o.env); v && *v && !set_value(r.settings, o, v, error)) {
      r.exit_code = 2;
      r.message = error + "\n";
      return r;
    }
  // Arguments are taken left to right: a repeated option keeps its last value, and whichever comes
  // first of --help and an error decides the result.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--routes") {
      r.settings.print_routes = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      r.exit_code = 0;
      r.message = kUsage;
      return r;
    }
    std::string value;
    const Option* found = nullptr;
    for (const auto& o : kOptions) {
      if (arg == o.flag) {
        if (i + 1 >= argc) {
          r.exit_code = 2;
          r.message = std::string(arg) + " needs a value\n" + kUsage;
          return r;
        }
        // The next argument is consumed whatever it looks like: "--host --port" sets the host to
        // "--port".
        value = argv[++i];
        found = &o;
      } else if (arg.size() > o.flag.size() && arg.substr(0, o.flag.size()) == o.flag && arg[o.flag.size()] == '=') {
        // Only the "=" right after the flag separates: "--db=a=b" gives "a=b", while "--portal=1"
        // does not match --port.
        value = std::string(arg.substr(o.flag.size() + 1));
        found = &o;
      }
      if (found) break;
    }
    if (!found) {
      r.exit_code = 2;
      r.message = "unknown option: " + std::string(arg) + "\n" + kUsage;
      return r;
    }
    if (!set_value(r.settings, *found, value, error)) {
      r.exit_code = 2;
      r.message = error + "\n";
      return r;
    }
  }
  auto& s = r.settings;
  // Tested after merging, since the URL may come from the environment and the model from a flag. A
  // model without a URL is accepted.
  if (!s.ai_url.empty() && s.ai_model.empty()) {
    r.exit_code = 2;
    r.message = "--ai-url needs --ai-model (VELLORA_AI_MODEL)\n";
    return r;
  }
  // Empty means neither source gave it, and project_body_mib keeps its default. Text without
  // digits converts to 0 and fails the lower bound; "12.5" stops at the dot and is refused too.
  if (!s.max_project_body.empty()) {
    char* end = nullptr;
    long mib = std::strtol(s.max_project_body.c_str(), &end, 10);
    if (*end || mib < 1 || mib > 4096) {
      r.exit_code = 2;
      r.message = "invalid --max-project-body (MiB, 1 to 4096): " + s.max_project_body + "\n";
      return r;
    }
    s.project_body_mib = static_cast<std::size_t>(mib);
  }
  // Called even for an empty list. On failure the callee's text in `bad` becomes the whole
  // message.
  if (std::string bad; !set_trusted_proxies(s.trusted_proxy, bad)) {
    r.exit_code = 2;
    r.message = bad + "\n";
    return r;
  }
  s.admin = normalize_email(s.admin);
  if (s.outbox.empty()) {
    // A PostgreSQL address has no folder, and neither has a bare file name, so both give "outbox"
    // in the working directory; "/data/v.db" gives "/data/outbox".
    auto dir = Db::is_postgres_address(s.db) ? std::filesystem::path() : std::filesystem::path(s.db).parent_path();
    s.outbox = (dir.empty() ? std::filesystem::path("outbox") : dir / "outbox").string();
  }
  return r;
}

// `port` is a parameter because s.port may be 0, which cannot go into a link.
std::string resolved_app_url(const Settings& s, int port) {
  if (!s.app_url.empty()) return s.app_url;
  if (s.page.empty()) return "vellora://localhost/index.html";
  auto host = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
  return "http://" + host + ":" + std::to_string(port) + "/app/";
}

}  // namespace vs
