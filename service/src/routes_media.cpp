// Project images, under /api/media. The page sends each image already shrunk and
// re-encoded as JPEG (full size and thumbnail, as data URLs); the service checks
// that both really are JPEG within the caps, keeps the bytes in the store and
// serves them under a random key that is the whole address, so the image
// elements can load them without the bearer. Nothing from the request ever
// becomes a path. Members read the list; owners and editors write.
#include "app.hpp"
#include "roles.hpp"
#include "util.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace vs {

namespace {

constexpr std::size_t kMaxFullBytes = 4u << 20;
constexpr std::size_t kMaxThumbBytes = 512u << 10;
// Both images as base64 data URLs, and the card list.
constexpr std::size_t kMaxUploadBody = 8u << 20;
constexpr int kMaxFullEdge = 4096;
constexpr int kMaxThumbEdge = 512;
constexpr int kMaxPerProject = 500;
constexpr std::size_t kMaxCards = 1000;
constexpr std::size_t kMaxCardIdBytes = 128;
constexpr std::size_t kMaxNameChars = 200;
const std::string kDataPrefix = "data:image/jpeg;base64,";

struct Jpeg {
  std::string b64;  // as received, once checked
  int w = 0, h = 0;
  std::size_t bytes = 0;
};

// Width and height from the first frame header; false when the bytes are not a
// whole baseline or progressive JPEG.
bool jpeg_size(std::string_view b, int& w, int& h) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() < 4 || u(0) != 0xFF || u(1) != 0xD8 || u(2) != 0xFF) return false;
  if (u(b.size() - 2) != 0xFF || u(b.size() - 1) != 0xD9) return false;
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (u(i) != 0xFF) return false;
    while (i + 1 < b.size() && u(i + 1) == 0xFF) ++i;  // fill bytes
    if (i + 4 > b.size()) return false;
    unsigned m = u(i + 1);
    if (m == 0xD9 || m == 0xDA) return false;  // image data before any frame header
    std::size_t len = (std::size_t(u(i + 2)) << 8) | u(i + 3);
    if (len < 2 || i + 2 + len > b.size()) return false;
    bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (len < 7) return false;
      h = (int(u(i + 5)) << 8) | u(i + 6);
      w = (int(u(i + 7)) << 8) | u(i + 8);
      return w > 0 && h > 0;
    }
    i += 2 + len;
  }
  return false;
}

Jpeg need_jpeg(const Ctx& c, const char* key, std::size_t max_bytes, int max_edge) {
  auto text = c.need_string(key);
  std::string field = std::string("« ") + key + " »";
  if (text.rfind(kDataPrefix, 0) != 0) fail(415, "image JPEG attendue : " + field, "not_jpeg");
  std::string_view b64(text);
  b64.remove_prefix(kDataPrefix.size());
  if (b64.size() / 4 * 3 > max_bytes + 3) fail(413, "image trop lourde : " + field, "too_large");
  std::string bytes(b64.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(), b64.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len == 0)
    fail(415, "image JPEG attendue : " + field, "not_jpeg");
  bytes.resize(len);
  if (len > max_bytes) fail(413, "image trop lourde : " + field, "too_large");
  Jpeg j;
  if (!jpeg_size(bytes, j.w, j.h)) fail(415, "image JPEG attendue : " + field, "not_jpeg");
  if (j.w > max_edge || j.h > max_edge) fail(413, "image trop grande : " + field, "too_large");
  j.b64 = std::string(b64);
  j.bytes = len;
  return j;
}

// The card ids as a JSON list of short texts.
Json need_cards(const Ctx& c) {
  const Json* f = c.opt_field("cards");
  if (!f) return Json::array();
  if (!f->is_array()) fail(400, "champ « cards » : liste attendue", "bad_type");
  if (f->size() > kMaxCards) fail(400, "trop de cartouches liées", "too_many");
  Json out = Json::array();
  for (const auto& v : *f) {
    if (!v.is_string()) fail(400, "champ « cards » : identifiants texte attendus", "bad_type");
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > kMaxCardIdBytes) fail(400, "identifiant de cartouche invalide", "bad_card");
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

// 128 random bits: the image's address, and the only thing that opens it.
std::string file_key() {
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

std::string file_path(const std::string& key, const char* which) { return "/media/f/" + key + "/" + which + ".jpg"; }

Json item_json(const std::string& id, const std::string& key, const std::string& name, const std::string& cards,
               std::int64_t w, std::int64_t h, const std::string& created_at) {
  Json list;
  try {
    list = Json::parse(cards);
  } catch (...) {
    list = Json::array();
  }
  return Json{{"id", id},           {"thumb", file_path(key, "thumb")}, {"url", file_path(key, "full")},
              {"orig_name", name},  {"cards", list},                    {"w", w},
              {"h", h},             {"created_at", created_at}};
}

// The project an image belongs to; 403 for an unknown image, as for a project
// the caller is not a member of.
std::string project_of(Db& db, const std::string& media_id) {
  auto q = db.query("SELECT project_id FROM media WHERE id = ?");
  q.with(media_id);
  if (!q.step()) fail(403, "accès refusé", "not_member");
  return q.text(0);
}

void serve_file(Ctx& c, bool thumb) {
  auto key = c.param(1);
  auto& db = c.db();
  auto q = thumb ? db.query("SELECT thumb_b64 FROM media WHERE file_key = ?")
                 : db.query("SELECT full_b64 FROM media WHERE file_key = ?");
  q.with(key);
  if (!q.step()) fail(404, "image introuvable", "no_media");
  auto b64 = q.view(0);
  std::string bytes(b64.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(), b64.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    fail(500, "image illisible", "bad_media");
  bytes.resize(len);
  c.res.set_header("X-Content-Type-Options", "nosniff");
  c.res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
  c.res.set_header("Cache-Control", "private, max-age=86400");
  c.res.set_header("Content-Disposition", "inline");
  c.res.status = 200;
  c.res.set_content(std::move(bytes), "image/jpeg");
}

void serve_full(Ctx& c) { serve_file(c, false); }
void serve_thumb(Ctx& c) { serve_file(c, true); }

void list_media(Ctx& c) {
  auto pid = c.param(1);
  auto& db = c.db();
  Tx tx(db, Tx::Read);
  auto q = db.query(
      "SELECT id, file_key, orig_name, cards, w, h, created_at FROM media WHERE project_id = ? "
      "ORDER BY created_at DESC, id DESC");
  q.with(pid);
  Json list = Json::array();
  while (q.step())
    list.push_back(item_json(q.text(0), q.text(1), q.text(2), q.text(3), q.integer(4), q.integer(5), q.text(6)));
  tx.commit();
  c.json(Json{{"media", list}});
}

// The role was checked before the payload is looked at, and is read again
// in the write: the quota and the membership hold at the insert.
void upload_media(Ctx& c) {
  auto pid = c.param(1);
  auto& db = c.db();
  auto full = need_jpeg(c, "full", kMaxFullBytes, kMaxFullEdge);
  auto thumb = need_jpeg(c, "thumb", kMaxThumbBytes, kMaxThumbEdge);
  auto name = one_line(trim(c.opt_string("name").value_or("")));
  if (name.empty()) name = "image.jpg";
  if (utf8_length(name) > kMaxNameChars) fail(400, "nom de fichier trop long", "too_long");
  auto cards = dump_json(need_cards(c));
  auto id = new_id("m_");
  auto key = file_key();
  auto now = now_iso();
  Tx tx(db);
  require_role(db, pid, c.me(), kWriters);
  {
    auto n = db.query("SELECT COUNT(*) FROM media WHERE project_id = ?");
    n.with(pid);
    if (n.step() && n.integer(0) >= kMaxPerProject)
      fail(413, "quota d'images du projet atteint", "quota", std::to_string(kMaxPerProject) + " images au plus");
  }
  db.query(
        "INSERT INTO media (id, project_id, file_key, orig_name, cards, w, h, bytes, full_b64, thumb_b64, "
        "created_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .with(id, pid, key, name, cards, full.w, full.h, static_cast<std::int64_t>(full.bytes + thumb.bytes),
            full.b64, thumb.b64, c.me().user_id, now)
      .run();
  tx.commit();
  c.json(Json{{"media", item_json(id, key, name, cards, full.w, full.h, now)}});
}

void link_media(Ctx& c) {
  auto mid = c.param(1);
  if (!c.opt_field("cards")) fail(400, "champ manquant : cards", "missing_field");
  auto cards = dump_json(need_cards(c));
  auto& db = c.db();
  Tx tx(db);
  db.query("UPDATE media SET cards = ? WHERE id = ?").with(cards, mid).run();
  tx.commit();
  c.json(Json{{"ok", true}, {"cards", Json::parse(cards)}});
}

void delete_media(Ctx& c) {
  auto& db = c.db();
  Tx tx(db);
  db.query("DELETE FROM media WHERE id = ?").with(c.param(1)).run();
  tx.commit();
  c.no_content();
}

}  // namespace

void add_media_routes(Router& r, App& app) {
  const std::string base = kApi + "/media";
  // Ids and keys are made here: hex after a short prefix. Anything else never matches.
  const std::string file = base + "/f/([0-9a-f]{32})";
  // The project a media id belongs to (an unknown id answers as a project
  // the caller is not a member of).
  auto media_project = [](Ctx& c) { return project_of(c.db(), c.param(1)); };
  r.add({
      {Method::get, file + "/full\\.jpg", Auth::none, Need::none, "serve_full", serve_full},
      {Method::get, file + "/thumb\\.jpg", Auth::none, Need::none, "serve_thumb", serve_thumb},
      {Method::get, base + "/([^/]+)", Auth::required, Need::member, "list_media", list_media},
      {Method::post, base + "/([^/]+)", Auth::required, Need::editor, "upload_media", upload_media, kMaxUploadBody},
      {Method::patch, base + "/([^/]+)/links", Auth::required, Need::editor, "link_media", link_media, 0, {},
       media_project, {}, {}, "media"},
      {Method::del, base + "/([^/]+)", Auth::required, Need::editor, "delete_media", delete_media, 0, {},
       media_project, {}, {}, "media"},
  });

  // What the account uploaded, without the bytes.
  app.export_sections.emplace_back("media", [](Db& db, const Principal& me) {
    Json list = Json::array();
    auto q = db.query(
        "SELECT id, project_id, orig_name, cards, w, h, bytes, created_at FROM media WHERE created_by = ? "
        "ORDER BY created_at, id");
    q.with(me.user_id);
    while (q.step()) {
      Json cards;
      try { cards = Json::parse(q.text(3)); } catch (...) { cards = Json::array(); }
      list.push_back(Json{{"id", q.text(0)}, {"project_id", q.text(1)}, {"orig_name", q.text(2)}, {"cards", cards},
                          {"w", q.integer(4)}, {"h", q.integer(5)}, {"bytes", q.integer(6)}, {"created_at", q.text(7)}});
    }
    return list;
  });
}

}  // namespace vs
