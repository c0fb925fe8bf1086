/*
 * Turns HTTP requests into handler calls that have passed their checks, and turns thrown errors
 * into JSON answers. Router::add wraps each route in a Dispatch, whose enter() runs the session
 * and role checks on a Ctx before a JSON body is parsed and the handler runs. Handlers read fields
 * and answer through that Ctx, either whole or in pieces with JsonOut, and report refusals by
 * throwing through fail(). guarded() surrounds these steps and maps exceptions to a status, an
 * error text and a code. install_common sets the limits, the fallback error answers, the shared
 * headers and the request log, and fills the limits that body parsing reads.
 */
#include "http.hpp"

#include "db.hpp"
#include "events.hpp"
#include "util.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace vs {

namespace {

// Written by install_common and read by parse_body on each JSON request, with no lock:
// install_common must have run before requests are served.
ServerLimits g_limits;

// Fallback texts for answers that carry no message of their own. A status outside the list is
// sorted by range: 502 gives "erreur interne", 409 gives "requête refusée".
const char* default_error(int status) {
  switch (status) {
    case 400: return "requête invalide";
    case 401: return "session expirée";
    case 403: return "accès refusé";
    case 404: return "route inconnue";
    case 408: return "délai de lecture dépassé";
    case 413: return "requête trop volumineuse";
    case 414: return "adresse trop longue";
    case 415: return "encodage du corps non pris en charge";
    case 429: return "trop de tentatives";
    case 503: return "service occupé, réessaie dans un instant";
    default: return status >= 500 ? "erreur interne" : "requête refusée";
  }
}

// An empty code or detail is left out of the object instead of being sent as "", so a client can
// test for the member's presence.
void set_error(httplib::Response& res, int status, const std::string& error, const std::string& code,
               const std::string& detail) {
  Json j;
  j["error"] = error;
  if (!detail.empty()) j["detail"] = detail;
  if (!code.empty()) j["code"] = code;
  res.status = status;
  res.set_content(dump_json(j), "application/json; charset=utf-8");
}

// Works one path segment at a time and replaces a segment only when it has at least 32 characters,
// all of them hex digits. 32 hex digits become "…", while 31 digits, or a long segment with a
// single dash in it, stay as they are. Slashes are copied, so the shape of the path stays readable
// in the log.
std::string mask_tokens(const std::string& path) {
  std::string out;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    auto part = path.substr(i, j - i);
    bool hexish = part.size() >= 32;
    for (char c : part) hexish = hexish && std::isxdigit(static_cast<unsigned char>(c));
    out += hexish ? "…" : part;
    if (j < path.size()) out += '/';
    i = j + 1;
  }
  return out;
}

// The shifts round down: 1572864 bytes (1.5 MiB) reads "1 Mio au plus", and 524288 bytes reads
// "512 Kio au plus".
std::string size_text(std::size_t bytes) {
  return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " Mio au plus" : std::to_string(bytes >> 10) + " Kio au plus";
}

// Bad text and numbers past the range of a double are the client's fault
// as much as bad syntax: every kind of parser failure answers 400.
Json parse_body(const std::string& text) {
  // A blank body counts as an empty object, so a DELETE or POST without a body still reaches its
  // handler, where a required field is then reported as missing.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  // Measured on the raw text, so a document nested too deeply is refused before a tree is built
  // from it.
  if (json_depth(text) > g_limits.max_depth)
    fail(400, "JSON trop imbriqué", "too_deep");
  Json j;
  // parse_error and out_of_range both derive from Json::exception, so the general handler has to
  // stay last or it would take their cases.
  try {
    j = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // Where it broke, in our words: the parser's own text is not for users.
    fail(400, "JSON invalide", "bad_json", "illisible à l'octet " + std::to_string(e.byte));
  } catch (const Json::out_of_range&) {
    fail(400, "JSON invalide", "bad_json", "nombre hors limites");
  } catch (const Json::exception&) {
    fail(400, "JSON invalide", "bad_json", "structure mal formée");
  }
  // The Ctx field readers look members up by key, so a bare array or number is refused here
  // although it is valid JSON.
  if (!j.is_object()) fail(400, "le corps doit être un objet JSON", "bad_json");
  return j;
}

// A null would come out as "objet", but the callers get their value from opt_field, which has
// already filtered nulls out.
const char* type_name(const Json& v) {
  return v.is_string() ? "texte" : v.is_boolean() ? "booléen" : v.is_number() ? "nombre" : v.is_array() ? "liste"
                                                                                                         : "objet";
}

}  // namespace

void fail(int status, std::string error, std::string code, std::string detail) {
  throw HttpError{status, std::move(error), std::move(code), std::move(detail)};
}

// The static empty pointer gives the returned reference something to bind to when there is no
// exchange, as in the contexts built for an admission gate or a stream opening.
const std::shared_ptr<void>& Ctx::admitted() const {
  static const std::shared_ptr<void> none;
  return exchange ? exchange->admission() : none;
}

// A missing role here is a mistake in the route's setup, not in the request. It is therefore a
// logic_error, which guarded() logs and answers with 500, and not an HttpError.
Role Ctx::checked_role() const {
  if (!role) throw std::logic_error("no role checked on this route");
  return *role;
}

// Calling this on a route with optional authentication makes the session compulsory from that
// point: without a principal it throws the 401.
const Principal& Ctx::me() const {
  if (!principal) fail(401, "session expirée", "unauthorized");
  return *principal;
}

void Ctx::json(const Json& j, int status) { raw_json(dump_json(j), status); }

void Ctx::raw_json(std::string text, int status) {
  res.status = status;
  res.body = std::move(text);  // large projects: no copy
  // set_header adds an entry to a multimap and does not replace one, so without the erase an
  // earlier Content-Type would be kept beside this one.
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "application/json; charset=utf-8");
}

namespace {
constexpr std::size_t kOutStep = 64 * 1024;
}

// Status and headers are settled before stream_answer(), because once the answer is streaming
// guarded() no longer turns an error into another status.
JsonOut::JsonOut(Ctx& c, int status) {
  c.res.status = status;
  c.res.body.clear();
  c.res.headers.erase("Content-Type");
  c.res.set_header("Content-Type", "application/json; charset=utf-8");
  if (!c.exchange) throw std::logic_error("no answer to stream");
  w_ = c.exchange->stream_answer();
}

// Sends the last piece, which is shorter than one step. Exceptions stop here because this may run
// while another one unwinds the stack, and a second one escaping would end the process.
JsonOut::~JsonOut() {
  try {
    flush();
  } catch (...) {
  }
}

JsonOut& JsonOut::raw(std::string_view json) {
  // A long text goes in steps, never copied whole into the buffer.
  while (!json.empty()) {
    // Fills the buffer up to exactly one step. With 60 KiB held and 100 KiB coming in, it takes 4
    // KiB and flushes, takes 64 KiB and flushes, then keeps 32 KiB. The inner min keeps n at 1 or
    // more, so the loop always advances.
    auto n = std::min(json.size(), kOutStep - std::min(buf_.size(), kOutStep - 1));
    buf_.append(json.substr(0, n));
    json.remove_prefix(n);
    if (buf_.size() >= kOutStep) flush();
  }
  return *this;
}

JsonOut& JsonOut::value(const Json& j) { return raw(dump_json(j)); }

// The name goes through the JSON writer so that quotes and control characters are escaped. Neither
// key() nor value() writes a comma: separators are up to the caller.
JsonOut& JsonOut::key(std::string_view k) {
  raw(dump_json(Json(std::string(k))));
  return raw(":");
}

// After one failed write, gone_ stays set and later output is dropped without an error. The buffer
// is emptied even then, so a long answer to a reader that has left does not pile up in memory.
void JsonOut::flush() {
  if (!buf_.empty() && !gone_) gone_ = !w_->write(buf_);
  buf_.clear();
}

void Ctx::no_content() {
  res.status = 204;
  res.body.clear();
}

// An explicit null is treated like an absent field, so handlers using these readers cannot tell
// them apart. The pointer leads into body and holds only while body is left unchanged.
const Json* Ctx::opt_field(const char* key) const {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> Ctx::opt_string(const char* key) const {
  const Json* v = opt_field(key);
  if (!v) return std::nullopt;
  if (!v->is_string())
    fail(400, std::string("champ « ") + key + " » : texte attendu", "bad_type",
         std::string("reçu : ") + type_name(*v));
  return v->get<std::string>();
}

// Only an absent or null field is missing: "" passes, and a handler that needs some text must
// check for it.
std::string Ctx::need_string(const char* key) const {
  auto v = opt_string(key);
  if (!v) fail(400, std::string("champ manquant : ") + key, "missing_field");
  return *v;
}

std::optional<bool> Ctx::opt_bool(const char* key) const {
  const Json* v = opt_field(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean())
    fail(400, std::string("champ « ") + key + " » : booléen attendu", "bad_type",
         std::string("reçu : ") + type_name(*v));
  return v->get<bool>();
}

namespace {

// Runs `step` with the errors a handler may throw turned into answers.
void guarded(const Ctx& ctx, const std::function<void()>& step) {
  const httplib::Request& req = ctx.req;
  httplib::Response& res = ctx.res;
  try {
    step();
  } catch (...) {
    // Once the answer is under way no error answer can follow: the server cuts it.
    if (ctx.exchange && ctx.exchange->streaming()) {
      // Rethrows the current exception just to find its type for the log. The throw after this
      // block then passes it on to the caller.
      try {
        throw;
      } catch (const HttpError& e) {
        std::fprintf(stderr, "vellora-service: %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.error.c_str());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "vellora-service: %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
      } catch (...) {
      }
      throw;
    }
    try {
      throw;
    } catch (const HttpError& e) {
      set_error(res, e.status, e.error, e.code, e.detail);
    } catch (const DbError& e) {
      // A busy database and text it cannot store are expected cases with their own codes, and are
      // not logged. Other database errors are logged in full, while the client sees only the
      // general text.
      if (e.busy()) {
        set_error(res, 503, default_error(503), "busy", "");
      } else if (e.unstorable_text()) {
        set_error(res, 400, "texte invalide : caractère nul", "bad_text", "");
      } else {
        std::fprintf(stderr, "vellora-service: %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
        set_error(res, 500, default_error(500), "db", "");
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vellora-service: %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
      set_error(res, 500, default_error(500), "internal", "");
    }
  }
}

}  // namespace

// The continuation runs with a new request and response, after this Ctx may be gone, so the
// principal, body, role and admin flag are copied into it. It does not go through Dispatch::enter
// again: the checks hold as they stood at suspension. The database connection is not carried over.
Ctx::Resume Ctx::suspend() {
  if (!exchange) throw std::logic_error("no exchange to suspend");
  auto pending = exchange->suspend();
  return [pending, principal = principal, body = body, role = role, admin = admin](std::function<void(Ctx&)> rest) {
    pending->resume([principal, body, role, admin, rest = std::move(rest)](const httplib::Request& req,
                                                                          httplib::Response& res, Exchange& ex) {
      Ctx ctx(req, res, &ex);
      ctx.principal = principal;
      ctx.body = body;
      ctx.role = role;
      ctx.admin = admin;
      guarded(ctx, [&] { rest(ctx); });
    });
  };
}

std::string_view need_name(Need n) {
  switch (n) {
    case Need::none: return "none";
    case Need::member: return "member";
    case Need::editor: return "editor";
    case Need::owner: return "owner";
    case Need::trainer: return "trainer";
    case Need::admin: return "admin";
  }
  return "none";
}

namespace {

const char* method_name(Method m) {
  switch (m) {
    case Method::get: case Method::stream: return "GET";
    case Method::post: case Method::post_raw: return "POST";
    case Method::put: case Method::put_raw: return "PUT";
    case Method::patch: return "PATCH";
    case Method::del: return "DELETE";
  }
  return "GET";
}

// The default case has to agree with reads_json: post, put, patch and del are the methods whose
// body is parsed.
const char* body_name(Method m) {
  switch (m) {
    case Method::get: return "none";
    case Method::stream: return "stream";
    case Method::post_raw: case Method::put_raw: return "raw";
    default: return "json";
  }
}

const char* auth_name(Auth a) { return a == Auth::none ? "none" : a == Auth::optional ? "optional" : "required"; }

bool reads_json(Method m) { return m == Method::post || m == Method::put || m == Method::patch || m == Method::del; }

// After a body this large the connection is not lent again (see DbLease).
constexpr std::size_t kDropConnAfter = 8u << 20;

}  // namespace

// One route with the checks it was registered with. It is const and shared by the route's gate,
// handler or stream opener, which keep it alive by holding the pointer.
struct Router::Dispatch {
  RouteEntry route;
  Authenticator auth;
  AccessCheck access;

  // The session, then the role, then the body: nobody's body is parsed on
  // a route they may not use. Fails closed when no check is set.
  void enter(Ctx& ctx) const {
    // With optional authentication an empty principal is let through. With required, me() is
    // called only for the 401 it throws, which also covers a route registered without an
    // authenticator.
    if (route.auth != Auth::none && auth) ctx.principal = auth(ctx.db(), ctx.req);
    if (route.auth == Auth::required) ctx.me();
    if (access) access(ctx, route);
    else if (route.need != Need::none) fail(403, "accès refusé", "forbidden_role");
  }
};

void Router::add(std::vector<RouteEntry> routes) {
  for (auto& one : routes) {
    // auth_ and access_ are taken as they are now, so they must be set before add(): setting them
    // later does not change routes already registered.
    auto d = std::make_shared<const Dispatch>(Dispatch{std::move(one), auth_, access_});
    routes_.push_back(d);
    const RouteEntry& route = d->route;
    // The session is read again by the handler: the body may have taken minutes.
    Server::Admission gate;
    if (route.admit)
      gate = [d](const httplib::Request& req, httplib::Response& res, std::shared_ptr<void>& hold) {
        Ctx ctx(req, res);
        // guarded() turns a refusal into an answer and returns normally, so this flag is what
        // tells the server whether to go on. When it stays false, res already holds the error.
        bool ok = false;
        guarded(ctx, [&] {
          d->enter(ctx);
          hold = d->route.admit(ctx);
          // Held for the handler's turn: never null once admitted.
          if (!hold) hold = std::make_shared<int>(0);
          ok = true;
        });
        return ok;
      };
    auto handler = [d](const httplib::Request& req, httplib::Response& res, Exchange& ex) {
      Ctx ctx(req, res, &ex);
      guarded(ctx, [&] {
        d->enter(ctx);
        if (reads_json(d->route.method)) ctx.body = parse_body(req.body);
        d->route.handler(ctx);
      });
      if (req.body.size() >= kDropConnAfter) ctx.conn_.drop_if_postgres();
    };
    switch (route.method) {
      case Method::get: svr_.Get(route.path, handler); break;
      case Method::post: svr_.Post(route.path, handler, route.max_body); break;
      case Method::put: svr_.Put(route.path, handler, route.max_body); break;
      case Method::patch: svr_.Patch(route.path, handler, route.max_body); break;
      case Method::del: svr_.Delete(route.path, handler, route.max_body); break;
      // The two raw methods are the ones that pass the gate on, so an admit function set on a
      // route of another kind is not called.
      case Method::post_raw: svr_.Post(route.path, handler, route.max_body, std::move(gate)); break;
      case Method::put_raw: svr_.Put(route.path, handler, route.max_body, std::move(gate)); break;
      case Method::stream:
        svr_.Stream(route.path, [d](const httplib::Request& req, httplib::Response& res) {
          Ctx ctx(req, res);
          // Stays null when a check or open() fails, and res then holds the error answer.
          std::shared_ptr<EventStream> s;
          guarded(ctx, [&] {
            d->enter(ctx);
            s = d->route.open(ctx);
            // Asks a buffering reverse proxy to pass events on as they come instead of collecting
            // them.
            res.set_header("X-Accel-Buffering", "no");
          });
          return s;
        });
        break;
    }
  }
}

// One line per route in registration order: method, path, need, name, authentication, body kind,
// project source. A GET on /p named n, for members with a required session and project_from
// "path", gives "GET /p member n required none path". The last column is "-" for needs that are
// not project roles.
std::string Router::table() const {
  std::string out;
  for (const auto& d : routes_) {
    const RouteEntry& r = d->route;
    const bool project_role = r.need == Need::member || r.need == Need::editor || r.need == Need::owner;
    out += method_name(r.method);
    out += ' ' + r.path + ' ' + std::string(need_name(r.need)) + ' ' + r.name + ' ' + auth_name(r.auth) + ' ' +
           body_name(r.method) + ' ' + (project_role ? r.project_from : std::string("-")) + '\n';
  }
  return out;
}

const ServerLimits& server_limits() { return g_limits; }

void install_common(Server& svr, const ServerLimits& limits) {
  g_limits = limits;
  svr.set_payload_max_length(limits.max_body);
  svr.set_drain_max_length(limits.max_drained);
  svr.set_max_connections_per_peer(limits.max_conns_per_peer);
  svr.set_too_large_handler([](const httplib::Request&, httplib::Response& res, std::size_t limit) {
    set_error(res, 413, default_error(413), "too_large", size_text(limit));
  });
  svr.set_read_timeout(30);
  svr.set_write_timeout(30);
  svr.set_keep_alive_max_count(1000);
  // Longer than a client that honours the Keep-Alive hint keeps an idle
  // socket, so the client, not the service, closes it: no reuse race.
  svr.set_keep_alive_timeout(20);

  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // A compressed body would be inflated before any size check.
    auto enc = lower_ascii(req.get_header_value("Content-Encoding"));
    // "identity" means no encoding at all, so it is accepted like a missing header.
    if (!enc.empty() && enc != "identity") {
      set_error(res, 415, default_error(415), "encoding", "");
      res.set_header("Connection", "close");
      return Server::HandlerResponse::Handled;
    }
    // A request with neither length nor chunks has an empty body, but the
    // library would wait for the peer to close before reading it as such.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
      const_cast<httplib::Request&>(req).set_header("Content-Length", "0");  // the request is ours to amend
    return Server::HandlerResponse::Unhandled;
  });

  // Preflights for every path: the page runs under another origin.
  svr.Options(".*", [](const httplib::Request&, httplib::Response& res, Exchange&) { res.status = 204; });

  // Failures that never reached a handler (unknown route, oversized or
  // unreadable request) still answer JSON.
  svr.set_error_handler(Server::Hook(
      [](const httplib::Request&, httplib::Response& res) {
        // A body already present comes from a handler or an earlier check, and replacing it would
        // lose its specific code and detail.
        if (res.body.empty())
          set_error(res, res.status, default_error(res.status),
                    res.status == 404 ? "no_route" : res.status == 413 ? "too_large" : "", "");
        return Server::HandlerResponse::Handled;
      }));

  // Catches what guarded() lets through: exceptions not derived from std::exception, and those it
  // rethrows once streaming has begun.
  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vellora-service: %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
    } catch (...) {
    }
    set_error(res, 500, default_error(500), "internal", "");
  });

  svr.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Vellora-Page");
    // Lets a browser reuse a preflight result for 600 seconds, ten minutes, before asking again.
    res.set_header("Access-Control-Max-Age", "600");
    // An answer that chose its own caching (the images) keeps it alone.
    if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
  });

  // Method, path (never the query: the event stream carries its token
  // there), status and time. Bodies are never logged, and path parts that
  // look like tokens are masked.
  // A request refused while it was read never reached its handler: its time is "-".
  svr.set_logger([](const httplib::Request& req, const httplib::Response& res, std::chrono::steady_clock::time_point started) {
    std::string took = "-";
    if (started != std::chrono::steady_clock::time_point{}) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1fms",
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      took = buf;
    }
    std::fprintf(stderr, "%s %s %s %d %s\n", now_iso().c_str(), req.method.c_str(),
                 mask_tokens(one_line(req.path)).c_str(), res.status, took.c_str());
  });
}

}  // namespace vs
