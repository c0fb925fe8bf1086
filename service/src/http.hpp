// The HTTP side shared by every resource: the route table, JSON bodies,
// typed field reads, error answers, CORS and the request log.
#pragma once

#include "server.hpp"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vs {

using Json = nlohmann::ordered_json;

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

class Ctx {
 public:
  Ctx(const httplib::Request& req, httplib::Response& res) : req(req), res(res) {}

  const httplib::Request& req;
  httplib::Response& res;
  Json body = Json::object();          // an empty body reads as {}
  std::optional<Principal> principal;  // set when the bearer is valid

  // The caller's account; 401 when the token is missing or refused.
  const Principal& me() const;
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
};

enum class Auth {
  none,      // the bearer is not read
  optional,  // read when valid, never refused
  required,  // 401 without a valid one
};

using Handler = std::function<void(Ctx&)>;
using Authenticator = std::function<std::optional<Principal>(const httplib::Request&)>;

class Router {
 public:
  explicit Router(Server& svr) : svr_(svr) {}
  void set_authenticator(Authenticator a) { auth_ = std::move(a); }

  // `pattern` is a full path regex such as "/api/projects/([^/]+)".
  void get(const std::string& pattern, Auth auth, Handler h);
  void post(const std::string& pattern, Auth auth, Handler h);
  void put(const std::string& pattern, Auth auth, Handler h);
  void patch(const std::string& pattern, Auth auth, Handler h);
  void del(const std::string& pattern, Auth auth, Handler h);
  // The body is left to the handler (`req.body`), checked only for size:
  // for large documents parsed by the handler itself.
  void post_raw(const std::string& pattern, Auth auth, Handler h);
  void put_raw(const std::string& pattern, Auth auth, Handler h);
  // A server-sent event stream: `open` checks the request (failing as any
  // handler does) and answers the stream, which is then fed by the hub.
  void stream(const std::string& pattern, std::function<std::shared_ptr<EventStream>(Ctx&)> open);

 private:
  enum class Body { none, json, raw };
  Server::Handler wrap(Auth auth, Handler h, Body body);
  Server& svr_;
  Authenticator auth_;
};

struct ServerLimits {
  std::size_t max_body = 36u << 20;  // room for 32 MiB projects, below 40 MiB
  // Bodies of the project routes (a push or a creation): a whole book.
  std::size_t max_project_body = 128u << 20;
  // Bodies up to this size are still read whole before the 413, so that the
  // client gets the answer instead of a connection cut mid-upload.
  std::size_t max_drained = 64u << 20;
  std::size_t max_depth = 256;       // nesting of arrays and objects
};

// Error answers, CORS, preflights, the request log and the limits.
void install_common(Server& svr, const ServerLimits& limits);

}  // namespace vs
