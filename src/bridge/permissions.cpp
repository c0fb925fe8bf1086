/*
 * Turns the JSON permission table into answers to two questions: may this caller run a command,
 * and may that command touch a path or URL. The table is parsed and checked once; decide then
 * matches a caller to the grants and gathers their scopes, and check_path resolves a path and
 * weighs it against those scopes and the picked rules. A matching deny wins over an allow at each
 * stage. A Granted points into the table, so the table must outlive it, while the picked rules can
 * grow at run time and sit behind a mutex.
 */
#include "permissions.h"

#include <fnmatch.h>

#include <filesystem>
#include <nlohmann/json.hpp>

namespace vellora::bridge {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The merge is shallow: a record's "windows" replaces the default list instead of adding to it.
// "context" and "windows" must come from one of the two, or at() throws.
Grant grant_from(const json& defaults, const json& record) {
  json merged = defaults;
  merged.update(record);
  Grant g;
  g.context = merged.at("context").get<std::string>();
  g.windows = merged.at("windows").get<std::vector<std::string>>();
  g.webviews = merged.value("webviews", std::vector<std::string>{});
  if (merged.contains("scope")) g.scope = merged.at("scope").get<std::uint64_t>();
  return g;
}

Scope scope_from(const json& j, const char* key) {
  Scope s;
  for (const char* list : {"allow", "deny"}) {
    auto& out = std::string(list) == "allow" ? s.allow : s.deny;
    for (const auto& v : j.value(list, json::array())) out.push_back(v.at(key).get<std::string>());
  }
  return s;
}

// A command with records gets one grant per record and none from the defaults alone; an empty
// record list therefore leaves it without grants, and decide refuses it.
std::map<std::string, std::vector<Grant>> grants_from(const json& groups, const json& defaults,
                                                      const json& records) {
  std::map<std::string, std::vector<Grant>> out;
  for (const auto& [group, commands] : groups.items()) {
    for (const auto& cmd : commands) {
      std::string key = "plugin:" + group + "|" + cmd.get<std::string>();
      if (out.count(key)) throw std::runtime_error("duplicate command " + key);
      auto& list = out[key];
      if (records.contains(key)) {
        for (const auto& r : records.at(key)) list.push_back(grant_from(defaults, r));
      } else {
        list.push_back(grant_from(defaults, json::object()));
      }
    }
  }
  // Without this check a misspelt record key would go unnoticed and its command would quietly run
  // on the defaults.
  for (const auto& [key, _] : records.items())
    if (!out.count(key)) throw std::runtime_error("records for unknown command " + key);
  return out;
}

// With flags 0 a "*" also spans "/", so "a*" matches "a/b". An fnmatch error counts as no match.
bool glob(const std::string& pattern, const std::string& text) {
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool window_matches(const Grant& g, const Caller& c) {
  if (g.context != "local" || !c.local) return false;
  for (const auto& w : g.windows)
    if (glob(w, c.window)) return true;
  return false;
}

// Rules compare paths as text, so "/a/" must become "/a"; the root keeps its only slash.
std::string strip_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

bool PathRule::matches(const std::string& p) const {
  switch (kind) {
    case Self:
      return p == base;
    // For base "/home/u", "/home/u/a.txt" is cut at 7 and matches, while "/home/u/d/x" has parent
    // "/home/u/d" and does not. A cut at 0 means the parent is the root.
    case Children: {
      if (p == base || p == "/") return false;
      auto cut = p.rfind('/');
      return (cut == 0 ? std::string("/") : p.substr(0, cut)) == base;
    }
    // The slash test keeps "/home/u2" out of base "/home/u", and the base itself never matches.
    // The root needs its own case because its slash is already part of the base.
    case Descendants:
      if (base == "/") return p != "/";
      return p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == '/';
  }
  return false;
}

PermissionTable PermissionTable::from_json(const std::string& text, const AppPaths& paths) {
  json j = json::parse(text);
  PermissionTable t;
  t.paths_ = paths;
  const json& defaults = j.at("grant");
  const json records = j.value("records", json::object());
  t.allowed_ = grants_from(j.at("allow"), defaults, records);
  // Denied commands take no records, so a denial covers just the windows named in the defaults.
  t.denied_ = grants_from(j.value("deny", json::object()), defaults, json::object());
  for (const auto& [id, s] : j.at("command_scopes").items())
    t.command_scopes_[std::stoull(id)] = scope_from(s, "path");
  for (const auto& [name, s] : j.at("global_scopes").items())
    t.global_scopes_[name] = scope_from(s, name == "opener" ? "url" : "path");
  t.app_command_test_ = j.value("app_command_test", false);

  // Checked here so that at() in decide always finds the scope.
  for (const auto& [key, grants] : t.allowed_)
    for (const auto& g : grants)
      if (g.scope && !t.command_scopes_.count(*g.scope))
        throw std::runtime_error(key + " names missing scope " + std::to_string(*g.scope));
  // A pattern that does not parse fails the start, not the first call.
  auto check = [&](const Scope& s) {
    for (const auto* list : {&s.allow, &s.deny})
      for (const auto& p : *list) t.path_rule(p);
  };
  for (const auto& [_, s] : t.command_scopes_) check(s);
  // Opener scopes hold URLs, which path_rule would reject for lacking a "$" variable.
  if (t.global_scopes_.count("fs")) check(t.global_scopes_.at("fs"));
  return t;
}

Granted PermissionTable::decide(const std::string& key, const Caller& caller) const {
  auto refused = [&] { return CommandError(key + " not allowed: the permission table does not grant it"); };
  if (auto d = denied_.find(key); d != denied_.end())
    for (const auto& g : d->second)
      if (window_matches(g, caller)) throw refused();
  auto a = allowed_.find(key);
  if (a == allowed_.end()) throw refused();
  Granted out;
  bool any = false;
  for (const auto& g : a->second) {
    if (!window_matches(g, caller)) continue;
    any = true;
    // A grant without a scope still permits the command but adds no paths of its own.
    if (!g.scope) continue;
    const Scope& s = command_scopes_.at(*g.scope);
    out.command.allow.insert(out.command.allow.end(), s.allow.begin(), s.allow.end());
    out.command.deny.insert(out.command.deny.end(), s.deny.begin(), s.deny.end());
  }
  if (!any) throw refused();
  // For "plugin:fs|mkdir" the group starts at 7 and runs 2 characters: "fs".
  auto group_start = key.find(':') + 1;
  auto group = key.substr(group_start, key.find('|') - group_start);
  if (auto gs = global_scopes_.find(group); gs != global_scopes_.end()) out.global = &gs->second;
  return out;
}

PathRule PermissionTable::path_rule(const std::string& pattern) const {
  if (pattern.empty() || pattern[0] != '$') throw std::runtime_error("pattern without variable: " + pattern);
  auto slash = pattern.find('/');
  std::string var = pattern.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : pattern.substr(slash);
  const std::map<std::string, const std::string*> vars = {
      {"HOME", &paths_.home},         {"APPCONFIG", &paths_.app_config},
      {"APPDATA", &paths_.app_data},  {"APPLOCALDATA", &paths_.app_local_data},
      {"APPCACHE", &paths_.app_cache}, {"APPLOG", &paths_.app_log}};
  auto v = vars.find(var);
  if (v == vars.end()) throw std::runtime_error("unknown variable in " + pattern);
  PathRule r;
  auto ends = [&](const std::string& tail) {
    return rest.size() >= tail.size() && rest.compare(rest.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (ends("/**")) {
    r.kind = PathRule::Descendants;
    rest.resize(rest.size() - 3);
  } else if (ends("/*")) {
    r.kind = PathRule::Children;
    rest.resize(rest.size() - 2);
  }
  // The base is compared literally, so a wildcard is accepted only as the whole last part.
  if (rest.find_first_of("*?[") != std::string::npos)
    throw std::runtime_error("unsupported glob in " + pattern);
  const std::string& folder = *v->second;
  if (folder.empty() || folder[0] != '/') throw std::runtime_error("folder of $" + var + " is not absolute");
  std::error_code ec;
  // Links are resolved as in resolve_path, or a linked folder would never equal a checked path.
  // This touches the disk on each call.
  auto base = fs::weakly_canonical(fs::path(folder + rest), ec);
  if (ec) throw std::runtime_error("cannot resolve " + pattern + ": " + ec.message());
  r.base = strip_trailing_slashes(base.string());
  return r;
}

void PickedScope::add(const std::string& path, PathRule::Kind kind) {
  // Resolved before locking, so disk work never holds the mutex and a refused path adds nothing.
  PathRule r{resolve_path(path), kind};
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(r));
}

// A folder needs two rules because neither Children nor Descendants covers the folder itself.
void PickedScope::add_picked(const std::string& path, bool directory, bool recursive) {
  add(path, PathRule::Self);
  if (directory) add(path, recursive ? PathRule::Descendants : PathRule::Children);
}

bool PickedScope::allows(const std::string& resolved) const {
  std::lock_guard lock(mu_);
  for (const auto& r : rules_)
    if (r.matches(resolved)) return true;
  return false;
}

// Counts rules, not picks: a folder adds two, and repeats are counted again.
std::size_t PickedScope::size() const {
  std::lock_guard lock(mu_);
  return rules_.size();
}

std::string resolve_path(const std::string& path) {
  auto forbidden = [&] { return CommandError("forbidden path: " + path); };
  // System calls stop at a NUL, so the path checked and the path opened would differ.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) throw forbidden();
  std::error_code ec;
  // The weak form accepts a missing tail, which lets a file about to be created be checked.
  auto p = fs::weakly_canonical(fs::path(path), ec);
  // A path the system cannot use (a name over 255 bytes, say) is not a refusal: say why.
  if (ec) throw CommandError(ec.message() + ": " + path);
  return strip_trailing_slashes(p.lexically_normal().string());
}

// Callers must open the returned path, not the one they passed in, since only the resolved one was
// checked.
std::string check_path(const PermissionTable& table, const Granted& granted, const PickedScope& picked,
                       const std::string& path) {
  const std::string resolved = resolve_path(path);
  auto any = [&](const std::vector<std::string>& patterns) {
    for (const auto& p : patterns)
      if (table.path_rule(p).matches(resolved)) return true;
    return false;
  };
  // A folder whose contents are denied is denied itself: listing it would
  // show the names of what lies inside.
  auto any_denied = [&](const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) {
      const PathRule r = table.path_rule(p);
      if (r.matches(resolved) || (r.kind != PathRule::Self && r.base == resolved)) return true;
    }
    return false;
  };
  static const Scope none;
  const Scope& global = granted.global ? *granted.global : none;
  // Denials are weighed first, so even a path the user picked stays refused. A path that no rule
  // mentions is refused as well.
  bool denied = any_denied(global.deny) || any_denied(granted.command.deny);
  bool allowed = !denied && (picked.allows(resolved) || any(global.allow) || any(granted.command.allow));
  if (!allowed) throw CommandError("forbidden path: " + path);
  return resolved;
}

// The URL is matched as plain text, and one that fits no pattern is refused.
bool url_allowed(const Scope& scope, const std::string& url) {
  for (const auto& p : scope.deny)
    if (glob(p, url)) return false;
  for (const auto& p : scope.allow)
    if (glob(p, url)) return true;
  return false;
}

}  // namespace vellora::bridge
