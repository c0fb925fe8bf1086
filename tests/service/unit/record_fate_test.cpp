// The fate of one pushed record, one line per case: the facts known at
// once, the costly facts that hold, the fate, and which costly facts were
// asked for (in order), so that none is read where the fate does not hang on it.
#include "project/internal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vs::store::Ask;
using vs::store::Fate;
using vs::store::RecordFacts;

// Facts, by letter: S stored, = same as stored, H held, A held as sent,
// T held as stored, D change list, W with `_was`, F former member, O owner,
// C card, m may change it, s may add it.
RecordFacts facts(std::string_view f) {
  auto has = [&](char c) { return f.find(c) != std::string_view::npos; };
  RecordFacts r;
  r.stored = has('S');
  r.same_as_stored = has('=');
  r.held = has('H');
  r.held_as_sent = has('A');
  r.held_stored = has('T');
  r.delta = has('D');
  r.was = has('W');
  r.former = has('F');
  r.owner = has('O');
  r.card = has('C');
  r.may_content = has('m');
  r.may_structure = has('s');
  return r;
}

// Costly facts, by letter: r removed before, o another page's card,
// e edited an older text, t versions to tidy, p filed in the same place.
char letter(Ask a) {
  switch (a) {
    case Ask::removed: return 'r';
    case Ask::others_card: return 'o';
    case Ask::edited_older: return 'e';
    case Ask::tidy: return 't';
    case Ask::same_place: return 'p';
  }
  return '?';
}

const char* name(Fate f) {
  switch (f) {
    case Fate::set_aside: return "set_aside";
    case Fate::add: return "add";
    case Fate::restore: return "restore";
    case Fate::refuse: return "refuse";
    case Fate::mark_seen: return "mark_seen";
    case Fate::keep_stored: return "keep_stored";
    case Fate::take_as_sent: return "take_as_sent";
    case Fate::merge: return "merge";
  }
  return "?";
}

TEST(RecordFate, OneLinePerCase) {
  struct Case {
    const char* facts;
    const char* holds;  // the costly facts that are true
    Fate fate;
    const char* asked;
  } cases[] = {
      // Records the store does not hold.
      {"Fms", "", Fate::set_aside, ""},                // a former member's record is set aside
      {"ms", "", Fate::add, ""},                        // new in a part sent whole
      {"mC", "", Fate::refuse, ""},                     // an editor adds no card
      {"HAms", "", Fate::refuse, ""},                   // deleted meanwhile, unchanged here: stays deleted
      {"Hm", "", Fate::add, ""},                        // deleted meanwhile, changed here: comes back
      {"DWm", "", Fate::add, ""},                       // a change list's edit of a record deleted since
      {"Ds", "", Fate::add, ""},                        // a change list's new record
      {"D", "", Fate::refuse, ""},                      // … by one who may not add it
      {"DWmC", "r", Fate::restore, "r"},                // a co-writer's card the owner deleted
      {"DmC", "", Fate::refuse, "r"},                   // a co-writer's new card, never deleted
      {"DWmsCO", "", Fate::add, ""},                    // the owner's card: no removal read
      {"DC", "", Fate::refuse, ""},                     // a card the writer may not change
      // Records the store holds.
      {"S=HTm", "", Fate::mark_seen, ""},               // sent as stored
      {"S=", "", Fate::mark_seen, ""},                  // … even by one who may not change it
      {"SHAm", "", Fate::keep_stored, ""},              // part sent whole, not changed here
      {"SHTm", "", Fate::take_as_sent, ""},             // changed here only
      {"SHm", "", Fate::merge, ""},                     // changed here and elsewhere
      {"Sm", "", Fate::merge, ""},                      // never held by this page
      {"SHTF", "", Fate::merge, ""},                    // a former member: kept as copies
      {"SHT", "", Fate::merge, ""},                     // one who may not change it
      {"SDWHTm", "", Fate::take_as_sent, "e"},          // a change list's edit of the stored text
      {"SDWHTm", "e", Fate::merge, "e"},                // … of an older text
      {"SDHAm", "", Fate::merge, ""},                   // a change list: held as sent is no base
      {"SHTmCO", "", Fate::take_as_sent, "t"},          // the owner's card
      {"SHTmCO", "t", Fate::merge, "t"},                // … whose versions need tidying
      {"SHTmC", "p", Fate::take_as_sent, "tp"},         // an editor's card, left where it is filed
      {"SHTmC", "", Fate::merge, "tp"},                 // … moved: its place is the owner's
      {"SDHTmC", "o", Fate::merge, "o"},                // a card sent anew over another page's
      {"SDHTmCO", "", Fate::take_as_sent, "ot"},        // … over this page's own
      {"SDWHTmC", "p", Fate::take_as_sent, "etp"},      // an editor's change list
  };
  for (auto& c : cases) {
    RecordFacts f = facts(c.facts);
    const std::string holds = c.holds;
    std::string asked;
    vs::store::Verdict v;
    while ((v = vs::store::record_fate(f)).ask) {
      const char l = letter(*v.ask);
      ASSERT_EQ(asked.find(l), std::string::npos) << c.facts << ": asked twice for " << l;
      asked += l;
      const bool yes = holds.find(l) != std::string::npos;
      switch (*v.ask) {
        case Ask::removed: f.removed = yes; break;
        case Ask::others_card: f.others_card = yes; break;
        case Ask::edited_older: f.edited_older = yes; break;
        case Ask::tidy: f.tidy = yes; break;
        case Ask::same_place: f.same_place = yes; break;
      }
    }
    EXPECT_STREQ(name(v.fate), name(c.fate)) << c.facts << " / " << c.holds;
    EXPECT_EQ(asked, c.asked) << c.facts << " / " << c.holds;
  }
}

}  // namespace
