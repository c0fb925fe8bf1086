// The embedded analyser's rules: each finding tied to the rule that found it
// and to quotes of the cards, and the threads followed through the cards.
#include "audit_local.hpp"

#include <algorithm>
#include <set>

namespace vs::local_audit {

namespace {

// Entries carry no accents because death_sentence compares them with folded text, and the
// inflected forms are spelled out because it looks for whole words.
const std::vector<std::string> kDeath = {"mort", "morte", "meurt", "mourut", "mourir", "decede", "decedee", "decede",
                                         "tue", "tuee", "assassine", "assassinee", "enterre", "enterree", "succombe",
                                         "defunt", "defunte", "cadavre"};
// Stems cut before the ending varies, so "souvien" begins both souviens and souvient. A match
// exempts a sentence from the after-death and backward-year rules, so each entry added here
// silences findings as well.
const std::vector<std::string> kMemory = {"souven", "souvien", "souvin", "rappel", "memoire", "jadis", "autrefois",
                                          "revoy", "regrett", "reve", "fantome", "tombe", "pensa a", "pense a", "deuil"};

bool death_sentence(const std::string& f) {
  for (const auto& w : kDeath)
    if (has_word(f, w)) return true;
  return false;
}
bool memory_sentence(const std::string& f) { return has_prefix_word(f, kMemory); }

// Gives every rule the same record shape. The suggestion stays empty, and counter, the quotes that
// speak against the evidence, is an empty array unless a rule passes one.
Json finding(const std::string& rule, const std::string& severity, const std::string& category, const std::string& card,
             const std::string& title, const std::string& detail, const std::string& confidence, Json evidence,
             Json counter = Json::array()) {
  return Json{{"severity", severity},  {"category", category}, {"card_id", card},         {"title", title},
              {"detail", detail},      {"suggestion", ""},     {"confidence", confidence}, {"evidence", std::move(evidence)},
              {"counter", std::move(counter)}, {"rule", rule}};
}

// Returns 0 for equal strings, 1 for one inserted, deleted or replaced byte, and 2 for anything
// further apart. It walks both strings once; "jean" against "jaen" mismatches twice and gives 2.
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
    // After a mismatch only the longer string advances, which treats its extra byte as the
    // insertion. For "anna" and "ana" the second n is skipped, the final a's line up and the
    // result is 1.
    if (la > lb) ++i;
    else if (lb > la) ++j;
    else ++i, ++j;
  }
  // Counts what is left of the longer string when the shorter runs out: "paul" and "paula" match
  // over four bytes, then the last a adds 1.
  diff += static_cast<int>((la - i) + (lb - j));
  return diff;
}

// Reads the first run of digits, so "34 ans" gives 34, and returns -1 when there is none, which
// age_mismatches takes as no age. The bound on n stops after six digits at the latest, so a long
// run cannot overflow the int.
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
    // The match must end the word, otherwise " anse" would count as an age.
    bool after = end >= f.size() || !is_ascii_word(static_cast<unsigned char>(f[end]));
    std::size_t b = pos;
    while (b > 0 && std::isdigit(static_cast<unsigned char>(f[b - 1]))) --b;
    // Takes one to three digits standing directly before " ans" and not glued to a word. In "il a
    // 30 ans" pos is 7 and b is 5, so "30" is read; "trente ans" leaves b equal to pos and adds
    // nothing. The length limit also keeps stoi in range.
    if (after && b < pos && pos - b <= 3 && (b == 0 || !is_ascii_word(static_cast<unsigned char>(f[b - 1]))))
      out.push_back(std::stoi(f.substr(b, pos - b)));
    pos = end;
  }
  return out;
}

// Collects standalone four-digit numbers from 1000 to 2199, in text order and with repeats. Longer
// runs are refused at both ends: "19145" fails at its first digit because a fifth follows, and at
// its second because a digit precedes.
std::vector<int> years_in(const std::string& f) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 4 <= f.size(); ++i) {
    if (i > 0 && is_ascii_word(static_cast<unsigned char>(f[i - 1]))) continue;
    if (!std::all_of(f.begin() + i, f.begin() + i + 4, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    if (i + 4 < f.size() && is_ascii_word(static_cast<unsigned char>(f[i + 4]))) continue;
    int y = std::stoi(f.substr(i, 4));
    if (y >= 1000 && y <= 2199) out.push_back(y);
    // With the loop's own increment this moves four bytes on, past the number just read.
    i += 3;
  }
  return out;
}

using Names = std::vector<std::string>;

// Rule: a sheet character never named in the cards.
void sheets_never_found(const Reading& r, const Inventory& inv, std::vector<Found>& out) {
  // Works from the sheet names rather than the merged character list. The finding has an empty
  // card_id and no evidence, since there is no card to point to.
  for (const auto& s : inv.sheet_names) {
    bool any = false;
    for (const auto& c : r.cards) any = any || name_in(c.folded, s) > 0;
    if (!any)
      out.push_back({finding("sheet_never_found", "warn", "présence", "", s + " n'apparaît dans aucune cartouche",
                             "Le personnage a une fiche mais son nom n'est trouvé dans aucune cartouche lue.", "high",
                             Json::array()),
                     s});
  }
}

// Rule: a long absence between two appearances (`at`: the cards naming `name`).
void long_absences(const Reading& r, const std::string& name, const std::vector<std::size_t>& at,
                   std::vector<Found>& out) {
  const auto n = r.cards.size();
  // The threshold is a quarter of the cards, rounded up, but at least 8. With 20 cards the quarter
  // is 5, so 8 applies; with 50 cards it is 13.
  std::size_t gap = std::max<std::size_t>(8, (n + 3) / 4);
  // Needs `at` in strictly ascending order, or the unsigned subtraction would wrap. Positions 2
  // and 12 leave 9 cards between them, and the message numbers them 3 and 13 because it counts
  // from one.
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
}

// Rule: named again after a sentence of death, outside a memory.
void named_after_death(const Reading& r, const std::string& name, const std::vector<std::size_t>& at,
                       std::vector<Found>& out) {
  // Limits the rule to one finding per name, and also ends both outer loops once it is set.
  bool reported = false;
  for (std::size_t k = 0; k < at.size() && !reported; ++k) {
    const auto& c = r.cards[at[k]];
    for (const auto& s : c.sentences) {
      if (!(name_in(s.folded, name) > 0 && death_sentence(s.folded) && !memory_sentence(s.folded))) continue;
      // Starts at the next card naming the character, so a mention later in the same card as the
      // death is not a reappearance.
      for (std::size_t m = k + 1; m < at.size() && !reported; ++m) {
        const auto& later = r.cards[at[m]];
        for (const auto& ls : later.sentences) {
          // Later sentences that speak of death or memory are passed over one by one, so a card
          // can still qualify through another of its sentences.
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
      // One death sentence per card is enough: the search above depends on the card and not on the
      // sentence, so a second one would scan the same later cards with the same result.
      break;
    }
  }
}

// Rule: an age that contradicts the sheet.
void age_mismatches(const AuditDoc& d, const Reading& r, std::vector<Found>& out) {
  std::size_t sheets = 0;
  for (const auto& ch : d.characters) {
    // Only objects are counted, because the increment is reached after the is_object test. Sheets
    // without a usable name or age still use up the limit.
    if (!ch.is_object() || sheets++ >= kMaxCharacters) continue;
    auto name = str_of(ch, "name");
    int age = first_int(str_of(ch, "age"));
    if (name.empty() || age < 0) continue;
    bool reported = false;
    for (const auto& c : r.cards) {
      for (const auto& s : c.sentences) {
        if (name_in(s.folded, name) == 0) continue;
        auto ages = ages_in(s.folded);
        // A sentence with several ages is skipped, since nothing tells which one belongs to the
        // named character. ages_in keeps repeats, so the same age written twice is skipped too.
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
      // The inner break leaves only the sentences; this one leaves the cards, which keeps the rule
      // to one finding per sheet.
      if (reported) break;
    }
  }
}

// A capitalised word of the cards, with its first sentence.
struct Cap {
  // The folded form is used for comparison, the other keeps the accents and capitals for the
  // message.
  std::string folded, shown;
  // Both pointers lead into the Reading that was scanned, so a Cap must not outlive it, nor the
  // cards be changed meanwhile.
  const Card* card;
  const Sentence* sentence;
};

// Each distinct capitalised word once (four letters or more) that is no word
// of a known name.
std::vector<Cap> unknown_caps(const Reading& r, const std::set<std::string>& known) {
  std::vector<Cap> caps;
  std::set<std::string> met;
  for (const auto& c : r.cards)
    for (const auto& s : c.sentences) {
      std::size_t i = 0;
      while (i < s.text.size()) {
        std::size_t start = i;
        auto cp = next_cp(s.text, i);
        // next_cp has already moved i on, so skipping here resumes at the following code point. A
        // capital inside a word can therefore start a capture: "iPhone" yields "Phone".
        if (!is_letter_cp(cp) || !is_upper_cp(cp)) continue;
        std::size_t j = i;
        while (j < s.text.size()) {
          // Probes with k and moves j only when the code point is a letter, so j ends exactly
          // before the first non-letter.
          std::size_t k = j;
          if (!is_letter_cp(next_cp(s.text, k))) break;
          j = k;
        }
        auto w = fold_text(s.text.substr(start, j - start));
        // The insertion comes last, so `met` records only words that passed the other tests, and
        // its result keeps the first occurrence alone.
        if (w.size() >= 4 && !known.count(w) && met.insert(w).second)
          caps.push_back({w, s.text.substr(start, j - start), &c, &s});
        i = j;
      }
    }
  return caps;
}

// Rule: a spelling variant at edit distance one of a known name's word.
void spelling_variants(const Reading& r, const Inventory& inv, const Names& names, std::vector<Found>& out) {
  // Holds the words of characters, places and objects alike, so that two listed names one letter
  // apart, such as Marie and Maria, are not reported as variants of each other.
  std::set<std::string> known;
  for (const auto& nm : names)
    for (const auto& k : name_keys(nm)) known.insert(k);
  for (const auto& p : inv.places)
    for (const auto& k : name_keys(p.name)) known.insert(k);
  for (const auto& o : inv.objects)
    for (const auto& k : name_keys(o.name)) known.insert(k);
  const std::vector<Cap> caps = unknown_caps(r, known);
  std::set<std::string> done;
  for (const auto& name : names) {
    auto keys = name_keys(name);
    const std::string& word = keys.back();
    // Only the last key of a name is compared. Short words are left out because one changed letter
    // turns them into too many unrelated words, and keys with a space could not equal a single
    // capitalised word.
    if (word.size() < 4 || word.find(' ') != std::string::npos) continue;
    for (const auto& cap : caps) {
      // `done` is shared by all names, so the limit covers the whole rule, and a word close to two
      // names is reported only under the first.
      if (done.size() >= kMaxPerRule) break;
      if (done.count(cap.folded) || edit_distance_one(cap.folded, word) != 1) continue;
      done.insert(cap.folded);
      Json counter = Json::array();
      // Quotes the first card that has the expected spelling as the counter-evidence; the array
      // stays empty when no card has it.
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
void years_backwards(const Reading& r, std::vector<Found>& out) {
  int max_year = 0;
  std::size_t backwards = 0;
  // Null until a first year is read, which also keeps that year from being compared with the
  // initial 0.
  const Card* max_card = nullptr;
  std::string max_quote;
  for (const auto& c : r.cards)
    for (const auto& s : c.sentences) {
      for (int y : years_in(s.folded)) {
        // The counter sits last, so only real backward steps use up the limit. After 1912 and
        // 1914, a 1913 is reported against 1914; an equal year is not.
        if (max_card && y < max_year && !memory_sentence(s.folded) && backwards++ < kMaxPerRule) {
          out.push_back({finding("year_backwards", "info", "chronologie", c.src->id,
                                 "L'année " + std::to_string(y) + " vient après " + std::to_string(max_year),
                                 "Une année explicite recule par rapport à une cartouche précédente, hors souvenir.",
                                 "low", Json::array({ev(c, cut_quote(s.text))}),
                                 Json::array({ev(*max_card, max_quote)})),
                         ""});
        }
        // The highest year never drops after a backward step, so each later year is measured
        // against the same peak. Years in memory sentences are not reported but can still raise
        // it.
        if (y > max_year) {
          max_year = y;
          max_card = &c;
          max_quote = cut_quote(s.text);
        }
      }
    }
}

// Rule: a card marked written with almost no words.
void written_too_short(const Reading& r, std::vector<Found>& out) {
  // Advances only for cards that already match the status and have at most nine words, so the
  // limit applies to findings and not to cards read.
  std::size_t short_ones = 0;
  for (const auto& c : r.cards)
    if (c.src->status == "[ÉCRIT]" && c.words < 10 && short_ones++ < kMaxPerRule)
      out.push_back({finding("written_too_short", "info", "avancement", c.src->id,
                             "« " + (c.src->title.empty() ? std::string("sans titre") : c.src->title) +
                                 " » est marquée écrite avec " + std::to_string(c.words) + " mots",
                             "Le statut [ÉCRIT] annonce un texte abouti ; la cartouche en compte très peu.", "high",
                             c.sentences.empty() ? Json::array() : Json::array({ev(c, cut_quote(c.sentences[0].text))})),
                     ""});
}

Json thread(const std::string& label, const std::string& start, const std::string& end, const std::string& note) {
  return Json{{"label", label}, {"start_card", start}, {"end_card", end}, {"status", "open"}, {"note", note}};
}

}  // namespace

// Runs the rules one after the other and leaves their findings in that order, unsorted. The two
// presence rules run once per character of the inventory, the others once over the whole reading.
std::vector<Found> findings_of(const AuditDoc& d, const Reading& r, const Inventory& inv) {
  std::vector<Found> out;
  const auto n = r.cards.size();
  Names names;
  for (const auto& c : inv.characters) names.push_back(c.name);
  sheets_never_found(r, inv, out);
  for (const auto& name : names) {
    // Filled in card order, which long_absences and named_after_death both rely on: one subtracts
    // neighbours, the other treats a higher index as later in the story.
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < n; ++i)
      if (name_in(r.cards[i].folded, name) > 0) at.push_back(i);
    if (at.empty()) continue;
    long_absences(r, name, at, out);
    named_after_death(r, name, at, out);
  }
  age_mismatches(d, r, out);
  spelling_variants(r, inv, names, out);
  years_backwards(r, out);
  written_too_short(r, out);
  return out;
}

// Threads: objects followed from hand to hand, sheet intents, co-presence.
Json threads_of(const AuditDoc& d, const Reading& r, const Inventory& inv) {
  Json out = Json::array();
  std::vector<std::string> names;
  for (const auto& c : inv.characters) names.push_back(c.name);
  for (const auto& o : inv.objects) {
    // Objects come first, so at this point the size of out is the number of objects listed.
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
            // Repeats in a row collapse, while a return is kept: Anna, Anna, Paul, Anna reads
            // "Anna puis Paul puis Anna".
            if (holders.empty() || holders.back() != nm) holders.push_back(nm);
            // One holder per sentence, the first match in inventory order rather than in the
            // sentence's own order.
            break;
          }
      }
    }
    // A thread needs two ends, so an object found in a single card is dropped.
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
    // Without an appearance there is no start or end card, so the character's intents give no
    // thread.
    if (at.empty()) continue;
    for (const auto& it : ch["intents"]) {
      auto text = it.is_object() ? str_of(it, "text") : "";
      // The limit is shared by all characters and tested again here, since one sheet may hold more
      // intents than remain. Empty or non-object intents do not count.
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
  // a and b are indexes into names with a below b, n is the number of shared cards, and first and
  // last are indexes into the cards.
  struct Pair {
    std::size_t a, b, n, first, last;
  };
  std::vector<Pair> pairs;
  for (std::size_t a = 0; a < names.size(); ++a)
    for (std::size_t b = a + 1; b < names.size(); ++b) {
      std::size_t n = 0, first = 0, last = 0;
      for (std::size_t i = 0; i < r.cards.size(); ++i)
        if (in[a][i] && in[b][i]) {
          // Tests n before incrementing it, so first is set at the first shared card only. Shared
          // cards 2, 5 and 9 give n 3, first 2 and last 9.
          if (!n++) first = i;
          last = i;
        }
      if (n >= 3) pairs.push_back({a, b, n, first, last});
    }
  // The strongest pairs, shown in the order of the names.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.n > y.n; });
  // Must stay between the two sorts: before it the pairs are ordered by strength, and equal ones
  // keep name order because that sort is stable.
  if (pairs.size() > kMaxPairs) pairs.resize(kMaxPairs);
  std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
  for (const auto& p : pairs)
    out.push_back(thread(names[p.a] + " & " + names[p.b], r.cards[p.first].src->id, r.cards[p.last].src->id,
                         "Présents ensemble dans " + std::to_string(p.n) + " cartouches."));
  return out;
}

}  // namespace vs::local_audit
