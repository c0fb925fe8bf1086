// The HTTP side shared by every resource: the route table, JSON bodies,
// typed field reads, error answers, CORS and the request log.
#pragma once

#include "db.hpp"
#include "server.hpp"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vs {

using Json = nlohmann::ordered_json;

// JSON text of values that may hold stored text: bytes that are not UTF-8
// become U+FFFD instead of failing the whole answer.
inline std::string dump_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Thrown by handlers; becomes {error, detail?, code?} with the status.
struct HttpError {
  int status;
  std::string error;
  std::string code;
  std::string detail;
};

[[noreturn]] void fail(int status, std::string error, std::string code = {}, std::string detail = {});

// The signed-in account behind a request's bearer token.
struct Principal {
  std::string user_id;
  std::string email;
  std::string account_type;
  std::string session_hash;
  // The page instance the request comes from (X-Vellora-Page), empty for
  // pages that do not say: what it was served is kept apart from the
  // session's other pages.
  std::string page;
};

// A member's role on a project.
enum class Role { owner, editor, viewer };

class Ctx {
 public:
  Ctx(const httplib::Request& req, httplib::Response& res, Exchange* exchange = nullptr)
      : req(req), res(res), exchange(exchange) {}

  const httplib::Request& req;
  httplib::Response& res;
  // The exchange the server handed the handler; null where none runs (a
  // large body's admission, an event stream's opening).
  Exchange* exchange;
  Json body = Json::object();          // an empty body reads as {}
  std::optional<Principal> principal;  // set when the bearer is valid
  // What the route's role check found: the caller's role on the project of
  // a project route, and whether the account is an administrator (read by
  // the trainer and administrator checks).
  std::optional<Role> role;
  bool admin = false;

  // This exchange's connection, lent on first use.
  Db& db() { return conn_.get(); }
  // The role the check found; only on routes that check one.
  Role checked_role() const;

  // The caller's account; 401 when the token is missing or refused.
  const Principal& me() const;
  // What the route's admission returned for this request's large body;
  // null when its body was small enough not to be asked.
  const std::shared_ptr<void>& admitted() const;
  // A path part captured by the route pattern, already URI-decoded.
  std::string param(std::size_t i) const { return req.matches[i].str(); }

  void json(const Json& j, int status = 200);
  void raw_json(std::string text, int status = 200);  // text already JSON
  void no_content();

  // Field reads of the JSON body. Absent and null count as absent; any
  // other wrong type answers 400 naming the field.
  std::optional<std::string> opt_string(const char* key) const;
  std::string need_string(const char* key) const;  // 400 when absent
  std::optional<bool> opt_bool(const char* key) const;
  const Json* opt_field(const char* key) const;  // present and not null

  // Lets the worker go: the handler returns, and the answer is made when the
  // function returned is called (once) with the rest of the work, which runs
  // on a worker in a context like this one (same principal and body), its
  // errors answered as any handler's.
  using Resume = std::function<void(std::function<void(Ctx&)>)>;
  Resume suspend();

 private:
  friend class Router;
  DbLease conn_;
};

// A JSON answer written while it is made, in steps of some tens of KiB, so
// that a large answer is never held whole. Begun with the status (the headers
// go at once); a failure after that cuts the answer short. Writes after the
// client left are dropped, and `gone()` says so.
class JsonOut {
 public:
  explicit JsonOut(Ctx& c, int status = 200);
  ~JsonOut();
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;
  JsonOut& raw(std::string_view json);  // text already JSON
  JsonOut& value(const Json& j);
  JsonOut& key(std::string_view k);     // "k": (escaped)
  // Sends what is gathered; the answer ends when the handler returns.
  void flush();
  bool gone() const { return gone_; }

 private:
  std::shared_ptr<BodyWriter> w_;
  std::string buf_;
  bool gone_ = false;
};

enum class Auth {
  none,      // the bearer is not read
  optional,  // read when valid, never refused
  required,  // 401 without a valid one
};

using Handler = std::function<void(Ctx&)>;
using Authenticator = std::function<std::optional<Principal>(Db&, const httplib::Request&)>;
// A route's admission of a large body (see Server::Admission): runs with the
// principal read and the role checked, and refuses by failing as a handler
// does. What it returns is held until the handler is done (Ctx::admitted).
using Admit = std::function<std::shared_ptr<void>(Ctx&)>;
using StreamOpen = std::function<std::shared_ptr<EventStream>(Ctx&)>;

// The role a route asks of its caller, checked before its handler runs.
enum class Need {
  none,     // no role (the sign-in alone, as Auth says)
  member,   // any member of the project
  editor,   // the project's owner or an editor
  owner,    // the project's owner
  trainer,  // a publisher's account, or an administrator
  admin,    // an administrator
};
std::string_view need_name(Need n);

enum class Method { get, post, put, patch, del, post_raw, put_raw, stream };

// The project a project role is checked on: the first path part unless the
// route says otherwise.
using ProjectOf = std::function<std::string(Ctx&)>;

struct RouteEntry {
  Method method;
  std::string path;  // a full path regex such as "/api/projects/([^/]+)"
  Auth auth;
  Need need;
  std::string name;
  Handler handler = {};
  // The route's body limit in bytes; 0 is ServerLimits::max_body.
  std::size_t max_body = 0;
  // Raw routes: a body above ServerLimits::max_body (or of unknown length)
  // is read only once admitted, asked before any of it is read.
  Admit admit = {};
  ProjectOf project = {};
  // A check of the route's own in place of the one its Need names, still
  // printed under that Need (a push lets a former writer through).
  Handler check = {};
  // Stream routes: checks the request (failing as any handler does) and
  // answers the stream, which is then fed by the hub.
  StreamOpen open = {};
  // What `project` reads the project from, as the table prints it.
  std::string project_from = "path";
};

// The role check the dispatcher runs on a route's caller (see roles.hpp).
using AccessCheck = std::function<void(Ctx&, const RouteEntry&)>;

class Router {
 public:
  explicit Router(Server& svr) : svr_(svr) {}
  void set_authenticator(Authenticator a) { auth_ = std::move(a); }
  void set_access_check(AccessCheck a) { access_ = std::move(a); }

  // A family's routes, dispatched with the authenticator and check set
  // before. GET routes read no body, raw ones leave it to the handler
  // (`req.body`, large documents it parses itself), the others read it as
  // a JSON object. The routes outlive the router.
  void add(std::vector<RouteEntry> routes);
  // The table of every route added, one per line: method, path, role,
  // handler, then the sign-in, the body it reads and, for a project role,
  // where the project comes from ("-" otherwise).
  std::string table() const;

 private:
  struct Dispatch;
  Server& svr_;
  Authenticator auth_;
  AccessCheck access_;
  std::vector<std::shared_ptr<const Dispatch>> routes_;
};

struct ServerLimits {
  // Body limit of routes that declare none, and of unknown routes.
  std::size_t max_body = 1u << 20;
  std::size_t max_project_body = 128u << 20;  // project pushes and creations: a whole book
  // A refused body up to this size is still read (and dropped) after the
  // 413, so that the client gets the answer instead of a connection cut.
  std::size_t max_drained = 64u << 20;
  std::size_t max_depth = 256;       // nesting of arrays and objects
  int max_conns_per_peer = 2048;     // connections open at once from one address
};

// Error answers, CORS, preflights, the request log and the limits.
void install_common(Server& svr, const ServerLimits& limits);
// The limits install_common was given (route families read theirs).
const ServerLimits& server_limits();

}  // namespace vs
