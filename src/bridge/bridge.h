// The seam between the web-view shell and the bridge: the shell builds the
// permission table once on the context thread, attaches the bridge to the one
// web view, and asks it before quitting whether commands are still running.
#pragma once

#include <chrono>
#include <memory>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GtkWindow GtkWindow;

namespace vellora {

// Absolute folders the path variables resolve to ($HOME, $APPCONFIG, ...).
struct AppPaths {
  std::string home;
  std::string app_config;
  std::string app_data;
  std::string app_local_data;  // holds EBWebView/, the web view's own data
  std::string app_cache;
  std::string app_log;
  std::string downloads;       // where blob downloads land
};

namespace bridge {

class PermissionTable;  // immutable once resolved

// Resolves the table; called once while the context is built.
std::shared_ptr<const PermissionTable> resolve_permissions(const AppPaths& paths);

// Installs the page script (__BRIDGE__, link interception, alert/confirm),
// the script message handler and the download handling on the main window's view.
// Called on the main thread once the view exists; `app_origin` is "vellora://localhost".
void attach(WebKitWebView* view, GtkWindow* window,
            std::shared_ptr<const PermissionTable> table, const AppPaths& paths,
            const std::string& app_origin);

// True while any file command (the work a closing window must not cut short)
// has not answered yet; dialogs and the opener do not count.
bool busy();

// Waits on the main loop (iterating it) until no command runs or `limit` passes.
void drain(std::chrono::milliseconds limit);

}  // namespace bridge
}  // namespace vellora
