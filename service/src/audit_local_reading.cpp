// The embedded analyser's reading: UTF-8 and folding, the document cut into
// cards and sentences, and the inventory of the names it holds.
#include "audit_local.hpp"

#include "markup.hpp"
#include "util.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace vs::local_audit {

namespace {

// Base letter of U+00C0…U+017F after canonical decomposition ('.': none).
const char* kLatin =
    "aaaaaa.ceeeeiiii.nooooo..uuuuy.."
    "aaaaaa.ceeeeiiii.nooooo..uuuuy.y"
    "aaaaaaccccccccdd..eeeeeeeeeegggggggghh..iiiiiiiii...jjkk.llllll....nnnnnn...oooooo..rrrrrrsssssssstttt.."
    "uuuuuuuuuuuuwwyyyzzzzzz.";

std::string squash_blanks(const std::string& s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
    } else {
      if (blank && !out.empty()) out += ' ';
      blank = false;
      out += c;
    }
  }
  return out;
}

std::vector<Sentence> split_sentences(const std::string& body) {
  std::vector<Sentence> out;
  std::string cur;
  auto flush = [&] {
    auto t = trim(cur);
    if (!t.empty()) out.push_back({t, fold_text(t)});
    cur.clear();
  };
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    cur += c;
    if (c == '\n') flush();
    else if (c == '.' || c == '!' || c == '?') {
      while (i + 1 < body.size() && (body[i + 1] == '.' || body[i + 1] == '!' || body[i + 1] == '?')) cur += body[++i];
      if (i + 1 >= body.size() || body[i + 1] == ' ' || body[i + 1] == '\n') flush();
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < body.size() &&
               static_cast<unsigned char>(body[i + 1]) == 0x80 && static_cast<unsigned char>(body[i + 2]) == 0xA6) {
      cur += body[++i];
      cur += body[++i];
      flush();
    }
  }
  flush();
  return out;
}

int word_count(const std::string& s) {
  int n = 0;
  bool in = false;
  for (std::size_t i = 0; i < s.size();) {
    auto cp = next_cp(s, i);
    bool l = is_letter_cp(cp) || (cp < 0x80 && std::isdigit(static_cast<int>(cp)));
    if (l && !in) ++n;
    in = l;
  }
  return n;
}

const std::set<std::string> kCommonCaps = {
    "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi", "dimanche", "janvier", "fevrier", "mars",
    "avril", "mai", "juin", "juillet", "aout", "septembre", "octobre", "novembre", "decembre", "dieu",
    "monsieur", "madame", "mademoiselle", "docteur", "chapitre", "scene", "acte", "int", "ext", "jour", "nuit"};

// Runs of capitalised words inside sentences (never a sentence's first word),
// counted by folded key; the display is the first spelling met.
std::vector<std::pair<std::string, int>> capital_runs(const Reading& r) {
  std::map<std::string, std::pair<std::string, int>> by_key;
  std::vector<std::string> order;
  for (const auto& c : r.cards)
    for (const auto& s : c.sentences) {
      const std::string& t = s.text;
      std::size_t i = 0;
      int word_index = 0;
      std::string run;
      auto end_run = [&] {
        if (!run.empty()) {
          auto key = fold_text(run);
          if (!kCommonCaps.count(key)) {
            auto [it, fresh] = by_key.try_emplace(key, run, 0);
            if (fresh) order.push_back(key);
            ++it->second.second;
          }
        }
        run.clear();
      };
      while (i < t.size()) {
        std::size_t start = i;
        auto cp = next_cp(t, i);
        if (!is_letter_cp(cp)) {
          if (cp != ' ') end_run();
          continue;
        }
        std::size_t j = i;
        int len = 1;
        bool rest_lower = true;
        while (j < t.size()) {
          std::size_t k = j;
          auto c2 = next_cp(t, k);
          if (!is_letter_cp(c2)) break;
          if (is_upper_cp(c2)) rest_lower = false;
          ++len;
          j = k;
        }
        std::string w = t.substr(start, j - start);
        bool cap = is_upper_cp(cp) && rest_lower && len >= 3;
        if (cap && word_index > 0) {
          if (!run.empty()) run += ' ';
          run += w;
        } else {
          end_run();
        }
        ++word_index;
        i = j;
      }
      end_run();
    }
  std::vector<std::pair<std::string, int>> out;
  for (const auto& k : order) out.push_back(by_key[k]);
  return out;
}

// Speaker heads of a screenplay or play: the text of elements of class
// el-character or sp-char, voice marks in brackets dropped.
std::vector<std::string> script_heads(const AuditDoc& d) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  if (d.type != "scenario" && d.type != "theatre") return out;
  for (const auto& card : d.cards) {
    const std::string& h = card.html;
    for (const char* cls : {"el-character", "sp-char"}) {
      std::size_t pos = 0;
      while ((pos = h.find(cls, pos)) != std::string::npos) {
        auto gt = h.find('>', pos);
        if (gt == std::string::npos) break;
        auto lt = h.find('<', gt);
        std::string name = plain_text(h.substr(gt + 1, lt == std::string::npos ? std::string::npos : lt - gt - 1));
        std::string clean;
        int depth = 0;
        for (char c : name) {
          if (c == '(') ++depth;
          else if (c == ')') depth = std::max(0, depth - 1);
          else if (!depth) clean += c;
        }
        clean = squash_blanks(trim(clean));
        pos = gt;
        if (clean.empty() || clean.size() > 40) continue;
        auto key = fold_text(clean);
        if (seen.insert(key).second) out.push_back(clean);
      }
    }
  }
  return out;
}

void add_named(std::vector<Named>& list, std::set<std::string>& seen, const std::string& name, const std::string& note,
               std::size_t cap = kMaxListed) {
  if (list.size() >= cap) return;
  auto n = trim(name);
  if (n.empty() || name_keys(n).empty()) return;
  if (!seen.insert(fold_text(n)).second) return;
  list.push_back({n, note});
}

}  // namespace

// ---- UTF-8 -------------------------------------------------------------------

std::uint32_t next_cp(const std::string& s, std::size_t& i) {
  unsigned char c = s[i];
  int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  if (n < 0 || i + n >= s.size() + (n == 0 ? 1 : 0)) {
    ++i;
    return 0xFFFD;
  }
  std::uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k <= n; ++k) {
    if (i + k >= s.size()) {
      i = s.size();
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += n + 1;
  return cp;
}

std::uint32_t lower_cp(std::uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
  if (cp >= 0x100 && cp <= 0x17F) {
    bool shifted = cp >= 0x139 && cp <= 0x148;  // pairs start on an odd point here
    if (cp == 0x130 || cp == 0x131 || cp == 0x138 || cp == 0x149 || cp == 0x17F) return cp;
    if (cp == 0x178) return 0xFF;
    if (cp >= 0x179) return (cp % 2 == 1) ? cp + 1 : cp;
    return (shifted ? cp % 2 == 1 : cp % 2 == 0) ? cp + 1 : cp;
  }
  if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  return cp;
}

bool is_ascii_word(unsigned char c) { return std::isalnum(c) || c == '_'; }

bool is_letter_cp(std::uint32_t cp) {
  return (cp < 0x80 && std::isalpha(static_cast<int>(cp))) ||
         (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) || (cp >= 0x370 && cp <= 0x4FF);
}
bool is_upper_cp(std::uint32_t cp) { return lower_cp(cp) != cp; }

std::string trim(const std::string& s) {
  auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  auto b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::string cut_quote(const std::string& s) {
  std::string t = squash_blanks(s);
  if (t.size() <= kQuote) return t;
  std::size_t n = kQuote;
  while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
  return trim(t.substr(0, n)) + "…";
}

// Whole-word literal occurrences of `key` in `text` (both folded).
int count_word(const std::string& text, const std::string& key) {
  if (key.empty()) return 0;
  int n = 0;
  std::size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    bool before = pos == 0 || !is_ascii_word(static_cast<unsigned char>(text[pos - 1]));
    std::size_t end = pos + key.size();
    bool after = end >= text.size() || !is_ascii_word(static_cast<unsigned char>(text[end]));
    if (before && after) {
      ++n;
      pos = end;
    } else {
      ++pos;
    }
  }
  return n;
}

bool has_word(const std::string& folded, const std::string& w) { return count_word(folded, w) > 0; }

// A word of `folded` starting with one of the prefixes.
bool has_prefix_word(const std::string& folded, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    std::size_t pos = 0;
    while ((pos = folded.find(p, pos)) != std::string::npos) {
      if (pos == 0 || !is_ascii_word(static_cast<unsigned char>(folded[pos - 1]))) return true;
      ++pos;
    }
  }
  return false;
}

// ---- The document read once per run ---------------------------------------------

Reading read_doc(const AuditDoc& d) {
  Reading r;
  r.total = d.cards.size();
  for (const auto& c : d.cards) {
    if (r.bytes + c.text.size() > kBudget && !r.cards.empty()) {
      r.partial = true;
      break;
    }
    r.bytes += c.text.size();
    Card k{&c, fold_text(c.text), {}, 0};
    // The body is what follows the title and its blank.
    std::string body = c.text.size() > c.title.size() ? c.text.substr(c.title.size() + 1) : "";
    k.sentences = split_sentences(body);
    k.words = word_count(body);
    r.cards.push_back(std::move(k));
  }
  return r;
}

int name_in(const std::string& folded, const std::string& name) {
  int best = 0;
  for (const auto& k : name_keys(name)) best = std::max(best, count_word(folded, k));
  return best;
}

// The first sentence of the card that names `name`, else the card's first.
std::string quote_of(const Card& c, const std::string& name) {
  for (const auto& s : c.sentences)
    if (name_in(s.folded, name) > 0) return cut_quote(s.text);
  return c.sentences.empty() ? cut_quote(c.src->title) : cut_quote(c.sentences.front().text);
}

Json ev(const Card& c, const std::string& quote) { return Json{{"card_id", c.src->id}, {"quote", quote}}; }

std::string str_of(const Json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_string()) return "";
  return trim(it->get<std::string>());
}

// ---- Names -------------------------------------------------------------------------

Inventory inventory(const AuditDoc& d, const Reading& r) {
  Inventory inv;
  std::set<std::string> seen;  // one folded key for every kind
  for (const auto& o : d.objects)
    if (o.is_object()) add_named(inv.objects, seen, str_of(o, "name"), "fiche objet");
  // Places: the world sheet's "Lieu(x)", then the scene headings.
  if (d.world.is_object()) {
    std::string places = str_of(d.world, "place");
    std::string cur;
    for (char c : places + ",") {
      if (c == ',' || c == ';' || c == '\n') {
        add_named(inv.places, seen, cur, "fiche univers");
        cur.clear();
      } else {
        cur += c;
      }
    }
  }
  for (const auto& c : r.cards)
    for (const auto& s : c.sentences) {
      const auto& f = s.folded;
      bool heading = f.rfind("int.", 0) == 0 || f.rfind("ext.", 0) == 0 || f.rfind("int/ext", 0) == 0;
      if (!heading) continue;
      auto dot = s.text.find_first_of(". ", 3);
      std::string rest = dot == std::string::npos ? "" : trim(s.text.substr(dot + 1));
      auto dash = rest.find(" - ");
      if (dash != std::string::npos) rest = rest.substr(0, dash);
      add_named(inv.places, seen, rest, "en-tête de scène");
    }
  std::set<std::string> char_seen;
  for (const auto& ch : d.characters)
    if (ch.is_object()) {
      auto n = str_of(ch, "name");
      if (!n.empty() && name_keys(n).size() && inv.sheet_names.size() < kMaxCharacters) inv.sheet_names.push_back(n);
      if (!seen.count(fold_text(n))) add_named(inv.characters, char_seen, n, "fiche personnage", kMaxCharacters);
    }
  for (const auto& h : script_heads(d))
    if (!seen.count(fold_text(h))) add_named(inv.characters, char_seen, h, "réplique de script", kMaxCharacters);
  // The most repeated first, so that the cap keeps the names that matter.
  auto runs = capital_runs(r);
  std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [run, n] : runs) {
    if (inv.characters.size() >= kMaxCharacters) break;
    if (n < 3 || seen.count(fold_text(run))) continue;
    // A run that is one word of a known name is that name.
    bool part = false;
    for (const auto& c : inv.characters)
      for (const auto& k : name_keys(c.name))
        if (k == fold_text(run)) part = true;
    if (!part)
      add_named(inv.characters, char_seen, run, "nom propre répété (" + std::to_string(n) + " fois)", kMaxCharacters);
  }
  return inv;
}

}  // namespace vs::local_audit

namespace vs {

using namespace local_audit;

// ---- Shared helpers ----------------------------------------------------------------

std::string fold_text(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto cp = next_cp(s, i);
    if (cp >= 0x300 && cp <= 0x36F) continue;
    if (cp >= 0xC0 && cp <= 0x17F && kLatin[cp - 0xC0] != '.') {
      out += kLatin[cp - 0xC0];
      continue;
    }
    append_utf8(out, lower_cp(cp));
  }
  return out;
}

std::vector<std::string> name_keys(const std::string& name) {
  static const std::set<std::string> stop = {"docteur", "dr",  "professeur", "pr", "madame", "mme", "monsieur",
                                             "mr",      "m",   "mlle",       "maitre", "me",   "le",  "la",
                                             "les",     "un",  "une",        "saint",  "sainte"};
  auto f = fold_text(name);
  std::string clean;
  bool gap = false;
  for (char c : f) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (ok) {
      if (gap && !clean.empty()) clean += ' ';
      gap = false;
      clean += c;
    } else {
      gap = true;
    }
  }
  std::vector<std::string> keys;
  if (clean.empty()) return keys;
  if (clean.find(' ') != std::string::npos) keys.push_back(clean);
  std::string best;
  std::size_t a = 0;
  while (a <= clean.size()) {
    auto b = clean.find(' ', a);
    if (b == std::string::npos) b = clean.size();
    auto w = clean.substr(a, b - a);
    if (w.size() >= 3 && !stop.count(w) && w.size() > best.size()) best = w;
    a = b + 1;
  }
  if (!best.empty() && std::find(keys.begin(), keys.end(), best) == keys.end()) keys.push_back(best);
  if (keys.empty()) keys.push_back(clean);
  return keys;
}

int count_name(const std::string& folded_text, const std::string& name) { return name_in(folded_text, name); }

std::string plain_text(const std::string& html) {
  if (!is_markup(html)) return html;
  std::string out;
  std::size_t i = 0;
  static const char* breaks[] = {"br", "/div", "/p", "/li", "/h1", "/h2", "/h3", "/h4", "/h5", "/h6", "/blockquote"};
  while (i < html.size()) {
    char c = html[i];
    if (c == '<') {
      auto gt = html.find('>', i);
      if (gt == std::string::npos) break;
      std::string tag = fold_text(html.substr(i + 1, gt - i - 1));
      auto end = tag.find_first_of(" \t\n/>", tag[0] == '/' ? 1 : 0);
      std::string tname = tag.substr(0, end);
      for (const char* b : breaks)
        if (tname == b) out += '\n';
      i = gt + 1;
    } else if (c == '&') {
      auto semi = html.find(';', i);
      std::string ent = semi == std::string::npos || semi - i > 10 ? "" : html.substr(i + 1, semi - i - 1);
      const std::pair<const char*, const char*> named[] = {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""},
                                                           {"apos", "'"}, {"nbsp", " "}, {"#39", "'"}};
      bool done = false;
      for (auto& [k, v] : named)
        if (ent == k) {
          out += v;
          done = true;
        }
      if (!done && ent.size() > 1 && ent[0] == '#') {
        std::uint32_t cp = ent[1] == 'x' || ent[1] == 'X' ? std::strtoul(ent.c_str() + 2, nullptr, 16)
                                                          : std::strtoul(ent.c_str() + 1, nullptr, 10);
        if (cp > 0 && cp < 0x110000) {
          append_utf8(out, cp == 0xA0 ? ' ' : cp);
          done = true;
        }
      }
      if (done) i = semi + 1;
      else out += html[i++];
    } else {
      out += c;
      ++i;
    }
  }
  // No-break spaces become blanks.
  std::string t;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (static_cast<unsigned char>(out[k]) == 0xC2 && k + 1 < out.size() && static_cast<unsigned char>(out[k + 1]) == 0xA0) {
      t += ' ';
      ++k;
    } else {
      t += out[k];
    }
  }
  // Blanks before a line break dropped; three or more breaks become two.
  std::string r;
  for (char c : t) {
    if (c == '\n') {
      while (!r.empty() && (r.back() == ' ' || r.back() == '\t')) r.pop_back();
      if (r.size() >= 2 && r[r.size() - 1] == '\n' && r[r.size() - 2] == '\n') continue;
    }
    r += c;
  }
  return r;
}

}  // namespace vs
