// The built page at /app/, for the links the service e-mails: opened in a browser,
// the page reads their token and signs in against this same service. Read at each
// request, so a rebuilt page is served without a restart.
#include "app.hpp"

#include <fstream>
#include <sstream>

namespace vs {

namespace {

// The page talks to the service that served it: a mark in its head gives the API's
// address relative to the page (the page's own /api beside /app/), so a link opened in
// a browser that never typed an address reaches this service, behind a proxy too.
const char* kApiMark = "<meta name=\"vellora-api\" content=\"../api\">";

std::string with_api_mark(std::string page) {
  auto at = page.find("<head>");
  if (at != std::string::npos) return page.insert(at + 6, kApiMark);
  // A page without a head of its own: the mark opens it, after the doctype.
  at = page.rfind("<!DOCTYPE html>", 0) == 0 ? 15 : 0;
  return page.insert(at, kApiMark);
}

const char* kNoInlinePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

void serve_page(App& app, Ctx& c) {
  std::ifstream in(app.settings.page, std::ios::binary);
  if (!in) fail(404, "page absente", "no_page");
  std::ostringstream text;
  text << in.rdbuf();
  // The page build writes its policy beside it (the hashes of its inline
  // scripts); a page without one gets the policy without them.
  std::string policy = kNoInlinePolicy;
  if (std::ifstream p(app.settings.page + ".csp", std::ios::binary); p) {
    std::getline(p, policy);
    while (!policy.empty() && (policy.back() == '\r' || policy.back() == ' ')) policy.pop_back();
    if (policy.empty()) policy = kNoInlinePolicy;
  }
  c.res.status = 200;
  c.res.set_content(with_api_mark(text.str()), "text/html; charset=utf-8");
  c.res.set_header("Content-Security-Policy", policy + "; frame-ancestors 'none'");
  // The address may still carry a link's token until the page has read it.
  c.res.set_header("Referrer-Policy", "no-referrer");
  c.res.set_header("X-Content-Type-Options", "nosniff");
}

// A chunk the page imports on first use, from chunks/ beside the page: its name is
// letters, digits, "-" and "_" alone (the route's pattern), so it names no other file.
void serve_chunk(App& app, Ctx& c) {
  std::string dir = app.settings.page;
  auto slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
  std::ifstream in(dir + "/chunks/" + c.param(1) + ".js", std::ios::binary);
  if (!in) fail(404, "fichier absent", "no_chunk");
  std::ostringstream text;
  text << in.rdbuf();
  c.res.status = 200;
  c.res.set_content(text.str(), "text/javascript; charset=utf-8");
  c.res.set_header("X-Content-Type-Options", "nosniff");
}

// The address without its slash: the page's relative links need it.
void to_page(Ctx& c) {
  c.res.status = 308;
  c.res.set_header("Location", "/app/");
}

}  // namespace

void add_app_routes(Router& r, App& app) {
  if (app.settings.page.empty()) return;
  auto serve = with_app(app, serve_page);
  r.add({
      {Method::get, "/app/", Auth::none, Need::none, "serve_page", serve},
      {Method::get, "/app/index\\.html", Auth::none, Need::none, "serve_page", serve},
      {Method::get, "/app", Auth::none, Need::none, "to_page", to_page},
      {Method::get, "/app/chunks/([A-Za-z0-9_-]+)\\.js", Auth::none, Need::none, "serve_chunk",
       with_app(app, serve_chunk)},
  });
}

}  // namespace vs
