// The application as the shell runs it: the builder that collects plug-ins,
// the built app that owns the context and the plug-in store, and the
// windowing layer it runs on (GTK in the program, a fake in tests).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Result.h"
#include "context/Context.h"
#include "shell/Plugin.h"

namespace vellora::shell {

struct App {
  App(context::Context ctx, PluginList plugins)
      : context(std::move(ctx)), store(std::move(plugins)) {}
  context::Context context;
  PluginStore store;
};

class Builder {
 public:
  Builder& plugin(Plugin p) {
    plugins_.add(std::move(p));
    return *this;
  }
  const PluginList& plugins() const { return plugins_; }
  // Takes the context over; the app owns both from here on.
  Result<std::unique_ptr<App>> build(context::Context ctx);

 private:
  PluginList plugins_;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Event loop, web engine and the app's scheme, on the calling (main) thread.
  virtual Result<void> build_runtime(App& app) = 0;
  // One configured window with its web view on the app's page.
  virtual Result<void> create_window(App& app, const context::WindowConfig& window) = 0;
  // Runs `first_turn` at the loop's first turn, then the loop; answers the exit code.
  virtual int run_loop(std::function<Result<void>()> first_turn) = 0;
};

// The variable that points the web engine at a folder of its own processes.
inline constexpr const char* kFixedRuntimeVar = "WEBKIT_EXEC_PATH";

// Folder of a fixed engine runtime: the executable's folder joined with the
// bundle's setting; nothing without the setting or without a known executable.
std::optional<std::string> fixed_runtime_folder(const context::Bundle& bundle,
                                                const std::optional<std::string>& executable);
// Sets kFixedRuntimeVar when a fixed runtime is configured; otherwise leaves
// the environment alone.
Result<void> apply_fixed_runtime(const context::Bundle& bundle,
                                 const std::optional<std::string>& executable);
std::optional<std::string> executable_path();

inline constexpr const char* kLaunchFailure = "erreur au lancement de l'application Vellora";

}  // namespace vellora::shell
