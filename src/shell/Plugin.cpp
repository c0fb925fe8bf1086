#include "shell/Plugin.h"

#include <algorithm>

namespace vellora::shell {

using nlohmann::json;

Result<void> Plugin::initialise(const json& config) {
  auto named = [&](const Error& e) { return Error{"plug-in " + name + ": " + e.text}; };
  if (!set_up) {
    if (setup)
      if (auto r = setup(); !r) return named(r.error());
    set_up = true;
  }
  if (configure)
    if (auto r = configure(config); !r) return named(r.error());
  return ok();
}

void PluginList::add(Plugin plugin) {
  std::erase_if(items_, [&](const Plugin& p) { return p.name == plugin.name; });
  items_.push_back(std::move(plugin));
}

std::vector<std::string> PluginList::names() const {
  std::vector<std::string> n;
  for (const Plugin& p : items_) n.push_back(p.name);
  return n;
}

const json& config_entry(const json& config, const std::string& name) {
  static const json none;
  if (!config.is_object()) return none;
  auto it = config.find(name);
  return it == config.end() ? none : *it;
}

namespace {

// Runs `step` under the lock; an error or exception inside breaks the store.
template <class F>
Result<void> locked(std::mutex& mu, bool& broken, F&& step) {
  std::lock_guard lock(mu);
  if (broken) return Error{"plug-in store is broken by an earlier failure"};
  try {
    Result<void> r = step();
    if (!r) broken = true;
    return r;
  } catch (const std::exception& e) {
    broken = true;
    return Error{e.what()};
  }
}

// Options are carried by the page-side scripts the bridge installs; these
// plug-ins only accept an empty or object configuration.
Result<void> accept_object(const json& config) {
  if (!config.is_null() && !config.is_object()) return Error{"configuration must be an object"};
  return ok();
}

Plugin simple(std::string name) { return Plugin{std::move(name), nullptr, accept_object}; }

}  // namespace

Result<void> PluginStore::register_plugin(Plugin plugin, const json& config) {
  return locked(mu_, broken_, [&]() -> Result<void> {
    VELLORA_TRY(plugin.initialise(config_entry(config, plugin.name)));
    list_.add(std::move(plugin));
    return ok();
  });
}

Result<void> PluginStore::initialise_all(const json& config) {
  return locked(mu_, broken_, [&]() -> Result<void> {
    for (Plugin& p : list_.items()) VELLORA_TRY(p.initialise(config_entry(config, p.name)));
    return ok();
  });
}

std::vector<std::string> PluginStore::names() {
  std::lock_guard lock(mu_);
  return list_.names();
}

Plugin opener_plugin() { return simple("opener"); }
Plugin dialog_plugin() { return simple("dialog"); }
Plugin fs_plugin() { return simple("fs"); }

std::vector<Plugin> core_plugins() {
  std::vector<Plugin> v;
  for (const char* n : {"path", "event", "window", "webview", "app", "resources", "image", "menu",
                        "channel"})
    v.push_back(simple(n));
  return v;
}

}  // namespace vellora::shell
