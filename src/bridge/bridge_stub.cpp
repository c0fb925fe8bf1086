// Placeholder until the bridge lands: no page global, nothing allowed.
#include "bridge.h"

namespace vellora::bridge {
class PermissionTable {};
std::shared_ptr<const PermissionTable> resolve_permissions(const AppPaths&) {
  return std::make_shared<const PermissionTable>();
}
void attach(WebKitWebView*, GtkWindow*, std::shared_ptr<const PermissionTable>, const AppPaths&,
            const std::string&) {}
bool busy() { return false; }
void drain(std::chrono::milliseconds) {}
}  // namespace vellora::bridge
