// The application context: the configuration compiled into the program,
// assembled once at start-up on its own thread and then owned by the app.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Result.h"
#include "assets/Assets.h"
#include "bridge.h"

namespace vellora::context {

struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool centered = false, resizable = true, maximizable = true, minimizable = true;
  bool closable = true, decorated = true, visible = true, focused = true;
  bool file_drop = true, create_at_start = true;
};

struct Bundle {
  std::vector<std::string> icons;
  // Folder of a web engine shipped beside the executable; absent means the
  // engine installed on the machine is used.
  std::optional<std::string> fixed_runtime;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string page_folder;
  bool page_global = false;
  std::optional<std::string> content_security_policy;
  nlohmann::json plugins = nlohmann::json::object();
  Bundle bundle;
  std::vector<WindowConfig> windows;
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string internal_name;
};

struct Icon {
  int width = 0, height = 0;
  std::string_view rgba;
};

struct Context {
  AppConfig config;
  PackageInfo package;
  AppPaths paths;
  std::shared_ptr<const bridge::PermissionTable> permissions;
  assets::AssetTable assets;
  Icon default_icon;
};

Result<AppConfig> parse_config(std::string_view json_text);
Result<SemVer> parse_semver(std::string_view text);

// The app's own folders on the XDG folders of the current user, named after `identifier`.
AppPaths app_paths(const std::string& identifier);

// Assembles the context from the configuration compiled into the program.
Result<Context> build_context(assets::AssetTable assets);
Result<Context> build_context(assets::AssetTable assets, std::string_view config_json);

// The context thread's body: builds the context from the table it is handed.
Result<Context> context_thread_body(assets::AssetTable assets);

inline constexpr const char* kContextThreadName = "gen-app-context";  // 15 bytes: the kernel's limit
inline constexpr size_t kContextThreadStack = 8u << 20;
inline constexpr const char* kContextFailureLine =
    "failed to create the generated application context";

using ContextBody = std::function<Result<Context>(assets::AssetTable)>;

// Runs `body` on the named thread with an 8 MiB stack and joins it. The error
// text is the line to print: the thread-creation message or the fixed line.
Result<Context> build_on_context_thread(assets::AssetTable assets,
                                        const ContextBody& body = context_thread_body);

}  // namespace vellora::context
