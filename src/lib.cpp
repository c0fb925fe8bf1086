// Start-up: plug-ins opener, dialog, fs; the asset table; the context built on
// its own thread; the app; the fixed-runtime rule; the runtime; the core
// plug-ins; every plug-in initialised in store order; the window "main" at the
// first loop turn; the loop. Any failure of the start ends with 101.
#include "lib.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "shell/GtkShell.h"

namespace vellora {

namespace {

int launch_failure(const Error& e) {
  std::cerr << shell::kLaunchFailure << ": " << e.text << std::endl;
  return kStartFailure;
}

}  // namespace

int start(shell::Platform& platform, const Customise& customise) {
  shell::Builder builder;
  // Link interception, alert and confirm are installed with the bridge's page
  // script when the window's view is attached.
  builder.plugin(shell::opener_plugin()).plugin(shell::dialog_plugin()).plugin(shell::fs_plugin());
  if (customise) customise(builder);

  assets::AssetTable table = assets::embedded_table();
  Result<context::Context> ctx = context::build_on_context_thread(std::move(table));
  if (!ctx) {
    std::cerr << ctx.error().text << std::endl;
    return kStartFailure;
  }

  auto built = builder.build(ctx.release());
  if (!built) return launch_failure(built.error());
  std::unique_ptr<shell::App> app = built.release();
  const nlohmann::json& plugin_config = app->context.config.plugins;

  if (auto r = shell::apply_fixed_runtime(app->context.config.bundle, shell::executable_path()); !r) {
    std::cerr << r.error().text << std::endl;
    return kStartFailure;
  }
  if (auto r = platform.build_runtime(*app); !r) return launch_failure(r.error());
  for (shell::Plugin& p : shell::core_plugins())
    if (auto r = app->store.register_plugin(std::move(p), plugin_config); !r)
      return launch_failure(r.error());
  if (auto r = app->store.initialise_all(plugin_config); !r) return launch_failure(r.error());

  shell::App& running = *app;
  int code = platform.run_loop([&]() -> Result<void> {
    for (const context::WindowConfig& w : running.context.config.windows)
      if (w.create_at_start) VELLORA_TRY(platform.create_window(running, w));
    return ok();
  });
  return code;
}

void run() {
  shell::GtkShell gtk;
  exit_process(start(gtk));
}

int app_main() { run(); }

int start_runtime(int (*entry)()) noexcept {
  try {
    return entry();
  } catch (const std::exception& e) {
    std::cerr << "vellora: fatal: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "vellora: fatal: unknown failure" << std::endl;
  }
  return kStartFailure;
}

void exit_process(int code) {
  std::fflush(nullptr);
  std::exit(code);
}

}  // namespace vellora
