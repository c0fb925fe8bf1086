// The embedded analyser: mechanical facts read from the stored document, each
// tied to the rule that found it and to quotes of the cards. No model, no
// network, no judgement of style or meaning; the same document gives the same
// records. Names are searched literally (never as patterns).
#include "audit_analyser.hpp"
#include "markup.hpp"
#include "util.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

namespace vs {

namespace {

const char* kModel = "analyse-locale-1 (déterministe, sans IA)";
constexpr std::size_t kBudget = 4u << 20;  // bytes of card text read by one run
constexpr std::size_t kChunk = 24000;      // bytes per "tronçon"
constexpr std::size_t kQuote = 200;
// What one run keeps, whatever the manuscript: each name is searched in every
// card, each pair of names too, so the names bound the time and the records.
constexpr std::size_t kMaxCharacters = 120;
constexpr std::size_t kMaxListed = 200;     // places, objects of an inventory
constexpr std::size_t kMaxFindings = 500;   // of a global audit
constexpr std::size_t kMaxPerRule = 100;    // findings of one open-ended rule
constexpr std::size_t kMaxPairs = 60;       // co-presence threads, the strongest kept
constexpr std::size_t kMaxIntents = 100;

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


// Base letter of U+00C0…U+017F after canonical decomposition ('.': none).
const char* kLatin =
    "aaaaaa.ceeeeiiii.nooooo..uuuuy.."
    "aaaaaa.ceeeeiiii.nooooo..uuuuy.y"
    "aaaaaaccccccccdd..eeeeeeeeeegggggggghh..iiiiiiiii...jjkk.llllll....nnnnnn...oooooo..rrrrrrsssssssstttt.."
    "uuuuuuuuuuuuwwyyyzzzzzz.";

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

struct Sentence {
  std::string text, folded;
};
struct Card {
  const AuditCard* src;
  std::string folded;  // folded counting text (title + body)
  std::vector<Sentence> sentences;
  int words = 0;
};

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

struct Reading {
  std::vector<Card> cards;  // the audited ones
  std::size_t total = 0;
  std::size_t bytes = 0;
  bool partial = false;
};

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

struct Named {
  std::string name, note;
};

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

struct Inventory {
  std::vector<Named> characters, places, objects;
  std::vector<std::string> sheet_names;
};

void add_named(std::vector<Named>& list, std::set<std::string>& seen, const std::string& name, const std::string& note,
               std::size_t cap = kMaxListed) {
  if (list.size() >= cap) return;
  auto n = trim(name);
  if (n.empty() || name_keys(n).empty()) return;
  if (!seen.insert(fold_text(n)).second) return;
  list.push_back({n, note});
}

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

// ---- Findings --------------------------------------------------------------------

const std::vector<std::string> kDeath = {"mort", "morte", "meurt", "mourut", "mourir", "decede", "decedee", "decede",
                                         "tue", "tuee", "assassine", "assassinee", "enterre", "enterree", "succombe",
                                         "defunt", "defunte", "cadavre"};
const std::vector<std::string> kMemory = {"souven", "souvien", "souvin", "rappel", "memoire", "jadis", "autrefois",
                                          "revoy", "regrett", "reve", "fantome", "tombe", "pensa a", "pense a", "deuil"};

bool death_sentence(const std::string& f) {
  for (const auto& w : kDeath)
    if (has_word(f, w)) return true;
  return false;
}
bool memory_sentence(const std::string& f) { return has_prefix_word(f, kMemory); }

Json finding(const std::string& rule, const std::string& severity, const std::string& category, const std::string& card,
             const std::string& title, const std::string& detail, const std::string& confidence, Json evidence,
             Json counter = Json::array()) {
  return Json{{"severity", severity},  {"category", category}, {"card_id", card},         {"title", title},
              {"detail", detail},      {"suggestion", ""},     {"confidence", confidence}, {"evidence", std::move(evidence)},
              {"counter", std::move(counter)}, {"rule", rule}};
}

int edit_distance_one(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  std::size_t la = a.size(), lb = b.size();
  if (la > lb + 1 || lb > la + 1) return 2;
  std::size_t i = 0, j = 0;
  int diff = 0;
  while (i < la && j < lb) {
    if (a[i] == b[j]) {
      ++i, ++j;
      continue;
    }
    if (++diff > 1) return 2;
    if (la > lb) ++i;
    else if (lb > la) ++j;
    else ++i, ++j;
  }
  diff += static_cast<int>((la - i) + (lb - j));
  return diff;
}

int first_int(const std::string& s) {
  std::size_t i = s.find_first_of("0123456789");
  if (i == std::string::npos) return -1;
  int n = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && n < 100000) n = n * 10 + (s[i++] - '0');
  return n;
}

// Ages written "NN ans" in a folded sentence.
std::vector<int> ages_in(const std::string& f) {
  std::vector<int> out;
  std::size_t pos = 0;
  while ((pos = f.find(" ans", pos)) != std::string::npos) {
    std::size_t end = pos + 4;
    bool after = end >= f.size() || !is_ascii_word(static_cast<unsigned char>(f[end]));
    std::size_t b = pos;
    while (b > 0 && std::isdigit(static_cast<unsigned char>(f[b - 1]))) --b;
    if (after && b < pos && pos - b <= 3 && (b == 0 || !is_ascii_word(static_cast<unsigned char>(f[b - 1]))))
      out.push_back(std::stoi(f.substr(b, pos - b)));
    pos = end;
  }
  return out;
}

std::vector<int> years_in(const std::string& f) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 4 <= f.size(); ++i) {
    if (i > 0 && is_ascii_word(static_cast<unsigned char>(f[i - 1]))) continue;
    if (!std::all_of(f.begin() + i, f.begin() + i + 4, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    if (i + 4 < f.size() && is_ascii_word(static_cast<unsigned char>(f[i + 4]))) continue;
    int y = std::stoi(f.substr(i, 4));
    if (y >= 1000 && y <= 2199) out.push_back(y);
    i += 3;
  }
  return out;
}

struct Found {
  Json finding;
  std::string subject;  // the entity it is about, or empty
};

std::vector<Found> findings_of(const AuditDoc& d, const Reading& r, const Inventory& inv) {
  std::vector<Found> out;
  const auto n = r.cards.size();
  std::vector<std::string> names;
  for (const auto& c : inv.characters) names.push_back(c.name);

  // Rule: a sheet character never named in the cards.
  for (const auto& s : inv.sheet_names) {
    bool any = false;
    for (const auto& c : r.cards) any = any || name_in(c.folded, s) > 0;
    if (!any)
      out.push_back({finding("sheet_never_found", "warn", "présence", "", s + " n'apparaît dans aucune cartouche",
                             "Le personnage a une fiche mais son nom n'est trouvé dans aucune cartouche lue.", "high",
                             Json::array()),
                     s});
  }

  for (const auto& name : names) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < n; ++i)
      if (name_in(r.cards[i].folded, name) > 0) at.push_back(i);
    if (at.empty()) continue;

    // Rule: a long absence between two appearances.
    std::size_t gap = std::max<std::size_t>(8, (n + 3) / 4);
    for (std::size_t k = 1; k < at.size(); ++k)
      if (at[k] - at[k - 1] - 1 >= gap) {
        const auto& a = r.cards[at[k - 1]];
        const auto& b = r.cards[at[k]];
        out.push_back({finding("long_absence", "info", "présence", b.src->id,
                               name + " absent pendant " + std::to_string(at[k] - at[k - 1] - 1) + " cartouches",
                               "Dernière apparition dans la cartouche " + std::to_string(at[k - 1] + 1) +
                                   ", retour dans la cartouche " + std::to_string(at[k] + 1) + ".",
                               "high", Json::array({ev(a, quote_of(a, name)), ev(b, quote_of(b, name))})),
                       name});
      }

    // Rule: named again after a sentence of death, outside a memory.
    bool reported = false;
    for (std::size_t k = 0; k < at.size() && !reported; ++k) {
      const auto& c = r.cards[at[k]];
      for (const auto& s : c.sentences) {
        if (!(name_in(s.folded, name) > 0 && death_sentence(s.folded) && !memory_sentence(s.folded))) continue;
        for (std::size_t m = k + 1; m < at.size() && !reported; ++m) {
          const auto& later = r.cards[at[m]];
          for (const auto& ls : later.sentences) {
            if (name_in(ls.folded, name) == 0 || death_sentence(ls.folded) || memory_sentence(ls.folded)) continue;
            out.push_back({finding("after_death", "high", "continuité", later.src->id,
                                   name + " réapparaît après sa mort",
                                   "Une phrase de la cartouche " + std::to_string(at[k] + 1) +
                                       " dit sa mort ; la cartouche " + std::to_string(at[m] + 1) +
                                       " le nomme hors d'un souvenir.",
                                   "medium", Json::array({ev(later, cut_quote(ls.text))}),
                                   Json::array({ev(c, cut_quote(s.text))})),
                           name});
            reported = true;
            break;
          }
        }
        break;
      }
    }
  }

  // Rule: an age that contradicts the sheet.
  std::size_t sheets = 0;
  for (const auto& ch : d.characters) {
    if (!ch.is_object() || sheets++ >= kMaxCharacters) continue;
    auto name = str_of(ch, "name");
    int age = first_int(str_of(ch, "age"));
    if (name.empty() || age < 0) continue;
    bool reported = false;
    for (const auto& c : r.cards) {
      for (const auto& s : c.sentences) {
        if (name_in(s.folded, name) == 0) continue;
        auto ages = ages_in(s.folded);
        if (ages.size() != 1 || ages[0] == age) continue;
        out.push_back({finding("age_mismatch", "warn", "âge", c.src->id,
                               name + " : " + std::to_string(ages[0]) + " ans dans le texte, " + std::to_string(age) +
                                   " ans sur la fiche",
                               "L'âge écrit dans la cartouche diffère de celui de la fiche personnage.", "medium",
                               Json::array({ev(c, cut_quote(s.text))})),
                       name});
        reported = true;
        break;
      }
      if (reported) break;
    }
  }

  // Rule: a spelling variant at edit distance one of a known name's word.
  {
    std::set<std::string> known;
    for (const auto& nm : names)
      for (const auto& k : name_keys(nm)) known.insert(k);
    for (const auto& p : inv.places)
      for (const auto& k : name_keys(p.name)) known.insert(k);
    for (const auto& o : inv.objects)
      for (const auto& k : name_keys(o.name)) known.insert(k);
    // Each distinct capitalised word once, with its first sentence.
    struct Cap {
      std::string folded, shown;
      const Card* card;
      const Sentence* sentence;
    };
    std::vector<Cap> caps;
    std::set<std::string> met;
    for (const auto& c : r.cards)
      for (const auto& s : c.sentences) {
        std::size_t i = 0;
        while (i < s.text.size()) {
          std::size_t start = i;
          auto cp = next_cp(s.text, i);
          if (!is_letter_cp(cp) || !is_upper_cp(cp)) continue;
          std::size_t j = i;
          while (j < s.text.size()) {
            std::size_t k = j;
            if (!is_letter_cp(next_cp(s.text, k))) break;
            j = k;
          }
          auto w = fold_text(s.text.substr(start, j - start));
          if (w.size() >= 4 && !known.count(w) && met.insert(w).second)
            caps.push_back({w, s.text.substr(start, j - start), &c, &s});
          i = j;
        }
      }
    std::set<std::string> done;
    for (const auto& name : names) {
      auto keys = name_keys(name);
      const std::string& word = keys.back();
      if (word.size() < 4 || word.find(' ') != std::string::npos) continue;
      for (const auto& cap : caps) {
        if (done.size() >= kMaxPerRule) break;
        if (done.count(cap.folded) || edit_distance_one(cap.folded, word) != 1) continue;
        done.insert(cap.folded);
        Json counter = Json::array();
        for (const auto& c2 : r.cards)
          if (count_word(c2.folded, word) > 0) {
            counter.push_back(ev(c2, quote_of(c2, name)));
            break;
          }
        out.push_back({finding("spelling_variant", "warn", "orthographe", cap.card->src->id,
                               "« " + cap.shown + " » ressemble à « " + name + " »",
                               "Une lettre de différence : variante d'orthographe ou autre nom ?", "medium",
                               Json::array({ev(*cap.card, cut_quote(cap.sentence->text))}), std::move(counter)),
                       name});
      }
    }
  }

  // Rule: an explicit year going backwards (outside a memory).
  {
    int max_year = 0;
    std::size_t backwards = 0;
    const Card* max_card = nullptr;
    std::string max_quote;
    for (const auto& c : r.cards)
      for (const auto& s : c.sentences) {
        for (int y : years_in(s.folded)) {
          if (max_card && y < max_year && !memory_sentence(s.folded) && backwards++ < kMaxPerRule) {
            out.push_back({finding("year_backwards", "info", "chronologie", c.src->id,
                                   "L'année " + std::to_string(y) + " vient après " + std::to_string(max_year),
                                   "Une année explicite recule par rapport à une cartouche précédente, hors souvenir.",
                                   "low", Json::array({ev(c, cut_quote(s.text))}),
                                   Json::array({ev(*max_card, max_quote)})),
                           ""});
          }
          if (y > max_year) {
            max_year = y;
            max_card = &c;
            max_quote = cut_quote(s.text);
          }
        }
      }
  }

  // Rule: a card marked written with almost no words.
  std::size_t short_ones = 0;
  for (const auto& c : r.cards)
    if (c.src->status == "[ÉCRIT]" && c.words < 10 && short_ones++ < kMaxPerRule)
      out.push_back({finding("written_too_short", "info", "avancement", c.src->id,
                             "« " + (c.src->title.empty() ? std::string("sans titre") : c.src->title) +
                                 " » est marquée écrite avec " + std::to_string(c.words) + " mots",
                             "Le statut [ÉCRIT] annonce un texte abouti ; la cartouche en compte très peu.", "high",
                             c.sentences.empty() ? Json::array() : Json::array({ev(c, cut_quote(c.sentences[0].text))})),
                     ""});
  return out;
}

Json thread(const std::string& label, const std::string& start, const std::string& end, const std::string& note) {
  return Json{{"label", label}, {"start_card", start}, {"end_card", end}, {"status", "open"}, {"note", note}};
}

// Threads: objects followed from hand to hand, sheet intents, co-presence.
Json threads_of(const AuditDoc& d, const Reading& r, const Inventory& inv) {
  Json out = Json::array();
  std::vector<std::string> names;
  for (const auto& c : inv.characters) names.push_back(c.name);
  for (const auto& o : inv.objects) {
    if (out.size() >= kMaxListed) break;
    std::vector<std::size_t> at;
    std::vector<std::string> holders;
    for (std::size_t i = 0; i < r.cards.size(); ++i) {
      if (name_in(r.cards[i].folded, o.name) == 0) continue;
      at.push_back(i);
      for (const auto& s : r.cards[i].sentences) {
        if (name_in(s.folded, o.name) == 0) continue;
        for (const auto& nm : names)
          if (name_in(s.folded, nm) > 0) {
            if (holders.empty() || holders.back() != nm) holders.push_back(nm);
            break;
          }
      }
    }
    if (at.size() < 2) continue;
    std::string note = "Objet cité dans " + std::to_string(at.size()) + " cartouches";
    if (holders.size() > 1) {
      note += ", nommé avec ";
      for (std::size_t k = 0; k < holders.size(); ++k) note += (k ? " puis " : "") + holders[k];
    }
    out.push_back(thread(o.name, r.cards[at.front()].src->id, r.cards[at.back()].src->id, note + "."));
  }
  std::size_t intents = 0;
  for (const auto& ch : d.characters) {
    if (intents >= kMaxIntents) break;
    if (!ch.is_object() || !ch.contains("intents") || !ch["intents"].is_array()) continue;
    auto name = str_of(ch, "name");
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < r.cards.size(); ++i)
      if (!name.empty() && name_in(r.cards[i].folded, name) > 0) at.push_back(i);
    if (at.empty()) continue;
    for (const auto& it : ch["intents"]) {
      auto text = it.is_object() ? str_of(it, "text") : "";
      if (text.empty() || intents >= kMaxIntents) continue;
      ++intents;
      out.push_back(thread(name + " : " + text, r.cards[at.front()].src->id, r.cards[at.back()].src->id,
                           "Intention de la fiche, suivie sur les apparitions du personnage."));
    }
  }
  // Who is in which card, counted once.
  std::vector<std::vector<bool>> in(names.size(), std::vector<bool>(r.cards.size()));
  for (std::size_t a = 0; a < names.size(); ++a)
    for (std::size_t i = 0; i < r.cards.size(); ++i) in[a][i] = name_in(r.cards[i].folded, names[a]) > 0;
  struct Pair {
    std::size_t a, b, n, first, last;
  };
  std::vector<Pair> pairs;
  for (std::size_t a = 0; a < names.size(); ++a)
    for (std::size_t b = a + 1; b < names.size(); ++b) {
      std::size_t n = 0, first = 0, last = 0;
      for (std::size_t i = 0; i < r.cards.size(); ++i)
        if (in[a][i] && in[b][i]) {
          if (!n++) first = i;
          last = i;
        }
      if (n >= 3) pairs.push_back({a, b, n, first, last});
    }
  // The strongest pairs, shown in the order of the names.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.n > y.n; });
  if (pairs.size() > kMaxPairs) pairs.resize(kMaxPairs);
  std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
  for (const auto& p : pairs)
    out.push_back(thread(names[p.a] + " & " + names[p.b], r.cards[p.first].src->id, r.cards[p.last].src->id,
                         "Présents ensemble dans " + std::to_string(p.n) + " cartouches."));
  return out;
}

class LocalAnalyser : public Analyser {
 public:
  std::string model() const override { return kModel; }

  Json extract(const AuditDoc& d) override {
    auto r = read_doc(d);
    auto inv = inventory(d, r);
    auto list = [](const std::vector<Named>& v) {
      Json a = Json::array();
      for (const auto& x : v) a.push_back(Json{{"name", x.name}, {"note", x.note}});
      return a;
    };
    return Json{{"characters", list(inv.characters)}, {"objects", list(inv.objects)}, {"places", list(inv.places)},
                {"threads", threads_of(d, r, inv)}, {"model", kModel}};
  }

  Json audit(const AuditDoc& d) override {
    auto r = read_doc(d);
    auto inv = inventory(d, r);
    Json presence = Json::object();
    for (const auto& c : inv.characters) {
      int total = 0;
      for (const auto& k : r.cards) total += name_in(k.folded, c.name);
      if (total > 0) presence[c.name] = total;
    }
    Json list = Json::array();
    int high = 0, warn = 0, info = 0;
    auto found = findings_of(d, r, inv);
    // The most severe first when they cannot all be kept.
    if (found.size() > kMaxFindings) {
      auto rank = [](const Found& f) {
        const auto& sev = f.finding["severity"];
        return sev == "high" ? 0 : sev == "warn" ? 1 : 2;
      };
      std::stable_sort(found.begin(), found.end(), [&](const Found& a, const Found& b) { return rank(a) < rank(b); });
    }
    const std::size_t all = found.size();
    for (auto& f : found) {
      if (list.size() >= kMaxFindings) break;
      auto sev = f.finding["severity"].get<std::string>();
      (sev == "high" ? high : sev == "warn" ? warn : info)++;
      list.push_back(std::move(f.finding));
    }
    found.clear();
    std::string summary = "Lecture mécanique de " + std::to_string(r.cards.size()) + " cartouches sur " +
                          std::to_string(r.total) + " : " + std::to_string(list.size()) + " remarque(s) (" +
                          std::to_string(high) + " élevée(s), " + std::to_string(warn) + " à vérifier, " +
                          std::to_string(info) + " info). Faits repérés par des règles fixes, sans jugement de style ni de sens.";
    if (all > list.size())
      summary += " Seules les " + std::to_string(list.size()) + " premières remarques sur " + std::to_string(all) +
                 " sont gardées, les plus graves d'abord : corrige-les puis relance l'audit.";
    return Json{{"model", kModel},
                {"summary", summary},
                {"coverage", Json{{"cards_total", r.total}, {"cards_audited", r.cards.size()},
                                  {"chunks", std::max<std::size_t>(1, (r.bytes + kChunk - 1) / kChunk)},
                                  {"partial", r.partial}}},
                {"presence", presence},
                {"findings", list}};
  }

  Json entity(const AuditDoc& d, const std::string& name, const std::string& kind) override {
    auto r = read_doc(d);
    auto inv = inventory(d, r);
    Json timeline = Json::array();
    std::vector<std::size_t> at;
    if (kind == "thread") {
      for (const auto& t : threads_of(d, r, inv)) {
        if (t["label"] != name) continue;
        bool in = false;
        for (std::size_t i = 0; i < r.cards.size(); ++i) {
          if (r.cards[i].src->id == t["start_card"]) in = true;
          if (in) at.push_back(i);
          if (r.cards[i].src->id == t["end_card"]) break;
        }
        break;
      }
      for (auto i : at) timeline.push_back(Json{{"card_id", r.cards[i].src->id}, {"beat", "dans l'intrigue — " + cut_quote(r.cards[i].src->title)}});
    } else {
      for (std::size_t i = 0; i < r.cards.size(); ++i) {
        int k = name_in(r.cards[i].folded, name);
        if (k == 0) continue;
        at.push_back(i);
        timeline.push_back(Json{{"card_id", r.cards[i].src->id},
                                {"beat", "cité " + std::to_string(k) + " fois — « " + quote_of(r.cards[i], name) + " »"}});
      }
    }
    std::string arc;
    if (at.empty()) arc = "Jamais nommé dans les cartouches lues.";
    else
      arc = "Présent dans " + std::to_string(at.size()) + " cartouches sur " + std::to_string(r.cards.size()) +
            ", de la cartouche " + std::to_string(at.front() + 1) + " à la cartouche " + std::to_string(at.back() + 1) + ".";
    Json list = Json::array();
    for (auto& f : findings_of(d, r, inv))
      if (fold_text(f.subject) == fold_text(name)) list.push_back(std::move(f.finding));
    return Json{{"name", name},      {"kind", kind},     {"arc_summary", arc}, {"timeline", timeline},
                {"findings", list},  {"coverage", Json{{"partial", r.partial}}}, {"model", kModel}};
  }

  Json threads(const AuditDoc& d) override {
    auto r = read_doc(d);
    auto inv = inventory(d, r);
    return Json{{"threads", threads_of(d, r, inv)}, {"model", kModel}};
  }

  std::vector<std::string> characters(const AuditDoc& d) override {
    auto r = read_doc(d);
    std::vector<std::string> out;
    for (const auto& c : inventory(d, r).characters) out.push_back(c.name);
    return out;
  }

};

}  // namespace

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

std::unique_ptr<Analyser> make_local_analyser() { return std::make_unique<LocalAnalyser>(); }

}  // namespace vs
