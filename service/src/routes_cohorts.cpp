// Trainers' cohorts under /api/sessions: learners added by address (their
// accounts made when missing, each mailed a sign-in link and asked to agree;
// a learner who agrees gets a project of their own), reminders, progress read from those projects' cards, a message to
// the whole cohort, read-only reading of a learner's project with notes on
// its cards, expiry and deletion.
//
// Every trainer route is declared for publishers (trainers) and
// administrators only. A cohort is seen by its trainer and the administrators; anyone else
// gets the answer of a cohort that does not exist. Once a cohort is expired
// its trainer no longer reads nor annotates the learners' projects; the
// learners keep their accounts and projects, as they do when removed.
#include "app.hpp"
#include "events.hpp"
#include "mail_quota.hpp"
#include "project/project_store.hpp"
#include "util.hpp"

#include <unordered_set>

namespace vs {

namespace {

// Counts the entries of the list as sent: blanks, repeats and invalid addresses use up the 200
// too.
constexpr std::size_t kMaxAddresses = 200;
constexpr std::size_t kTextMax = 200;
constexpr std::size_t kMessageMax = 5000;
constexpr std::size_t kNoteMax = 4000;
// Length of the piece of a note shown in the bell; the note itself, up to kNoteMax, is stored
// whole.
constexpr std::size_t kExcerptMax = 140;
// A learner may open the mail days later; the link still works once.
constexpr std::chrono::seconds kLinkLife = std::chrono::hours(24 * 7);
// A second identical creation this soon after the first is the same press.
constexpr std::chrono::seconds kSamePress{30};

// Snapshot of a cohort row, filled by need_cohort. It does not follow later updates, so a handler
// that changes the row reads it again with cohort_json.
struct Cohort {
  std::string id, trainer_id, name, organisme, statut;
  // Depends on the stored statut alone: a date_fin in the past does not make a cohort expired by
  // itself.
  bool expired() const { return statut == "expiree"; }
};

// The cohort the path names, read in the caller's transaction; 404 for one the caller
// may not see, as for one that does not exist.
Cohort need_cohort(Ctx& ctx) {
  auto q = ctx.db().query("SELECT id, trainer_id, name, organisme, statut FROM cohorts WHERE id = ?");
  // The first capture of the path is the cohort's id in the trainer routes, so the handlers call
  // this without passing it.
  q.with(ctx.param(1));
  if (!q.step()) fail(404, "cohorte introuvable", "not_found");
  Cohort c{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4)};
  // Same status, text and code as for a missing row, so the answer does not reveal that another
  // trainer's cohort exists. Administrators pass whoever the trainer is.
  if (c.trainer_id != ctx.me().user_id && !ctx.admin) fail(404, "cohorte introuvable", "not_found");
  return c;
}

// Kept apart from need_cohort because an expired cohort can still be listed, opened and deleted;
// only the handlers that touch learners' work or write to learners call it. It answers 403, since
// the caller is already known to be allowed to see the cohort.
void need_active(const Cohort& c) {
  if (c.expired()) fail(403, "cohorte expirée : l'accès aux projets des élèves est terminé", "cohort_expired");
}

// A missing field comes back as an empty string, so callers that require a value test for
// emptiness themselves. The length is taken after trimming, so surrounding blanks do not count
// against the limit.
std::string bounded(const Ctx& c, const char* key, std::size_t max_chars) {
  auto v = trim(c.opt_string(key).value_or(""));
  if (utf8_length(v) > max_chars) fail(400, std::string("champ « ") + key + " » trop long", "too_long");
  return v;
}

// Only the exact value "en" gives English; a missing or different lang gives French.
bool english(const Ctx& c) { return c.opt_string("lang").value_or("") == "en"; }

// Year-month-day as a date input gives it, a real day of the calendar.
bool plain_date(const std::string& s) {
  // The length test comes first: the indexes read here and below exist only in a string of 10
  // characters.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  // The eight positions were checked to be digits, so stoi cannot throw here.
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be in range before it indexes days[m - 1] below.
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // 2024-02-29 passes because 2024 is a leap year and 29 <= 28 + 1; 2023-02-29 fails as 29 > 28.
  // 1900 gets no extra day, 2000 does.
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Builds the one description of a cohort that the list, creation, reading and expiry answers
// share. It checks no rights: callers have already filtered the id or gone through need_cohort.
Json cohort_json(Db& db, const std::string& id) {
  // "actifs" counts every place not ended, including learners who have not answered yet. With 5
  // places, 2 of them still waiting, it gives 5 and 5; after expiry it gives 0 and 5.
  auto q = db.query(
      "SELECT c.id, c.name, c.organisme, c.date_fin, c.kind, c.statut, c.created_at, c.trainer_id, u.email, "
      "(SELECT COUNT(*) FROM cohort_members m WHERE m.cohort_id = c.id AND m.status <> 'ended'), "
      "(SELECT COUNT(*) FROM cohort_members m WHERE m.cohort_id = c.id) "
      "FROM cohorts c JOIN users u ON u.id = c.trainer_id WHERE c.id = ?");
  q.with(id);
  if (!q.step()) fail(404, "cohorte introuvable", "not_found");
  return Json{{"id", q.text(0)},         {"name", q.text(1)},
              {"organisme", q.text(2)},  {"date_fin", q.text(3)},
              {"kind", q.text(4)},       {"statut", q.text(5)},
              {"created_at", q.text(6)}, {"trainer_id", q.text(7)},
              {"trainer_email", q.text(8)}, {"counts", Json{{"actifs", q.integer(9)}, {"membres", q.integer(10)}}}};
}

// The cards of a stored project, in order (empty when it is gone).
Json cards_of(Db& db, const std::string& project_id, std::string* nom = nullptr) {
  {
    auto q = db.query("SELECT 1 FROM projects WHERE id = ?");
    q.with(project_id);
    if (!q.step()) return Json::array();
  }
  // With exceptions turned off, a text that does not parse gives a discarded value, which fails
  // the is_object test and reads as a project without cards.
  Json doc = Json::parse(project_text(db, project_id, "viewer"), nullptr, false);
  if (!doc.is_object()) return Json::array();
  // nom is written only when the document holds a string there, so the caller's initial value
  // stays otherwise.
  if (nom && doc.contains("nom") && doc["nom"].is_string()) *nom = doc["nom"].get<std::string>();
  if (doc.contains("json_data") && doc["json_data"].is_array()) return doc["json_data"];
  return Json::array();
}

// The match is exact, accents and brackets included. A card that is not an object, has no text in
// "s" or carries another text falls into "dev", so each card gets one of the four keys. The
// results are string literals and stay valid after the card is gone.
const char* status_key(const Json& card) {
  std::string s = card.is_object() && card.contains("s") && card["s"].is_string() ? card["s"].get<std::string>() : "";
  if (s == "[ÉCRIT]") return "ecrit";
  if (s == "[ESQUISSÉ]") return "esq";
  if (s == "[À AJOUTER]") return "add";
  return "dev";
}

// One cell per card in project order, plus totals whose sum equals "cartouches". Cards marked
// [ÉCRIT], [À AJOUTER] and something else give the cells ecrit, add, dev, with ecrit 1, esq 0, dev
// 1, add 1 and 3 cartouches. An empty array gives all four keys at zero.
Json progress_of(const Json& cards) {
  Json cells = Json::array();
  Json by{{"ecrit", 0}, {"esq", 0}, {"dev", 0}, {"add", 0}};
  for (const auto& card : cards) {
    const char* k = status_key(card);
    cells.push_back(k);
    by[k] = by[k].get<int>() + 1;
  }
  return Json{{"cells", cells}, {"byStatus", by}, {"cartouches", cards.size()}};
}

// The trainer sees whether a learner agreed, never whether the address had
// an account before: every addition waits for the learner alike.
Json members_of(Db& db, const std::string& cohort_id, bool expired) {
  struct Row {
    std::string user_id, email, status, project_id, joined_at;
    bool accepted;
  };
  // The rows are gathered first so the member query is finished before cards_of runs its own
  // queries for each learner.
  std::vector<Row> rows;
  {
    auto q = db.query(
        "SELECT m.user_id, u.email, m.status, m.project_id, m.created_at, m.accepted_at IS NOT NULL FROM cohort_members m "
        "JOIN users u ON u.id = m.user_id WHERE m.cohort_id = ? ORDER BY m.created_at, u.email");
    q.with(cohort_id);
    while (q.step())
      rows.push_back(Row{q.text(0), q.text(1), q.text(2), q.is_null(3) ? "" : q.text(3), q.text(4), q.integer(5) != 0});
  }
  Json list = Json::array();
  for (auto& r : rows) {
    // Once the place is closed, the learner's work is no longer followed.
    bool open = !expired && r.status != "ended" && r.accepted && !r.project_id.empty();
    // A place is stored as 'active' from the moment it is added; "pending" exists only in this
    // answer, for an active place without an acceptance date. An ended place stays "ended" even if
    // the learner never agreed. A place that is not open shows no project id and zero progress.
    list.push_back(Json{{"user_id", r.user_id},
                        {"email", r.email},
                        {"status", r.status == "active" && !r.accepted ? "pending" : r.status},
                        {"project_id", open ? r.project_id : ""},
                        {"joined_at", r.joined_at},
                        {"progress", progress_of(open ? cards_of(db, r.project_id) : Json::array())}});
  }
  return list;
}

// The sign-in mail of a learner asked to join, made inside the caller's
// transaction (its link is stored there); nothing under the flood guard.
std::optional<Mail> sign_in_mail(App& app, Db& db, const Cohort& co, const std::string& trainer_email,
                                 const std::string& user_id, const std::string& email, bool en) {
  // The mail text below promises 7 days in both languages, which is the value of kLinkLife; change
  // them together. Without a link there is nothing to send, and each caller decides what that
  // means.
  auto link = sign_in_link(app, db, user_id, kLinkLife);
  if (!link) return std::nullopt;
  // The name goes into the subject, where a line break would not belong, and the three values sit
  // inside sentences of the body, so each is reduced to one line first.
  auto name = one_line(co.name);
  auto body_of = one_line(co.organisme);
  auto who = one_line(trainer_email);
  Mail m;
  m.to = email;
  m.kind = "cohort";
  if (en) {
    m.subject = "Your Vellora course: " + name;
    m.body = "Hello,\n\n" + who + " has enrolled you in the course \"" + name + "\"" +
             (body_of.empty() ? "" : " (" + body_of + ")") +
             " on Vellora.\n\nOpen this link to sign in (valid for 7 days, once):\n\n" + *link +
             "\n\nThen accept the invitation from the bell 🔔: your project \"" + name +
             "\" then appears in your list of projects, and your trainer follows its progress. You can "
             "choose a password in your account.\n\n"
             "If you did not expect it, ignore this e-mail: nothing happens without your agreement.\n";
  } else {
    m.subject = "Ta formation Vellora : " + name;
    m.body = "Bonjour,\n\n" + who + " t'inscrit à la formation « " + name + " »" +
             (body_of.empty() ? "" : " (" + body_of + ")") +
             " sur Vellora.\n\nOuvre ce lien pour te connecter (valable 7 jours, une seule fois) :\n\n" + *link +
             "\n\nAccepte ensuite l'invitation depuis la cloche 🔔 : ton projet « " + name +
             " » apparaît alors dans la liste de tes projets, et ta formation en suit l'avancement. Tu peux "
             "choisir un mot de passe dans ton compte.\n\n"
             "Si tu ne t'y attendais pas, ignore cet e-mail : rien ne se fait sans ton accord.\n";
  }
  return m;
}

// The learner's own project for the cohort: owned by the learner, named
// after the cohort, empty.
std::string new_learner_project(Db& db, const std::string& user_id, const std::string& nom) {
  // Three writes build the project: its row, the owner's membership, then the stored contents.
  // They need the caller's transaction, or a failure midway would leave a project without owner or
  // contents.
  auto id = new_id("p_");
  auto now = now_iso();
  db.query(
        "INSERT INTO projects (id, owner_id, nom, type, json_data, notes, montages, characters, objects, timeline, "
        "meta, editor_access, share_all, catalogue, created_at, updated_at) "
        "VALUES (?, ?, ?, 'libre', '', '', '', '', '', '', '', '', 0, 1, ?, ?)")
      .with(id, user_id, nom, now, now)
      .run();
  db.query("INSERT INTO members (project_id, user_id, role, created_at) VALUES (?, ?, 'owner', ?)")
      .with(id, user_id, now)
      .run();
  // The contents are made from an empty object through the ordinary body parser, so the new
  // project starts with no cards of its own.
  store_new_project(db, id, parse_project_body(std::string_view("{}")));
  return id;
}

void add_members(App& app, Ctx& c) {
  // Everything in the list is sorted before the transaction opens: blanks are dropped, the rest
  // goes to invalid, duplicates or wanted. One entry that is not a string rejects the whole
  // request, with nothing stored.
  const Json* list = c.opt_field("emails");
  if (!list || !list->is_array()) fail(400, "champ « emails » : liste d'adresses attendue", "bad_type");
  if (list->size() > kMaxAddresses)
    fail(400, std::to_string(kMaxAddresses) + " adresses au plus par envoi", "too_many");
  std::vector<std::string> wanted;
  Json invalid = Json::array(), duplicates = Json::array();
  std::unordered_set<std::string> seen;
  for (const auto& item : *list) {
    if (!item.is_string()) fail(400, "champ « emails » : liste d'adresses attendue", "bad_type");
    auto raw = trim(item.get<std::string>());
    if (raw.empty()) continue;
    auto email = normalize_email(raw);
    if (!plausible_email(email)) {
      // The address is echoed back to the trainer, so it is cut to one line of bounded length.
      invalid.push_back(excerpt(one_line(raw), kTextMax));
      continue;
    }
    // Compared after normalize_email, so two spellings that normalize alike are one address. Three
    // copies give one entry in wanted and two in duplicates.
    if (!seen.insert(email).second) {
      duplicates.push_back(email);
      continue;
    }
    wanted.push_back(email);
  }
  // Reached when the list was empty or held only blanks. A repeated address cannot lead here, as
  // its first copy is already in wanted.
  if (wanted.empty() && invalid.empty()) fail(400, "Saisis au moins un e-mail.", "missing_field");
  // Only a list without one valid address is refused, with the bad ones joined by commas in the
  // detail. A mixed list goes on, and its bad addresses are reported in "invalid".
  if (wanted.empty()) {
    std::string detail;
    for (const auto& a : invalid) detail += (detail.empty() ? "" : ", ") + a.get<std::string>();
    fail(400, "aucune adresse valide", "bad_email", detail);
  }
  bool en = english(c);

  auto& db = c.db();
  Json added = Json::array(), already = Json::array(), unsent = Json::array();
  // What has to be done for a learner once the transaction is committed. mail is empty when no
  // sign-in link could be made.
  struct Asked {
    std::string user_id, email;
    std::optional<Mail> mail;
  };
  std::vector<Asked> asked;
  // Accounts, places, links and the quota are written in one transaction. The cohort is read
  // inside it too, so the check that it is active belongs to the same unit of work as the inserts.
  Tx tx(db);
  Cohort co = need_cohort(c);
  need_active(co);
  auto now = now_iso();
  for (const auto& email : wanted) {
    // An existing account keeps its type and its password.
    db.query(
          "INSERT INTO users (id, email, pass_hash, account_type, is_admin, created_at, updated_at) "
          "VALUES (?, ?, '', 'author', 0, ?, ?) ON CONFLICT (email) DO NOTHING")
        .with(new_id("u_"), email, now, now)
        .run();
    // The id is read back by address because the one generated above is not used when the account
    // already existed.
    std::string uid;
    {
      auto q = db.query("SELECT id FROM users WHERE email = ?");
      q.with(email);
      if (!q.step()) fail(500, "compte non enregistré", "internal");
      uid = q.text(0);
    }
    {
      auto q = db.query("SELECT 1 FROM cohort_members WHERE cohort_id = ? AND user_id = ?");
      q.with(co.id, uid);
      // Any existing place counts, whether waiting, accepted or ended. The learner is reported in
      // "already" and gets no second mail here; remind_learner is the way to send a new link.
      if (q.step()) {
        already.push_back(email);
        continue;
      }
    }
    // The place waits for the learner's agreement; the project comes with it.
    db.query("INSERT INTO cohort_members (cohort_id, user_id, status, created_at) VALUES (?, ?, 'active', ?)")
        .with(co.id, uid, now)
        .run();
    added.push_back(email);
    // A missing mail does not undo the place: the learner stays in "added", still gets the bell
    // notification and is also listed in "unsent".
    asked.push_back(Asked{uid, email, sign_in_mail(app, db, co, c.me().email, uid, email, en)});
  }
  // Counts new places, not addresses typed: 10 addresses of which 3 already have a place spend 7.
  // It comes after the loop because that number is known only then, and before the commit so that
  // a refusal by exception keeps the places from being committed.
  if (!asked.empty()) spend_mail_quota(app, c, db, MailQuota::cohort_adds, static_cast<int>(asked.size()));
  tx.commit();
  // Notifications and mails wait for the commit: a mail sent earlier could carry a link that a
  // rollback then removes.
  for (auto& a : asked) {
    // The cohort's id goes in the position that holds the card's id in note notifications;
    // accepting and declining later find this invitation by card_id.
    notify(db, a.user_id, "cohort_invite", "", co.id, c.me().email, co.name);
    // The test for a missing mail comes first, so an empty optional is never dereferenced.
    if (!a.mail || !app.outbox.send(*a.mail)) unsent.push_back(a.email);
  }
  c.json(Json{{"ok", true},
              {"added", added},
              {"already", already},
              {"duplicates", duplicates},
              {"invalid", invalid},
              {"unsent", unsent}});
}

// project_id is empty until the learner has accepted, because the project is made at that moment.
struct Member {
  std::string email, status, project_id;
};

// Finds a place whatever its status, ended ones included; callers that need an active cohort check
// that separately. The lookup is tied to the cohort, so a learner of another cohort gets a 404.
Member need_member(Db& db, const Cohort& co, const std::string& uid) {
  auto q = db.query(
      "SELECT u.email, m.status, m.project_id FROM cohort_members m JOIN users u ON u.id = m.user_id "
      "WHERE m.cohort_id = ? AND m.user_id = ?");
  q.with(co.id, uid);
  if (!q.step()) fail(404, "élève introuvable", "not_found");
  return Member{q.text(0), q.text(1), q.is_null(2) ? "" : q.text(2)};
}

// The project is the cohort project of an active member of this very cohort.
std::string need_learner_project(Db& db, const Cohort& co, const std::string& pid) {
  need_active(co);
  // The owner must still be the learner: if the project passes to someone else, the trainer's
  // access through the cohort stops. A learner who has not accepted has no project_id, so nothing
  // matches.
  auto q = db.query(
      "SELECT m.user_id FROM cohort_members m JOIN projects p ON p.id = m.project_id "
      "WHERE m.cohort_id = ? AND m.project_id = ? AND m.status = 'active' AND p.owner_id = m.user_id");
  q.with(co.id, pid);
  if (!q.step()) fail(404, "projet introuvable", "not_found");
  // Returns the learner's id, which note_learner_card uses to address the notification.
  return q.text(0);
}

// Gives the same shape to a note just written and to those read with the project. The answer is
// null when the id has no row or its author's account is gone, because of the join.
Json note_json(Db& db, const std::string& id) {
  auto q = db.query(
      "SELECT n.id, n.card_id, u.email, n.note, n.created_at FROM cohort_notes n JOIN users u ON u.id = n.author_id "
      "WHERE n.id = ?");
  q.with(id);
  if (!q.step()) return nullptr;
  return Json{{"id", q.text(0)}, {"card_id", q.text(1)}, {"editor_email", q.text(2)}, {"note", q.text(3)},
              {"created_at", q.text(4)}};
}

// A trainer's own cohorts, newest first; an administrator's: all of them.
void list_cohorts(Ctx& c) {
  auto& db = c.db();
  // One read transaction covers the list of ids and the details read for each, so a cohort listed
  // here is still there when cohort_json looks it up.
  Tx tx(db, Tx::Read);
  std::vector<std::string> ids;
  if (c.admin) {
    auto q = db.query("SELECT id FROM cohorts ORDER BY created_at DESC, id");
    while (q.step()) ids.push_back(q.text(0));
  } else {
    auto q = db.query("SELECT id FROM cohorts WHERE trainer_id = ? ORDER BY created_at DESC, id");
    q.with(c.me().user_id);
    while (q.step()) ids.push_back(q.text(0));
  }
  Json list = Json::array();
  for (auto& id : ids) list.push_back(cohort_json(db, id));
  tx.commit();
  c.json(Json{{"sessions", list}});
}

void create_cohort(Ctx& c) {
  auto name = one_line(bounded(c, "name", kTextMax));
  if (name.empty()) fail(400, "nom requis", "missing_field");
  auto organisme = one_line(bounded(c, "organisme", kTextMax));
  auto date_fin = trim(c.opt_string("date_fin").value_or(""));
  // The end date is optional; an empty string is stored when none is given.
  if (!date_fin.empty() && !plain_date(date_fin)) fail(400, "date de fin invalide (AAAA-MM-JJ)", "bad_date");
  auto& db = c.db();
  Tx tx(db);
  std::string id;
  {
    // Looks for an active cohort of the same trainer with the same three values, made less than 30
    // seconds ago. One made at 10:00:00 is reused by a press at 10:00:20, whose cutoff is
    // 09:59:50, but not at 10:00:40, whose cutoff is 10:00:10.
    auto q = db.query(
        "SELECT id FROM cohorts WHERE trainer_id = ? AND name = ? AND organisme = ? AND date_fin = ? "
        "AND statut = 'active' AND created_at > ? ORDER BY created_at DESC");
    q.with(c.me().user_id, name, organisme, date_fin, iso_in(-kSamePress));
    if (q.step()) id = q.text(0);
  }
  if (id.empty()) {
    id = new_id("co_");
    db.query(
          "INSERT INTO cohorts (id, trainer_id, name, organisme, date_fin, kind, statut, created_at) "
          "VALUES (?, ?, ?, ?, ?, 'cohort', 'active', ?)")
        .with(id, c.me().user_id, name, organisme, date_fin, now_iso())
        .run();
  }
  // A repeated press gets the same answer as the first, with the id of the cohort already made.
  Json s = cohort_json(db, id);
  tx.commit();
  c.json(Json{{"ok", true}, {"session", s}});
}

void get_cohort(Ctx& c) {
  auto& db = c.db();
  Tx tx(db, Tx::Read);
  // An expired cohort can still be opened: the members are listed, but the flag passed to
  // members_of hides their projects and progress.
  Cohort co = need_cohort(c);
  Json out{{"session", cohort_json(db, co.id)}, {"members", members_of(db, co.id, co.expired())}};
  tx.commit();
  c.json(out);
}

void delete_cohort(Ctx& c) {
  auto& db = c.db();
  Tx tx(db);
  // The trainer may delete an active or an expired cohort, while only administrators may expire
  // one.
  Cohort co = need_cohort(c);
  // Memberships and notes go with it; accounts and projects stay.
  db.query("DELETE FROM cohorts WHERE id = ?").with(co.id).run();
  tx.commit();
  c.json(Json{{"ok", true}});
}

void expire_cohort(Ctx& c) {
  auto& db = c.db();
  Tx tx(db);
  Cohort co = need_cohort(c);
  // Checked after need_cohort, so another trainer gets the 404 of an unknown cohort and only the
  // cohort's own trainer learns that expiry is reserved.
  if (!c.admin) fail(403, "réservé aux administrateurs", "not_admin");
  // Expiring twice changes nothing: the second call keeps the first expired_at and simply returns
  // the cohort.
  if (!co.expired()) {
    auto now = now_iso();
    db.query("UPDATE cohorts SET statut = 'expiree', expired_at = ? WHERE id = ?").with(now, co.id).run();
    // Waiting places end as well, so those invitations can no longer be listed or accepted. A
    // place already ended keeps its own ended_at.
    db.query("UPDATE cohort_members SET status = 'ended', ended_at = ? WHERE cohort_id = ? AND status <> 'ended'")
        .with(now, co.id)
        .run();
  }
  Json s = cohort_json(db, co.id);
  tx.commit();
  c.json(Json{{"ok", true}, {"session", s}});
}

void remind_learner(App& app, Ctx& c) {
  bool en = english(c);
  auto& db = c.db();
  Tx tx(db);
  Cohort co = need_cohort(c);
  // The place is looked up before the expiry test, so an unknown learner gets a 404 even in an
  // expired cohort.
  Member m = need_member(db, co, c.param(2));
  need_active(co);
  auto mail = sign_in_mail(app, db, co, c.me().email, c.param(2), m.email, en);
  // With a single recipient the missing link is the whole result, so it becomes an error here,
  // where add_members only lists the address as unsent. Failing before the quota line means this
  // refusal costs nothing.
  if (!mail) fail(429, "trop de liens envoyés à cette adresse, réessaie plus tard", "rate_limited");
  spend_mail_quota(app, c, db, MailQuota::invites, 1);
  // The link must be stored before the mail leaves. If sending then fails, the caller gets a 500
  // but the quota stays spent.
  tx.commit();
  if (!app.outbox.send(*mail)) fail(500, "envoi de l'e-mail impossible", "mail_failed");
  c.json(Json{{"ok", true}});
}

// The account and its project stay; only the place in the cohort goes.
void remove_learner(Ctx& c) {
  auto& db = c.db();
  Tx tx(db);
  Cohort co = need_cohort(c);
  // Read before the deletion because the notes are tied to the cohort and the project, not to the
  // learner: once the row is gone, project_id could no longer be found. A learner without a
  // project has no notes to delete.
  Member m = need_member(db, co, c.param(2));
  if (!m.project_id.empty())
    db.query("DELETE FROM cohort_notes WHERE cohort_id = ? AND project_id = ?").with(co.id, m.project_id).run();
  db.query("DELETE FROM cohort_members WHERE cohort_id = ? AND user_id = ?").with(co.id, c.param(2)).run();
  tx.commit();
  c.json(Json{{"ok", true}});
}

// A bell notification and a mail to every learner whose place is open.
void broadcast_to_cohort(App& app, Ctx& c) {
  auto subject = one_line(bounded(c, "subject", kTextMax));
  // Unlike the subject, the message keeps its line breaks, since it becomes the body of the mail.
  auto message = bounded(c, "message", kMessageMax);
  if (message.empty()) fail(400, "Écris un message.", "empty_message");
  bool en = english(c);
  auto& db = c.db();
  struct To {
    std::string user_id, email, project_id;
  };
  std::vector<To> to;
  Cohort co;
  {
    // The transaction covers only the checks, the recipients and the quota. It is closed before
    // the loop, so it is not held open while mails are handed over, and a refused quota stops
    // everything before the first notification.
    Tx tx(db);
    co = need_cohort(c);
    need_active(co);
    {
      // Only learners who agreed to the cohort hear from it.
      auto q = db.query(
          "SELECT m.user_id, u.email, m.project_id FROM cohort_members m JOIN users u ON u.id = m.user_id "
          "WHERE m.cohort_id = ? AND m.status = 'active' AND m.accepted_at IS NOT NULL ORDER BY m.created_at, u.email");
      q.with(co.id);
      while (q.step()) to.push_back(To{q.text(0), q.text(1), q.is_null(2) ? "" : q.text(2)});
    }
    // One broadcast costs one unit however many learners receive it, where adding members costs
    // one per place. Without recipients nothing is spent and the answer says 0 sent.
    if (!to.empty()) spend_mail_quota(app, c, db, MailQuota::broadcasts, 1);
    tx.commit();
  }
  // The notification has a single text, so the subject becomes its first line: "Oral" and "Bring
  // your notes" give "Oral", a line break, then "Bring your notes". Without a subject it is the
  // message alone.
  auto text = subject.empty() ? message : subject + "\n" + message;
  auto name = one_line(co.name);
  auto from = one_line(c.me().email);
  for (auto& t : to) {
    notify(db, t.user_id, "cohort_message", t.project_id, "", c.me().email, text);
    Mail m;
    m.to = t.email;
    m.kind = "cohort-message";
    // Answers go to the trainer's address when it looks usable; otherwise the field stays empty.
    m.reply_to = plausible_email(from) ? from : "";
    m.subject = "[" + name + "] " + (subject.empty() ? std::string(en ? "A message from your trainer" : "Message de ta formation") : subject);
    m.body = message + "\n\n— " + from + (en ? ", course " : ", formation ") + name + "\n";
    // The bell holds the message either way; a failed mail is only logged.
    app.outbox.send(m);
  }
  // "sent" is the number of learners addressed, not of mails delivered, as the result of send is
  // not counted.
  c.json(Json{{"ok", true}, {"sent", to.size()}});
}

void read_learner_project(Ctx& c) {
  auto& db = c.db();
  Tx tx(db, Tx::Read);
  Cohort co = need_cohort(c);
  auto pid = c.param(2);
  // Called for its checks alone: it refuses an expired cohort and a project that is not that of an
  // active member. It must come before any card is read.
  need_learner_project(db, co, pid);
  std::string nom;
  Json cards = cards_of(db, pid, &nom);
  std::vector<std::string> ids;
  {
    // All notes of this cohort on the project, whoever wrote them, oldest first. Notes made
    // through another cohort are left out.
    auto q = db.query("SELECT id FROM cohort_notes WHERE cohort_id = ? AND project_id = ? ORDER BY created_at, id");
    q.with(co.id, pid);
    while (q.step()) ids.push_back(q.text(0));
  }
  Json notes = Json::array();
  for (auto& id : ids) notes.push_back(note_json(db, id));
  tx.commit();
  c.json(Json{{"project", Json{{"id", pid}, {"nom", nom}, {"json_data", cards}}}, {"notes", notes}});
}

void note_learner_card(Ctx& c) {
  auto card = trim(c.opt_string("card_id").value_or(""));
  if (card.empty()) fail(400, "champ manquant : card_id", "missing_field");
  auto text = trim(c.opt_string("note").value_or(""));
  if (text.empty()) fail(400, "note vide", "empty_note");
  if (utf8_length(text) > kNoteMax) fail(400, "note trop longue", "too_long");
  auto& db = c.db();
  auto pid = c.param(2);
  auto id = new_id("cn_");
  // Declared outside the block because the notification needs it after the commit.
  std::string learner;
  {
    Tx tx(db);
    Cohort co = need_cohort(c);
    learner = need_learner_project(db, co, pid);
    {
      // A note is accepted only for a card present in the stored project. The records key is "i:"
      // followed by the card's id, so card 12 is looked up as "i:12".
      auto q = db.query("SELECT 1 FROM records WHERE project_id = ? AND part = ? AND key = ?");
      q.with(pid, static_cast<int>(Part::json_data), "i:" + card);
      if (!q.step()) fail(404, "cartouche introuvable", "no_card");
    }
    db.query(
          "INSERT INTO cohort_notes (id, cohort_id, project_id, card_id, author_id, note, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)")
        .with(id, co.id, pid, card, c.me().user_id, text, now_iso())
        .run();
    tx.commit();
  }
  Json n = note_json(db, id);
  // Sent after the commit, so the learner is not told of a note that was rolled back. Project and
  // card ids go along, with a one-line excerpt of at most 140 in place of the full text.
  notify(db, learner, "cohort_note", pid, card, c.me().email, excerpt(one_line(text), kExcerptMax));
  c.json(Json{{"ok", true}, {"note", n}});
}

void list_cohort_invitations(Ctx& c) {
  auto& db = c.db();
  Json list = Json::array();
  // Only unanswered places in active cohorts: an invitation disappears from here once accepted,
  // declined or ended by expiry.
  auto q = db.query(
      "SELECT c.id, c.name, c.organisme, u.email, m.created_at FROM cohort_members m "
      "JOIN cohorts c ON c.id = m.cohort_id JOIN users u ON u.id = c.trainer_id "
      "WHERE m.user_id = ? AND m.accepted_at IS NULL AND m.status = 'active' AND c.statut = 'active' "
      "ORDER BY m.created_at, c.id");
  q.with(c.me().user_id);
  while (q.step())
    list.push_back(Json{{"cohort_id", q.text(0)}, {"name", q.text(1)}, {"organisme", q.text(2)},
                        {"trainer_email", q.text(3)}, {"asked_at", q.text(4)}});
  c.json(Json{{"invitations", list}});
}

// Agreeing makes the learner's project; agreeing again answers the same one.
void accept_cohort_invitation(Ctx& c) {
  auto& db = c.db();
  const auto& me = c.me();
  Tx tx(db);
  std::string name, pid;
  bool accepted = false;
  {
    // Accepted places are found too, which lets a repeated request succeed. An ended place or an
    // expired cohort gives the same 404 as no invitation.
    auto q = db.query(
        "SELECT c.name, m.accepted_at IS NOT NULL, m.project_id FROM cohort_members m JOIN cohorts c ON c.id = m.cohort_id "
        "WHERE m.cohort_id = ? AND m.user_id = ? AND m.status = 'active' AND c.statut = 'active'");
    q.with(c.param(1), me.user_id);
    if (!q.step()) fail(404, "invitation introuvable ou terminée", "not_found");
    name = q.text(0);
    accepted = q.integer(1) != 0;
    if (!q.is_null(2)) pid = q.text(2);
  }
  // Creation happens only on the first agreement: a second request finds accepted set, skips this
  // block and answers the pid read above. The project and the update that records it are in one
  // transaction, so neither can exist without the other.
  if (!accepted) {
    pid = new_learner_project(db, me.user_id, name);
    db.query("UPDATE cohort_members SET accepted_at = ?, project_id = ? WHERE cohort_id = ? AND user_id = ?")
        .with(now_iso(), pid, c.param(1), me.user_id)
        .run();
  }
  // Runs on a repeated request as well, which clears an invitation still standing in the bell.
  db.query("DELETE FROM notifications WHERE user_id = ? AND type = 'cohort_invite' AND card_id = ?")
      .with(me.user_id, c.param(1))
      .run();
  tx.commit();
  c.json(Json{{"ok", true}, {"project_id", pid}});
}

// Declining leaves the cohort as if never added.
void decline_cohort_invitation(Ctx& c) {
  auto& db = c.db();
  const auto& me = c.me();
  Tx tx(db);
  // The condition on accepted_at means a learner who has agreed cannot leave this way: no row is
  // deleted, n is 0 and the answer is a 404.
  int n = db.query("DELETE FROM cohort_members WHERE cohort_id = ? AND user_id = ? AND accepted_at IS NULL")
              .with(c.param(1), me.user_id)
              .run();
  db.query("DELETE FROM notifications WHERE user_id = ? AND type = 'cohort_invite' AND card_id = ?")
      .with(me.user_id, c.param(1))
      .run();
  tx.commit();
  // Tested after the commit on purpose of order: the deletion of the notification is kept even
  // when no place was found, so an invitation the trainer has since withdrawn still leaves the
  // bell.
  if (n == 0) fail(404, "invitation introuvable", "not_found");
  c.json(Json{{"ok", true}});
}

}  // namespace

void add_cohort_routes(Router& r, App& app) {
  const std::string base = kApi + "/sessions";
  // Each bracketed part becomes a numbered parameter: param(1) is the cohort, param(2) the learner
  // under members or the project under projects. need_cohort and the handlers rely on this order.
  const std::string one = base + "/([^/]+)";
  const std::string member = one + "/members/([^/]+)";
  const std::string project = one + "/projects/([^/]+)";

  // The learner's side: the cohorts that asked for the account, and its
  // answer. The invitation's bell notification carries the cohort's id.
  const std::string asked = kApi + "/cohort-invitations";

  // The trainer requirement concerns the kind of account only; whether this cohort belongs to the
  // caller is settled in each handler by need_cohort. The learner routes need just a signed-in
  // account, and their queries are limited to its own places. with_app supplies the App to the
  // handlers that send mail.
  r.add({
      {Method::get, base, Auth::required, Need::trainer, "list_cohorts", list_cohorts},
      {Method::post, base, Auth::required, Need::trainer, "create_cohort", create_cohort},
      {Method::get, one, Auth::required, Need::trainer, "get_cohort", get_cohort},
      {Method::del, one, Auth::required, Need::trainer, "delete_cohort", delete_cohort},
      {Method::post, one + "/expire", Auth::required, Need::trainer, "expire_cohort", expire_cohort},
      {Method::post, one + "/members", Auth::required, Need::trainer, "add_members", with_app(app, add_members)},
      {Method::post, member + "/relance", Auth::required, Need::trainer, "remind_learner",
       with_app(app, remind_learner)},
      {Method::del, member, Auth::required, Need::trainer, "remove_learner", remove_learner},
      {Method::post, one + "/broadcast", Auth::required, Need::trainer, "broadcast_to_cohort",
       with_app(app, broadcast_to_cohort)},
      {Method::get, project, Auth::required, Need::trainer, "read_learner_project", read_learner_project},
      {Method::post, project + "/notes", Auth::required, Need::trainer, "note_learner_card", note_learner_card},
      {Method::get, asked, Auth::required, Need::none, "list_cohort_invitations", list_cohort_invitations},
      {Method::post, asked + "/([^/]+)/accept", Auth::required, Need::none, "accept_cohort_invitation",
       accept_cohort_invitation},
      {Method::post, asked + "/([^/]+)/decline", Auth::required, Need::none, "decline_cohort_invitation",
       decline_cohort_invitation},
  });

  // What the account holds as a trainer, as a learner, and the notes it wrote.
  app.export_sections.emplace_back("cohorts", [](Db& db, const Principal& me) {
    Json list = Json::array();
    // "members" counts all places, ended ones included, and the expired cohorts are exported with
    // the active ones.
    auto q = db.query(
        "SELECT c.id, c.name, c.organisme, c.date_fin, c.statut, c.created_at, "
        "(SELECT COUNT(*) FROM cohort_members m WHERE m.cohort_id = c.id) FROM cohorts c "
        "WHERE c.trainer_id = ? ORDER BY c.created_at, c.id");
    q.with(me.user_id);
    while (q.step())
      list.push_back(Json{{"id", q.text(0)}, {"name", q.text(1)}, {"organisme", q.text(2)}, {"date_fin", q.text(3)},
                          {"statut", q.text(4)}, {"created_at", q.text(5)}, {"members", q.integer(6)}});
    return list;
  });
  app.export_sections.emplace_back("cohort_memberships", [](Db& db, const Principal& me) {
    Json list = Json::array();
    // The status is exported as stored, so an invitation not yet answered reads "active" here,
    // where the trainer's list calls it "pending". Its project_id is then empty.
    auto q = db.query(
        "SELECT c.id, c.name, u.email, m.status, m.project_id, m.created_at FROM cohort_members m "
        "JOIN cohorts c ON c.id = m.cohort_id JOIN users u ON u.id = c.trainer_id WHERE m.user_id = ? "
        "ORDER BY m.created_at, c.id");
    q.with(me.user_id);
    while (q.step())
      list.push_back(Json{{"cohort_id", q.text(0)}, {"name", q.text(1)}, {"trainer_email", q.text(2)},
                          {"status", q.text(3)}, {"project_id", q.is_null(4) ? "" : q.text(4)},
                          {"joined_at", q.text(5)}});
    return list;
  });
  app.export_sections.emplace_back("cohort_notes", [](Db& db, const Principal& me) {
    Json list = Json::array();
    // Selected by author alone, so notes stay in their writer's export after the cohort expires,
    // for as long as the rows exist.
    auto q = db.query(
        "SELECT id, cohort_id, project_id, card_id, note, created_at FROM cohort_notes WHERE author_id = ? "
        "ORDER BY created_at, id");
    q.with(me.user_id);
    while (q.step())
      list.push_back(Json{{"id", q.text(0)}, {"cohort_id", q.text(1)}, {"project_id", q.text(2)},
                          {"card_id", q.text(3)}, {"note", q.text(4)}, {"created_at", q.text(5)}});
    return list;
  });
}

}  // namespace vs
