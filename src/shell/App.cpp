/*
 * Joins the context and the collected plug-ins into the app, and points the web engine at a
 * bundled runtime. For the latter, the executable's own link gives a folder, the bundle's setting
 * is appended, and the result goes into the environment, which has to happen before the engine
 * starts its processes.
 */
#include "shell/App.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vellora::shell {

Result<std::unique_ptr<App>> Builder::build(context::Context ctx) {
  if (ctx.config.windows.empty()) return Error{"no window configured"};
  // The context is moved but the plug-in list is copied, so the builder keeps its own.
  return std::make_unique<App>(std::move(ctx), plugins_);
}

std::optional<std::string> fixed_runtime_folder(const context::Bundle& bundle,
                                                const std::optional<std::string>& executable) {
  if (!bundle.fixed_runtime || !executable) return std::nullopt;
  std::filesystem::path exe(*executable);
  // "/opt/app/vellora" with "engine" gives "/opt/app/engine"; an absolute setting replaces the
  // folder.
  return (exe.parent_path() / *bundle.fixed_runtime).string();
}

Result<void> apply_fixed_runtime(const context::Bundle& bundle,
                                 const std::optional<std::string>& executable) {
  std::optional<std::string> folder = fixed_runtime_folder(bundle, executable);
  if (!folder) return ok();
  if (setenv(kFixedRuntimeVar, folder->c_str(), 1) != 0)
    return Error{std::string("failed to set environment variable `") + kFixedRuntimeVar +
                 "` to `" + *folder + "`: " + std::strerror(errno)};
  return ok();
}

std::optional<std::string> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

}  // namespace vellora::shell
