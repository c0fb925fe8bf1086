// The embedded analyser's parts: the document read once per run, the names
// it holds, and the rules run over them. Names are searched literally.
#pragma once

#include "audit_analyser.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vs::local_audit {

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

// ---- Text ----------------------------------------------------------------------

// The code point at `i`, `i` moved past it (U+FFFD for a broken sequence).
std::uint32_t next_cp(const std::string& s, std::size_t& i);
std::uint32_t lower_cp(std::uint32_t cp);
bool is_ascii_word(unsigned char c);
bool is_letter_cp(std::uint32_t cp);
bool is_upper_cp(std::uint32_t cp);
std::string trim(const std::string& s);
// Blanks squashed, cut to kQuote bytes on a character's edge.
std::string cut_quote(const std::string& s);
// Whole-word literal occurrences of `key` in `text` (both folded).
int count_word(const std::string& text, const std::string& key);
bool has_word(const std::string& folded, const std::string& w);
// A word of `folded` starting with one of the prefixes.
bool has_prefix_word(const std::string& folded, const std::vector<std::string>& prefixes);

// ---- The document read once per run ----------------------------------------------

struct Sentence {
  std::string text, folded;
};
struct Card {
  const AuditCard* src;
  std::string folded;  // folded counting text (title + body)
  std::vector<Sentence> sentences;
  int words = 0;
};
struct Reading {
  std::vector<Card> cards;  // the audited ones
  std::size_t total = 0;
  std::size_t bytes = 0;
  bool partial = false;
};

// The cards in order, up to kBudget bytes of text.
Reading read_doc(const AuditDoc& d);
// Occurrences of the name's best key in a folded text.
int name_in(const std::string& folded, const std::string& name);
// The first sentence of the card that names `name`, else the card's first.
std::string quote_of(const Card& c, const std::string& name);
Json ev(const Card& c, const std::string& quote);
// A string field, trimmed; empty when absent or of another type.
std::string str_of(const Json& j, const char* k);

// ---- Names -------------------------------------------------------------------------

struct Named {
  std::string name, note;
};
struct Inventory {
  std::vector<Named> characters, places, objects;
  std::vector<std::string> sheet_names;
};
Inventory inventory(const AuditDoc& d, const Reading& r);

// ---- Rules -------------------------------------------------------------------------

struct Found {
  Json finding;
  std::string subject;  // the entity it is about, or empty
};
std::vector<Found> findings_of(const AuditDoc& d, const Reading& r, const Inventory& inv);
// Threads: objects followed from hand to hand, sheet intents, co-presence.
Json threads_of(const AuditDoc& d, const Reading& r, const Inventory& inv);

}  // namespace vs::local_audit
