// GTK and WebKit are touched only here and only on the main thread. Every
// callback runs inside guard(): an exception is reported, the loop ends after
// that callback and the process ends with 101, so nothing unwinds through
// GTK or WebKit frames.
#include "shell/GtkShell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <utility>

#include "bridge.h"
#include "shell/Painting.h"

namespace vellora::shell {

// One window's record, owned by windows_ and passed to the C callbacks as a raw pointer. The flags
// are set in order and never reset: closing in begin_close, closed in finish_close, gone in
// forget.
struct GtkShell::Window {
  GtkShell* shell = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Source id of the pending close timer, 0 when there is none.
  guint watchdog = 0;
  bool closing = false;
  bool closed = false;
  bool gone = false;  // destroyed; the record stays so late callbacks find it
};

namespace {

// The page gets its hide events before the host waits for running bridge
// commands: the real visibilitychange when hiding the window produced one,
// a dispatched one otherwise, then pagehide.
constexpr const char* kHideEvents = R"JS(
if (document.visibilityState !== 'hidden') {
  await new Promise((resolve) => {
    const t = setTimeout(resolve, 400);
    document.addEventListener('visibilitychange', () => { clearTimeout(t); resolve(); }, { once: true });
  });
}
if (document.visibilityState !== 'hidden') {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
  document.dispatchEvent(new Event('visibilitychange'));
}
window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false }));
return true;
)JS";

constexpr auto kDrainLimit = std::chrono::milliseconds(2000);
// Close goes on without the page's answer when its process does not reply.
constexpr guint kCloseWatchdogMs = 4000;

}  // namespace

// Trampolines from C callbacks into the shell, each behind guard().
struct Callbacks {
  // noexcept covers the handlers too: if fail() itself throws, the process terminates instead of
  // unwinding into C frames.
  template <class F>
  static void guard(GtkShell* shell, F&& f) noexcept {
    try {
      f();
    } catch (const std::exception& e) {
      shell->fail(std::string("vellora: failure in an event handler: ") + e.what());
    } catch (...) {
      shell->fail("vellora: failure in an event handler");
    }
  }

  // Runs the function stored by run_loop. A returned error ends the loop just as an exception
  // does, and removing the source keeps this to a single run.
  static gboolean first_turn(gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    guard(shell, [&] {
      Result<void> r = shell->first_turn_();
      if (!r) shell->fail("vellora: failed to set up the window: " + r.error().text);
    });
    return G_SOURCE_REMOVE;
  }

  // Answers requests for the app's scheme from the asset table. `answered` is set only after the
  // response is handed over, so a bad address, a foreign host or an exception all reach the error
  // branch at the end, and the page is not left waiting.
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    bool answered = false;
    guard(shell, [&] {
      g_autoptr(GError) err = nullptr;
      // The ENCODED flag keeps percent escapes as they are, so "/a%20b" reaches assets::serve
      // undecoded.
      g_autoptr(GUri) uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, &err);
      if (uri) {
        const char* host = g_uri_get_host(uri);
        // A port of -1 means that the address names none.
        if (host && std::strcmp(host, "localhost") == 0 && g_uri_get_port(uri) == -1) {
          std::string target = g_uri_get_path(uri);
          if (const char* q = g_uri_get_query(uri)) target += std::string("?") + q;
          assets::Response res = assets::serve(shell->app_->context.assets, target, kAppOrigin);
          // The engine reads the stream after this function has returned, so the body moves to the
          // heap and is deleted when the last reference to the bytes goes.
          auto* copy = new std::string(std::move(res.body));
          g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
              copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
              copy);
          g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
          g_autoptr(WebKitURISchemeResponse) response =
              webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
          webkit_uri_scheme_response_set_status(response, res.status, nullptr);
          webkit_uri_scheme_response_set_content_type(response, res.content_type.c_str());
          // With headers given, the engine takes the type from them, not from set_content_type.
          SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
          soup_message_headers_append(headers, "Content-Type", res.content_type.c_str());
          for (const auto& [k, v] : res.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
          // The response takes ownership of the headers, which is why they are not released here.
          webkit_uri_scheme_response_set_http_headers(response, headers);
          webkit_uri_scheme_request_finish_with_response(request, response);
          answered = true;
        }
      }
    });
    if (!answered) {
      g_autoptr(GError) e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served");
      webkit_uri_scheme_request_finish_error(request, e);
    }
  }

  // Returning FALSE leaves the decision to WebKit's default. New windows are refused outright, and
  // navigations only when stays_in_app rejects the address; a missing address counts as "" and is
  // rejected.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    gboolean handled = FALSE;
    guard(w->shell, [&] {
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        handled = TRUE;
      } else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!stays_in_app(uri ? uri : "")) {
          webkit_policy_decision_ignore(decision);
          handled = TRUE;
        }
      }
    });
    return handled;
  }

  // TRUE stops GTK from destroying the window at once. A second request while the first close is
  // under way does nothing.
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    guard(w->shell, [&] {
      if (!w->closing) w->shell->begin_close(w);
    });
    return TRUE;  // the window goes once the page has had its hide events
  }

  // May arrive after the watchdog has already closed the window; the record still exists then, and
  // finish_close returns at once.
  static void hide_events_done(GObject* view, GAsyncResult* result, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    guard(w->shell, [&] {
      {
        g_autoptr(GError) err = nullptr;  // a failing page handler does not stop the close
        g_autoptr(JSCValue) v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
      }
      w->shell->finish_close(w);
    });
  }

  static gboolean close_watchdog(gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    // Returning G_SOURCE_REMOVE drops this source, so the id is cleared first to keep finish_close
    // from removing it a second time.
    w->watchdog = 0;
    guard(w->shell, [&] { w->shell->finish_close(w); });
    return G_SOURCE_REMOVE;
  }

  static void destroyed(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    guard(w->shell, [&] { w->shell->forget(w); });
  }
};

// The origin must match whole or be followed by a slash: origin + "/page" stays, while origin +
// ".example" does not, though it starts with the same text. The calls to rfind with position 0 are
// prefix tests.
bool stays_in_app(const std::string& uri) {
  const std::string origin = kAppOrigin;
  auto under = [&](const std::string& prefix) {
    return uri == prefix || uri.rfind(prefix + "/", 0) == 0;
  };
  return under(origin) || under("blob:" + origin) || uri.rfind("about:", 0) == 0 ||
         uri.rfind("data:", 0) == 0;
}

void GtkShell::ContextUnref::operator()(WebKitWebContext* web) const { g_object_unref(web); }

// Constructor and destructor are defined here because windows_ owns Window records, and destroying
// those needs the full type.
GtkShell::GtkShell() = default;

GtkShell::~GtkShell() = default;

// Must run before create_window, which builds its view on web_. The app is kept by pointer and
// read for every served request, so it has to outlive the loop.
Result<void> GtkShell::build_runtime(App& app) {
  app_ = &app;
  // Before GTK and the engine start their threads and processes, which read it.
  choose_painting();
  // Unlike gtk_init, this returns on failure instead of ending the process, so a missing display
  // becomes an ordinary Error.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = gdk_get_display_arg_name();
    return Error{std::string("cannot open display") + (name ? std::string(": ") + name : "")};
  }
  // Website data and cache live under $APPLOCALDATA/EBWebView, the one folder
  // the file commands may never reach.
  std::string data = app.context.paths.app_local_data + "/EBWebView";
  std::string cache = data + "/cache";
  g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_.reset(webkit_web_context_new_with_website_data_manager(manager));
  webkit_web_context_register_uri_scheme(web_.get(), kAppScheme, Callbacks::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_.get());
  // Marked secure, the scheme is not treated as mixed content; marked CORS-enabled, it can take
  // part in cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  return ok();
}

// The order counts from the signals on: they are connected and the bridge attached before the page
// loads, so the first navigation already passes decide_policy and the page script is in place.
Result<void> GtkShell::create_window(App& app, const context::WindowConfig& cfg) {
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, cfg.title.c_str());
  gtk_window_set_default_size(win, cfg.width, cfg.height);
  if (cfg.min_width > 0 || cfg.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = cfg.min_width;
    hints.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, cfg.resizable);
  gtk_window_set_decorated(win, cfg.decorated);
  gtk_window_set_deletable(win, cfg.closable);
  if (cfg.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);

  {
    const context::Icon& icon = app.context.default_icon;
    // The pixels are not copied, so the icon's data must outlive the pixbuf. The row length is 32
    // * 4 = 128 bytes.
    g_autoptr(GBytes) pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                            icon.height, icon.width * 4);
    gtk_window_set_icon(win, pixbuf);
  }

  w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web_.get()));
  if (!w->view) return Error{"cannot create the web view"};
  if (cfg.min_width > 0 || cfg.min_height > 0)
    gtk_widget_set_size_request(GTK_WIDGET(w->view), cfg.min_width, cfg.min_height);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  // The record sits behind a unique_ptr, so this address stays valid for the callbacks when
  // windows_ grows.
  Window* raw = w.get();
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(Callbacks::decide_policy), raw);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(Callbacks::delete_event), raw);
  g_signal_connect(w->window, "destroy", G_CALLBACK(Callbacks::destroyed), raw);
  windows_.push_back(std::move(w));

  bridge::attach(raw->view, win, app.context.permissions, app.context.paths, kAppOrigin);
  webkit_web_view_load_uri(raw->view, (std::string(kAppOrigin) + "/" + cfg.page).c_str());
  // A hidden window still loads its page; `focused` counts only for a visible one.
  if (cfg.visible) {
    gtk_widget_show_all(raw->window);
    if (cfg.focused) gtk_window_present(win);
  }
  return ok();
}

// Blocks until quit() ends the loop, so what `first_turn` captured by reference from the caller
// stays alive while it runs.
int GtkShell::run_loop(std::function<Result<void>()> first_turn) {
  first_turn_ = std::move(first_turn);
  // Ahead of the events queued while GTK started: the window and its page are the
  // first thing the loop does, and the web process starts that much sooner.
  g_idle_add_full(G_PRIORITY_HIGH, Callbacks::first_turn, this, nullptr);
  // Set before gtk_main so that callbacks can end the loop; outside it, quit() only records the
  // code.
  looping_ = true;
  gtk_main();
  looping_ = false;
  return exit_code_;
}

void GtkShell::fail(const std::string& report) {
  std::cerr << report << std::endl;
  quit(101);
}

// A zero never overwrites an earlier failure: after fail() has stored 101, the last window's
// quit(0) leaves it at 101. The level test avoids calling gtk_main_quit with no loop running.
void GtkShell::quit(int code) {
  if (code != 0) exit_code_ = code;
  if (looping_ && gtk_main_level() > 0) gtk_main_quit();
}

// Hides the window first so that the page can see a real visibilitychange, then runs the hide
// script. Its answer or the watchdog, whichever comes first, calls finish_close.
void GtkShell::begin_close(Window* w) {
  w->closing = true;
  gtk_widget_hide(w->window);
  w->watchdog = g_timeout_add(kCloseWatchdogMs, Callbacks::close_watchdog, w);
  webkit_web_view_call_async_javascript_function(w->view, kHideEvents, -1, nullptr, nullptr,
                                                 nullptr, nullptr, Callbacks::hide_events_done, w);
}

// Both the script's answer and the watchdog lead here, so the flag lets only the first through.
void GtkShell::finish_close(Window* w) {
  if (w->closed) return;
  w->closed = true;
  if (w->watchdog) g_source_remove(std::exchange(w->watchdog, 0));
  // Commands the hide handlers started (a folder write) finish before we go.
  bridge::drain(kDrainLimit);
  // Destroying the window emits "destroy", which leads through forget() to the end of the loop.
  gtk_widget_destroy(w->window);
}

// Ends the loop once every record is gone. With two windows, closing the first returns at the
// other's record and closing the second reaches quit(0).
void GtkShell::forget(Window* w) {
  w->gone = true;
  for (const auto& other : windows_)
    if (!other->gone) return;
  quit(0);
}

}  // namespace vellora::shell
