// PDF rendering of the page's print document: POST /api/pdf/render {html}.
//
// The document is rendered by a paged-media engine (WeasyPrint) in a child
// process: a fixed argument list and no shell, the document on its standard
// input and the PDF on its standard output, an empty temporary folder as its
// working directory, a clean environment, limits on memory, CPU time and file
// size, a wall-clock deadline, and a URL fetcher that loads only data:
// addresses (no file read, no request to any host). Where the kernel allows it
// the child also gets a network namespace of its own, with no interface.
#include "app.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <filesystem>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vs {

namespace {

// Debian's interpreter, where the engine's package lives (an absolute path:
// the service's own PATH may hold other interpreters).
const char* kPython = "/usr/bin/python3";

// Every outside resource is refused but inline data; the engine warns and goes on.
const char* kRenderScript = R"PY(
import sys
from weasyprint import HTML, default_url_fetcher
def fetch(url, *args, **kwargs):
    if url.startswith('data:'):
        return default_url_fetcher(url, *args, **kwargs)
    raise ValueError('outside resource refused')
html = sys.stdin.buffer.read().decode('utf-8', 'replace')
HTML(string=html, url_fetcher=fetch).write_pdf(sys.stdout.buffer)
)PY";

constexpr std::size_t kMaxHtml = 16u << 20;    // a 2,000-card book is some 5 MiB
constexpr std::size_t kMaxBody = 2 * kMaxHtml + (64u << 10);  // the document as a JSON string, escaped
constexpr std::size_t kMaxPdf = 256u << 20;
constexpr std::size_t kMaxStderr = 64u << 10;
constexpr auto kDeadline = std::chrono::seconds(120);
constexpr rlim_t kMaxMemory = rlim_t(3) << 30;
constexpr rlim_t kMaxFile = 64u << 20;
constexpr rlim_t kMaxCpu = 110;  // seconds, below the deadline
constexpr int kMaxRenders = 2;   // at once; each may take a gigabyte

std::atomic<int> g_renders{0};

struct RenderSlot {
  bool taken;
  RenderSlot() : taken(g_renders.fetch_add(1) < kMaxRenders) {}
  ~RenderSlot() { g_renders.fetch_sub(1); }
};

// One render per account at a time, so that one account cannot hold every slot.
std::mutex g_rendering_mu;
std::set<std::string> g_rendering;

struct AccountRender {
  std::string user;
  bool taken;
  explicit AccountRender(std::string u) : user(std::move(u)) {
    std::lock_guard lk(g_rendering_mu);
    taken = g_rendering.insert(user).second;
  }
  ~AccountRender() {
    if (!taken) return;
    std::lock_guard lk(g_rendering_mu);
    g_rendering.erase(user);
  }
};

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellora-pdf-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

enum class Outcome { ok, failed, timed_out, too_large, no_engine };

struct Render {
  Outcome outcome = Outcome::failed;
  std::string pdf;
  std::string log;
};

// Runs the engine on `html`. Everything the child needs is built before the
// fork: after it, only system calls run until exec.
Render run_engine(const std::string& html, const std::string& dir) {
  Render r;
  std::string home = "HOME=" + dir, cache = "XDG_CACHE_HOME=" + dir;
  std::vector<const char*> argv = {kPython, "-I", "-B", "-c", kRenderScript, nullptr};
  std::vector<const char*> envp = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", home.c_str(), cache.c_str(), nullptr};

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return r;
  Fd in_r{in[0]}, in_w{in[1]};
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  Fd out_r{out[0]}, out_w{out[1]};
  if (pipe2(err, O_CLOEXEC) != 0) return r;
  Fd err_r{err[0]}, err_w{err[1]};

  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (close_range(3, ~0U, 0) != 0)
      for (int fd = 3; fd < 65536; ++fd) close(fd);
    if (chdir(dir.c_str()) != 0) _exit(126);
    rlimit mem{kMaxMemory, kMaxMemory}, cpu{kMaxCpu, kMaxCpu}, fsize{kMaxFile, kMaxFile}, core{0, 0};
    setrlimit(RLIMIT_AS, &mem);
    setrlimit(RLIMIT_CPU, &cpu);
    setrlimit(RLIMIT_FSIZE, &fsize);  // the PDF goes to a pipe; only caches land in the folder
    setrlimit(RLIMIT_CORE, &core);
    // A network namespace of its own when allowed; the fetcher refuses requests either way.
    if (unshare(CLONE_NEWNET) != 0) (void)unshare(CLONE_NEWUSER | CLONE_NEWNET);
    execve(kPython, const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    _exit(127);
  }
  in_r.reset();
  out_w.reset();
  err_w.reset();
  for (int fd : {in_w.fd, out_r.fd, err_r.fd}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::size_t written = 0;
  bool killed = false;
  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.outcome = Outcome::timed_out;
      killed = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    int got = poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (got < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_w.fd) {
        ssize_t w = write(in_w.fd, html.data() + written, html.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == html.size()) in_w.reset();
        continue;
      }
      Fd& src = fds[i].fd == out_r.fd ? out_r : err_r;
      ssize_t got_bytes = read(src.fd, buf, sizeof buf);
      if (got_bytes > 0) {
        if (&src == &out_r) {
          r.pdf.append(buf, static_cast<std::size_t>(got_bytes));
          if (r.pdf.size() > kMaxPdf) {
            r.outcome = Outcome::too_large;
            killed = true;
          }
        } else if (r.log.size() < kMaxStderr) {
          r.log.append(buf, static_cast<std::size_t>(got_bytes));
        }
      } else if (got_bytes == 0 || (errno != EAGAIN && errno != EINTR)) {
        src.reset();
      }
    }
    if (killed) break;
  }
  if (killed) kill(-pid, SIGKILL);
  in_w.reset();
  out_r.reset();
  err_r.reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) return r;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) r.outcome = Outcome::no_engine;
  else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) r.outcome = Outcome::ok;
  else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) r.outcome = Outcome::timed_out;
  else r.outcome = Outcome::failed;
  return r;
}

void render_pdf(Ctx& c) {
  c.me();
  auto html = c.need_string("html");
  if (html.empty()) fail(400, "document vide", "empty_document");
  if (html.size() > kMaxHtml)
    fail(413, "document trop volumineux", "too_large", std::to_string(kMaxHtml >> 20) + " Mio au plus");
  AccountRender mine(c.me().user_id);
  if (!mine.taken)
    fail(409, "un rendu PDF est déjà en cours pour ce compte", "render_in_progress",
         "attends qu'il se termine, puis relance l'export");
  RenderSlot slot;
  if (!slot.taken) fail(503, "service PDF occupé, réessaie dans un instant", "busy");
  TempDir dir;
  if (dir.path.empty()) fail(500, "rendu PDF impossible", "render_failed");
  auto out = run_engine(html, dir.path);
  switch (out.outcome) {
    case Outcome::ok: break;
    case Outcome::timed_out: fail(504, "rendu PDF trop long", "render_timeout");
    case Outcome::too_large: fail(502, "PDF trop volumineux", "render_too_large");
    case Outcome::no_engine: fail(503, "moteur PDF absent", "renderer_missing");
    case Outcome::failed: fail(502, "rendu PDF impossible", "render_failed");
  }
  if (out.pdf.compare(0, 5, "%PDF-") != 0) fail(502, "rendu PDF impossible", "render_failed");
  c.res.status = 200;
  c.res.set_header("Content-Disposition", "attachment; filename=\"livre.pdf\"");
  c.res.set_content(out.pdf, "application/pdf");
}

}  // namespace

void add_pdf_routes(Router& r, App&) {
  r.add({
      {Method::post, kApi + "/pdf/render", Auth::required, Need::none, "render_pdf", render_pdf, kMaxBody},
  });
}

}  // namespace vs
