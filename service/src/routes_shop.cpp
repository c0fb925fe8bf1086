// The resources shelf, under /api/shop: a curated list of outside links. Anyone
// reads the active entries; only administrators list them all, write them and
// pre-fill one from the page its link points to (fetched through fetch_public,
// whose answer is only ever read as data). Store links without an affiliate tag
// get the service's tag when one is set, and the answer says when none could be.
#include "app.hpp"
#include "fetch.hpp"
#include "roles.hpp"
#include "util.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <cstdio>
#include <optional>

namespace vs {

namespace {

// The match in read_item is exact, so "Livre" is refused. The first value is also the default
// add_shop_item writes when no category is sent.
const char* const kCategories[] = {"livre", "formation", "autre"};

bool web_address(std::string_view s) {
  auto l = lower_ascii(s.substr(0, 8));
  return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

// An unset field was not sent, while an empty string was sent to clear the value. update_shop_item
// relies on that difference, so neither may be folded into the other.
struct Item {
  std::optional<std::string> title, creator, url, image, blurb, badge, category;
  std::optional<std::int64_t> order;
  std::optional<bool> featured, active;
};

std::optional<std::string> text_field(const Ctx& c, const char* key, std::size_t max_chars) {
  auto v = c.opt_string(key);
  if (v && utf8_length(*v) > max_chars)
    fail(400, std::string("champ « ") + key + " » trop long", "too_long", std::to_string(max_chars) + " caractères au plus");
  return v;
}

// The fields present in the body, each checked; absent fields stay absent.
Item read_item(const Ctx& c) {
  Item it;
  it.title = text_field(c, "title", 140);
  it.creator = text_field(c, "creator", 120);
  it.url = text_field(c, "url", 500);
  it.image = text_field(c, "image", 500);
  it.blurb = text_field(c, "blurb", 400);
  it.badge = text_field(c, "badge", 40);
  it.category = c.opt_string("category");
  it.featured = c.opt_bool("featured");
  it.active = c.opt_bool("active");
  // Taken as raw JSON to check its kind before converting: 1.5 or "3" is answered with a 400, not
  // rounded or parsed.
  if (const Json* o = c.opt_field("order")) {
    if (!o->is_number_integer()) fail(400, "champ « order » : entier attendu", "bad_type");
    it.order = o->get<std::int64_t>();
  }
  // A title is checked only if sent, so that an update may leave it out; add_shop_item itself
  // insists on title and url. The trim serves the test alone: the title is kept as typed.
  if (it.title && trim(*it.title).empty()) fail(400, "titre requis", "missing_field");
  if (it.url && !web_address(*it.url)) fail(400, "URL http(s) requise", "bad_url");
  // An empty image is accepted, as that is how an update removes the picture. An empty url is not:
  // it fails web_address just above.
  if (it.image && !it.image->empty() && !web_address(*it.image)) fail(400, "image : URL http(s) requise", "bad_url");
  if (it.category && std::find(std::begin(kCategories), std::end(kCategories), *it.category) == std::end(kCategories))
    fail(400, "catégorie inconnue", "bad_category");
  return it;
}

// Host of an http(s) address, lower case, without port; empty when there is none.
std::string host_of(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return {};
  auto rest = url.substr(sep + 3);
  auto host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  host = host.substr(0, host.find(':'));
  return lower_ascii(host);
}

bool is_store_host(const std::string& host) {
  // amazon.fr, www.amazon.co.uk, …: a label "amazon" followed only by a country suffix.
  auto pos = host.rfind("amazon.");
  // The name must open the host or follow a dot, which rules out "myamazon.fr".
  if (pos == std::string::npos || (pos > 0 && host[pos - 1] != '.')) return false;
  auto tail = host.substr(pos + 7);
  // Seven is the length of "amazon.", and six leaves room for suffixes such as "com.au".
  // "amazon.example.com" leaves "example.com", 11 characters, and is refused.
  if (tail.empty() || tail.size() > 6) return false;
  for (char ch : tail)
    if (!std::isalpha(static_cast<unsigned char>(ch)) && ch != '.') return false;
  return true;
}

bool has_tag(const std::string& url) {
  auto q = url.find('?');
  if (q == std::string::npos) return false;
  // Without a '#', find gives npos and the length becomes a huge unsigned number, which substr
  // clamps to the end of the address.
  auto query = url.substr(q + 1, url.find('#', q) - q - 1);
  std::size_t i = 0;
  // The last parameter sets i to size + 1, which ends the loop. At i == size the substr is still
  // in range and gives an empty part.
  while (i <= query.size()) {
    auto j = query.find('&', i);
    if (j == std::string::npos) j = query.size();
    auto part = query.substr(i, j - i);
    // Compared at the start of a parameter, so "mytag=x" does not count; "tag=" with nothing after
    // it does not either.
    if (part.rfind("tag=", 0) == 0 && part.size() > 4) return true;
    i = j + 1;
  }
  return false;
}

// Adds the service's tag to a store link that has none. Answers whether the link
// is still a store link without a tag.
bool tag_store_link(std::string& url, const std::string& tag) {
  // False covers both a link that is no store link and one that already has a tag, which is left
  // untouched. True comes back solely for an untagged store link while no service tag is set;
  // callers pass it on as amazonNoTag.
  if (!is_store_host(host_of(url)) || has_tag(url)) return false;
  if (tag.empty()) return true;
  auto hash = url.find('#');
  std::string frag = hash == std::string::npos ? "" : url.substr(hash);
  std::string head = url.substr(0, hash);
  std::string enc;
  for (unsigned char ch : tag) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') enc += static_cast<char>(ch);
    else {
      // Room for '%', two hex digits and the closing NUL. The loop reads unsigned characters, so a
      // byte above 0x7F still prints as two digits.
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", ch);
      enc += b;
    }
  }
  head += (head.find('?') == std::string::npos ? "?" : "&") + std::string("tag=") + enc;
  url = head + frag;
  return false;
}

// Statements are cached by the address of their text, so they are built from literals.
#define SHOP_COLUMNS "id, title, creator, url, image, blurb, badge, sort_order, category, featured, active, created_at, updated_at"

// Reads by position, so the order must stay that of SHOP_COLUMNS; the values bound by the INSERT
// in add_shop_item follow the same order. The statement must already stand on a row.
Json row_json(Stmt& q) {
  return Json{{"id", q.text(0)},        {"title", q.text(1)},         {"creator", q.text(2)},
              {"url", q.text(3)},       {"image", q.text(4)},         {"blurb", q.text(5)},
              {"badge", q.text(6)},     {"order", q.integer(7)},      {"category", q.text(8)},
              {"featured", q.integer(9) != 0}, {"active", q.integer(10) != 0}, {"created_at", q.text(11)},
              {"updated_at", q.text(12)}};
}

Json list_items(Db& db, bool all) {
  // created_at and id settle ties in sort_order, so entries with an equal order keep the same
  // sequence from one read to the next.
  auto q = all ? db.query("SELECT " SHOP_COLUMNS " FROM shop_items ORDER BY sort_order, created_at, id")
               : db.query("SELECT " SHOP_COLUMNS " FROM shop_items WHERE active = 1 ORDER BY sort_order, created_at, id");
  Json items = Json::array();
  while (q.step()) items.push_back(row_json(q));
  return items;
}

// ---- the pre-fill

// Valid UTF-8 with every bad byte replaced, so the answer always serialises.
std::string clean_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char ch = s[i];
    // Sequence length from the high bits of the first byte: 0xC3 >> 5 is 6, so two bytes. A
    // continuation byte such as 0xA9 matches no case and gives 0, a bad byte.
    int n = ch < 0x80 ? 1 : (ch >> 5) == 6 ? 2 : (ch >> 4) == 14 ? 3 : (ch >> 3) == 30 ? 4 : 0;
    // The length test comes before the loop below, which would otherwise read past the end when
    // the text stops mid-sequence.
    bool ok = n > 0 && i + n <= s.size();
    for (int k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // One byte is skipped, not the whole announced length, so the next byte is judged afresh:
      // 0xC3 followed by "A" gives U+FFFD, then "A".
      ++i;
    }
  }
  return out;
}

// A NUL or an invalid point from a character reference reads as U+FFFD.
void put_utf8(std::string& out, unsigned long cp) {
  // The range is tested before narrowing to 32 bits. A number too big for strtoul comes back as
  // ULONG_MAX and so ends up as U+FFFD too.
  append_utf8(out, cp == 0 || cp > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(cp));
}

// Character references decoded, white space folded: the text a reader sees.
std::string decode_text(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      auto semi = s.find(';', i);
      // At most nine characters between '&' and ';'. A plain '&' in a sentence with a semicolon
      // far behind it stays as written.
      if (semi != std::string::npos && semi - i <= 10) {
        auto ent = std::string(s.substr(i + 1, semi - i - 1));
        unsigned long cp = 0;
        bool known = true;
        if (ent == "amp") cp = '&';
        else if (ent == "lt") cp = '<';
        else if (ent == "gt") cp = '>';
        else if (ent == "quot") cp = '"';
        else if (ent == "apos" || ent == "#39") cp = '\'';
        else if (ent == "nbsp") cp = ' ';
        else if (ent.size() > 1 && ent[0] == '#') {
          char* end = nullptr;
          // "#xE9" is read in base 16 after two characters, "#233" in base 10 after one; both give
          // 233, "é". Digits must run to the end: "#12z" is unknown and stays as text.
          cp = (ent[1] == 'x' || ent[1] == 'X') ? std::strtoul(ent.c_str() + 2, &end, 16) : std::strtoul(ent.c_str() + 1, &end, 10);
          known = end && *end == 0;
        } else known = false;
        if (known) {
          put_utf8(out, cp);
          // The loop's own increment then steps over the ';'. Decoded output is not scanned again,
          // so "&amp;lt;" reads as "&lt;" and not as "<".
          i = semi;
          continue;
        }
      }
    }
    out += s[i];
  }
  // Folding follows decoding so that spaces written as references fold too.
  std::string folded;
  bool space = false;
  for (char ch : out) {
    bool ws = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f';
    // A space is noted here and written just before the next visible character, which drops
    // leading and trailing ones: "  a \n b " gives "a b".
    if (ws) { space = !folded.empty(); continue; }
    if (space) folded += ' ';
    space = false;
    folded += ch;
  }
  // Done last, since the bytes of a fetched page may be in any encoding and the result goes into
  // JSON.
  return clean_utf8(folded);
}

// Cut to at most `max` code points.
std::string cut(const std::string& s, std::size_t max) {
  std::size_t n = 0, i = 0;
  while (i < s.size() && n < max) {
    unsigned char ch = s[i];
    // Steps by whole sequences, trusting the first byte, as the text has been through clean_utf8.
    // "été" cut to 2 stops at byte 3, after "ét", never inside a character.
    i += ch < 0x80 ? 1 : (ch >> 5) == 6 ? 2 : (ch >> 4) == 14 ? 3 : 4;
    ++n;
  }
  return s.substr(0, std::min(i, s.size()));
}

// The value of attribute `name` in the text of one tag; empty when absent.
std::string attr(std::string_view tag, std::string_view name) {
  // The lowered copy serves to find the name whatever its case; its positions are used on the
  // original tag, so the value keeps its capitals.
  std::string low = lower_ascii(tag);
  std::size_t from = 0;
  while (true) {
    auto p = low.find(name, from);
    if (p == std::string::npos) return {};
    from = p + name.size();
    // White space must come before the name, so asking for "name" does not stop at "data-name". A
    // match that fails this or has no '=' after it is passed over and the search goes on.
    bool starts = p > 0 && (low[p - 1] == ' ' || low[p - 1] == '\t' || low[p - 1] == '\n' || low[p - 1] == '\r');
    auto q = from;
    while (q < low.size() && low[q] == ' ') ++q;
    if (!starts || q >= low.size() || low[q] != '=') continue;
    ++q;
    while (q < low.size() && low[q] == ' ') ++q;
    if (q >= low.size()) return {};
    char quote = tag[q];
    if (quote == '"' || quote == '\'') {
      auto end = tag.find(quote, q + 1);
      if (end == std::string::npos) return {};
      return std::string(tag.substr(q + 1, end - q - 1));
    }
    // An unquoted value runs to the next white space or to the end of the tag.
    auto end = tag.find_first_of(" \t\r\n>", q);
    return std::string(tag.substr(q, end == std::string::npos ? std::string::npos : end - q));
  }
}

Json scrape(const std::string& html) {
  std::map<std::string, std::string> meta;
  std::string title;
  std::string low = lower_ascii(html);
  std::size_t i = 0;
  while ((i = low.find("<meta", i)) != std::string::npos) {
    auto end = low.find('>', i);
    if (end == std::string::npos) break;
    std::string_view tag(html.data() + i, end - i);
    // Open Graph tags carry their key in "property", the older ones in "name"; both land in the
    // same map, in lower case.
    auto key = lower_ascii(attr(tag, "property"));
    if (key.empty()) key = lower_ascii(attr(tag, "name"));
    auto content = attr(tag, "content");
    // The first tag with a given key wins; later repeats are ignored.
    if (!key.empty() && !content.empty() && !meta.count(key)) meta[key] = decode_text(content);
    i = end;
  }
  if (auto t = low.find("<title"); t != std::string::npos) {
    auto open_end = low.find('>', t);
    auto close = open_end == std::string::npos ? std::string::npos : low.find("</title", open_end);
    if (close != std::string::npos) title = decode_text(std::string_view(html).substr(open_end + 1, close - open_end - 1));
  }
  // Keys are tried in the order given. A value can be empty even though its content was not, when
  // it held nothing but white space, and the next key is then tried.
  auto first = [&](std::initializer_list<const char*> keys) -> std::string {
    for (auto k : keys)
      if (auto it = meta.find(k); it != meta.end() && !it->second.empty()) return it->second;
    return {};
  };
  std::string t = first({"og:title", "twitter:title"});
  if (t.empty()) t = title;
  std::string image = first({"og:image", "og:image:url", "twitter:image"});
  // A relative address is dropped, as read_item would refuse it when the entry is saved.
  if (!web_address(image)) image.clear();
  // The limits match those of read_item, so a pre-filled form can be saved as it is. A long image
  // address is emptied, not cut, because a shortened one would point elsewhere.
  return Json{{"title", cut(t, 140)},
              {"image", image.size() > 500 ? std::string() : image},
              {"blurb", cut(first({"og:description", "description", "twitter:description"}), 400)},
              {"creator", cut(first({"author", "book:author", "article:author"}), 120)}};
}

void list_shop(Ctx& c) {
  auto& db = c.db();
  c.json(Json{{"items", list_items(db, false)}});
}

void list_shop_all(Ctx& c) {
  auto& db = c.db();
  c.json(Json{{"items", list_items(db, true)}});
}


// The item as it is stored now, as the answers give it.
Json item_of(Db& db, const std::string& id) {
  // The row must exist: callers have just inserted or found it within the transaction they still
  // hold.
  auto q = db.query("SELECT " SHOP_COLUMNS " FROM shop_items WHERE id = ?");
  q.with(id);
  q.step();
  return row_json(q);
}

void add_shop_item(App& app, Ctx& c) {
  auto& db = c.db();
  Item it = read_item(c);
  if (!it.title || !it.url) fail(400, "titre et URL requis", "missing_field");
  std::string url = *it.url;
  // Works on a copy of the link, and the tagged form is what gets stored.
  bool no_tag = tag_store_link(url, app.settings.affiliate_tag);
  auto id = new_id("sh_");
  auto now = now_iso();
  Tx tx(db);
  db.query("INSERT INTO shop_items (" SHOP_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .with(id, *it.title, it.creator.value_or(""), url, it.image.value_or(""), it.blurb.value_or(""),
            it.badge.value_or(""), it.order.value_or(0), it.category.value_or("livre"), it.featured.value_or(false),
            it.active.value_or(true), now, now)
      .run();
  Json item = item_of(db, id);
  tx.commit();
  c.json(Json{{"ok", true}, {"item", item}, {"amazonNoTag", no_tag}});
}

// Only the fields sent change: a toggle of one field never undoes a newer edit of another.
void update_shop_item(App& app, Ctx& c) {
  auto& db = c.db();
  auto id = c.param(1);
  Item it = read_item(c);
  bool no_tag = false;
  // Without a new url the stored link is not looked at, so amazonNoTag is then false whatever that
  // link holds.
  if (it.url) no_tag = tag_store_link(*it.url, app.settings.affiliate_tag);
  Tx tx(db);
  {
    auto q = db.query("SELECT 1 FROM shop_items WHERE id = ?");
    q.with(id);
    if (!q.step()) fail(404, "entrée introuvable", "no_item");
  }
  // An absent text reaches COALESCE as null and keeps the stored one, while an empty text replaces
  // it. Order and flags use a pair instead, "was sent" and value: {"order": 5} binds 1 and 5, and
  // featured and active bind 0 and stay as they are.
  db.query(
        "UPDATE shop_items SET title = COALESCE(?, title), creator = COALESCE(?, creator), url = COALESCE(?, url), "
        "image = COALESCE(?, image), blurb = COALESCE(?, blurb), badge = COALESCE(?, badge), "
        "category = COALESCE(?, category), "
        "sort_order = CASE WHEN ? = 1 THEN ? ELSE sort_order END, "
        "featured = CASE WHEN ? = 1 THEN ? ELSE featured END, "
        "active = CASE WHEN ? = 1 THEN ? ELSE active END, updated_at = ? WHERE id = ?")
      .with(it.title, it.creator, it.url, it.image, it.blurb, it.badge, it.category, it.order.has_value(),
            it.order.value_or(0), it.featured.has_value(), it.featured.value_or(false), it.active.has_value(),
            it.active.value_or(false), now_iso(), id)
      .run();
  Json item = item_of(db, id);
  tx.commit();
  c.json(Json{{"ok", true}, {"item", item}, {"amazonNoTag", no_tag}});
}

void delete_shop_item(Ctx& c) {
  auto& db = c.db();
  Tx tx(db);
  // The count of deleted rows tells whether the entry existed, with no separate lookup.
  if (db.query("DELETE FROM shop_items WHERE id = ?").with(c.param(1)).run() == 0)
    fail(404, "entrée introuvable", "no_item");
  tx.commit();
  c.no_content();
}

void scrape_shop_page(Ctx& c) {
  auto url = trim(c.need_string("url"));
  if (url.size() > 2000) fail(400, "adresse trop longue", "too_long");
  auto got = fetch_public(url);
  if (got.status == FetchStatus::refused) fail(400, "adresse refusée : " + got.reason, "refused_address");
  // A page that cannot be fetched is still a normal answer, with empty fields and a note, so the
  // form can be filled by hand; a refused address is a 400. The reason goes through clean_utf8
  // because it is put into JSON.
  if (got.status != FetchStatus::ok) {
    c.json(Json{{"title", ""}, {"image", ""}, {"blurb", ""}, {"creator", ""},
                {"note", "Page injoignable depuis le serveur (" + clean_utf8(got.reason) + ") — remplis à la main."}});
    return;
  }
  c.json(scrape(got.body));
}

}  // namespace

void add_shop_routes(Router& r, App& app) {
  const std::string base = kApi + "/shop";
  const std::string one = base + "/([^/]+)";

  // `one` captures the id that handlers read as param(1). It is registered for PUT and DELETE
  // alone, so GET /all and POST /scrape cannot be mistaken for an id. with_app is for the two
  // handlers that need the affiliate tag from the settings.
  r.add({
      {Method::get, base, Auth::optional, Need::none, "list_shop", list_shop},
      {Method::get, base + "/all", Auth::required, Need::admin, "list_shop_all", list_shop_all},
      {Method::post, base, Auth::required, Need::admin, "add_shop_item", with_app(app, add_shop_item)},
      {Method::put, one, Auth::required, Need::admin, "update_shop_item", with_app(app, update_shop_item)},
      {Method::del, one, Auth::required, Need::admin, "delete_shop_item", delete_shop_item},
      {Method::post, base + "/scrape", Auth::required, Need::admin, "scrape_shop_page", scrape_shop_page},
  });
}

}  // namespace vs
