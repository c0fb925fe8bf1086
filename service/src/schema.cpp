#include "schema.hpp"

#include <iterator>
#include <regex>

namespace vs {

namespace {

// A step's SQL in SQLite's dialect, and in PostgreSQL's where it differs
// beyond what pg_form() rewrites (types, rowid tables); triggers and
// functions need their own PostgreSQL form.
struct Step {
  const char* sqlite;
  const char* pg = nullptr;
  Step(const char* s, const char* p = nullptr) : sqlite(s), pg(p) {}
};

// Append new steps at the end; never edit a step that has shipped.
// Tables of later features point at users and projects with ON DELETE
// CASCADE, so deleting an account or a project takes their rows along.
const Step kMigrations[] = {
    // 1: accounts, sessions, e-mailed tokens, projects, memberships, support.
    R"sql(
CREATE TABLE users (
  id                TEXT PRIMARY KEY,
  email             TEXT NOT NULL UNIQUE,
  pass_hash         TEXT NOT NULL,
  account_type      TEXT NOT NULL CHECK (account_type IN ('author', 'editor')),
  is_admin          INTEGER NOT NULL DEFAULT 0,
  newsletter_opt_in INTEGER NOT NULL DEFAULT 0,
  pseudo            TEXT,
  theme             TEXT,
  agreement         TEXT,
  created_at        TEXT NOT NULL,
  updated_at        TEXT NOT NULL
);
CREATE TABLE sessions (
  token_hash  TEXT PRIMARY KEY,
  user_id     TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at  TEXT NOT NULL,
  expires_at  TEXT NOT NULL
);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE INDEX sessions_expiry ON sessions(expires_at);
CREATE TABLE auth_tokens (
  token_hash  TEXT PRIMARY KEY,
  user_id     TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind        TEXT NOT NULL CHECK (kind IN ('magic', 'reset')),
  created_at  TEXT NOT NULL,
  expires_at  TEXT NOT NULL,
  used_at     TEXT
);
CREATE INDEX auth_tokens_user ON auth_tokens(user_id);
CREATE INDEX auth_tokens_expiry ON auth_tokens(expires_at);
CREATE TABLE projects (
  id            TEXT PRIMARY KEY,
  owner_id      TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  nom           TEXT NOT NULL,
  type          TEXT NOT NULL,
  json_data     TEXT NOT NULL,
  notes         TEXT NOT NULL,
  montages      TEXT NOT NULL,
  characters    TEXT NOT NULL,
  objects       TEXT NOT NULL,
  timeline      TEXT NOT NULL,
  meta          TEXT NOT NULL,
  editor_access TEXT NOT NULL,
  share_all     INTEGER NOT NULL DEFAULT 0,
  catalogue     INTEGER NOT NULL DEFAULT 1,
  created_at    TEXT NOT NULL,
  updated_at    TEXT NOT NULL
);
CREATE INDEX projects_owner ON projects(owner_id);
CREATE TABLE members (
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  user_id     TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role        TEXT NOT NULL CHECK (role IN ('owner', 'editor', 'viewer')),
  created_at  TEXT NOT NULL,
  PRIMARY KEY (project_id, user_id)
);
CREATE INDEX members_user ON members(user_id);
CREATE TABLE support_messages (
  id          TEXT PRIMARY KEY,
  user_id     TEXT REFERENCES users(id) ON DELETE SET NULL,
  email       TEXT NOT NULL,
  subject     TEXT NOT NULL,
  message     TEXT NOT NULL,
  build       TEXT NOT NULL,
  lang        TEXT NOT NULL,
  created_at  TEXT NOT NULL
);
)sql",
    // 2: projects kept per record, and what each session was served of them.
    {R"sql(
ALTER TABLE projects ADD COLUMN rev INTEGER NOT NULL DEFAULT 0;
CREATE TABLE bodies (
  id    INTEGER PRIMARY KEY,
  body  TEXT NOT NULL
);
CREATE TABLE records (
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  part        INTEGER NOT NULL,
  key         TEXT NOT NULL,
  rev         INTEGER NOT NULL,
  hash        INTEGER NOT NULL,
  parked_at   INTEGER NOT NULL DEFAULT 0,
  body_id     INTEGER NOT NULL,
  PRIMARY KEY (project_id, part, key)
) WITHOUT ROWID;
CREATE TRIGGER records_body_gone AFTER DELETE ON records BEGIN
  DELETE FROM bodies WHERE id = old.body_id;
END;
CREATE TABLE record_order (
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  part        INTEGER NOT NULL,
  keys        TEXT NOT NULL,
  PRIMARY KEY (project_id, part)
) WITHOUT ROWID;
CREATE TABLE views (
  id            INTEGER PRIMARY KEY,
  session_hash  TEXT NOT NULL REFERENCES sessions(token_hash) ON DELETE CASCADE,
  project_id    TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  UNIQUE (session_hash, project_id)
);
CREATE INDEX views_project ON views(project_id);
CREATE TABLE seen (
  view_id      INTEGER NOT NULL REFERENCES views(id) ON DELETE CASCADE,
  part         INTEGER NOT NULL,
  key          TEXT NOT NULL,
  rev          INTEGER NOT NULL,
  hash         INTEGER NOT NULL,
  at           INTEGER NOT NULL,
  parked_hash  INTEGER NOT NULL DEFAULT 0,
  parked_at    INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (view_id, part, key)
) WITHOUT ROWID;
CREATE TABLE set_aside (
  id          INTEGER PRIMARY KEY,
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  part        INTEGER NOT NULL,
  key         TEXT NOT NULL,
  user_id     TEXT,
  body        TEXT NOT NULL,
  created_at  TEXT NOT NULL
);
CREATE INDEX set_aside_project ON set_aside(project_id);
)sql",
     R"sql(
ALTER TABLE projects ADD COLUMN rev BIGINT NOT NULL DEFAULT 0;
CREATE TABLE bodies (
  id    BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  body  TEXT NOT NULL
);
CREATE TABLE records (
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  part        BIGINT NOT NULL,
  key         TEXT NOT NULL,
  rev         BIGINT NOT NULL,
  hash        BIGINT NOT NULL,
  parked_at   BIGINT NOT NULL DEFAULT 0,
  body_id     BIGINT NOT NULL,
  PRIMARY KEY (project_id, part, key)
);
CREATE FUNCTION records_body_gone() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM bodies WHERE id = OLD.body_id;
  RETURN NULL;
END
$$;
CREATE TRIGGER records_body_gone AFTER DELETE ON records FOR EACH ROW EXECUTE FUNCTION records_body_gone();
CREATE TABLE record_order (
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  part        BIGINT NOT NULL,
  keys        TEXT NOT NULL,
  PRIMARY KEY (project_id, part)
);
CREATE TABLE views (
  id            BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  session_hash  TEXT NOT NULL REFERENCES sessions(token_hash) ON DELETE CASCADE,
  project_id    TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  UNIQUE (session_hash, project_id)
);
CREATE INDEX views_project ON views(project_id);
CREATE TABLE seen (
  view_id      BIGINT NOT NULL REFERENCES views(id) ON DELETE CASCADE,
  part         BIGINT NOT NULL,
  key          TEXT NOT NULL,
  rev          BIGINT NOT NULL,
  hash         BIGINT NOT NULL,
  at           BIGINT NOT NULL,
  parked_hash  BIGINT NOT NULL DEFAULT 0,
  parked_at    BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (view_id, part, key)
);
CREATE TABLE set_aside (
  id          BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  part        BIGINT NOT NULL,
  key         TEXT NOT NULL,
  user_id     TEXT,
  body        TEXT NOT NULL,
  created_at  TEXT NOT NULL
);
CREATE INDEX set_aside_project ON set_aside(project_id);
)sql"},
    // 3: card locks, presence, chat, bell notifications, stored events and
    // event-stream tickets. Times are ISO text, compared as strings.
    R"sql(
CREATE TABLE card_locks (
  project_id    TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  card_id       TEXT NOT NULL,
  user_id       TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  session_hash  TEXT NOT NULL REFERENCES sessions(token_hash) ON DELETE CASCADE,
  created_at    TEXT NOT NULL,
  expires_at    TEXT NOT NULL,
  PRIMARY KEY (project_id, card_id)
);
CREATE INDEX card_locks_session ON card_locks(session_hash);
CREATE TABLE presence (
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  user_id     TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  seen_at     TEXT NOT NULL,
  PRIMARY KEY (project_id, user_id)
);
CREATE TABLE messages (
  id          TEXT PRIMARY KEY,
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  from_id     TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  to_id       TEXT REFERENCES users(id) ON DELETE CASCADE,
  text        TEXT NOT NULL,
  created_at  TEXT NOT NULL,
  UNIQUE (project_id, created_at)
);
CREATE TABLE notifications (
  id          TEXT PRIMARY KEY,
  user_id     TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  type        TEXT NOT NULL,
  project_id  TEXT NOT NULL,
  card_id     TEXT NOT NULL,
  from_email  TEXT NOT NULL,
  text        TEXT NOT NULL,
  is_read     INTEGER NOT NULL DEFAULT 0,
  created_at  TEXT NOT NULL
);
CREATE INDEX notifications_user ON notifications(user_id, created_at);
CREATE TABLE events (
  id          TEXT PRIMARY KEY,
  recipients  TEXT NOT NULL,
  data        TEXT NOT NULL,
  created_at  TEXT NOT NULL
);
CREATE INDEX events_time ON events(created_at);
CREATE TABLE stream_tickets (
  ticket_hash   TEXT PRIMARY KEY,
  session_hash  TEXT NOT NULL REFERENCES sessions(token_hash) ON DELETE CASCADE,
  created_at    TEXT NOT NULL,
  expires_at    TEXT NOT NULL
);
)sql",
    // 4: project images (the JPEG bytes in base64, served by a random key) and
    // the resources shelf.
    R"sql(
CREATE TABLE media (
  id          TEXT PRIMARY KEY,
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  file_key    TEXT NOT NULL UNIQUE,
  orig_name   TEXT NOT NULL,
  cards       TEXT NOT NULL,
  w           INTEGER NOT NULL,
  h           INTEGER NOT NULL,
  bytes       INTEGER NOT NULL,
  full_b64    TEXT NOT NULL,
  thumb_b64   TEXT NOT NULL,
  created_by  TEXT,
  created_at  TEXT NOT NULL
);
CREATE INDEX media_project ON media(project_id, created_at);
CREATE TABLE shop_items (
  id          TEXT PRIMARY KEY,
  title       TEXT NOT NULL,
  creator     TEXT NOT NULL,
  url         TEXT NOT NULL,
  image       TEXT NOT NULL,
  blurb       TEXT NOT NULL,
  badge       TEXT NOT NULL,
  sort_order  INTEGER NOT NULL,
  category    TEXT NOT NULL,
  featured    INTEGER NOT NULL,
  active      INTEGER NOT NULL,
  created_at  TEXT NOT NULL,
  updated_at  TEXT NOT NULL
);
)sql",
    // 5: failed sign-ins, counted per (hashed) address and peer.
    R"sql(
CREATE TABLE sign_in_failures (
  key            TEXT PRIMARY KEY,
  failures       INTEGER NOT NULL,
  blocked_until  INTEGER NOT NULL,
  last_at        INTEGER NOT NULL
);
CREATE INDEX sign_in_failures_last ON sign_in_failures(last_at);
)sql",
    // 6: project invitations (tokens kept hashed), the key their links are
    // made from, and the peer of each support message (its rate limit).
    R"sql(
CREATE TABLE invites (
  id           TEXT PRIMARY KEY,
  project_id   TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  email        TEXT NOT NULL,
  role         TEXT NOT NULL CHECK (role IN ('editor', 'viewer')),
  token_hash   TEXT NOT NULL UNIQUE,
  invited_by   TEXT REFERENCES users(id) ON DELETE SET NULL,
  created_at   TEXT NOT NULL,
  expires_at   TEXT NOT NULL,
  accepted_by  TEXT REFERENCES users(id) ON DELETE SET NULL,
  accepted_at  TEXT,
  revoked_at   TEXT
);
CREATE INDEX invites_project ON invites(project_id, email);
CREATE TABLE service_keys (
  name        TEXT PRIMARY KEY,
  secret      TEXT NOT NULL,
  created_at  TEXT NOT NULL
);
ALTER TABLE support_messages ADD COLUMN peer TEXT NOT NULL DEFAULT '';
CREATE INDEX support_messages_time ON support_messages(created_at);
)sql",
    // 7: the latest audit records of each project (entities keyed by kind and name).
    R"sql(
CREATE TABLE ai_results (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  kind       TEXT NOT NULL,
  rkey       TEXT NOT NULL,
  body       TEXT NOT NULL,
  seq        INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (project_id, kind, rkey)
);
)sql",
    // Publishers following authors, and the notes they leave on shared cards.
    R"sql(
CREATE TABLE follows (
  id         TEXT PRIMARY KEY,
  editor_id  TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  author_id  TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  status     TEXT NOT NULL CHECK (status IN ('pending', 'accepted', 'revoked')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (editor_id, author_id)
);
CREATE INDEX follows_author ON follows(author_id);
CREATE TABLE editor_notes (
  id         TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  card_id    TEXT NOT NULL,
  editor_id  TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  note       TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX editor_notes_project ON editor_notes(project_id, created_at);
)sql",
    // Trainers' cohorts of learners, each learner's cohort project, and the
    // notes trainers leave on those projects' cards.
    R"sql(
CREATE TABLE cohorts (
  id          TEXT PRIMARY KEY,
  trainer_id  TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name        TEXT NOT NULL,
  organisme   TEXT NOT NULL DEFAULT '',
  date_fin    TEXT NOT NULL DEFAULT '',
  kind        TEXT NOT NULL DEFAULT 'cohort' CHECK (kind IN ('cohort', 'standalone')),
  statut      TEXT NOT NULL DEFAULT 'active' CHECK (statut IN ('active', 'expiree')),
  created_at  TEXT NOT NULL,
  expired_at  TEXT
);
CREATE INDEX cohorts_trainer ON cohorts(trainer_id, created_at);
CREATE TABLE cohort_members (
  cohort_id   TEXT NOT NULL REFERENCES cohorts(id) ON DELETE CASCADE,
  user_id     TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  project_id  TEXT REFERENCES projects(id) ON DELETE SET NULL,
  status      TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'ended')),
  created_at  TEXT NOT NULL,
  ended_at    TEXT,
  PRIMARY KEY (cohort_id, user_id)
);
CREATE INDEX cohort_members_user ON cohort_members(user_id);
CREATE INDEX cohort_members_project ON cohort_members(project_id);
CREATE TABLE cohort_notes (
  id          TEXT PRIMARY KEY,
  cohort_id   TEXT NOT NULL REFERENCES cohorts(id) ON DELETE CASCADE,
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  card_id     TEXT NOT NULL,
  author_id   TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  note        TEXT NOT NULL,
  created_at  TEXT NOT NULL
);
CREATE INDEX cohort_notes_project ON cohort_notes(cohort_id, project_id, created_at);
CREATE INDEX cohort_notes_author ON cohort_notes(author_id);
)sql",
    // When each account was last seen, and the announcements sent to every
    // account (kept so that a repeated press is recognised).
    R"sql(
ALTER TABLE users ADD COLUMN last_seen_at TEXT;
CREATE TABLE broadcasts (
  id          TEXT PRIMARY KEY,
  admin_id    TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  title       TEXT NOT NULL,
  body        TEXT NOT NULL,
  recipients  INTEGER NOT NULL,
  created_at  TEXT NOT NULL
);
CREATE INDEX broadcasts_admin ON broadcasts(admin_id, created_at);
)sql",
    // Record texts compressed with lz4 on PostgreSQL (14 and later, when the
    // server has it): a whole push rewrites 2,000 texts of a few KB each, and
    // pglz took a quarter of the server's time for it. New texts only; the
    // old ones stay readable as they are. Nothing to do on SQLite.
    {"SELECT 1;", R"sql(
DO $$
BEGIN
  IF current_setting('server_version_num')::int >= 140000 THEN
    BEGIN
      EXECUTE 'ALTER TABLE bodies ALTER COLUMN body SET COMPRESSION lz4';
    EXCEPTION WHEN feature_not_supported OR invalid_parameter_value THEN
      NULL;
    END;
  END IF;
END
$$;
)sql"},
    // Room left in the pages of records and of what sessions saw, so that
    // a push's rewrite of their counters stays on the page (no new index
    // entries for each of 2,000 rows). PostgreSQL only.
    {"SELECT 1;", R"sql(
ALTER TABLE records SET (fillfactor = 80);
ALTER TABLE seen SET (fillfactor = 80);
)sql"},
    // Mailed links that confirm the deletion of an account without a password
    // (made for a learner, signed in by mailed links only); kept hashed.
    R"sql(
CREATE TABLE deletion_links (
  token_hash  TEXT PRIMARY KEY,
  user_id     TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at  TEXT NOT NULL,
  expires_at  TEXT NOT NULL
);
CREATE INDEX deletion_links_user ON deletion_links(user_id);
)sql",
    // What each page (not only each session) holds of a project, who last
    // edited each record and when, the texts pages hold that are no longer
    // stored, and the records removed, for the pages that still hold them.
    {R"sql(
CREATE TABLE views_new (
  id            INTEGER PRIMARY KEY,
  session_hash  TEXT NOT NULL REFERENCES sessions(token_hash) ON DELETE CASCADE,
  project_id    TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  page          TEXT NOT NULL DEFAULT '',
  synced        INTEGER NOT NULL DEFAULT 0,
  orders        TEXT NOT NULL DEFAULT '{}',
  used_at       TEXT NOT NULL DEFAULT '',
  UNIQUE (session_hash, project_id, page)
);
INSERT INTO views_new (id, session_hash, project_id, used_at) SELECT id, session_hash, project_id, date('now') FROM views;
CREATE TABLE seen_new (
  view_id      INTEGER NOT NULL REFERENCES views_new(id) ON DELETE CASCADE,
  part         INTEGER NOT NULL,
  key          TEXT NOT NULL,
  rev          INTEGER NOT NULL,
  hash         INTEGER NOT NULL,
  at           INTEGER NOT NULL,
  parked_hash  INTEGER NOT NULL DEFAULT 0,
  parked_at    INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (view_id, part, key)
) WITHOUT ROWID;
INSERT INTO seen_new SELECT view_id, part, key, rev, hash, at, parked_hash, parked_at FROM seen;
DROP TABLE seen;
DROP TABLE views;
ALTER TABLE views_new RENAME TO views;
ALTER TABLE seen_new RENAME TO seen;
CREATE INDEX views_project ON views(project_id);
ALTER TABLE records ADD COLUMN by_user TEXT NOT NULL DEFAULT '';
ALTER TABLE records ADD COLUMN by_view INTEGER NOT NULL DEFAULT 0;
ALTER TABLE records ADD COLUMN at TEXT NOT NULL DEFAULT '';
CREATE TABLE base_texts (
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  part        INTEGER NOT NULL,
  key         TEXT NOT NULL,
  hash        INTEGER NOT NULL,
  body        TEXT NOT NULL,
  PRIMARY KEY (project_id, part, key, hash)
) WITHOUT ROWID;
CREATE TABLE removals (
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  part        INTEGER NOT NULL,
  key         TEXT NOT NULL,
  rev         INTEGER NOT NULL,
  PRIMARY KEY (project_id, part, key)
) WITHOUT ROWID;
)sql",
     R"sql(
ALTER TABLE views DROP CONSTRAINT views_session_hash_project_id_key;
ALTER TABLE views ADD COLUMN page TEXT NOT NULL DEFAULT '';
ALTER TABLE views ADD COLUMN synced BIGINT NOT NULL DEFAULT 0;
ALTER TABLE views ADD COLUMN orders TEXT NOT NULL DEFAULT '{}';
ALTER TABLE views ADD COLUMN used_at TEXT NOT NULL DEFAULT '';
UPDATE views SET used_at = to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD');
ALTER TABLE views ADD CONSTRAINT views_session_project_page_key UNIQUE (session_hash, project_id, page);
ALTER TABLE records ADD COLUMN by_user TEXT NOT NULL DEFAULT '';
ALTER TABLE records ADD COLUMN by_view BIGINT NOT NULL DEFAULT 0;
ALTER TABLE records ADD COLUMN at TEXT NOT NULL DEFAULT '';
CREATE TABLE base_texts (
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  part        BIGINT NOT NULL,
  key         TEXT NOT NULL,
  hash        BIGINT NOT NULL,
  body        TEXT NOT NULL,
  PRIMARY KEY (project_id, part, key, hash)
);
CREATE TABLE removals (
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  part        BIGINT NOT NULL,
  key         TEXT NOT NULL,
  rev         BIGINT NOT NULL,
  PRIMARY KEY (project_id, part, key)
);
)sql"},
    // A learner agrees before a cohort holds them (older places count as
    // agreed), and the mails each account had the service send, for its
    // daily limits.
    R"sql(
ALTER TABLE cohort_members ADD COLUMN accepted_at TEXT;
UPDATE cohort_members SET accepted_at = created_at;
CREATE TABLE mail_quota (
  id          INTEGER PRIMARY KEY,
  user_id     TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind        TEXT NOT NULL,
  n           INTEGER NOT NULL,
  created_at  TEXT NOT NULL
);
CREATE INDEX mail_quota_user ON mail_quota(user_id, kind, created_at);
)sql",
    // Audit runs under way, shared by every instance: one per project, a few
    // across the service, each held by a lease its instance renews.
    R"sql(
CREATE TABLE audit_runs (
  project_id  TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  run_id      TEXT NOT NULL,
  what        TEXT NOT NULL,
  started_at  TEXT NOT NULL,
  expires_at  TEXT NOT NULL
);
CREATE INDEX audit_runs_expires ON audit_runs(expires_at);
)sql",
    // A count of the changes to what each page holds of a project, so that a
    // push may read it before taking the write lock and know it still so.
    R"sql(
ALTER TABLE views ADD COLUMN gen INTEGER NOT NULL DEFAULT 0;
)sql",
    // Who was removed from a project, with the role they had, so that their
    // last push is kept once and refused afterwards; and what a notification
    // says beyond its text (a conflict's outcome from its reader's side).
    R"sql(
CREATE TABLE former_members (
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  user_id     TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role        TEXT NOT NULL,
  removed_at  TEXT NOT NULL,
  kept_at     TEXT,
  PRIMARY KEY (project_id, user_id)
) WITHOUT ROWID;
ALTER TABLE notifications ADD COLUMN data TEXT NOT NULL DEFAULT '';
)sql",
    // When each page view was last used (milliseconds), so that the least
    // recently used go first when a session or a project has too many.
    R"sql(
ALTER TABLE views ADD COLUMN used INTEGER NOT NULL DEFAULT 0;
)sql",
};


// SQLite's types and rowid tables in PostgreSQL's words: integers are
// 64-bit in SQLite, so every INTEGER is a BIGINT; an INTEGER PRIMARY KEY
// counts up by itself.
std::string pg_form(const Step& step) {
  if (step.pg) return step.pg;
  std::string s = step.sqlite;
  s = std::regex_replace(s, std::regex(R"(\bINTEGER\s+PRIMARY\s+KEY(\s+AUTOINCREMENT)?)"),
                         "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY");
  s = std::regex_replace(s, std::regex(R"(\bINTEGER\b)"), "BIGINT");
  s = std::regex_replace(s, std::regex(R"(\bREAL\b)"), "DOUBLE PRECISION");
  s = std::regex_replace(s, std::regex(R"(\bBLOB\b)"), "BYTEA");
  s = std::regex_replace(s, std::regex(R"(\)\s*WITHOUT\s+ROWID)"), ")");
  return s;
}

}  // namespace

// Each step runs in its own write transaction and reads the version again
// inside it, so instances starting together over one database apply every
// step once.
int migrate(Db& db) {
  const int target = static_cast<int>(std::size(kMigrations));
  for (;;) {
    Tx tx(db);
    db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    int version = 0;
    {
      auto q = db.query("SELECT MAX(version) FROM schema_version");
      if (q.step() && !q.is_null(0)) version = static_cast<int>(q.integer(0));
    }
    if (version > target)
      throw DbError(SQLITE_ERROR, "database schema " + std::to_string(version) + " is newer than this service (" +
                                      std::to_string(target) + ")");
    if (version == target) {
      tx.commit();
      return target;
    }
    const Step& step = kMigrations[version];
    if (db.pg()) db.exec(pg_form(step).c_str());
    else db.exec(step.sqlite);
    db.query("INSERT INTO schema_version (version) VALUES (?)").with(version + 1).run();
    tx.commit();
  }
}

}  // namespace vs
