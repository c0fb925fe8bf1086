// The WebKit side of the bridge: the page script, the message handler that
// checks and routes every call, the file-command worker, the native dialogs,
// the link opener and the downloads. GTK and WebKit are touched on the main thread only.
#include "bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "fs_commands.h"
#include "permissions.h"

namespace vellora::bridge {

const std::string& builtin_page_script();

using nlohmann::json;

namespace {

// attach uses this name both in the signal's detail and for registering the handler; the two must
// agree or no call arrives.
constexpr const char* kChannel = "bridge";

struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
// Holds one reference of a GObject.
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;
// GTK hands over both the list and the strings in it, so both are freed.
struct FreeNames {
  void operator()(GSList* names) const { g_slist_free_full(names, g_free); }
};
using FileNames = std::unique_ptr<GSList, FreeNames>;

// One page call; answered exactly once, on the main thread.
class Call {
 public:
  // Takes its own references to the reply and the context, because most answers are given after
  // the message handler has returned.
  Call(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // A safety net: a path that lets go of the call without answering still sends the page an error.
  // After an answer reply_ is null and nothing is sent. As it may talk to WebKit, the last owner
  // must be on the main thread.
  ~Call() {
    if (reply_) fail("the host dropped the call without an answer");
  }
  void ok(const json& value, const std::optional<std::string>& text = std::nullopt) {
    send({{"ok", true}, {"value", value}}, text);
  }
  void fail(const std::string& error) { send({{"ok", false}, {"error", error}}, std::nullopt); }

 private:
  // The answer travels as {answer: JSON text} plus, for a text read, {text: the file's text}.
  void send(const json& answer, const std::optional<std::string>& text) {
    // A second answer is ignored; the reset at the end of this method marks the call as answered.
    if (!reply_) return;
    // Invalid UTF-8 (a folder name, say) must not stop the answer.
    std::string head = answer.dump(-1, ' ', false, json::error_handler_t::replace);
    g_autoptr(JSCValue) out = jsc_value_new_object(ctx_.get(), nullptr, nullptr);
    g_autoptr(JSCValue) v = jsc_value_new_string(ctx_.get(), head.c_str());
    jsc_value_object_set_property(out, "answer", v);
    if (text) {
      // Passed with its length, so a U+0000 inside the file's text does not cut it short.
      g_autoptr(GBytes) bytes = g_bytes_new(text->data(), text->size());
      g_autoptr(JSCValue) t = jsc_value_new_string_from_bytes(ctx_.get(), bytes);
      jsc_value_object_set_property(out, "text", t);
    }
    webkit_script_message_reply_return_value(reply_.get(), out);
    reply_.reset();
  }
  std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply_;
  Owned<JSCContext> ctx_;
};

using CallPtr = std::unique_ptr<Call>;

// File commands run in order, one at a time, off the main thread.
class Worker {
 public:
  // Started in the constructor's body, when the mutex, the condition and the queue below already
  // exist. The detached thread keeps using this object, so a Worker must never be destroyed; its
  // owner State is never freed.
  Worker() { std::thread([this] { loop(); }).detach(); }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    // Signalled after the lock is released, so the woken thread does not run straight into it. One
    // waiter exists, so notify_one is enough.
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        // The condition covers both spurious wake-ups and a job posted before the thread began to
        // wait.
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the lock, so post does not block the main thread behind a long file command.
      // An exception leaving a job would end the process, hence the catch-all in run_on_worker.
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// What the handlers and the worker share through g. attach fills it before any handler is
// connected. The worker's jobs use table and picked, and answer_pick adds to picked from the main
// thread.
struct State {
  std::shared_ptr<const PermissionTable> table;
  AppPaths paths;
  PickedScope picked;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  std::string origin;
  std::string token;
  Worker worker;
  // File commands accepted but not yet answered; dialogs and opened links are not counted. busy
  // and drain read it.
  std::atomic<int> pending{0};
  // Test doubles, inert unless a test sets them before start:
  //   VELLORA_TEST_PICK=/abs/path  the folder picker answers this path at once
  //   VELLORA_TEST_PICK=cancel     the folder picker answers as if cancelled
  //   VELLORA_TEST_RECORD=/file    open_url and message boxes are appended to /file
  //                                as JSON lines instead of being opened or shown
  std::string test_pick;
  std::string test_record;
};

// Lives until the process ends; the worker thread may still hold it at exit.
State* g = nullptr;

// Sixteen bytes become 32 lower-case hex digits, high half first, so a byte 0x3F gives "3f".
std::string random_token() {
  unsigned char raw[16];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
    for (auto& b : raw) b = static_cast<unsigned char>(g_random_int());
  std::string hex;
  for (unsigned char b : raw) {
    static const char* digits = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// Opens, appends one line and closes on each call, so a test can read the file while the program
// runs. A file that cannot be opened is silently skipped.
void record(const json& line) {
  int fd = ::open(g->test_record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  if (::write(fd, text.data(), text.size()) < 0) { /* a test reads the file; nothing else to do */ }
  ::close(fd);
}

// A missing key, a value that is not a string and an empty string all give "". The contains test
// must come first, because [] on a const json requires the key to exist.
std::string text_arg(const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return {};
  return args[key].get<std::string>();
}

// ---- file commands -------------------------------------------------------

struct Finished {
  // Carried along so that the call is answered and destroyed in the main-context callback rather
  // than in the job.
  CallPtr call;
  bool ok;
  FsResult result;
  std::string error;
};

// Moves one file command through three stages: the main thread queues a job, the job runs
// run_fs_command and catches whatever it throws, and a callback on the main context gives the
// answer. The call is owned by exactly one stage at a time.
void run_on_worker(CallPtr owned, Granted granted, std::string command, json args, std::string body) {
  // Raised before the job is queued, so busy is already true while the command waits its turn.
  ++g->pending;
  // A job is copyable, so the call travels bare to the worker and is owned again there.
  g->worker.post([call = owned.release(), granted = std::move(granted), command = std::move(command),
                  args = std::move(args), body = std::move(body)] {
    // Takes the bare pointer back before anything can fail, so a job must run exactly once.
    auto done = std::make_unique<Finished>(Finished{CallPtr(call), true, {}, {}});
    try {
      done->result = run_fs_command(*g->table, granted, g->picked, command, args, body);
    } catch (const std::exception& e) {
      done->ok = false;
      done->error = e.what();
    } catch (...) {
      done->ok = false;
      done->error = "plugin:fs|" + command + " failed";
    }
    // Goes through the default main context. release passes the outcome to the callback, whose
    // first step is to own it again.
    g_main_context_invoke(nullptr, [](gpointer p) -> gboolean {
      std::unique_ptr<Finished> d(static_cast<Finished*>(p));
      if (d->ok) d->call->ok(d->result.value, d->result.text); else d->call->fail(d->error);
      // The call and its WebKit references go before the count drops, so drain cannot return while
      // they are still held.
      d.reset();
      --g->pending;
      return G_SOURCE_REMOVE;
    }, done.release());
  });
}

// ---- folder picker -------------------------------------------------------

void answer_pick(CallPtr call, const json& options, const std::vector<std::string>& picked) {
  bool directory = options.value("directory", false) == true;
  bool multiple = options.value("multiple", false) == true;
  bool recursive = options.value("recursive", false) == true;
  try {
    // The paths are granted before the page learns of them, so its next file command on them
    // already finds the scope widened. If one is refused, the whole pick is answered as an error.
    for (const auto& p : picked) g->picked.add_picked(p, directory, recursive);
  } catch (const std::exception& e) {
    call->fail(e.what());
    return;
  }
  // The page gets null for a cancelled dialog, an array when it asked for multiple, and otherwise
  // a single string.
  if (picked.empty()) call->ok(nullptr);
  else if (multiple) call->ok(picked);
  else call->ok(picked.front());
}

void open_picker(CallPtr call, const json& args) {
  json options = args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"]
                                                                                          : json::object();
  // Ends in the same answer_pick as the real dialog, so scope and answer follow the same path.
  if (!g->test_pick.empty()) {
    std::vector<std::string> picked;
    if (g->test_pick != "cancel") picked.push_back(g->test_pick);
    answer_pick(std::move(call), options, picked);
    return;
  }
  bool directory = options.value("directory", false) == true;
  std::string title = options.contains("title") && options["title"].is_string() ? options["title"].get<std::string>() : "";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), g->window,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.value("multiple", false) == true);
  if (options.contains("defaultPath") && options["defaultPath"].is_string())
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options["defaultPath"].get<std::string>().c_str());
  // Outlives open_picker, which returns as soon as the dialog is shown; the response handler frees
  // it.
  struct Pending {
    CallPtr call;
    json options;
  };
  auto pending = std::make_unique<Pending>(Pending{std::move(call), options});
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
    Owned<GtkNativeDialog> dialog(d);  // the reference its making gave
    std::unique_ptr<Pending> pend(static_cast<Pending*>(p));
    std::vector<std::string> picked;
    // Any other response leaves the list empty, which answer_pick reports as cancelled.
    if (response == GTK_RESPONSE_ACCEPT) {
      FileNames files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d)));
      for (GSList* f = files.get(); f; f = f->next) picked.emplace_back(static_cast<char*>(f->data));
    }
    answer_pick(std::move(pend->call), pend->options, picked);
  }), pending.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// ---- message box ---------------------------------------------------------

void show_message(CallPtr call, const json& args) {
  std::string message = text_arg(args, "message"), title = text_arg(args, "title"), kind = text_arg(args, "kind");
  if (!g->test_record.empty()) {
    record({{"command", "message"}, {"message", message}, {"title", title}, {"kind", kind}});
    call->ok(nullptr);
    return;
  }
  // An unknown or missing kind is shown as information.
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  // The message goes through "%s", so a percent sign in it is shown and not read as a format.
  GtkWidget* box = gtk_message_dialog_new(g->window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          type, GTK_BUTTONS_OK, "%s", message.c_str());
  // Untitled unless asked: the main window alone carries the program's name.
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  // Any response destroys the box, and destroying it gives the answer, so closing it or losing its
  // parent window answers the call as well.
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  // Answered when the box goes away; shown without a nested loop, so the page runs on.
  g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
    CallPtr(static_cast<Call*>(p))->ok(nullptr);
  }), call.release());
  gtk_widget_show(box);
}

// ---- link opener ---------------------------------------------------------

void open_url(CallPtr call, const Granted& granted, const json& args) {
  std::string url = text_arg(args, "url");
  // A null "with" counts as absent; any other value is refused rather than quietly ignored.
  if (args.is_object() && args.contains("with") && !args["with"].is_null()) {
    call->fail("opening with a named application is not supported");
    return;
  }
  // Used when the grant carries no global scope, so the address is still put through url_allowed.
  static const Scope none;
  if (url.empty() || !url_allowed(granted.global ? *granted.global : none, url)) {
    call->fail("not allowed to open address: " + url);
    return;
  }
  // Comes after the permission check, so a refused address is never recorded.
  if (!g->test_record.empty()) {
    record({{"command", "open_url"}, {"url", url}});
    call->ok(nullptr);
    return;
  }
  g_autoptr(GdkAppLaunchContext) launch = gdk_display_get_app_launch_context(gdk_display_get_default());
  // Returns at once; the callback takes the released call back and answers it once the launch has
  // succeeded or failed.
  g_app_info_launch_default_for_uri_async(url.c_str(), G_APP_LAUNCH_CONTEXT(launch), nullptr,
      +[](GObject*, GAsyncResult* res, gpointer p) {
        CallPtr c(static_cast<Call*>(p));
        g_autoptr(GError) err = nullptr;
        if (g_app_info_launch_default_for_uri_finish(res, &err)) {
          c->ok(nullptr);
        } else {
          c->fail(std::string("failed to open the address: ") + (err ? err->message : "unknown error"));
        }
      }, call.release());
}

// ---- the message handler -------------------------------------------------

bool from_own_page(const json& msg) {
  if (!msg.contains("token") || msg["token"] != g->token) return false;  // the top frame's script only
  const char* uri = webkit_web_view_get_uri(g->view);
  std::string prefix = g->origin + "/";
  return uri && std::string(uri).compare(0, prefix.size(), prefix) == 0;
}

// Parses the call, asks the permission table, then hands the call to the one branch that answers
// it. Nothing is carried out before decide has returned.
void route(CallPtr call, const std::string& raw, std::string body) {
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next test
  // catches.
  json msg = json::parse(raw, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    call->fail("malformed bridge call");
    return;
  }
  const std::string key = msg["cmd"].get<std::string>();
  json args = msg.value("args", json::object());
  Caller caller;
  // A foreign caller is not turned away here; the flag is passed on and decide judges by it.
  caller.local = from_own_page(msg);
  Granted granted;
  try {
    // Refuses by throwing, and the exception's text becomes the page's error.
    granted = g->table->decide(key, caller);
  } catch (const std::exception& e) {
    call->fail(e.what());
    return;
  }
  // "plugin:fs|x" gives "x". Without a bar, npos + 1 wraps to 0 and the whole key is kept.
  const std::string command = key.substr(key.find('|') + 1);
  if (key.rfind("plugin:fs|", 0) == 0 && is_fs_command(command)) {
    run_on_worker(std::move(call), std::move(granted), command, std::move(args), std::move(body));
  } else if (key == "plugin:dialog|open") {
    open_picker(std::move(call), args);
  } else if (key == "plugin:dialog|message") {
    show_message(std::move(call), args);
  } else if (key == "plugin:opener|open_url") {
    open_url(std::move(call), granted, args);
  } else {
    // Reached by a key that the table allows but no branch above handles, including an unknown
    // file command.
    call->fail(key + " is not supported by this host");
  }
}

// A call arrives as {call: JSON text, text?: string}; `text` carries a written
// file's content, so a large project skips a second round of JSON escaping.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // Made first, so each way out of this handler leaves the page with an answer.
  auto call = std::make_unique<Call>(reply, jsc_value_get_context(value));
  g_autofree char* raw = nullptr;
  {
    g_autoptr(JSCValue) head = jsc_value_is_object(value) ? jsc_value_object_get_property(value, "call") : nullptr;
    if (!head || !jsc_value_is_string(head)) {
      call->fail("malformed bridge call");
      return TRUE;
    }
    raw = jsc_value_to_string(head);
  }
  std::string text;
  {
    // value is known to be an object here, as its "call" property was a string.
    g_autoptr(JSCValue) t = jsc_value_object_get_property(value, "text");
    if (t && jsc_value_is_string(t)) {
      g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(t);  // keeps U+0000, which a C string would cut
      gsize len = 0;
      auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
      text.assign(data ? data : "", len);
    }
  }
  route(std::move(call), raw, std::move(text));
  // The answer may still be on its way; the Call's own reference keeps the reply alive until then.
  return TRUE;
}

// ---- downloads -----------------------------------------------------------

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  try {
    g_mkdir_with_parents(g->paths.downloads.c_str(), 0755);
    std::string dest = reserve_unique_file(g->paths.downloads, safe_file_name(suggested ? suggested : ""));
    // The name is reserved by the empty file just created; WebKit fills it.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, dest.c_str());
    // Leaves the path with the download for on_download_failed; the copy is freed together with
    // the download.
    g_object_set_data_full(G_OBJECT(download), "vellora-dest", g_strdup(dest.c_str()), g_free);
  } catch (const std::exception&) {
    webkit_download_cancel(download);
  }
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  // Null when no destination was ever set, in which case nothing is removed.
  auto* dest = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "vellora-dest"));
  struct stat st;
  if (dest && ::stat(dest, &st) == 0 && st.st_size == 0) ::unlink(dest);  // only our empty placeholder
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // Connected per download, as both signals belong to the download and not to the context.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
}

std::string page_script(const PermissionTable& table, const std::string& token) {
  // The core groups get one function per allowed command; the plug-in groups are written out.
  json groups = json::object();
  for (const auto& [key, _] : table.allowed()) {
    auto bar = key.find('|');
    // Skips the seven characters of "plugin:", so "plugin:x|y" yields group "x" and command "y".
    std::string group = key.substr(7, bar - 7);
    if (group == "dialog" || group == "fs" || group == "opener") continue;
    // A group's first command turns its null value into an array.
    groups[group].push_back(key.substr(bar + 1));
  }
  std::string s = builtin_page_script();
  // Replaces the first occurrence alone, and does nothing when the mark is absent.
  auto put = [&](const std::string& mark, const std::string& value) {
    auto at = s.find(mark);
    if (at != std::string::npos) s.replace(at, mark.size(), value);
  };
  put("__VELLORA_TOKEN__", token);
  put("__VELLORA_GROUPS__", groups.dump());
  return s;
}

}  // namespace

// Null stands for failure and must not be passed to attach, which dereferences the table.
std::shared_ptr<const PermissionTable> resolve_permissions(const AppPaths& paths) {
  try {
    return std::make_shared<const PermissionTable>(PermissionTable::from_json(builtin_permissions_json(), paths));
  } catch (const std::exception& e) {
    // The caller turns a missing table into a failed start.
    g_printerr("permission table: %s\n", e.what());
    return nullptr;
  }
}

// Fills the state, then connects the handlers and adds the script. It has to run before the page
// loads, because the script is injected at document start, and just once, because each call makes
// a new State with its own worker thread.
void attach(WebKitWebView* view, GtkWindow* window, std::shared_ptr<const PermissionTable> table,
            const AppPaths& paths, const std::string& app_origin) {
  g = new State();
  g->table = std::move(table);
  g->paths = paths;
  g->view = view;
  g->window = window;
  g->origin = app_origin;
  g->token = random_token();
  if (const char* v = std::getenv("VELLORA_TEST_PICK")) g->test_pick = v;
  if (const char* v = std::getenv("VELLORA_TEST_RECORD")) g->test_record = v;

  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  // Connected before the channel is registered below, so no message can arrive without a handler.
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel, nullptr);
  // Limits the script, and with it the token, to pages under the app's own origin.
  std::string allow = app_origin + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  g_autoptr(WebKitUserScript) script = webkit_user_script_new(
      page_script(*g->table, g->token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, script);

  g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(on_download_started), nullptr);
}

// Also valid before attach, when g is still null.
bool busy() { return g && g->pending.load() > 0; }

// Waits for running file commands by turning the main loop, since their answers are delivered
// there; simply blocking the thread would keep the count from ever dropping.
void drain(std::chrono::milliseconds limit) {
  if (!busy()) return;
  bool timed_out = false;
  // Besides setting the limit, the timer wakes the blocking iteration below when nothing else
  // happens.
  guint timer = g_timeout_add(static_cast<guint>(limit.count()), +[](gpointer p) -> gboolean {
    *static_cast<bool*>(p) = true;
    return G_SOURCE_REMOVE;
  }, &timed_out);
  while (busy() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  // A timer that fired has already removed itself. One that did not must go now, as it holds a
  // pointer to a local variable.
  if (!timed_out) g_source_remove(timer);
}

}  // namespace vellora::bridge
