// The shell on this machine: GTK 3 windows with WebKitGTK views. Serves the
// page from the asset table under the app's own scheme, keeps every view on
// the app's origin and turns the close of the window into an orderly quit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/App.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace vellora::shell {

inline constexpr const char* kAppScheme = "vellora";
inline constexpr const char* kAppOrigin = "vellora://localhost";

class GtkShell final : public Platform {
 public:
  GtkShell();
  ~GtkShell() override;

  Result<void> build_runtime(App& app) override;
  Result<void> create_window(App& app, const context::WindowConfig& window) override;
  int run_loop(std::function<Result<void>()> first_turn) override;

  struct Window;

 private:
  friend struct Callbacks;
  void fail(const std::string& report);
  void quit(int code);
  void begin_close(Window* w);
  void finish_close(Window* w);
  void forget(Window* w);

  struct ContextUnref {
    void operator()(WebKitWebContext* web) const;
  };
  App* app_ = nullptr;
  std::unique_ptr<WebKitWebContext, ContextUnref> web_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::function<Result<void>()> first_turn_;
  int exit_code_ = 0;
  bool looping_ = false;
};

// The site a navigation leads to stays the app's when it is the app's origin
// or a document without an origin of its own (about:, data:, blob:, javascript:).
bool stays_in_app(const std::string& uri);

}  // namespace vellora::shell
