// The permission table: which command keys the page may call, from which
// window, and which paths and addresses the file commands and the opener reach.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge.h"

namespace vellora::bridge {

// Every refusal and failure the page sees travels as this error's text.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Grant {
  std::string context;  // "local": only the application's own page
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope;
};

// A path pattern after its variable is resolved: the folder itself, the
// entries directly inside it, or everything beneath it. Nothing in it is a
// glob character, so a folder named "a*" only ever means itself.
struct PathRule {
  enum Kind { Self, Children, Descendants };
  std::string base;  // absolute, "." ".." and links of its existing part resolved
  Kind kind = Self;
  bool matches(const std::string& resolved) const;
};

struct Scope {
  std::vector<std::string> allow;  // "path" or "url" values as written in the table
  std::vector<std::string> deny;
};

// Where a call comes from, as the message handler established it.
struct Caller {
  bool local = false;  // top frame of the application's own origin
  std::string window = "main";
  std::string webview = "main";
};

// What a call was granted: the union of its command scopes and its plug-in's global scope.
struct Granted {
  Scope command;
  const Scope* global = nullptr;
};

class PermissionTable {
 public:
  // Throws std::runtime_error on malformed data; the context build fails with it.
  static PermissionTable from_json(const std::string& text, const AppPaths& paths);

  const std::map<std::string, std::vector<Grant>>& allowed() const { return allowed_; }
  const std::map<std::string, std::vector<Grant>>& denied() const { return denied_; }
  const std::map<std::uint64_t, Scope>& command_scopes() const { return command_scopes_; }
  const std::map<std::string, Scope>& global_scopes() const { return global_scopes_; }
  bool app_command_test() const { return app_command_test_; }
  const AppPaths& paths() const { return paths_; }

  // Throws CommandError naming the command when the call is refused.
  Granted decide(const std::string& key, const Caller& caller) const;

  // Turns "$VAR", "$VAR/sub", "$VAR/*", "$VAR/**" into a rule; throws std::runtime_error.
  PathRule path_rule(const std::string& pattern) const;

 private:
  std::map<std::string, std::vector<Grant>> allowed_, denied_;
  std::map<std::uint64_t, Scope> command_scopes_;
  std::map<std::string, Scope> global_scopes_;
  bool app_command_test_ = false;
  AppPaths paths_;
};

// The table as built into the program.
const std::string& builtin_permissions_json();

// Folders and files the user picked during this run; empty at start, never stored.
class PickedScope {
 public:
  void add(const std::string& path, PathRule::Kind kind);
  // What a pick opens: a file alone; a folder and the entries directly inside
  // it, or everything beneath it when `recursive`.
  void add_picked(const std::string& path, bool directory, bool recursive);
  bool allows(const std::string& resolved) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<PathRule> rules_;
};

// Absolute path with "." and "..", and links of its existing part, resolved.
// Throws CommandError("forbidden path: ...") for a relative or unusable path.
std::string resolve_path(const std::string& path);

// Resolves `path` and checks it against the picked-folder, global and command
// scopes; deny wins. Returns the resolved path the command must act on.
std::string check_path(const PermissionTable& table, const Granted& granted,
                       const PickedScope& picked, const std::string& path);

// The opener's address test against the link scope.
bool url_allowed(const Scope& scope, const std::string& url);

}  // namespace vellora::bridge
