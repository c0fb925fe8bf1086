// Context assembly in a fixed order: configuration, asset provider, package
// information, permissions, icon. Every part comes from data compiled in;
// nothing is looked up on disk.
#include "context/Context.h"

#include <glib.h>
#include <pthread.h>

#include <cstring>

#include "assets/Embedded.h"

namespace vellora::context {

using nlohmann::json;

namespace {

// The label, width and height must be present: at() throws when a key is missing, and parse_config
// turns that into an Error. For the other keys value() supplies the default only when the key is
// absent; a value of the wrong type still throws.
WindowConfig window_from(const json& w) {
  WindowConfig c;
  c.label = w.at("label").get<std::string>();
  c.page = w.value("page", "index.html");
  c.title = w.value("title", "");
  c.width = w.at("width").get<int>();
  c.height = w.at("height").get<int>();
  c.min_width = w.value("minWidth", 0);
  c.min_height = w.value("minHeight", 0);
  c.centered = w.value("centered", false);
  c.resizable = w.value("resizable", true);
  c.maximizable = w.value("maximizable", true);
  c.minimizable = w.value("minimizable", true);
  c.closable = w.value("closable", true);
  c.decorated = w.value("decorated", true);
  c.visible = w.value("visible", true);
  c.focused = w.value("focused", true);
  c.file_drop = w.value("fileDrop", true);
  c.create_at_start = w.value("createAtStart", true);
  return c;
}

// Accepts at most nine digits, so the largest result, 999999999, fits a 32-bit unsigned and the
// sum cannot wrap. "0" passes but "01" does not. `out` means something only after true: "1x" fails
// with 1 already stored.
bool parse_number(std::string_view s, unsigned& out) {
  if (s.empty() || s.size() > 9 || (s.size() > 1 && s[0] == '0')) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// g_build_filename returns memory the caller owns, so the text is copied before the buffer is
// freed.
std::string join(const char* base, const std::string& leaf) {
  gchar* p = g_build_filename(base, leaf.c_str(), nullptr);
  std::string s(p);
  g_free(p);
  return s;
}

}  // namespace

// JSON failures, from broken syntax to a mistyped field, are thrown by the library and caught at
// the bottom, so callers see only an Error. The checks on the content return theirs directly.
Result<AppConfig> parse_config(std::string_view json_text) {
  try {
    json j = json::parse(json_text);
    AppConfig c;
    c.product_name = j.at("productName").get<std::string>();
    c.version = j.at("version").get<std::string>();
    c.identifier = j.at("identifier").get<std::string>();
    c.page_folder = j.value("pageFolder", "");
    c.page_global = j.value("pageGlobal", false);
    // An explicit null counts as absent; without this test, reading it as a string would throw and
    // fail the whole configuration.
    if (j.contains("contentSecurityPolicy") && !j["contentSecurityPolicy"].is_null())
      c.content_security_policy = j["contentSecurityPolicy"].get<std::string>();
    c.plugins = j.value("plugins", json::object());
    // value() hands back whatever type the key holds, so an array or a string would get this far.
    if (!c.plugins.is_object()) return Error{"config: plugins must be an object"};
    const json& bundle = j.at("bundle");
    c.bundle.icons = bundle.value("icons", std::vector<std::string>{});
    const json engine = bundle.value("webEngine", json::object());
    // Only the mode "fixed" demands a path; with other modes fixed_runtime stays empty and
    // apply_fixed_runtime does nothing.
    if (engine.value("mode", "installed") == "fixed")
      c.bundle.fixed_runtime = engine.at("path").get<std::string>();
    for (const json& w : j.at("windows")) c.windows.push_back(window_from(w));
    // The parsed version is dropped here, as this is only an early test; the text is kept and
    // build_context parses it again when the package names no version.
    if (auto v = parse_semver(c.version); !v) return v.error();
    // app_paths appends the identifier as a single folder name, hence no slash. One dot anywhere
    // satisfies the other half: "a.b" passes, "app" does not.
    if (c.identifier.find('.') == std::string::npos || c.identifier.find('/') != std::string::npos)
      return Error{"config: identifier must be a reverse domain: " + c.identifier};
    return c;
  } catch (const json::exception& e) {
    return Error{std::string("config: ") + e.what()};
  }
}

// Cuts the text from the back: build metadata first, then the pre-release, then the three numbers.
// The order matters because metadata may hold a dash: "1.2.3+b-7" gives build "b-7" and core
// "1.2.3", while looking for the dash first would leave "1.2.3+b" as the core.
Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return Error{"version: empty build metadata in " + std::string(text)};
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre.empty()) return Error{"version: empty pre-release in " + std::string(text)};
  }
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    std::string_view piece = i < 2 ? core.substr(0, dot) : core;
    if ((i < 2 && dot == std::string_view::npos) || !parse_number(piece, *parts[i]))
      return Error{"version: not a semantic version: " + std::string(text)};
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

// Only composes path strings; no folder is created here.
AppPaths app_paths(const std::string& identifier) {
  AppPaths p;
  p.home = g_get_home_dir();
  p.app_config = join(g_get_user_config_dir(), identifier);
  p.app_data = join(g_get_user_data_dir(), identifier);
  p.app_local_data = p.app_data;  // XDG has one data folder for both
  p.app_cache = join(g_get_user_cache_dir(), identifier);
  p.app_log = join(p.app_data.c_str(), "logs");
  const char* dl = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // Without a user-dirs entry GLib answers nothing or the home folder itself.
  p.downloads = dl && p.home != dl ? std::string(dl) : join(p.home.c_str(), "Downloads");
  return p;
}

// The steps depend on each other: the package falls back on the configuration's name and version,
// the paths need its identifier, and the permissions need the paths.
Result<Context> build_context(assets::AssetTable assets, std::string_view config_json) {
  Context ctx;
  ctx.config = VELLORA_TRY(parse_config(config_json));
  ctx.assets = std::move(assets);

  // This second parse has exceptions turned off, which is sound only because parse_config has
  // already accepted the same text. A mistyped package field still throws, and thread_main catches
  // it.
  json pkg = json::parse(config_json, nullptr, false).value("package", json::object());
  ctx.package.name = pkg.value("name", ctx.config.product_name);
  ctx.package.version = VELLORA_TRY(parse_semver(pkg.value("version", ctx.config.version)));
  ctx.package.authors = pkg.value("authors", std::vector<std::string>{});
  ctx.package.description = pkg.value("description", "");
  ctx.package.internal_name = pkg.value("internalName", "");

  ctx.paths = app_paths(ctx.config.identifier);
  ctx.permissions = bridge::resolve_permissions(ctx.paths);
  if (!ctx.permissions) return Error{"permissions: table not resolved"};

  // 32 * 32 * 4 is 4096 bytes. The icon keeps a view, not a copy, and create_window reads it in
  // rows of 128 bytes, so a shorter buffer would be read past its end.
  std::string_view rgba = embedded::window_icon_rgba();
  if (rgba.size() != 32 * 32 * 4) return Error{"icon: expected 32x32 RGBA"};
  ctx.default_icon = Icon{32, 32, rgba};
  return ctx;
}

Result<Context> build_context(assets::AssetTable assets) {
  return build_context(std::move(assets), embedded::app_config_json());
}

Result<Context> context_thread_body(assets::AssetTable assets) {
  return build_context(std::move(assets));
}

namespace {

// Lives on the starting thread's stack and borrows `body`; both stay valid because
// build_on_context_thread joins before it returns.
struct ThreadJob {
  assets::AssetTable assets;
  const ContextBody* body;
  std::optional<Result<Context>> result;
};

// An exception leaving a thread's start routine would terminate the process, so each one becomes
// an Error in the job.
void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), kContextThreadName);
  try {
    job->result.emplace((*job->body)(std::move(job->assets)));
  } catch (const std::exception& e) {
    job->result.emplace(Error{e.what()});
  } catch (...) {
    job->result.emplace(Error{"unknown failure"});
  }
  return nullptr;
}

}  // namespace

Result<Context> build_on_context_thread(assets::AssetTable assets, const ContextBody& body) {
  ThreadJob job{std::move(assets), &body, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The pthread calls return their error number instead of setting errno, so `rc` carries the
  // first failure to strerror below.
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t tid;
  if (rc == 0) rc = pthread_create(&tid, &attr, thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return Error{std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc)};
  pthread_join(tid, nullptr);
  // The specific cause is dropped here: whatever the body reported, the caller gets the fixed
  // line.
  if (!job.result || !job.result->ok()) return Error{kContextFailureLine};
  return job.result->release();
}

}  // namespace vellora::context
