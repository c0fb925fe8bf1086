// Sheet keys set by routes of their own, and projects stored before records
// existed moved into records.
#include "internal.hpp"

namespace vs {

using namespace store;

// Writes one sheet key for a route of its own, past the owner and route checks a push goes
// through; a project that does not exist gives 403.
void set_meta_key(Db& db, const std::string& id, const Principal& who, const std::string& key, const Json& value) {
  std::int64_t next = 1;
  {
    auto q = db.query("SELECT rev FROM projects WHERE id = ?");
    q.with(id);
    if (!q.step()) fail(403, "accès refusé", "not_member");
    // One revision for the record, the seen row and the project: at 7, all three take 8, so a push
    // state read at 7 no longer matches its stamp.
    next = q.integer(0) + 1;
  }
  const int part = static_cast<int>(Part::meta);
  WriteLog not_kept;  // set outside any push
  std::string text = dump_json(value);
  auto h = hash_of(text);
  auto q = db.query("SELECT body_id FROM records WHERE project_id = ? AND part = ? AND key = ?");
  q.with(id, part, key);
  if (q.step()) {
    auto body = q.integer(0);
    // The record keeps its body row and its place in the order; only text, hash and revision
    // change.
    db.query("UPDATE bodies SET body = ? WHERE id = ?").with(text, body).defer();
    not_kept.record(id, Part::meta, key);
    db.query("UPDATE records SET rev = ?, hash = ? WHERE project_id = ? AND part = ? AND key = ?")
        .with(next, as_int(h), id, part, key)
        .defer();
  } else {
    insert_record(db, not_kept, id, Part::meta, key, next, h, text);
    auto order = load_order(db, id, Part::meta);
    order.push_back(key);
    save_order(db, not_kept, id, Part::meta, order);
  }
  // The caller's page now counts as holding this text, so its next push finds held and stored
  // hashes equal.
  upsert_seen(db, not_kept, view_of(db, who, id).id, Part::meta, key, Seen{next, h});
  db.query("UPDATE projects SET rev = ? WHERE id = ?").with(next, id).defer();
}

void convert_legacy_projects(Db& db) {
  std::vector<std::string> ids;
  {
    // A non-empty `json_data` marks a project still to convert.
    auto q = db.query("SELECT id FROM projects WHERE json_data <> ''");
    while (q.step()) ids.push_back(q.text(0));
  }
  for (auto& id : ids) {
    // One transaction per project: those committed stay converted if a later one throws.
    Tx tx(db, Tx::Write);
    auto q = db.query(
        "SELECT json_data, notes, montages, characters, objects, timeline, type, meta, editor_access "
        "FROM projects WHERE id = ?");
    q.with(id);
    if (!q.step()) continue;
    std::string body = "{";
    const char* names[] = {"json_data", "notes", "montages", "characters", "objects", "timeline"};
    for (int i = 0; i < 6; ++i) body += std::string(i ? "," : "") + "\"" + names[i] + "\":" + q.text(i);
    // The other columns are already JSON and are spliced in as they are; `type` is plain text, so
    // it is quoted first.
    body += ",\"type\":" + jstr(q.view(6)) + ",\"meta\":" + q.text(7) + ",\"editor_access\":" + q.text(8) + "}";
    // What the store holds already is kept whole, past today's limits.
    Incoming in = parse_body(body, Bounds::stored_already);
    WriteLog not_kept;
    insert_records(db, not_kept, id, in, 1);
    // Emptied in the transaction that inserts the records, so the next run passes over this
    // project.
    db.query(
          "UPDATE projects SET rev = 1, json_data = '', notes = '', montages = '', characters = '', objects = '', "
          "timeline = '', meta = '', editor_access = '' WHERE id = ?")
        .with(id)
        .run();
    tx.commit();
  }
}

}  // namespace vs

