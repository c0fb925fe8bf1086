// Daily limits on the mails an account has the service send to others:
// learners added to cohorts, messages to a cohort, invitations and
// reminders. Counted in the store, so every instance over one database
// counts the same mails.
#pragma once

#include "app.hpp"

namespace vs {

enum class MailQuota { cohort_adds, broadcasts, invites };

// Counts `n` more under `kind` for the caller's account, inside the caller's write
// transaction; 429 naming the limit when they would pass it (the limit of
// the last 24 hours, lower in the account's first 24 hours), with
// Retry-After.
void spend_mail_quota(App& app, Ctx& c, Db& db, MailQuota kind, int n);

}  // namespace vs
