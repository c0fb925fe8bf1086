// The HTTP server: one event loop holds every connection (so a thousand
// open event streams cost sockets, not threads) and hands each request to a
// pool of workers, where the handlers may block on the database or on a
// password hash. Requests and answers keep the plain httplib types.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace vs {

struct EventStream;
class Exchange;

// An exchange whose handler let its worker go (to wait for a password hash,
// say). resume() runs `fn` on a worker with the request, its answer and the
// exchange, which is then written. Dropped without a resume, it answers 500.
class PendingExchange {
 public:
  using Rest = std::function<void(const httplib::Request&, httplib::Response&, Exchange&)>;
  virtual ~PendingExchange() = default;
  virtual void resume(Rest fn) = 0;
};

// A body sent while it is made, as HTTP chunks: a handler that got one writes
// its pieces through it and the answer ends when the handler returns. A writer
// ahead of its client waits, so what is held stays small.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // False once the client is gone: the rest need not be made.
  virtual bool write(std::string_view bytes) = 0;
};

// The exchange a handler answers, handed to it beside the request and the
// response: what else it may do with its answer. Valid while it runs.
class Exchange {
 public:
  // Lets the worker go: once the handler returns, its worker takes other
  // requests, and the answer waits for the pending exchange's resume().
  virtual std::shared_ptr<PendingExchange> suspend() = 0;
  // Once the answer's status and headers are set: they are sent at once. A
  // handler that fails after this cuts the answer short (no last chunk), so
  // that the client sees it incomplete, never as whole.
  virtual std::shared_ptr<BodyWriter> stream_answer() = 0;
  // True once the answer is under way.
  virtual bool streaming() const = 0;
  // What its route's admission holds for this exchange (null when it was
  // not asked).
  virtual const std::shared_ptr<void>& admission() const = 0;

 protected:
  ~Exchange() = default;
};

class Server {
 public:
  enum class HandlerResponse { Handled, Unhandled };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, Exchange&)>;
  using Hook = std::function<HandlerResponse(const httplib::Request&, httplib::Response&)>;
  // `started`: when a worker first took the exchange, suspensions included;
  // empty for a request refused while it was read.
  using Logger =
      std::function<void(const httplib::Request&, const httplib::Response&, std::chrono::steady_clock::time_point started)>;
  // Returns the stream to open, or null after writing a refusal into the response.
  using StreamOpener = std::function<std::shared_ptr<EventStream>(const httplib::Request&, httplib::Response&)>;

  Server();
  ~Server();

  // Whether a request of a route that has one may send a body above the
  // server's default limit (or of unknown length), asked from its header
  // before any of the body is read: true to read it up to the route's own
  // limit, `hold` then kept until its handler is done; false with the
  // refusal written into `res`. A smaller body goes to the handler unasked.
  using Admission = std::function<bool(const httplib::Request&, httplib::Response&, std::shared_ptr<void>& hold)>;

  // `max_body`: the largest body the route reads; 0 takes the server's
  // default. A larger one is refused before any of it is kept. With
  // `admit`, a body above the default is read only once admitted.
  void Get(const std::string& pattern, Handler h) { add("GET", pattern, std::move(h), 0); }
  void Post(const std::string& pattern, Handler h, std::size_t max_body = 0, Admission admit = {}) {
    add("POST", pattern, std::move(h), max_body, std::move(admit));
  }
  void Put(const std::string& pattern, Handler h, std::size_t max_body = 0, Admission admit = {}) {
    add("PUT", pattern, std::move(h), max_body, std::move(admit));
  }
  void Patch(const std::string& pattern, Handler h, std::size_t max_body = 0) { add("PATCH", pattern, std::move(h), max_body); }
  void Delete(const std::string& pattern, Handler h, std::size_t max_body = 0) { add("DELETE", pattern, std::move(h), max_body); }
  void Options(const std::string& pattern, Handler h) { add("OPTIONS", pattern, std::move(h), 0); }
  void Stream(const std::string& pattern, StreamOpener o);

  void set_pre_routing_handler(Hook h) { pre_routing_ = std::move(h); }
  void set_error_handler(Hook h) { error_ = std::move(h); }
  void set_exception_handler(std::function<void(const httplib::Request&, httplib::Response&, std::exception_ptr)> h) {
    exception_ = std::move(h);
  }
  void set_post_routing_handler(std::function<void(const httplib::Request&, httplib::Response&)> h) {
    post_routing_ = std::move(h);
  }
  void set_logger(Logger l) { logger_ = std::move(l); }
  // Fills the 413 of a body above its route's limit (`limit` bytes).
  void set_too_large_handler(std::function<void(const httplib::Request&, httplib::Response&, std::size_t limit)> h) {
    too_large_ = std::move(h);
  }

  // The body limit of routes that declare none, and of unknown routes.
  void set_payload_max_length(std::size_t n) { max_payload_ = n; }
  // A refused body up to this size is still read (and dropped) after the
  // 413, so that a client still sending sees the answer, not a reset.
  void set_drain_max_length(std::size_t n) { max_drained_ = n; }
  // Connections open at once from one address; the next ones get a 503.
  void set_max_connections_per_peer(int n) { max_per_peer_ = n; }
  void set_read_timeout(int secs) { read_timeout_ = secs; }
  void set_write_timeout(int secs) { write_timeout_ = secs; }
  void set_keep_alive_max_count(int n) { keep_alive_max_ = n; }
  void set_keep_alive_timeout(int secs) { keep_alive_timeout_ = secs; }
  void set_worker_count(int n) { workers_ = n; }

  // Returns the port, or -1.
  int bind_to_any_port(const std::string& host) { return bind(host, 0); }
  bool bind_to_port(const std::string& host, int port) { return bind(host, port) > 0; }
  // Runs the loop until stop() has drained it; false when the server could
  // not run. Every thread it started is joined when it returns.
  bool listen_after_bind();
  // From any thread, any number of times: accepting stops, idle connections
  // and event streams close, and requests already in a handler finish and
  // have their answers written; listen_after_bind() then returns.
  void stop();

  struct Impl;

  // Read by the connections.
  Hook pre_routing_, error_;
  std::function<void(const httplib::Request&, httplib::Response&, std::exception_ptr)> exception_;
  std::function<void(const httplib::Request&, httplib::Response&)> post_routing_;
  Logger logger_;
  std::function<void(const httplib::Request&, httplib::Response&, std::size_t)> too_large_;
  std::size_t max_payload_ = 1u << 20, max_drained_ = 64u << 20;
  int max_per_peer_ = 2048;
  int read_timeout_ = 30, write_timeout_ = 30, keep_alive_max_ = 1000, keep_alive_timeout_ = 20;
  int workers_ = 48;

 private:
  void add(const char* method, const std::string& pattern, Handler h, std::size_t max_body, Admission admit = {});
  int bind(const std::string& host, int port);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vs
