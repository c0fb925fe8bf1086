// Plug-ins of the shell: a named unit with a one-time setup and a step that
// reads its configuration entry at every initialisation. Names are unique in
// a list: a later plug-in under a name replaces the earlier one and takes the
// last place.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Result.h"

namespace vellora::shell {

struct Plugin {
  std::string name;
  std::function<Result<void>()> setup;                             // first initialisation only
  std::function<Result<void>(const nlohmann::json&)> configure;  // every initialisation
  bool set_up = false;

  // Runs setup (once) and configure; the error names the plug-in.
  Result<void> initialise(const nlohmann::json& config);
};

class PluginList {
 public:
  void add(Plugin plugin);
  std::vector<std::string> names() const;
  std::vector<Plugin>& items() { return items_; }

 private:
  std::vector<Plugin> items_;
};

// The running app's plug-ins behind one lock. A failure while the lock is
// held leaves the store broken and every later use fails.
class PluginStore {
 public:
  explicit PluginStore(PluginList initial) : list_(std::move(initial)) {}

  // Initialises `plugin` with its entry of `config`, then stores it.
  Result<void> register_plugin(Plugin plugin, const nlohmann::json& config);
  // Initialises every stored plug-in in store order; the first failure stops.
  Result<void> initialise_all(const nlohmann::json& config);
  std::vector<std::string> names();

 private:
  std::mutex mu_;
  PluginList list_;
  bool broken_ = false;
};

// Entry of the plug-in configuration stored under `name`; null when none.
const nlohmann::json& config_entry(const nlohmann::json& config, const std::string& name);

Plugin opener_plugin();
Plugin dialog_plugin();
Plugin fs_plugin();
// The shell's own plug-ins in registration order, the channel last.
std::vector<Plugin> core_plugins();

}  // namespace vellora::shell
