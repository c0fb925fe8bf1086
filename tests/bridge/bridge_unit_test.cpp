// The permission table as built into the program, the path decisions and the
// file commands, on a throw-away folder tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "fs_commands.h"
#include "permissions.h"

namespace fs = std::filesystem;
using namespace vellora;
using namespace vellora::bridge;
using nlohmann::json;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A home folder with the app's folders inside it (as on Linux) and a folder outside it.
struct Tree {
  fs::path root;
  AppPaths paths;
  std::shared_ptr<const PermissionTable> table;
  Tree() {
    char tmpl[] = "/tmp/vellora-bridge-XXXXXX";
    root = mkdtemp(tmpl);
    paths.home = (root / "home").string();
    paths.app_config = paths.home + "/.config/app";
    paths.app_data = paths.home + "/.local/share/app";
    paths.app_local_data = paths.home + "/.local/share/app-local";
    paths.app_cache = paths.home + "/.cache/app";
    paths.app_log = paths.home + "/.local/state/app/logs";
    paths.downloads = paths.home + "/Downloads";
    spit(paths.home + "/notes.txt", "home");
    spit(paths.app_data + "/f.bin", "data");
    spit(paths.app_local_data + "/EBWebView/Local Storage/db", "secret");
    spit(root / "etc/passwd", "root:x:0:0");
    spit(root / "out/picked/p.json", "{}");
    spit(root / "out/picked/sub/p.json", "{}");
    spit(root / "out/a*/f", "star");
    spit(root / "out/abc/f", "abc");
    fs::create_directory_symlink(paths.app_local_data + "/EBWebView", paths.home + "/link");
    fs::create_symlink(root / "etc/passwd", root / "out/picked/escape");
    table = resolve_permissions(paths);
  }
  ~Tree() { fs::remove_all(root); }
  // "$HOME/x" and the like become real paths; "$$" stands for a literal "$".
  std::string expand(std::string p) const {
    if (p.rfind("$$", 0) == 0) return p.substr(1);
    const std::pair<const char*, std::string> vars[] = {
        {"$APPLOCALDATA", paths.app_local_data}, {"$APPDATA", paths.app_data},
        {"$HOME", paths.home}, {"$OUT", (root / "out").string()}};
    for (const auto& [var, value] : vars)
      if (p.rfind(var, 0) == 0) return value + p.substr(std::string(var).size());
    return p;
  }
  FsResult run(const std::string& command, json args, const PickedScope& picked, const std::string& body = {}) const {
    Granted granted = table->decide("plugin:fs|" + command, Caller{true});
    return run_fs_command(*table, granted, picked, command, args, body);
  }
};

}  // namespace

TEST(PermissionTable, HoldsTheAllowedCommandsByGroup) {
  Tree t;
  const auto& allowed = t.table->allowed();
  EXPECT_EQ(allowed.size(), 105u);
  std::map<std::string, int> per_group;
  for (const auto& [key, grants] : allowed) {
    ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
    per_group[key.substr(7, key.find('|') - 7)]++;
    for (const auto& g : grants) {
      EXPECT_EQ(g.context, "local") << key;
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
    }
  }
  const std::map<std::string, int> expected = {
      {"app", 8}, {"dialog", 3}, {"event", 4}, {"fs", 8},      {"image", 5},    {"menu", 22},
      {"opener", 2}, {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_group, expected);
  for (const char* key : {"plugin:fs|read_text_file_lines", "plugin:menu|set_as_windows_menu_for_nsapp",
                          "plugin:window|scene_identifier", "plugin:opener|reveal_item_in_dir"})
    EXPECT_TRUE(allowed.count(key)) << key;
  EXPECT_TRUE(t.table->denied().empty());
  EXPECT_FALSE(t.table->app_command_test());
}

TEST(PermissionTable, SevenKeysHaveTheirOwnRecords) {
  Tree t;
  using Ids = std::vector<std::optional<std::uint64_t>>;
  const std::map<std::string, Ids> special = {
      {"plugin:dialog|open", {std::nullopt, std::nullopt}},
      {"plugin:fs|read_text_file", {std::nullopt, 1}},
      {"plugin:fs|write_text_file", {2}},
      {"plugin:fs|read_dir", {std::nullopt, 3}},
      {"plugin:fs|mkdir", {std::nullopt, 4}},
      {"plugin:fs|exists", {std::nullopt, 5}},
      {"plugin:fs|read_text_file_lines_next", {std::nullopt, std::nullopt}}};
  for (const auto& [key, grants] : t.table->allowed()) {
    Ids ids;
    for (const auto& g : grants) ids.push_back(g.scope);
    auto s = special.find(key);
    EXPECT_EQ(ids, s == special.end() ? Ids{std::nullopt} : s->second) << key;
  }
}

TEST(PermissionTable, ScopesHoldTheirPatterns) {
  Tree t;
  ASSERT_EQ(t.table->command_scopes().size(), 5u);
  for (std::uint64_t id = 1; id <= 5; ++id) {
    const Scope& s = t.table->command_scopes().at(id);
    EXPECT_EQ(s.allow, std::vector<std::string>{"$HOME/**"}) << id;
    EXPECT_TRUE(s.deny.empty()) << id;
  }
  ASSERT_EQ(t.table->global_scopes().size(), 2u);
  const Scope& fsg = t.table->global_scopes().at("fs");
  EXPECT_EQ(fsg.allow, (std::vector<std::string>{
                           "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG", "$APPCONFIG",
                           "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA", "$APPLOCALDATA/**",
                           "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"}));
  EXPECT_EQ(fsg.deny, std::vector<std::string>{"$APPLOCALDATA/EBWebView/**"});
  const Scope& op = t.table->global_scopes().at("opener");
  EXPECT_EQ(op.allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(op.deny.empty());
}

TEST(PermissionTable, RefusesWithATextNamingTheCommand) {
  Tree t;
  struct Case {
    std::string key;
    Caller caller;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:fs|write_text_file", Caller{true}, true},
      {"plugin:app|version", Caller{true}, true},
      {"plugin:fs|remove", Caller{true}, false},
      {"plugin:opener|open_path", Caller{true}, false},
      {"plugin:dialog|confirm", Caller{true}, false},
      {"plugin:nope|nothing", Caller{true}, false},
      {"plugin:fs|exists", Caller{false}, false},               // not the app's own page
      {"plugin:fs|exists", Caller{true, "other", "main"}, false},  // another window
  };
  for (const auto& c : cases) {
    try {
      Granted g = t.table->decide(c.key, c.caller);
      EXPECT_TRUE(c.allowed) << c.key;
    } catch (const CommandError& e) {
      EXPECT_FALSE(c.allowed) << c.key;
      EXPECT_EQ(std::string(e.what()), c.key + " not allowed: the permission table does not grant it");
    }
  }
  // The home scope comes only with the keys that name it; read_file has none.
  EXPECT_EQ(t.table->decide("plugin:fs|exists", Caller{true}).command.allow.size(), 1u);
  EXPECT_TRUE(t.table->decide("plugin:fs|read_file", Caller{true}).command.allow.empty());
  EXPECT_EQ(t.table->decide("plugin:opener|open_url", Caller{true}).global,
            &t.table->global_scopes().at("opener"));
}

TEST(PathDecisions, FollowTheScopes) {
  Tree t;
  struct Case {
    const char* what;
    std::vector<std::string> picks;  // folders picked before the call
    std::string command, path;
    bool allowed;
  };
  const Case cases[] = {
      {"home file", {}, "write_text_file", "$HOME/new.vellora.json", true},
      {"home file read", {}, "read_text_file", "$HOME/notes.txt", true},
      {"web view data under home", {}, "write_text_file", "$APPLOCALDATA/EBWebView/x.json", false},
      {"web view data read", {}, "read_text_file", "$APPLOCALDATA/EBWebView/Local Storage/db", false},
      {"web view data folder listed", {}, "read_dir", "$APPLOCALDATA/EBWebView", false},
      {"web view data folder, trailing slash", {}, "read_dir", "$APPLOCALDATA/EBWebView/", false},
      {"web view data folder through a link", {}, "read_dir", "$HOME/link", false},
      {"web view data folder tested", {}, "exists", "$APPLOCALDATA/EBWebView", false},
      {"app local data listed", {}, "read_dir", "$APPLOCALDATA", true},
      {"dot-dot escape", {}, "read_text_file", "$HOME/../etc/passwd", false},
      {"link into web view data", {}, "read_text_file", "$HOME/link/Local Storage/db", false},
      {"relative", {}, "exists", "notes.txt", false},
      {"variable not expanded", {}, "exists", "$$HOME/notes.txt", false},
      {"outside, not picked", {}, "write_text_file", "$OUT/picked/p.json", false},
      {"picked folder's entry", {"$OUT/picked"}, "write_text_file", "$OUT/picked/p.json", true},
      {"picked folder itself", {"$OUT/picked"}, "exists", "$OUT/picked", true},
      {"picked folder's sub-folder entry", {"$OUT/picked"}, "write_text_file", "$OUT/picked/sub/p.json", false},
      {"dot-dot back into picked", {"$OUT/picked"}, "read_text_file", "$OUT/picked/sub/../p.json", true},
      {"link out of picked", {"$OUT/picked"}, "read_text_file", "$OUT/picked/escape", false},
      {"picked a* opens itself", {"$OUT/a*"}, "read_text_file", "$OUT/a*/f", true},
      {"picked a* does not open abc", {"$OUT/a*"}, "read_text_file", "$OUT/abc/f", false},
      {"read_file under home", {}, "read_file", "$HOME/notes.txt", false},
      {"read_file under app data", {}, "read_file", "$APPDATA/f.bin", true},
  };
  for (const auto& c : cases) {
    PickedScope picked;
    for (const auto& p : c.picks) picked.add_picked(t.expand(p), true, false);
    const std::string path = t.expand(c.path);
    try {
      t.run(c.command, {{"path", path}}, picked, "{}");
      EXPECT_TRUE(c.allowed) << c.what;
    } catch (const CommandError& e) {
      EXPECT_FALSE(c.allowed) << c.what << ": " << e.what();
      if (!c.allowed) EXPECT_EQ(std::string(e.what()), "forbidden path: " + path) << c.what;
    }
  }
}

TEST(FileCommands, WriteReplacesTheFileWholeAndReadsItBack) {
  Tree t;
  PickedScope none;
  const fs::path file = t.paths.home + "/proj/roman.vellora.json";
  spit(file, std::string(5000, 'x'));  // longer than what replaces it
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string text = "{\n  \"nom\": \"Mémoires d'Été — 🌙\"\n}";
  EXPECT_TRUE(t.run("write_text_file", {{"path", file.string()}}, none, text).value.is_null());
  EXPECT_EQ(slurp(file), text);
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced by rename, not rewritten in place";
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1) << "no temporary file left";
  EXPECT_EQ(t.run("read_text_file", {{"path", file.string()}}, none).text, text);
}

TEST(FileCommands, AFileNameOf255BytesIsWrittenThroughItsTemporaryFile) {
  Tree t;
  PickedScope none;
  // Names of 255 and 254 bytes; 'é' (two bytes) straddles the cut of the first one.
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += "\xC3\xA9";
  for (const std::string& stem : {std::string(199, 'a') + "\xC3\xA9" + std::string(41, 'e'), accents + "c"}) {
    const std::string name = stem + ".vellora.json";
    ASSERT_LE(name.size(), 255u);
    ASSERT_GE(name.size(), 254u);
    const fs::path file = t.paths.home + "/long/" + name;
    fs::create_directories(file.parent_path());
    EXPECT_TRUE(t.run("write_text_file", {{"path", file.string()}}, none, "{}").value.is_null()) << name.size();
    EXPECT_EQ(slurp(file), "{}");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(t.paths.home + "/long"), {}), 2) << "no temporary file left";
}

TEST(FileCommands, ListTestCreateAndFail) {
  Tree t;
  PickedScope none;
  const std::string dir = t.paths.home + "/d";
  EXPECT_EQ(t.run("exists", {{"path", dir}}, none).value, false);
  EXPECT_TRUE(t.run("mkdir", {{"path", dir}}, none).value.is_null());
  EXPECT_EQ(t.run("exists", {{"path", dir}}, none).value, true);
  spit(dir + "/a.vellora.json", "{}");
  fs::create_directory(dir + "/sub");
  fs::create_symlink(dir + "/a.vellora.json", dir + "/l");
  json entries = t.run("read_dir", {{"path", dir}}, none).value;
  std::map<std::string, json> byName;
  for (auto& e : entries) byName[e["name"]] = e;
  EXPECT_EQ(byName.size(), 3u);
  EXPECT_EQ(byName["a.vellora.json"], (json{{"name", "a.vellora.json"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}}));
  EXPECT_EQ(byName["sub"], (json{{"name", "sub"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}}));
  EXPECT_EQ(byName["l"], (json{{"name", "l"}, {"isDirectory", false}, {"isFile", false}, {"isSymlink", true}}));
  EXPECT_TRUE(t.run("mkdir", {{"path", dir + "/x/y/z"}, {"options", {{"recursive", true}}}}, none).value.is_null());
  EXPECT_TRUE(fs::is_directory(dir + "/x/y/z"));

  struct Failure {
    std::string command;
    json args;
    std::string error;
  };
  const Failure failures[] = {
      {"mkdir", {{"path", dir}}, "failed to create folder " + dir + ": File exists"},
      {"write_text_file", {{"path", dir + "/no/f.json"}},
       "failed to write " + dir + "/no/f.json: No such file or directory"},
      {"read_text_file", {{"path", dir + "/missing"}}, "failed to read " + dir + "/missing: No such file or directory"},
      {"read_dir", {{"path", dir + "/missing"}}, "failed to read folder " + dir + "/missing: No such file or directory"},
      {"exists", {{"path", dir}, {"options", {{"baseDir", 1}}}}, "option \"baseDir\" is not supported"},
      {"exists", {{"nopath", 1}}, "invalid arguments: \"path\" must be a text"},
  };
  for (const auto& f : failures) {
    try {
      t.run(f.command, f.args, none);
      ADD_FAILURE() << f.command << " should fail";
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), f.error);
    }
  }
}

TEST(FileCommands, TextIsDecodedAsThePageDecodesUtf8) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},                  // byte-order mark dropped
      {"caf\xC3\xA9 \xF0\x9F\x8C\x99", "caf\xC3\xA9 \xF0\x9F\x8C\x99"},  // valid text untouched
      {std::string("a\0b", 3), std::string("a\0b", 3)},           // NUL kept
      {"A\xFF" "B", "A" + R + "B"},                               // invalid byte
      {"\xC0\x80", R + R},                                       // overlong: each byte
      {"\xED\xA0\x80", R + R + R},                              // surrogate: each byte
      {"\xE2\x82" "x", R + "x"},                                 // cut sequence: one error
      {"\xF0\x9F\x8C", R},                                      // cut at the end
      {"\xF4\x90\x80\x80", R + R + R + R},                     // above U+10FFFF
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(decode_utf8(in), expected) << in;
}

TEST(Downloads, NeverOverwriteAnExistingName) {
  Tree t;
  const std::string dl = t.paths.downloads;
  struct Case {
    std::vector<std::string> existing;
    std::string name, expected;
  };
  const Case cases[] = {
      {{}, "livre.epub", "livre.epub"},
      {{"livre.epub"}, "livre.epub", "livre (1).epub"},
      {{"livre.epub", "livre (1).epub"}, "livre.epub", "livre (2).epub"},
      {{"notes"}, "notes", "notes (1)"},
      {{".profile"}, ".profile", ".profile (1)"},
      {{"a.tar.gz"}, "a.tar.gz", "a.tar (1).gz"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dl);
    fs::create_directories(dl);
    for (const auto& e : c.existing) spit(dl + "/" + e, "old");
    EXPECT_EQ(reserve_unique_file(dl, c.name), dl + "/" + c.expected);
    for (const auto& e : c.existing) EXPECT_EQ(slurp(dl + "/" + e), "old");
  }
  EXPECT_EQ(safe_file_name("../../etc/passwd"), "passwd");
  EXPECT_EQ(safe_file_name("a\\b.txt"), "b.txt");
  EXPECT_EQ(safe_file_name(".."), "download");
  EXPECT_EQ(safe_file_name(""), "download");
}

TEST(Opener, OnlyTheLinkPatterns) {
  Tree t;
  const Scope& links = t.table->global_scopes().at("opener");
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/a?b#c", true}, {"http://localhost:1/", true}, {"mailto:a@b.c", true},
      {"tel:+33123", true},                {"javascript:alert(1)", false}, {"file:///etc/passwd", false},
      {"vellora://localhost/x", false},    {"ftp://x", false},             {"", false}};
  for (const auto& [url, ok] : cases) EXPECT_EQ(url_allowed(links, url), ok) << url;
}

// A folder or a file inside the home is swapped, over and over, for a link to
// a place outside it while the commands run: each command acts on the checked
// place or fails, never on what the link points to.
TEST(FileCommands, ALinkSwappedInDuringTheCommandIsNeverFollowed) {
  Tree t;
  PickedScope none;
  const std::string outside = (t.root / "outside").string();
  spit(outside + "/f.txt", "OUTSIDE");
  spit(outside + "/g.txt", "OUTSIDE");
  spit(t.paths.home + "/swap/f.txt", "inside");
  spit(t.paths.home + "/g.txt", "inside");
  const std::string swap = t.paths.home + "/swap", file = t.paths.home + "/g.txt";

  struct Case {
    const char* what;
    std::string real, held, link_to;  // the entry swapped, where the real one waits, the link's target
    std::string command, path;
  };
  const Case cases[] = {
      {"a folder on the way, read", swap, swap + ".real", outside, "read_text_file", swap + "/f.txt"},
      {"a folder on the way, listed", swap, swap + ".real", outside, "read_dir", swap},
      {"a folder on the way, written", swap, swap + ".real", outside, "write_text_file", swap + "/new.txt"},
      {"the file itself, read", file, file + ".real", outside + "/g.txt", "read_text_file", file},
      {"the file itself, written", file, file + ".real", outside + "/g.txt", "write_text_file", file},
  };
  for (const auto& c : cases) {
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread racer([&] {
      while (!stop) {
        ::rename(c.real.c_str(), c.held.c_str());
        ::symlink(c.link_to.c_str(), c.real.c_str());
        ::unlink(c.real.c_str());
        ::rename(c.held.c_str(), c.real.c_str());
        ++swaps;
      }
    });
    int ok = 0;
    for (int i = 0; i < 3000; ++i) {
      try {
        FsResult r = t.run(c.command, {{"path", c.path}}, none, "written");
        ++ok;
        if (r.text) EXPECT_EQ(*r.text, "inside") << c.what;
        if (c.command == "read_dir")
          for (const auto& e : r.value) EXPECT_NE(e["name"], "g.txt") << c.what << ": listed the outside folder";
      } catch (const CommandError&) {
        // Refused or not found mid-swap: acceptable, following the link is not.
      }
    }
    stop = true;
    racer.join();
    EXPECT_GT(swaps.load(), 0) << c.what;
    EXPECT_GT(ok, 0) << c.what << ": no command ever got through";
    EXPECT_EQ(slurp(outside + "/f.txt"), "OUTSIDE") << c.what;
    EXPECT_EQ(slurp(outside + "/g.txt"), "OUTSIDE") << c.what;
    EXPECT_FALSE(fs::exists(outside + "/new.txt")) << c.what << ": written through the link";
    for (const auto& e : fs::directory_iterator(outside))
      EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << c.what;
    // The swapped entry is back in its place for the next case.
    ASSERT_FALSE(fs::is_symlink(c.real)) << c.what;
    ASSERT_TRUE(fs::exists(c.real)) << c.what;
  }
}
