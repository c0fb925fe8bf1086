// Tables for the field-level merge of pushed records: which fields count
// as a page's edits, the block merge of texts and the union of versions.
#include "field_merge.hpp"
#include "markup.hpp"

#include <gtest/gtest.h>

using vs::Json;

namespace {

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& b : v) s += "[" + b + "]";
  return s;
}

TEST(SplitBlocks, TopLevelElementsAndLines) {
  struct Case {
    const char* text;
    const char* blocks;
  } cases[] = {
      {"<p>a</p><p>b</p>", "[<p>a</p>][<p>b</p>]"},
      {"<p>a <b>gras</b> <i>x</i></p><p>b</p>", "[<p>a <b>gras</b> <i>x</i></p>][<p>b</p>]"},
      {"<div class=\"sc\"><p>x</p><p>y</p></div><br><p>z</p>", "[<div class=\"sc\"><p>x</p><p>y</p></div>][<br>][<p>z</p>]"},
      {"avant<p>a</p>après", "[avant][<p>a</p>][après]"},
      {"<p title=\"a>b\">t</p>", "[<p title=\"a>b\">t</p>]"},
      {"<p>ouvert", "[<p>ouvert]"},
      {"<!-- c --><p>a</p>", "[<!-- c -->][<p>a</p>]"},
      {"ligne 1\nligne 2\n", "[ligne 1\n][ligne 2\n]"},
      // Plain text holding "<" is plain text still: split by line.
      {"Il dit : <<Bonjour>>\nligne\n", "[Il dit : <<Bonjour>>\n][ligne\n]"},
      {"a<b et x>y\n<file.patch\n1 < 2 > 0", "[a<b et x>y\n][<file.patch\n][1 < 2 > 0]"},
      {"", ""},
  };
  for (auto& c : cases) {
    auto blocks = vs::split_blocks(c.text);
    EXPECT_EQ(joined(blocks), c.blocks) << c.text;
    std::string back;
    for (auto& b : blocks) back += b;
    EXPECT_EQ(back, c.text) << "blocks give the text back";
  }
}

TEST(IsMarkup, TheSerialisersFormOnly) {
  struct Case {
    const char* text;
    bool markup;
  } cases[] = {
      {"<p>a</p>", true}, {"texte<div>b</div>", true}, {"<p title=\"a>b\">t</p>", true},
      {"<div class=\"el-scene\"><br></div>", true}, {"<p>x<img src=\"a\"></p>", true}, {"<!-- c --><p>a</p>", true},
      {"<BR/>", true}, {"", false}, {"a & b", false}, {"<<Bonjour>>", false}, {"a<b et x>y", false}, {"a < b", false},
      {"<script>", false}, {"<script>x</script>", false}, {"<jean@example.org>", false}, {"1 < 2 > 0", false},
      {"<file.patch", false}, {"<p>ouvert", false}, {"<i>a</b>", false}, {"<p a=b>x</p>", false}, {"<!-- c", false},
  };
  for (auto& c : cases) EXPECT_EQ(vs::is_markup(c.text), c.markup) << c.text;
}

TEST(MergeText, ThreeWayByBlock) {
  struct Case {
    const char *base, *ours, *theirs;
    const char* want;  // nullptr: a conflict
  } cases[] = {
      // Different paragraphs, apart or side by side.
      {"<p>1</p><p>2</p><p>3</p>", "<p>1 moi</p><p>2</p><p>3</p>", "<p>1</p><p>2</p><p>3 toi</p>",
       "<p>1 moi</p><p>2</p><p>3 toi</p>"},
      {"<p>1</p><p>2</p>", "<p>1 moi</p><p>2</p>", "<p>1</p><p>2 toi</p>", "<p>1 moi</p><p>2 toi</p>"},
      // One side adds a paragraph, the other rewrites another.
      {"<p>1</p><p>2</p>", "<p>1</p><p>neuf</p><p>2</p>", "<p>1</p><p>2 toi</p>", "<p>1</p><p>neuf</p><p>2 toi</p>"},
      // Both add at the end: the stored addition first.
      {"<p>1</p>", "<p>1</p><p>moi</p>", "<p>1</p><p>toi</p>", "<p>1</p><p>toi</p><p>moi</p>"},
      // A deletion beside an unrelated rewrite.
      {"<p>1</p><p>2</p><p>3</p>", "<p>1</p><p>3</p>", "<p>1</p><p>2</p><p>3 toi</p>", "<p>1</p><p>3 toi</p>"},
      // The same change on both sides.
      {"<p>1</p><p>2</p>", "<p>1 x</p><p>2</p>", "<p>1 x</p><p>2</p>", "<p>1 x</p><p>2</p>"},
      // Plain text by line.
      {"a\nb\nc\n", "a moi\nb\nc\n", "a\nb\nc toi\n", "a moi\nb\nc toi\n"},
      {"<<a>>\nb<c\n", "<<a>> moi\nb<c\n", "<<a>>\nb<c toi\n", "<<a>> moi\nb<c toi\n"},
      // One paragraph rewritten differently by both: a conflict.
      {"<p>1</p><p>2</p>", "<p>1 moi</p><p>2</p>", "<p>1 toi</p><p>2</p>", nullptr},
      // One deletes what the other rewrote.
      {"<p>1</p><p>2</p>", "<p>2</p>", "<p>1 toi</p><p>2</p>", nullptr},
      // A text that was one paragraph, rewritten by both.
      {"<p>un</p>", "<p>un deux</p>", "<p>un trois</p>", nullptr},
      // A paragraph both moved, each elsewhere: once, where the stored side put it.
      {"<p>a</p><p>b</p><p>c</p><p>d</p>", "<p>b</p><p>a</p><p>c</p><p>d</p>", "<p>b</p><p>c</p><p>d</p><p>a</p>",
       "<p>b</p><p>c</p><p>d</p><p>a</p>"},
      // Moved by one side, rewritten elsewhere by the other.
      {"<p>a</p><p>b</p><p>c</p>", "<p>b</p><p>c</p><p>a</p>", "<p>a</p><p>b toi</p><p>c</p>",
       "<p>b toi</p><p>c</p><p>a</p>"},
      // Both moved it to the same place.
      {"<p>a</p><p>b</p><p>c</p>", "<p>b</p><p>a</p><p>c</p>", "<p>b</p><p>a</p><p>c</p>", "<p>b</p><p>a</p><p>c</p>"},
      // Both add the same new paragraph at different places: a new text, kept twice.
      {"<p>a</p><p>b</p>", "<p>n</p><p>a</p><p>b</p>", "<p>a</p><p>b</p><p>n</p>", "<p>n</p><p>a</p><p>b</p><p>n</p>"},
      // Both add separators and paragraphs: every separator stays.
      {"<p>a</p>\n", "<p>a</p>\n<p>moi</p>\n", "<p>x</p>\n<p>a</p>\n", "<p>x</p>\n<p>a</p>\n<p>moi</p>\n"},
      // Plain lines without a final line feed are not glued.
      {"", "OWNER sum", "EDITOR sum", "EDITOR sum\nOWNER sum"},
      {"a\n", "a\nmoi", "a\ntoi", "a\ntoi\nmoi"},
      {"a\nb", "a moi\nb", "a\nb\ntoi", "a moi\nb\ntoi"},
      {"a", "moi\na", "a\ntoi", "moi\na\ntoi"},
  };
  for (auto& c : cases) {
    auto got = vs::merge_text(c.base, c.ours, c.theirs);
    if (!c.want) {
      EXPECT_FALSE(got) << c.ours << " / " << c.theirs << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.ours << " / " << c.theirs;
      EXPECT_EQ(*got, c.want);
    }
  }
}

Json v(std::int64_t ts, const char* full, bool conflict = false) {
  Json j{{"ts", ts}, {"full", full}, {"notes", Json::array()}};
  if (conflict) j["conflict"] = Json{{"by", "x@example.test"}};
  return j;
}

TEST(UnionVersions, OnceEachNewestFirstConflictCopiesKept) {
  EXPECT_EQ(vs::union_versions(Json::array({v(3, "c"), v(1, "a")}), Json::array({v(2, "b"), v(1, "a")})),
            Json::array({v(3, "c"), v(2, "b"), v(1, "a")}));
  // Same time, other content: both.
  EXPECT_EQ(vs::union_versions(Json::array({v(1, "a")}), Json::array({v(1, "b")})).size(), 2u);
  // A version the page dropped stays dropped; one it never had stays.
  EXPECT_EQ(vs::union_versions(Json::array({v(2, "b"), v(1, "a")}), Json::array({v(2, "b")}), Json::array({v(1, "a")})),
            Json::array({v(2, "b")}));
  // Past the cap the oldest ordinary versions go, the conflict copy stays.
  Json many = Json::array();
  many.push_back(v(1, "copie", true));
  for (int i = 2; i <= 30; ++i) many.push_back(v(i, "v"));
  Json got = vs::union_versions(many, Json::array());
  ASSERT_EQ(got.size(), vs::kMaxVersions + 1);
  EXPECT_EQ(got.back(), v(1, "copie", true));
  EXPECT_EQ(got.front()["ts"], 30);
  EXPECT_EQ(got[got.size() - 2]["ts"], 6);
  // A flood of conflict copies keeps its newest 25 and every genuine version.
  Json genuine = Json::array(), copies = Json::array();
  for (int i = 1; i <= 25; ++i) genuine.push_back(v(i, "vrai"));
  for (int i = 100; i < 600; ++i) copies.push_back(v(i, "copie", true));
  got = vs::union_versions(genuine, copies);
  std::size_t real = 0, kept_copies = 0;
  for (auto& x : got) (x.contains("conflict") ? kept_copies : real)++;
  EXPECT_EQ(real, 25u);
  EXPECT_EQ(kept_copies, vs::kMaxVersions);
  EXPECT_EQ(got.front()["ts"], 599);
}

Json card(const char* full, const char* t = "titre", Json hist = Json::array()) {
  return Json{{"id", "c_a"}, {"t", t}, {"s", "[À DÉVELOPPER]"}, {"p", "I"}, {"full", full}, {"hist", hist}};
}

TEST(Edits, OnlyFieldsThatDifferFromWhatThePageHeld) {
  struct Case {
    Json held, pushed;
    std::vector<std::string> fields;
  } cases[] = {
      {card("<p>a</p>"), card("<p>a</p>", "titre", Json::array({v(5, "<p>a</p>")})), {}},  // a new version only
      {card("<p>a</p>"), card("<p>b</p>"), {"full"}},
      {card("<p>a</p>"), card("<p>a</p>", "autre"), {"t"}},
      {card("<p>a</p>"), [] { Json c = card("<p>a</p>"); c["x"] = "résumé"; return c; }(), {"x"}},
      {card("<p>a</p>"), [] { Json c = card("<p>a</p>"); c.erase("s"); return c; }(), {"s"}},
      {Json("libre"), Json("roman"), {""}},
      {Json(3), Json(3), {}},
  };
  for (auto& c : cases) {
    std::vector<std::string> got;
    for (auto& [f, base] : vs::edits_between(c.held, c.pushed).fields) got.push_back(f);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.fields) << c.pushed.dump();
  }
}

TEST(MergeRecord, FieldByField) {
  auto all = [](const std::string&) { return true; };
  const std::vector<std::string> texts{"full", "x"};
  struct Case {
    const char* what;
    Json stored, pushed;
    vs::Edits edits;
    const char* full;  // the stored text after the merge
    const char* t;
    std::size_t conflicts;
  } cases[] = {
      {"the page's edit lands", card("<p>a</p>"), card("<p>b</p>"), vs::edits_between(card("<p>a</p>"), card("<p>b</p>")),
       "<p>b</p>", "titre", 0},
      {"a field the page did not edit keeps the co-writer's value", card("<p>a</p>", "nouveau"), card("<p>b</p>"),
       vs::edits_between(card("<p>a</p>"), card("<p>b</p>")), "<p>b</p>", "nouveau", 0},
      {"both changed one field: a conflict, the stored value stays", card("<p>toi</p>"), card("<p>moi</p>"),
       vs::edits_between(card("<p>a</p>"), card("<p>moi</p>")), "<p>toi</p>", "titre", 1},
      {"both changed different paragraphs: merged", card("<p>1</p><p>2 toi</p>"), card("<p>1 moi</p><p>2</p>"),
       vs::edits_between(card("<p>1</p><p>2</p>"), card("<p>1 moi</p><p>2</p>")), "<p>1 moi</p><p>2 toi</p>", "titre", 0},
      {"titles are not merged", card("<p>a</p>", "titre toi"), card("<p>a</p>", "titre moi"),
       vs::edits_between(card("<p>a</p>"), card("<p>a</p>", "titre moi")), "<p>a</p>", "titre toi", 1},
      {"the page's own account of its edits", card("<p>a</p>", "nouveau"), card("<p>b</p>", "vieux"),
       vs::edits_from_was(Json{{"full", "<p>a</p>"}}, card("<p>b</p>", "vieux")), "<p>b</p>", "nouveau", 0},
      {"no known base: every difference is a conflict", card("<p>a</p>"), card("<p>b</p>"),
       [] { auto e = vs::edits_between(card("<p>a</p>"), card("<p>b</p>")); e.base_known = false; return e; }(),
       "<p>a</p>", "titre", 1},
  };
  for (auto& c : cases) {
    auto r = vs::merge_record(c.stored, c.pushed, c.edits, all, texts);
    EXPECT_EQ(r.record["full"], c.full) << c.what;
    EXPECT_EQ(r.record["t"], c.t) << c.what;
    EXPECT_EQ(r.conflicts.size(), c.conflicts) << c.what;
  }
}

TEST(MergeRecord, VersionsAreAUnionAndRefusedFieldsStay) {
  Json stored = card("<p>a</p>", "titre", Json::array({v(1, "<p>vieux</p>")}));
  Json pushed = card("<p>a</p>", "titre", Json::array({v(2, "<p>a</p>"), v(1, "<p>vieux</p>")}));
  pushed["p"] = "II";
  auto edits = vs::edits_between(card("<p>a</p>", "titre", Json::array({v(1, "<p>vieux</p>")})), pushed);
  auto r = vs::merge_record(stored, pushed, edits, [](const std::string& f) { return f != "p"; }, {"full"});
  EXPECT_TRUE(r.taken.empty());
  EXPECT_TRUE(r.conflicts.empty());
  EXPECT_EQ(r.record["p"], "I");
  EXPECT_EQ(r.record["hist"].size(), 2u);
  EXPECT_EQ(r.record["hist"][0]["ts"], 2);
}

// The linear parser gives what the library's own does, to the order of the
// keys, below and above the count of fields from which it keeps an index.
TEST(ParseJson, AsTheLibraryParses) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i % 30) + "\":" + std::to_string(i) + ",";
  wide += "\"z\":{\"a\":[1,2,{\"b\":null}],\"a\":\"again\"}}";
  const std::string cases[] = {
      wide, "{\"a\":1,\"b\":2,\"a\":3}", "[1,\"deux\",true,false,null,-4,5.5,1e3,18446744073709551615]",
      "\"\\u00e9\\n\"", "{}", "[]", "{\"a\":{\"b\":{\"c\":[[],{}]}}}", "  {\"x\" : [ 1 , 2 ] }  ",
  };
  for (auto& text : cases) {
    Json mine = vs::parse_json(text), theirs = Json::parse(text);
    EXPECT_EQ(mine.dump(), theirs.dump()) << text;
  }
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "{\"a\":1} x", "tru", "1e999"})
    EXPECT_TRUE(vs::parse_json(bad).is_discarded()) << bad;
}

// A record of many fields: the same merge, field by field and in the same
// order, as one of a few.
TEST(MergeRecord, ManyFieldsAsFew) {
  for (int n : {4, 100}) {
    Json stored = card("<p>a</p>"), pushed = card("<p>a</p>");
    Json was = Json::object();
    for (int i = 0; i < n; ++i) {
      const std::string f = "f" + std::to_string(i);
      stored[f] = i;
      pushed[f] = i % 3 == 0 ? Json(i + 1000) : Json(i);  // edited by the page
      if (i % 3 == 0) was[f] = i;
    }
    stored["f1"] = "co-writer";  // edited on the other side only
    pushed.erase("f2");          // removed by the page
    was["f2"] = 2;
    pushed["new"] = "added";     // added by the page
    was["new"] = nullptr;
    pushed["f3"] = "mine";       // both changed: the stored value stays
    stored["f3"] = "theirs";
    auto r = vs::merge_record(stored, pushed, vs::edits_from_was(was, pushed), [](const std::string&) { return true; }, {});
    EXPECT_EQ(r.record["f0"], 1000) << n;
    EXPECT_EQ(r.record["f1"], "co-writer") << n;
    EXPECT_FALSE(r.record.contains("f2")) << n;
    EXPECT_EQ(r.record["f3"], "theirs") << n;
    ASSERT_EQ(r.conflicts.size(), 1u) << n;
    EXPECT_EQ(r.conflicts[0].field, "f3");
    EXPECT_EQ(r.record.back(), "added") << n;
    // Every other field in the stored order.
    std::vector<std::string> keys, expected;
    for (auto& [k, v] : r.record.items()) keys.push_back(k);
    for (auto& [k, v] : stored.items())
      if (k != "f2") expected.push_back(k);
    expected.push_back("new");
    EXPECT_EQ(keys, expected) << n;
    auto e = vs::edits_between(stored, pushed);
    EXPECT_EQ(e.fields.size(), static_cast<std::size_t>((n + 2) / 3 + 3)) << n;  // f0, f3, f6…, then f1, f2 and new
  }
}

}  // namespace
