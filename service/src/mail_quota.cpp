/*
 * Counts the mails of one kind that an account had sent over a sliding 24 hours, compares the sum
 * with a limit from the settings, and records the new ones as a row of mail_quota. A static table
 * ties each kind to its stored key, its wording and its two limits. The count and the insert are
 * separate statements, so the caller's write transaction keeps two requests from both passing on
 * the same count. A refusal leaves through fail, before anything is inserted.
 */
#include "mail_quota.hpp"

#include "util.hpp"

namespace vs {

namespace {

struct Rule {
  const char* key;
  const char* what;  // plural, as in "200 ajouts d'élèves par jour"
  int Settings::*per_day;
  int Settings::*first_day;
};

const Rule& rule(MailQuota kind) {
  static const Rule rules[] = {
      {"cohort_adds", "ajouts d'élèves", &Settings::cohort_adds_per_day, &Settings::cohort_adds_first_day},
      {"broadcasts", "messages à une cohorte", &Settings::broadcasts_per_day, &Settings::broadcasts_first_day},
      {"invites", "invitations et relances", &Settings::invites_per_day, &Settings::invites_first_day},
  };
  // The enum value is the index, so the rows must stay in the order of MailQuota.
  return rules[static_cast<int>(kind)];
}

}  // namespace

void spend_mail_quota(App& app, Ctx& c, Db& db, MailQuota kind, int n) {
  const Principal& who = c.me();
  const Rule& r = rule(kind);
  const auto since = iso_in(-std::chrono::hours(24));
  bool first_day = false;
  {
    auto q = db.query("SELECT created_at FROM users WHERE id = ?");
    q.with(who.user_id);
    // Both times are ISO text compared as strings, which is time order as long as they share one
    // format. An account not found gets the ordinary daily limit.
    first_day = q.step() && q.text(0) > since;
  }
  const int limit = app.settings.*(first_day ? r.first_day : r.per_day);
  long used = 0;
  std::string oldest;
  {
    auto q = db.query(
        "SELECT COALESCE(SUM(n), 0), MIN(created_at) FROM mail_quota WHERE user_id = ? AND kind = ? AND created_at > ?");
    q.with(who.user_id, r.key, since);
    if (q.step()) {
      used = q.integer(0);
      if (!q.is_null(1)) oldest = q.text(1);
    }
  }
  // The limit itself may be reached: with 200 allowed and 195 used, 5 more pass and 6 are refused.
  if (used + n > limit) {
    // Room comes back as the oldest counted mails leave the 24 hours.
    long wait = 24 * 3600;
    // With no earlier mail to count from, the wait stays a whole day.
    if (auto t = parse_iso(oldest))
      wait = std::max<long>(
          1, std::chrono::duration_cast<std::chrono::seconds>(*t + std::chrono::hours(24) - Clock::now()).count());
    c.res.set_header("Retry-After", std::to_string(wait));
    std::string figure =
        std::to_string(limit) + " " + r.what + (first_day ? " le premier jour d'un compte" : " par jour");
    fail(429, "limite atteinte : " + figure, "rate_limited",
         "limite de " + std::to_string(app.settings.*r.per_day) + " " + r.what + " par 24 h (" +
             std::to_string(app.settings.*r.first_day) + " le premier jour d'un compte) ; déjà " + std::to_string(used) +
             " sur les dernières 24 h, " + std::to_string(n) + " de plus demandé" + (n > 1 ? "s" : ""));
  }
  db.query("INSERT INTO mail_quota (user_id, kind, n, created_at) VALUES (?, ?, ?, ?)")
      .with(who.user_id, r.key, n, now_iso())
      .run();
}

}  // namespace vs
