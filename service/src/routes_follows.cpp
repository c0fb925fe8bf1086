// Publishers and authors: follow requests and their answers, the catalogue
// of shared project sheets, and the notes publishers leave on shared cards.
//
// A publisher reads a project's content only while the author accepted its
// follow and the project is shared (`share_all`); the catalogue never holds
// an author's address, only the pen name. Notes are plain text, capped.
#include "app.hpp"
#include "events.hpp"
#include "project/project_store.hpp"
#include "roles.hpp"
#include "util.hpp"

namespace vs {

namespace {

// In characters, measured after the note has been trimmed.
constexpr std::size_t kNoteMax = 4000;

// Tests the type of the account, which is separate from the editor role a member can have within a
// project.
void need_publisher(const Principal& me) {
  if (me.account_type != "editor") fail(403, "réservé aux comptes éditeur", "not_editor");
}

struct SharedProject {
  std::string owner_id;
  bool shared = false;
};

// Empty when the project does not exist, which callers must tell apart from one that exists but is
// not shared.
std::optional<SharedProject> project_of(Db& db, const std::string& id) {
  auto q = db.query("SELECT owner_id, share_all FROM projects WHERE id = ?");
  q.with(id);
  if (!q.step()) return std::nullopt;
  return SharedProject{q.text(0), q.integer(1) != 0};
}

// A follow links a publisher to an author, not to a project: once accepted it covers each project
// the author shares. A pending or revoked follow gives false, and since the table is read at each
// call, a withdrawn consent counts from the next request on.
bool accepted(Db& db, const std::string& editor_id, const std::string& author_id) {
  auto q = db.query("SELECT 1 FROM follows WHERE editor_id = ? AND author_id = ? AND status = 'accepted'");
  q.with(editor_id, author_id);
  return q.step();
}

// The project is shared and the caller is a publisher its owner accepted;
// 403 otherwise (the same answer whether the project exists or not).
SharedProject need_reader(Db& db, const std::string& project_id, const Principal& me) {
  need_publisher(me);
  auto p = project_of(db, project_id);
  // The order of the tests matters: `p` is checked before it is dereferenced. The single message
  // for the three cases keeps the caller from learning which one applied.
  if (!p || !p->shared || !accepted(db, me.user_id, p->owner_id)) fail(403, "accès refusé", "not_shared");
  return *p;
}

Json note_json(Db& db, const std::string& id) {
  auto q = db.query(
      "SELECT n.id, n.project_id, n.card_id, n.note, u.email, n.created_at, n.editor_id FROM editor_notes n "
      "JOIN users u ON u.id = n.editor_id WHERE n.id = ?");
  q.with(id);
  // Gives a JSON null when the note is gone, or when its writer no longer has a user row, because
  // of the join.
  if (!q.step()) return nullptr;
  return Json{{"id", q.text(0)}, {"project_id", q.text(1)}, {"card_id", q.text(2)},  {"note", q.text(3)},
              {"editor_email", q.text(4)}, {"created_at", q.text(5)}, {"editor_id", q.text(6)}};
}

// Puts both sides of the relation in one answer: `following` holds the follows where the caller is
// the publisher, `followers` those where the caller is the author. The export uses it as well, so
// a field added here also ends up there.
Json list_follows(Db& db, const Principal& me) {
  Json following = Json::array(), followers = Json::array();
  {
    // The author's address only once the author accepted.
    auto q = db.query(
        "SELECT f.id, f.status, f.author_id, u.email, u.pseudo, f.created_at FROM follows f "
        "JOIN users u ON u.id = f.author_id WHERE f.editor_id = ? ORDER BY f.created_at, f.id");
    q.with(me.user_id);
    while (q.step()) {
      // An author without a pen name is listed with an empty name; the address is not used as a
      // substitute.
      Json f{{"id", q.text(0)}, {"status", q.text(1)}, {"author_id", q.text(2)},
             {"author_name", q.is_null(4) ? "" : q.text(4)}, {"created_at", q.text(5)}};
      if (q.text(1) == "accepted") f["author_email"] = q.text(3);
      following.push_back(std::move(f));
    }
  }
  {
    auto q = db.query(
        "SELECT f.id, f.status, f.editor_id, u.email, u.agreement, f.created_at FROM follows f "
        "JOIN users u ON u.id = f.editor_id WHERE f.author_id = ? ORDER BY f.created_at, f.id");
    q.with(me.user_id);
    while (q.step()) {
      Json f{{"id", q.text(0)}, {"status", q.text(1)}, {"editor_id", q.text(2)}, {"editor_email", q.text(3)},
             {"created_at", q.text(5)}};
      if (!q.is_null(4)) {
        auto a = Json::parse(q.view(4), nullptr, false);
        // Only the version and the acceptance time are copied out of the stored agreement, so
        // nothing else in it reaches the author. Text that does not parse as an object leaves the
        // field out.
        if (a.is_object())
          f["editor_agreement"] = Json{{"version", a.value("version", "")}, {"accepted_at", a.value("accepted_at", "")}};
      }
      followers.push_back(std::move(f));
    }
  }
  return Json{{"following", following}, {"followers", followers}};
}

// The author's answer: only the author of the follow gives it.
void answer(Ctx& c, const char* status) {
  auto& db = c.db();
  auto id = c.param(1);
  auto now = now_iso();
  // The current status is not tested, so the author can change an answer: accepting after a
  // refusal, or revoking a follow accepted earlier, after which `accepted` returns false.
  int n = db.query("UPDATE follows SET status = ?, updated_at = ? WHERE id = ? AND author_id = ?")
              .with(status, now, id, c.me().user_id)
              .run();
  // An unknown id and a follow addressed to another author both update zero rows and give the same
  // 404.
  if (n == 0) fail(404, "demande introuvable", "not_found");
  c.json(Json{{"ok", true}, {"status", status}});
}

// One catalogue entry: the sheet for every publisher; the content only for
// those the author accepted.
Json catalogue_entry(Db& db, const Principal& me, const std::string& id, const std::string& owner_id,
                     const std::string& pen, const std::string& status) {
  // The text is requested for the viewer role whatever the follow status; the status test further
  // down decides what the publisher gets. Text that does not parse becomes an empty object, so one
  // damaged project yields a blank sheet instead of failing the whole catalogue.
  Json doc = Json::parse(project_text(db, id, "viewer"), nullptr, false);
  if (!doc.is_object()) doc = Json::object();
  Json meta = doc.contains("meta") && doc["meta"].is_object() ? doc["meta"] : Json::object();
  // Reads a sheet field as text, and gives an empty string when it is missing or of another type.
  auto text_of = [&](const char* k) {
    return meta.contains(k) && meta[k].is_string() ? meta[k].get<std::string>() : std::string();
  };
  Json p{{"id", id},
         {"nom", doc.value("nom", "")},
         {"type", doc.contains("type") && doc["type"].is_string() ? doc["type"] : Json("")},
         {"genre", text_of("genre")},
         {"summary", text_of("summary")},
         {"author_id", owner_id},
         {"author_name", pen}};
  // No status means no follow row, and the field is then left out: clients can tell "never asked"
  // from "pending".
  if (!status.empty()) p["follow_status"] = status;
  Json cards = Json::array();
  // The gate between sheet and content. Below it, anything from `json_data`, `characters` or
  // `world` is for accepted publishers only; a new field that shows content belongs inside this
  // block.
  if (status == "accepted") {
    if (doc.contains("json_data") && doc["json_data"].is_array()) cards = doc["json_data"];
    p["characters"] = doc.contains("characters") && doc["characters"].is_array() ? doc["characters"] : Json::array();
    p["world"] = meta.contains("world") && meta["world"].is_object() ? meta["world"] : Json(nullptr);
  }
  // The size must be read before `cards` is moved on the next line. Without an accepted follow it
  // is 0, so the count does not tell how many cards the project really has.
  p["shared_count"] = cards.size();
  p["cards"] = std::move(cards);
  (void)me;
  return p;
}

void show_follows(Ctx& c) {
  auto& db = c.db();
  Tx tx(db, Tx::Read);
  c.json(list_follows(db, c.me()));
}

// A publisher asks to follow an author. Asking again answers the follow
// as it stands; a refusal stays until the publisher withdraws it.
void ask_follow(Ctx& c) {
  const auto& me = c.me();
  need_publisher(me);
  // A missing id and one made only of spaces both become empty and get the same error.
  auto author = trim(c.opt_string("author_id").value_or(""));
  if (author.empty()) fail(400, "champ manquant : author_id", "missing_field");
  auto& db = c.db();
  Tx tx(db);
  {
    auto q = db.query("SELECT account_type FROM users WHERE id = ?");
    q.with(author);
    // Only author accounts can be followed. The id of a publisher gets the same 404 as an unknown
    // one.
    if (!q.step() || q.text(0) != "author") fail(404, "auteur introuvable", "not_found");
  }
  auto now = now_iso();
  // When a follow between the two already exists, the insert does nothing and the new id is
  // dropped, so asking again cannot turn a refusal back into a pending request.
  db.query(
        "INSERT INTO follows (id, editor_id, author_id, status, created_at, updated_at) "
        "VALUES (?, ?, ?, 'pending', ?, ?) ON CONFLICT (editor_id, author_id) DO NOTHING")
      .with(new_id("f"), me.user_id, author, now, now)
      .run();
  // Read back because the row may be the older one: after a refusal this returns the first
  // request's id with the status "revoked".
  auto q = db.query("SELECT id, status FROM follows WHERE editor_id = ? AND author_id = ?");
  q.with(me.user_id, author);
  if (!q.step()) fail(500, "demande non enregistrée", "internal");
  Json f{{"id", q.text(0)}, {"status", q.text(1)}, {"author_id", author}};
  tx.commit();
  c.json(Json{{"ok", true}, {"follow", f}});
}

void accept_follow(Ctx& c) { answer(c, "accepted"); }

// Refusing a request and withdrawing an earlier consent share this status. The row stays, which is
// what blocks a new request in `ask_follow`.
void reject_follow(Ctx& c) { answer(c, "revoked"); }

// Either side ends the relation.
void end_follow(Ctx& c) {
  auto& db = c.db();
  const auto& me = c.me();
  // Deleting the row, unlike revoking it, clears the way for a new request that starts as pending.
  // An id in which the caller has no part matches nothing and ends in the 404 below.
  int n = db.query("DELETE FROM follows WHERE id = ? AND (editor_id = ? OR author_id = ?)")
              .with(c.param(1), me.user_id, me.user_id)
              .run();
  if (n == 0) fail(404, "demande introuvable", "not_found");
  c.json(Json{{"ok", true}});
}

void publisher_catalogue(Ctx& c) {
  const auto& me = c.me();
  need_publisher(me);
  auto& db = c.db();
  Tx tx(db, Tx::Read);
  struct Row {
    std::string id, owner, pen, status;
  };
  std::vector<Row> rows;
  {
    // The publisher is tested in the join condition, not in WHERE: the left join then keeps
    // projects whose author has no follow from this publisher, with a null status. A project must
    // be both shared and marked for the catalogue to appear.
    auto q = db.query(
        "SELECT p.id, p.owner_id, u.pseudo, f.status FROM projects p JOIN users u ON u.id = p.owner_id "
        "LEFT JOIN follows f ON f.author_id = p.owner_id AND f.editor_id = ? "
        "WHERE p.share_all <> 0 AND p.catalogue <> 0 AND u.account_type = 'author' "
        "ORDER BY p.updated_at DESC, p.id");
    q.with(me.user_id);
    while (q.step())
      rows.push_back(Row{q.text(0), q.text(1), q.is_null(2) ? "" : q.text(2), q.is_null(3) ? "" : q.text(3)});
  }
  Json list = Json::array();
  // The rows were copied out first, so the listing query has ended before each entry reads its
  // project's text.
  for (auto& row : rows) list.push_back(catalogue_entry(db, me, row.id, row.owner, row.pen, row.status));
  c.json(Json{{"projects", list}});
}

// The owner reads every note of the project, an accepted publisher its
// own; the other members have none to read.
void list_editor_notes(Ctx& c) {
  auto pid = c.req.get_param_value("project_id");
  if (pid.empty()) fail(400, "champ manquant : project_id", "missing_field");
  const auto& me = c.me();
  auto& db = c.db();
  Tx tx(db, Tx::Read);
  bool own_only = false;
  // The account type decides the path: a publisher account must pass the follow and sharing test,
  // while other accounts go by their role in the project.
  if (me.account_type == "editor") {
    need_reader(db, pid, me);
    own_only = true;
  } else {
    Role role = require_role(db, pid, me, kAnyMember);
    // A member who is not the owner gets an empty list rather than an error, so a client can ask
    // without knowing the role first.
    if (role != Role::owner) {
      c.json(Json{{"notes", Json::array()}});
      return;
    }
  }
  std::vector<std::string> ids;
  {
    auto q = own_only ? db.query("SELECT n.id FROM editor_notes n WHERE n.project_id = ? AND n.editor_id = ? "
                                 "ORDER BY n.created_at, n.id")
                      : db.query("SELECT n.id FROM editor_notes n WHERE n.project_id = ? ORDER BY n.created_at, n.id");
    // The two statements have different numbers of placeholders, so the values bound have to
    // follow the same choice.
    if (own_only) q.with(pid, me.user_id);
    else q.with(pid);
    while (q.step()) ids.push_back(q.text(0));
  }
  Json list = Json::array();
  for (auto& id : ids) list.push_back(note_json(db, id));
  c.json(Json{{"notes", list}});
}

void add_editor_note(Ctx& c) {
  const auto& me = c.me();
  auto pid = c.need_string("project_id");
  auto card = c.need_string("card_id");
  // Here the trimmed text is what gets stored, not just what is tested.
  auto text = trim(c.opt_string("note").value_or(""));
  if (text.empty()) fail(400, "note vide", "empty_note");
  if (utf8_length(text) > kNoteMax) fail(400, "note trop longue", "too_long");
  auto& db = c.db();
  // Both are declared outside the block because they are needed after the transaction: the id to
  // read the note back, the owner to notify.
  std::string id = new_id("n"), owner;
  {
    Tx tx(db);
    // Checked inside the writing transaction, so the right to comment and the insert are settled
    // together. A failure leaves before anything is written.
    owner = need_reader(db, pid, me).owner_id;
    {
      auto q = db.query("SELECT 1 FROM records WHERE project_id = ? AND part = ? AND key = ?");
      // Records keep cards under an "i:" prefix, so card 12 is looked up as "i:12". The note
      // itself stores the bare id.
      q.with(pid, static_cast<int>(Part::json_data), "i:" + card);
      if (!q.step()) fail(404, "cartouche introuvable", "no_card");
    }
    db.query("INSERT INTO editor_notes (id, project_id, card_id, editor_id, note, created_at) VALUES (?, ?, ?, ?, ?, ?)")
        .with(id, pid, card, me.user_id, text, now_iso())
        .run();
    tx.commit();
  }
  Json n = note_json(db, id);
  // Comes after the commit, so the owner is not told of a note that was never stored. The
  // notification holds a one-line excerpt cut at 140; the full text stays in the note.
  notify(db, owner, "editor_note", pid, card, me.email, excerpt(one_line(text), 140));
  c.json(Json{{"ok", true}, {"note", n}});
}

// The writer (still accepted) deletes its note; the owner any note.
void delete_editor_note(Ctx& c) {
  const auto& me = c.me();
  auto& db = c.db();
  Tx tx(db);
  std::string pid, writer;
  {
    auto q = db.query("SELECT project_id, editor_id FROM editor_notes WHERE id = ?");
    q.with(c.param(1));
    if (!q.step()) fail(404, "note introuvable", "not_found");
    pid = q.text(0);
    writer = q.text(1);
  }
  // If the project is gone, `p` is empty and both rights below come out false.
  auto p = project_of(db, pid);
  bool owner = p && p->owner_id == me.user_id;
  // Sharing is not required here, unlike in `need_reader`: a publisher can still take back a note
  // after the author stops sharing, as long as the follow is accepted.
  bool mine = writer == me.user_id && p && accepted(db, me.user_id, p->owner_id);
  // The same 404 as for an unknown id, so a caller without rights does not learn that the note
  // exists.
  if (!owner && !mine) fail(404, "note introuvable", "not_found");
  db.query("DELETE FROM editor_notes WHERE id = ?").with(c.param(1)).run();
  tx.commit();
  c.json(Json{{"ok", true}});
}

}  // namespace

void add_follow_routes(Router& r, App& app) {
  const std::string base = kApi + "/follows";
  const std::string notes = base + "/notes";

  // None of these routes names a project in its path, so they ask only for a signed-in account.
  // The finer checks are in the handlers, through `need_publisher`, `need_reader`, `require_role`
  // or a condition on the caller's id; a new route needs its own.
  r.add({
      {Method::get, base, Auth::required, Need::none, "show_follows", show_follows},
      {Method::post, base, Auth::required, Need::none, "ask_follow", ask_follow},
      {Method::post, base + "/([^/]+)/accept", Auth::required, Need::none, "accept_follow", accept_follow},
      {Method::post, base + "/([^/]+)/reject", Auth::required, Need::none, "reject_follow", reject_follow},
      {Method::del, base + "/([^/]+)", Auth::required, Need::none, "end_follow", end_follow},
      {Method::get, base + "/catalog", Auth::required, Need::none, "publisher_catalogue", publisher_catalogue},
      {Method::get, notes, Auth::required, Need::none, "list_editor_notes", list_editor_notes},
      {Method::post, notes, Auth::required, Need::none, "add_editor_note", add_editor_note},
      {Method::del, notes + "/([^/]+)", Auth::required, Need::none, "delete_editor_note", delete_editor_note},
  });

  // Uses the same function as the page, so the export also leaves out the address of an author who
  // has not accepted.
  app.export_sections.emplace_back("follows", [](Db& db, const Principal& me) { return list_follows(db, me); });
  // Covers the notes the person wrote as a publisher, whether or not the follow is still accepted;
  // notes received as an author are not included.
  app.export_sections.emplace_back("editor_notes", [](Db& db, const Principal& me) {
    Json list = Json::array();
    auto q = db.query(
        "SELECT id, project_id, card_id, note, created_at FROM editor_notes WHERE editor_id = ? ORDER BY created_at, id");
    q.with(me.user_id);
    while (q.step())
      list.push_back(Json{{"id", q.text(0)}, {"project_id", q.text(1)}, {"card_id", q.text(2)}, {"note", q.text(3)},
                          {"created_at", q.text(4)}});
    return list;
  });
}

}  // namespace vs
