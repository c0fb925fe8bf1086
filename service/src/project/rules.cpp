// Who may change what of each part, and what becomes of each pushed record.
#include "internal.hpp"

namespace vs {

namespace store {

// Cards may be written by editors but only the owner adds, deletes, moves
// or files them into sections; saved montages, the work type and the
// publishers' access are the owner's; sheets, project notes and sheet keys are anyone's who
// writes (the page guards none of them by role).
const PartRule kRules[kParts] = {
    {"json_data", Shape::list, false, true},      {"notes", Shape::list, false, false},
    {"montages", Shape::list, true, true},        {"characters", Shape::list, false, false},
    {"objects", Shape::list, false, false},       {"timeline", Shape::list, false, false},
    {"type", Shape::text, true, true},            {"meta", Shape::object, false, false},
    {"editor_access", Shape::whole_list, true, true},
};

// Sheet keys that only the owner may change: sharing, the catalogue, and
// what the book is (its genre and summary, like its type).
bool owner_only_key(Part p, std::string_view key) {
  return p == Part::meta && (key == "share_all" || key == "catalogue" || key == "genre" || key == "summary");
}

// The sheet key set only by the share-mode route.
bool route_only_key(Part p, std::string_view key) { return p == Part::meta && key == "share_all"; }

const char* shape_name(Shape s) {
  return s == Shape::object ? "objet" : s == Shape::text ? "texte" : "liste";
}

bool single(Part p) {
  const Shape s = kRules[static_cast<int>(p)].shape;
  return s == Shape::text || s == Shape::whole_list;
}

const char* part_words(Part p) {
  switch (p) {
    case Part::json_data: return "cartes";
    case Part::notes: return "notes";
    case Part::montages: return "montages";
    case Part::characters: return "fiches de personnages";
    case Part::objects: return "fiches d’objets";
    case Part::timeline: return "événements de la chronologie";
    default: return "éléments";
  }
}

std::string count_text(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

namespace {

Verdict ask(Ask a) { return Verdict{Fate::merge, a}; }

// A record the store does not hold.
Verdict new_record_fate(const RecordFacts& f) {
  if (f.former) return {Fate::set_aside};
  bool add;
  if (f.delta) add = f.was ? f.may_content : f.may_structure;
  else if (f.held) add = !f.held_as_sent && f.may_content;  // deleted meanwhile: back only when changed here
  else add = f.may_structure;
  // A card deleted while a co-writer wrote in it comes back with his text
  // (his page sends it as new once told of the deletion).
  if (f.card && !f.owner && f.delta && f.may_content) {
    if (!f.removed) return ask(Ask::removed);
    if (*f.removed) return {Fate::restore};
  }
  return {add ? Fate::add : Fate::refuse};
}

}  // namespace

Verdict record_fate(const RecordFacts& f) {
  if (!f.stored) return new_record_fate(f);
  if (f.same_as_stored) return {Fate::mark_seen};
  if (!f.delta && f.held_as_sent) return {Fate::keep_stored};  // not changed here: the stored text stays
  // A card of a change list without `_was` is new to its page (an undone
  // deletion putting its old copy back): what the page held is not its
  // base, unless the stored card is this page's own (its push sent again).
  bool fresh = false;
  if (f.delta && !f.was && f.card) {
    if (!f.others_card) return ask(Ask::others_card);
    fresh = *f.others_card;
  }
  // Nobody changed it since this page took it: the page's text is taken as
  // sent (its versions include the stored ones), unless it changes what
  // this writer may not.
  if (!f.held_stored || f.former || fresh || !f.may_content) return {Fate::merge};
  if (f.delta && f.was) {
    if (!f.edited_older) return ask(Ask::edited_older);
    if (*f.edited_older) return {Fate::merge};
  }
  if (!f.card) return {Fate::take_as_sent};
  // Versions to tidy are merged, united with the stored ones.
  if (!f.tidy) return ask(Ask::tidy);
  if (*f.tidy) return {Fate::merge};
  if (f.owner) return {Fate::take_as_sent};
  if (!f.same_place) return ask(Ask::same_place);
  return {*f.same_place ? Fate::take_as_sent : Fate::merge};
}

}  // namespace store

const char* part_name(Part p) { return store::kRules[static_cast<int>(p)].name; }

}  // namespace vs
