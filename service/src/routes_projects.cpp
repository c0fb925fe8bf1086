// Projects and their members, under /api/projects. Every route that names a
// project goes through require_role.
#include "app.hpp"
#include "roles.hpp"
#include "util.hpp"

namespace vs {

namespace {

enum class Kind { list, object, text };

struct DocKey {
  const char* name;
  Kind kind;
};

// The document keys a push carries, in the order they are answered.
const DocKey kDocKeys[] = {
    {"json_data", Kind::list},  {"notes", Kind::list},    {"montages", Kind::list},
    {"characters", Kind::list}, {"objects", Kind::list},  {"timeline", Kind::list},
    {"type", Kind::text},       {"meta", Kind::object},   {"editor_access", Kind::list},
};
constexpr std::size_t kKeys = std::size(kDocKeys);
constexpr std::size_t kType = 6, kMeta = 7, kEditorAccess = 8;

// Fields of the sheet that only the owner may change: sharing with
// publishers and the catalogue listing.
const char* const kOwnerMetaKeys[] = {"share_all", "catalogue"};

const char* kind_name(Kind k) { return k == Kind::list ? "liste" : k == Kind::object ? "objet" : "texte"; }

// Each document key present in the body, checked and written as JSON text.
std::array<std::optional<std::string>, kKeys> document_parts(const Ctx& c) {
  std::array<std::optional<std::string>, kKeys> parts;
  for (std::size_t i = 0; i < kKeys; ++i) {
    auto it = c.body.find(kDocKeys[i].name);
    if (it == c.body.end()) continue;
    bool ok = kDocKeys[i].kind == Kind::list ? it->is_array() : kDocKeys[i].kind == Kind::object ? it->is_object()
                                                                                                 : it->is_string();
    if (!ok)
      fail(400, std::string("champ « ") + kDocKeys[i].name + " » : " + kind_name(kDocKeys[i].kind) + " attendu(e)",
           "bad_type");
    if (kDocKeys[i].kind == Kind::text) {
      auto t = trim(it->get<std::string>());
      if (t.empty() || t.size() > 40) fail(400, "champ « type » invalide", "bad_type");
      parts[i] = t;  // kept as plain text
    } else {
      parts[i] = it->dump();
    }
  }
  return parts;
}

std::optional<std::string> title_of(const Ctx& c) {
  auto nom = c.opt_string("nom");
  if (!nom) return std::nullopt;
  auto t = trim(*nom);
  if (utf8_length(t) > 300) fail(400, "titre trop long", "too_long");
  return t;
}

bool meta_share_all(const Json& meta) {
  auto it = meta.find("share_all");
  return it != meta.end() && it->is_boolean() && it->get<bool>();
}

bool meta_catalogue(const Json& meta) {
  auto it = meta.find("catalogue");
  return !(it != meta.end() && it->is_boolean() && !it->get<bool>());
}

// `sent` with the owner-only keys put back as `stored` has them.
Json keep_owner_fields(Json sent, const Json& stored) {
  for (const char* key : kOwnerMetaKeys) {
    auto it = stored.find(key);
    if (it != stored.end()) sent[key] = *it;
    else sent.erase(key);
  }
  return sent;
}

std::string jstr(std::string_view s) { return Json(std::string(s)).dump(); }

// The whole project as JSON text, with the stored parts spliced in as they
// are: large documents are not parsed again to be answered. `before` and
// `after` wrap it, so the answer is built in one buffer.
std::string project_text(Db& db, const std::string& id, std::string_view role, std::string_view before = {},
                         std::string_view after = {}) {
  auto q = db.query(
      "SELECT id, nom, type, json_data, notes, montages, characters, objects, timeline, meta, editor_access, "
      "share_all, catalogue, owner_id, created_at, updated_at FROM projects WHERE id = ?");
  q.with(id);
  if (!q.step()) fail(403, "accès refusé", "not_member");
  std::string out;
  std::size_t size = 1024 + before.size() + after.size() + 2 * q.view(1).size() + 2 * q.view(2).size();
  for (int i = 3; i <= 10; ++i) size += q.view(i).size();
  out.reserve(size);
  out += before;
  out += "{\"id\":" + jstr(q.view(0)) + ",\"nom\":" + jstr(q.view(1)) + ",\"type\":" + jstr(q.view(2));
  const char* names[] = {"json_data", "notes", "montages", "characters", "objects", "timeline", "meta",
                         "editor_access"};
  for (int i = 0; i < 8; ++i) {
    out += ",\"";
    out += names[i];
    out += "\":";
    out += q.view(3 + i);
  }
  out += ",\"share_all\":";
  out += q.integer(11) ? "true" : "false";
  out += ",\"catalogue\":";
  out += q.integer(12) ? "true" : "false";
  out += ",\"owner_id\":" + jstr(q.view(13)) + ",\"role\":" + jstr(role) + ",\"created_at\":" + jstr(q.view(14)) +
         ",\"updated_at\":" + jstr(q.view(15)) + "}";
  out += after;
  return out;
}

void create_project(Ctx& c) {
  const auto& me = c.me();
  auto nom = title_of(c).value_or("");
  if (nom.empty()) nom = "Nouveau projet";
  auto parts = document_parts(c);
  for (std::size_t i = 0; i < kKeys; ++i)
    if (!parts[i]) parts[i] = i == kType ? "libre" : i == kMeta ? "{}" : "[]";
  Json meta = c.body.contains("meta") ? c.body["meta"] : Json::object();

  auto& db = Db::local();
  auto id = new_id("p_");
  auto now = now_iso();
  Tx tx(db);
  db.query(
        "INSERT INTO projects (id, owner_id, nom, type, json_data, notes, montages, characters, objects, timeline, "
        "meta, editor_access, share_all, catalogue, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .with(id, me.user_id, nom, *parts[kType], *parts[0], *parts[1], *parts[2], *parts[3], *parts[4], *parts[5],
            *parts[kMeta], *parts[kEditorAccess], meta_share_all(meta), meta_catalogue(meta), now, now)
      .run();
  db.query("INSERT INTO members (project_id, user_id, role, created_at) VALUES (?, ?, 'owner', ?)")
      .with(id, me.user_id, now)
      .run();
  auto text = project_text(db, id, "owner", "{\"project\":", "}");
  tx.commit();
  c.raw_json(std::move(text));
}

// Only the keys sent are replaced: a sheet save ({meta, nom}) keeps the
// cards. A co-writer's push keeps what only the owner may change.
void update_project(Ctx& c) {
  const auto& me = c.me();
  auto id = c.param(1);
  auto parts = document_parts(c);
  auto nom = title_of(c);
  if (nom && nom->empty()) fail(400, "titre vide", "empty_title");
  std::optional<Json> meta;
  if (parts[kMeta]) meta = c.body["meta"];

  auto& db = Db::local();
  Tx tx(db);
  Role role = require_role(db, id, me, kWriters);
  std::optional<std::int64_t> share_all, catalogue;
  if (role != Role::owner) {
    nom.reset();
    parts[kEditorAccess].reset();
    if (meta) {
      auto q = db.query("SELECT meta FROM projects WHERE id = ?");
      q.with(id);
      Json stored = q.step() ? Json::parse(q.view(0)) : Json::object();
      parts[kMeta] = keep_owner_fields(std::move(*meta), stored).dump();
    }
  } else if (meta) {
    share_all = meta_share_all(*meta);
    catalogue = meta_catalogue(*meta);
  }
  auto now = now_iso();
  auto q = db.query(
      "UPDATE projects SET nom = COALESCE(?, nom), type = COALESCE(?, type), json_data = COALESCE(?, json_data), "
      "notes = COALESCE(?, notes), montages = COALESCE(?, montages), characters = COALESCE(?, characters), "
      "objects = COALESCE(?, objects), timeline = COALESCE(?, timeline), meta = COALESCE(?, meta), "
      "editor_access = COALESCE(?, editor_access), share_all = COALESCE(?, share_all), "
      "catalogue = COALESCE(?, catalogue), updated_at = ? WHERE id = ?");
  q.bind(1, nom);
  q.bind(2, parts[kType]);
  for (std::size_t i = 0; i < 6; ++i) q.bind_ref(static_cast<int>(3 + i), parts[i]);
  q.bind_ref(9, parts[kMeta]);
  q.bind_ref(10, parts[kEditorAccess]);
  share_all ? q.bind(11, *share_all) : q.bind(11, Null{});
  catalogue ? q.bind(12, *catalogue) : q.bind(12, Null{});
  q.bind(13, now).bind(14, id).run();
  tx.commit();
  c.json(Json{{"ok", true}, {"id", id}, {"updated_at", now}});
}

}  // namespace

void add_project_routes(Router& r, App& app) {
  const std::string base = kApi + "/projects";
  const std::string one = base + "/([^/]+)";

  // One entry per membership, in the order the projects were made.
  r.get(base, Auth::required, [](Ctx& c) {
    auto& db = Db::local();
    auto q = db.query(
        "SELECT p.id, p.nom, m.role, p.type, p.catalogue, p.share_all, p.updated_at, p.created_at, p.owner_id, "
        "u.email FROM members m JOIN projects p ON p.id = m.project_id JOIN users u ON u.id = p.owner_id "
        "WHERE m.user_id = ? ORDER BY p.created_at, p.id");
    q.with(c.me().user_id);
    Json list = Json::array();
    while (q.step())
      list.push_back(Json{{"id", q.text(0)}, {"nom", q.text(1)}, {"role", q.text(2)}, {"type", q.text(3)},
                          {"catalogue", q.integer(4) != 0}, {"share_all", q.integer(5) != 0},
                          {"updated_at", q.text(6)}, {"created_at", q.text(7)}, {"owner_id", q.text(8)},
                          {"owner_email", q.text(9)}});
    c.json(Json{{"projects", list}});
  });

  r.post(base, Auth::required, create_project);

  r.get(one, Auth::required, [](Ctx& c) {
    auto& db = Db::local();
    auto id = c.param(1);
    Tx tx(db, false);
    Role role = require_role(db, id, c.me(), kAnyMember);
    auto text = project_text(db, id, role_name(role), "{\"project\":", "}");
    tx.commit();
    c.raw_json(std::move(text));
  });

  r.put(one, Auth::required, update_project);

  r.del(one, Auth::required, [](Ctx& c) {
    auto& db = Db::local();
    auto id = c.param(1);
    Tx tx(db);
    require_role(db, id, c.me(), kOwnerOnly);
    db.query("DELETE FROM projects WHERE id = ?").with(id).run();  // members and the rest cascade
    tx.commit();
    c.no_content();
  });

  // Sharing with publishers, kept in step with the sheet's share_all.
  r.put(one + "/share-mode", Auth::required, [](Ctx& c) {
    auto on = c.opt_bool("on");
    if (!on) fail(400, "champ manquant : on", "missing_field");
    auto& db = Db::local();
    auto id = c.param(1);
    Tx tx(db);
    require_role(db, id, c.me(), kOwnerOnly);
    auto q = db.query("SELECT meta FROM projects WHERE id = ?");
    q.with(id);
    Json meta = q.step() ? Json::parse(q.view(0)) : Json::object();
    meta["share_all"] = *on;
    auto now = now_iso();
    db.query("UPDATE projects SET meta = ?, share_all = ?, updated_at = ? WHERE id = ?")
        .with(meta.dump(), *on, now, id)
        .run();
    tx.commit();
    c.json(Json{{"ok", true}, {"share_all", *on}, {"updated_at", now}});
  });

  r.get(one + "/members", Auth::required, [](Ctx& c) {
    auto& db = Db::local();
    auto id = c.param(1);
    Tx tx(db, false);
    require_role(db, id, c.me(), kAnyMember);
    auto q = db.query(
        "SELECT m.user_id, u.email, m.role FROM members m JOIN users u ON u.id = m.user_id WHERE m.project_id = ? "
        "ORDER BY m.role <> 'owner', m.created_at, u.email");
    q.with(id);
    Json members = Json::array();
    while (q.step()) members.push_back(Json{{"user_id", q.text(0)}, {"email", q.text(1)}, {"role", q.text(2)}});
    tx.commit();
    c.json(Json{{"members", members}, {"invites", Json::array()}});
  });

  app.export_sections.emplace_back("projects", [](Db& db, const Principal& me) {
    Json list = Json::array();
    std::vector<std::string> ids;
    {
      auto q = db.query("SELECT id FROM projects WHERE owner_id = ? ORDER BY created_at, id");
      q.with(me.user_id);
      while (q.step()) ids.push_back(q.text(0));
    }
    for (auto& id : ids) list.push_back(Json::parse(project_text(db, id, "owner")));
    return list;
  });
  app.export_sections.emplace_back("memberships", [](Db& db, const Principal& me) {
    Json list = Json::array();
    auto q = db.query(
        "SELECT m.project_id, p.nom, m.role, m.created_at FROM members m JOIN projects p ON p.id = m.project_id "
        "WHERE m.user_id = ? ORDER BY m.created_at, m.project_id");
    q.with(me.user_id);
    while (q.step())
      list.push_back(Json{{"project_id", q.text(0)}, {"nom", q.text(1)}, {"role", q.text(2)}, {"joined_at", q.text(3)}});
    return list;
  });
}

}  // namespace vs
