#include "server.hpp"

#include "events.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <malloc.h>
#include <sys/socket.h>

namespace vs {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Route {
  std::string method;
  std::regex re;
  Server::Handler h;
  std::size_t max_body;  // 0: the server's default
  Server::Admission admit;  // set: a body above the default is read only once admitted
};

struct StreamRoute {
  std::regex re;
  Server::StreamOpener open;
};

constexpr int kIoThreads = 4;
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyPadding = 64;
// A body is read in steps of at most this. Its buffer is reserved at the
// declared length but never written ahead of the bytes: fresh pages become
// resident only as bytes land in them, so a declared length alone costs no
// memory beyond the few kept buffers (BodyBuffers).
constexpr std::size_t kBodyStep = 256 * 1024;
// Seconds an idle kept-open connection stays open past the announced timeout.
// A client that honours the header has closed it long before; one whose loop
// was held up (a busy machine, a large body built in one go) may still send
// on it well past that second, and a request written onto a connection we
// closed gets no answer at all.
constexpr int kIdleMargin = 40;

// Slowest pace a body may keep overall (on top of the idle timeout): a
// 36 MiB push gets some twenty minutes, a 1 MiB one half a minute more.
constexpr std::size_t kMinBodyRate = 32 * 1024;  // bytes a second

// The buffers of large request bodies, kept for the next ones: a body read
// into fresh memory pays a page fault per 4 KiB, and on a virtual machine a
// 5 MB push's faults cost more than its parse and its merge together. Only
// so many bytes are kept; beyond them a buffer is freed as before.
class BodyBuffers {
 public:
  static constexpr std::size_t kSmallest = 256 * 1024;  // below this, malloc's own reuse does
  static constexpr std::size_t kMaxHeld = 64 * 1024 * 1024;

  // An empty string with room for `n` bytes.
  std::string take(std::size_t n) {
    std::string s;
    if (n >= kSmallest) {
      std::lock_guard lk(mu_);
      auto best = free_.end();
      for (auto it = free_.begin(); it != free_.end(); ++it)
        if (it->capacity() >= n && (best == free_.end() || it->capacity() < best->capacity())) best = it;
      if (best != free_.end()) {
        held_ -= best->capacity();
        s = std::move(*best);
        free_.erase(best);
      }
    }
    s.reserve(n);
    return s;
  }

  // Kept when there is room; otherwise left to its owner to free.
  void give(std::string& s) {
    const std::size_t cap = s.capacity();
    if (cap < kSmallest) return;
    std::lock_guard lk(mu_);
    if (held_ + cap > kMaxHeld) return;
    s.clear();
    held_ += cap;
    free_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
  std::size_t held_ = 0;
};

// Never destroyed: a request may outlive the server object that read it.
BodyBuffers& body_buffers() {
  static auto* pool = new BodyBuffers;
  return *pool;
}

// After a body this large, the memory its handler freed is handed back to
// the system: a burst of big pushes otherwise leaves the heap at its peak.
constexpr std::size_t kTrimAfter = 8 * 1024 * 1024;
std::atomic<void (*)()> g_after_large{nullptr};

// A request read whole, with what its route's admission holds for it.
struct Exchange : httplib::Request {
  std::shared_ptr<void> hold;
};

// A request whose body goes back to the pool when its last owner lets go,
// and whose admission ends with it.
std::shared_ptr<Exchange> new_request() {
  return std::shared_ptr<Exchange>(new Exchange, [](Exchange* r) {
    const bool large = r->body.capacity() >= kTrimAfter;
    body_buffers().give(r->body);
    std::string().swap(r->body);
    r->hold.reset();
    delete r;
    if (!large) return;
    if (auto f = g_after_large.load()) f();
    malloc_trim(0);
  });
}

class Conn;
// Ends the answer the running handler streams.
void end_streamed_answer(bool whole);

}  // namespace

struct Server::Impl {
  Server& srv;
  // Before the loop, so that a connection released with it still finds them.
  std::mutex mu;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  std::unordered_map<std::string, int> per_peer;
  std::atomic<bool> stopping{false};

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::unique_ptr<asio::thread_pool> pool;
  std::vector<Route> routes;
  std::vector<StreamRoute> streams;

  explicit Impl(Server& s) : srv(s) {}

  void accept();
  void begin_stop();
  // False when the peer already holds its share; the caller then refuses.
  bool enter(Conn* c, const std::shared_ptr<Conn>& sp, const std::string& peer);
  void leave(Conn* c, const std::string& peer);

  // The route a request header names, if any.
  const Route* route_of(const std::string& method, const std::string& path) const {
    const std::string& m = method == "HEAD" ? std::string("GET") : method;
    for (auto& r : routes)
      if (r.method == m && std::regex_match(path, r.re)) return &r;
    return nullptr;
  }

  // Runs on a worker: the hooks, the route, the error body and the log line,
  // in the order the handlers expect. False when the handler suspended the
  // exchange: its answer comes later.
  bool handle(Exchange& req, httplib::Response& res, bool& suspended) {
    bool routed = false, threw = false;
    try {
      if (srv.pre_routing_ && srv.pre_routing_(req, res) == HandlerResponse::Handled) {
        routed = true;
      } else {
        const std::string& m = req.method == "HEAD" ? std::string("GET") : req.method;
        for (auto& r : routes)
          if (r.method == m && std::regex_match(req.path, req.matches, r.re)) {
            routed = true;
            r.h(req, res);
            break;
          }
      }
    } catch (...) {
      routed = true;
      threw = true;
      if (!answer_streaming()) {
        if (srv.exception_) srv.exception_(req, res, std::current_exception());
        else res.status = 500;
      }
    }
    if (answer_streaming()) {
      end_streamed_answer(!threw);
      return false;
    }
    if (suspended) return false;
    if (res.status == -1) res.status = routed ? 200 : 404;
    finish(req, res);
    return true;
  }

  void finish(const httplib::Request& req, httplib::Response& res) {
    if (res.status >= 400 && srv.error_) srv.error_(req, res);
    if (srv.post_routing_) srv.post_routing_(req, res);
    if (srv.logger_) srv.logger_(req, res);
  }

  const StreamRoute* stream_route(const httplib::Request& req) {
    if (req.method != "GET") return nullptr;
    for (auto& s : streams)
      if (std::regex_match(req.path, s.re)) return &s;
    return nullptr;
  }
};

namespace {

class Conn;

// Keeps the loop running while an exchange is handled or suspended.
using Work = asio::executor_work_guard<asio::io_context::executor_type>;

// Between a handler that streams its answer (a worker) and its connection
// (the loop): pieces queued up to a bound, the writer waiting past it.
class Pipe final : public BodyWriter {
 public:
  static constexpr std::size_t kHeld = 256 * 1024;
  std::function<void()> wake;  // set before any write; posts to the connection

  bool write(std::string_view bytes) override {
    if (bytes.empty()) return true;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return gone_ || held_ < kHeld; });
      if (gone_) return false;
      pieces_.emplace_back(bytes);
      held_ += bytes.size();
    }
    wake();
    return true;
  }
  // The handler is done: `whole` when it ended without failing.
  void end(bool whole) {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      whole_ = whole;
    }
    wake();
  }
  // The connection failed or closed: a waiting writer gives up.
  void gone() {
    {
      std::lock_guard lk(mu_);
      gone_ = true;
    }
    cv_.notify_all();
  }
  // What the connection writes next; `ended` once nothing more will come.
  std::deque<std::string> take(bool& ended, bool& whole) {
    std::deque<std::string> out;
    {
      std::lock_guard lk(mu_);
      out.swap(pieces_);
      held_ = 0;
      ended = ended_;
      whole = whole_;
    }
    cv_.notify_all();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  std::size_t held_ = 0;
  bool ended_ = false, whole_ = false, gone_ = false;
};

// The exchange a worker is running, for suspend_exchange().
struct Running {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Exchange> req;
  std::shared_ptr<httplib::Response> res;
  bool head = false;
  bool suspended = false;
  std::shared_ptr<Work> work;
  std::shared_ptr<Pipe> pipe;  // set when the answer is streamed
};
thread_local Running* t_running = nullptr;

void end_streamed_answer(bool whole) { t_running->pipe->end(whole); }

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& impl, tcp::socket s, std::string addr, int port)
      : impl_(impl), srv_(impl.srv), stream_(std::move(s)), idle_(stream_.get_executor()), addr_(std::move(addr)),
        port_(port) {}
  ~Conn() {
    if (pipe_) pipe_->gone();
    impl_.leave(this, addr_);
  }

  void start() {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    read_header();
  }

  // On the connection's strand, once the server stops: what is only waiting
  // or still arriving closes now; an answer being made closes once written.
  void on_stop() {
    switch (state_) {
      case State::reading: return close();
      case State::streaming: return end_stream();
      case State::handling:
      case State::writing:
      case State::closed: return;
    }
  }

  // A peer past its share of connections is told so, without a handler hop.
  void refuse_busy() {
    static const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\nConnection: close\r\n"
        "Retry-After: 5\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 79\r\n\r\n"
        "{\"error\":\"trop de connexions ouvertes depuis cette adresse\",\"code\":\"too_many\"}";
    beast::error_code ec;
    auto& s = stream_.socket();
    s.non_blocking(true, ec);
    s.write_some(asio::buffer(answer), ec);
    close();
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }
  Server::Impl& impl() { return impl_; }

 private:
  enum class State { reading, handling, writing, streaming, closed };

  void read_header() {
    if (impl_.stopping) return close();
    state_ = State::reading;
    got_ = want_ = declared_ = 0;
    hold_.reset();
    parser_.emplace();
    // The route's limit is known once the header is: set there.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(kHeaderLimit);
    if (served_) {
      stream_.expires_never();
      idle_grace_ = false;
      between_requests_ = true;
      // Closed some seconds after the time the answer's Keep-Alive header
      // announces: a client whose own timer runs late (a busy loop) may still
      // send on it just past that time, and it must not find it closed.
      wait_idle(keep_alive_timeout() + kIdleMargin);
    } else {
      stream_.expires_after(std::chrono::seconds(read_timeout()));
    }
    http::async_read_header(stream_, buf_, *parser_, beast::bind_front_handler(&Conn::on_header, shared_from_this()));
  }

  // A connection kept open between requests closes once idle, unless the
  // next request has begun to arrive: that one is read as any other. The
  // stream's own timer would close it even with the request's bytes waiting
  // in the socket behind a busy loop, and the client, having sent them on
  // what it saw open, got no answer.
  void wait_idle(int seconds) {
    idle_.expires_after(std::chrono::seconds(seconds));
    idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->on_idle();
    });
  }
  void on_idle() {
    if (state_ != State::reading || !between_requests_) return;
    beast::error_code ec;
    const bool arriving = buf_.size() > 0 || (parser_ && parser_->got_some()) || stream_.socket().available(ec) > 0;
    if (arriving && !idle_grace_) {
      idle_grace_ = true;
      return wait_idle(read_timeout());
    }
    close();
  }

  void on_header(beast::error_code ec, std::size_t) {
    between_requests_ = false;
    idle_.cancel();
    if (ec) return refuse_or_close(ec);
    auto& msg = parser_->get();
    const std::string target(msg.target());
    const Route* route = impl_.route_of(std::string(msg.method_string()),
                                        httplib::detail::decode_url(target.substr(0, target.find('?')), false));
    limit_ = route && route->max_body ? route->max_body : srv_.max_payload_;
    parser_->body_limit(limit_);
    auto len = parser_->content_length();
    if (len && *len > limit_) {
      declared_ = *len;
      return early_answer(413);
    }
    // A large body is read only for a request its route admits, and that is
    // asked before any of it is: who may not send one is answered at once.
    if (route && route->admit && (!len || *len > srv_.max_payload_)) return admit(*route);
    begin_body();
  }

  // The admission runs on a worker (it may ask the store); nothing is read meanwhile.
  void admit(const Route& route) {
    auto req = std::make_shared<httplib::Request>();
    fill(*req, parser_->get(), false);
    if (auto len = parser_->content_length()) declared_ = *len;
    state_ = State::handling;
    stream_.expires_never();
    asio::post(*impl_.pool, [self = shared_from_this(), req, &route, work = asio::make_work_guard(impl_.ioc)] {
      auto res = std::make_shared<httplib::Response>();
      std::shared_ptr<void> hold;
      bool ok = false;
      try {
        std::regex_match(req->path, req->matches, route.re);
        ok = route.admit(*req, *res, hold);
      } catch (...) {
        ok = false;
        if (self->srv_.exception_) self->srv_.exception_(*req, *res, std::current_exception());
        else res->status = 500;
      }
      if (!ok) {
        if (res->status == -1) res->status = 500;
        self->impl_.finish(*req, *res);
      }
      asio::post(self->executor(), [self, ok, res, hold = std::move(hold)]() mutable {
        self->admitted(ok, res, std::move(hold));
      });
    });
  }

  void admitted(bool ok, const std::shared_ptr<httplib::Response>& res, std::shared_ptr<void> hold) {
    if (state_ == State::closed) return;
    if (!ok) {
      // Refused unread: the connection closes after the answer.
      keep_alive_ = false;
      refused_ = true;
      return write(res, false);
    }
    if (impl_.stopping) return close();
    state_ = State::reading;
    hold_ = std::move(hold);
    begin_body();
  }

  void begin_body() {
    // Whatever its pace, a body ends within a time its size allows.
    const std::size_t expected = parser_->content_length().value_or(limit_);
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(read_timeout()) +
                std::chrono::seconds(expected / kMinBodyRate);
    arm_read_timer();
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(cont), [self = shared_from_this()](beast::error_code e, std::size_t) {
        if (e) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  // The idle timeout, never past the body's deadline.
  void arm_read_timer() {
    auto idle = std::chrono::steady_clock::now() + std::chrono::seconds(read_timeout());
    stream_.expires_at(std::min(idle, deadline_));
  }

  // Piece by piece, so that the idle timeout is a time without progress.
  void read_body() {
    if (parser_->is_done()) return on_body({}, 0);
    auto len = parser_->content_length();
    if (len && !parser_->chunked()) return read_sized(static_cast<std::size_t>(*len));
    arm_read_timer();
    http::async_read_some(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->refuse_or_close(ec);
      self->read_body();
    });
  }

  // A body of known length goes straight into the message's string: large
  // reads, and no completion while the socket still holds data (a 5 MB push
  // in 64 KiB parser steps cost one thread hop and one timer re-arm each).
  // Its capacity is the declared length plus the padding a JSON parser reads,
  // taken once: growing by doubling copied and zero-filled a 5 MB body about
  // twice over, most of the I/O threads' time under many pushes.
  void read_sized(std::size_t n) {
    auto& body = parser_->get().body();
    body = body_buffers().take(n + kBodyPadding);
    want_ = n;
    got_ = 0;
    std::size_t have = std::min(n, buf_.size());
    grow(have);
    std::memcpy(body.data(), buf_.data().data(), have);
    buf_.consume(have);
    got_ = have;
    pump_body();
  }

  // Room for `more` bytes past those read, inside the reserved capacity and
  // left unwritten: the socket fills it, and untouched pages stay unmapped.
  void grow(std::size_t more) {
    auto& body = parser_->get().body();
    const std::size_t need = got_ + more;
    if (body.size() >= need) return;
    body.resize_and_overwrite(need, [](char*, std::size_t m) { return m; });
  }

  // The socket wakes its reader only once `bytes` have arrived (or the peer
  // closed): a 5 MB body then costs a score of completions, each a thread
  // hop, not one per segment. The non-blocking reads still take what is there.
  void low_water(std::size_t bytes) {
    const int v = static_cast<int>(bytes);
    if (v == low_water_) return;
    low_water_ = v;
    ::setsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v);
  }

  // Reads grow with what arrived: a sender that trickles is given little room.
  std::size_t step() const {
    return std::min({kBodyStep, want_ - got_, std::max<std::size_t>(16 * 1024, got_)});
  }

  void pump_body() {
    auto& body = parser_->get().body();
    const std::size_t n = want_;
    auto& sock = stream_.socket();
    beast::error_code ec;
    sock.non_blocking(true, ec);
    while (!ec && got_ < n) {
      grow(step());
      std::size_t k = sock.read_some(asio::buffer(body.data() + got_, body.size() - got_), ec);
      got_ += k;
    }
    if (got_ == n) {
      body.resize(n);
      low_water(1);
      return on_body({}, 0);
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close();
    body.resize(got_);
    grow(step());
    low_water(step());
    arm_read_timer();
    stream_.async_read_some(asio::buffer(body.data() + got_, body.size() - got_),
                            [self = shared_from_this()](beast::error_code e, std::size_t k) {
                              if (e) return self->close();
                              self->got_ += k;
                              self->parser_->get().body().resize(self->got_);
                              self->pump_body();
                            });
  }

  void refuse_or_close(beast::error_code ec) {
    if (ec == http::error::body_limit) return early_answer(413);
    if (ec == http::error::header_limit) return early_answer(414);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof || !parser_ || !parser_->got_some())
      return close();
    early_answer(400);
  }

  // An answer to a request that could not be read whole; the connection
  // closes after it.
  void early_answer(int status) {
    auto req = std::make_shared<httplib::Request>();
    if (parser_ && parser_->is_header_done()) fill(*req, parser_->get(), false);
    auto res = std::make_shared<httplib::Response>();
    res->status = status;
    keep_alive_ = false;
    refused_ = true;
    stream_.expires_never();
    state_ = State::handling;
    asio::post(*impl_.pool, [self = shared_from_this(), req, res, work = asio::make_work_guard(impl_.ioc), status] {
      if (status == 413 && self->srv_.too_large_) self->srv_.too_large_(*req, *res, self->limit_);
      self->impl_.finish(*req, *res);
      asio::post(self->executor(), [self, res] { self->write(res, false); });
    });
  }

  void fill(httplib::Request& req, http::request<http::string_body>& msg, bool with_body) {
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (auto& f : msg) req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    if (with_body) req.body = std::move(msg.body());
    auto q = req.target.find('?');
    req.path = httplib::detail::decode_url(req.target.substr(0, q), false);
    if (q != std::string::npos) httplib::detail::parse_query_text(req.target.substr(q + 1), req.params);
    req.remote_addr = addr_;
    req.remote_port = port_;
  }

  void on_body(beast::error_code ec, std::size_t) {
    if (ec) return refuse_or_close(ec);
    auto msg = parser_->release();
    keep_alive_ = msg.keep_alive();
    auto req = new_request();
    fill(*req, msg, true);
    req->hold = std::move(hold_);
    bool head = req->method == "HEAD";
    stream_.expires_never();  // a handler may take long (a large project, a password hash)
    state_ = State::handling;
    // The loop keeps running while a handler works, even when stopping.
    auto work = asio::make_work_guard(impl_.ioc);

    if (const StreamRoute* route = impl_.stream_route(*req)) {
      asio::post(*impl_.pool, [self = shared_from_this(), req, route, work] {
        auto res = std::make_shared<httplib::Response>();
        std::shared_ptr<EventStream> es;
        try {
          auto& srv = self->srv_;
          if (srv.pre_routing_ && srv.pre_routing_(*req, *res) == Server::HandlerResponse::Handled) {
            self->impl_.finish(*req, *res);
            asio::post(self->executor(), [self, res] { self->write(res, false); });
            return;
          }
          es = route->open(*req, *res);
        } catch (...) {
          if (self->srv_.exception_) self->srv_.exception_(*req, *res, std::current_exception());
          else res->status = 500;
        }
        if (!es) {
          if (res->status == -1) res->status = 500;
          self->impl_.finish(*req, *res);
          asio::post(self->executor(), [self, res] { self->write(res, false); });
          return;
        }
        res->status = 200;
        self->impl_.finish(*req, *res);
        asio::post(self->executor(), [self, res, es] { self->begin_stream(*res, es); });
      });
      return;
    }

    asio::post(*impl_.pool, [self = shared_from_this(), req, head, work]() mutable {
      auto res = std::make_shared<httplib::Response>();
      Running run{self, req, res, head, false, std::make_shared<Work>(work), nullptr};
      t_running = &run;
      bool done = self->impl_.handle(*req, *res, run.suspended);
      t_running = nullptr;
      // What the request holds (a big body, its admission) is let go before
      // the answer leaves: its client hears of it once the memory is back.
      run.req.reset();
      req.reset();
      if (done) asio::post(self->executor(), [self, res, head] { self->write(res, head); });
    });
  }

 public:
  // The rest of a suspended exchange, on a worker.
  void resume(const std::shared_ptr<Exchange>& req, const std::shared_ptr<httplib::Response>& res, bool head,
              std::shared_ptr<Work> work, std::function<void(const httplib::Request&, httplib::Response&)> fn) {
    asio::post(*impl_.pool, [self = shared_from_this(), req = req, res, head, work, fn = std::move(fn)]() mutable {
      // The rest may suspend the exchange again (a second hash).
      Running run{self, req, res, head, false, work, nullptr};
      t_running = &run;
      bool threw = false;
      try {
        fn(*req, *res);
      } catch (...) {
        threw = true;
        if (run.pipe) {
        } else if (self->srv_.exception_) {
          self->srv_.exception_(*req, *res, std::current_exception());
        } else {
          res->status = 500;
        }
      }
      t_running = nullptr;
      if (run.pipe) return run.pipe->end(!threw);
      if (run.suspended) return;
      if (res->status == -1) res->status = 200;
      self->impl_.finish(*req, *res);
      fn = nullptr;  // what it held (a push slot, say) goes with the request
      run.req.reset();
      req.reset();
      asio::post(self->executor(), [self, res, head] { self->write(res, head); });
    });
  }

  // A streamed answer: `head` is its status line and headers but those of
  // the connection, the body the pipe's pieces as chunks.
  void begin_chunked(std::string head, std::shared_ptr<Pipe> pipe, bool head_only) {
    if (state_ == State::closed) return pipe->gone();
    state_ = State::writing;
    ++served_;
    chunk_close_ = !keep_alive_ || impl_.stopping || served_ >= keep_alive_max();
    head += chunk_close_ ? "Connection: close\r\n"
                         : "Connection: keep-alive\r\nKeep-Alive: timeout=" + std::to_string(keep_alive_timeout()) +
                               ", max=" + std::to_string(keep_alive_max() - served_) + "\r\n";
    head += "Transfer-Encoding: chunked\r\n\r\n";
    chunk_out_ = std::move(head);
    chunk_head_only_ = head_only;
    pipe_ = std::move(pipe);
    pump();
  }

  // On the strand: what the pipe holds goes out, one write at a time.
  void pump() {
    if (!pipe_ || chunk_writing_) return;
    bool ended = false, whole = false;
    for (auto& piece : pipe_->take(ended, whole)) {
      if (chunk_head_only_) continue;
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      chunk_out_ += size;
      chunk_out_ += piece;
      chunk_out_ += "\r\n";
    }
    // A cut answer has no last chunk: the client cannot take it for whole.
    if (ended && whole && !chunk_head_only_) chunk_out_ += "0\r\n\r\n";
    if (chunk_out_.empty()) {
      if (ended) end_chunked(whole);
      return;
    }
    chunk_writing_ = true;
    chunk_sending_.swap(chunk_out_);
    chunk_out_.clear();
    stream_.expires_after(std::chrono::seconds(write_timeout()));
    asio::async_write(stream_, asio::buffer(chunk_sending_), [self = shared_from_this(), ended, whole](beast::error_code ec, std::size_t) {
      self->chunk_writing_ = false;
      self->chunk_sending_.clear();
      if (ec) {
        self->pipe_->gone();
        self->pipe_.reset();
        return self->close();
      }
      if (ended) return self->end_chunked(whole);
      self->pump();
    });
  }

  void end_chunked(bool whole) {
    pipe_.reset();
    std::string().swap(chunk_sending_);
    if (!whole || chunk_close_ || impl_.stopping) return close();
    read_header();
  }

 private:

  void write(const std::shared_ptr<httplib::Response>& res, bool head) {
    if (state_ == State::closed) return;
    state_ = State::writing;
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(11);
    out->result(static_cast<unsigned>(res->status));
    for (auto& [k, v] : res->headers) out->insert(k, v);
    ++served_;
    bool close = !keep_alive_ || impl_.stopping || served_ >= keep_alive_max() ||
                 beast::iequals(res->get_header_value("Connection"), "close");
    out->erase(http::field::connection);
    out->keep_alive(!close);
    if (!close)
      out->set(http::field::keep_alive,
               "timeout=" + std::to_string(keep_alive_timeout()) + ", max=" + std::to_string(keep_alive_max() - served_));
    const int st = res->status;
    if (st == 204 || st == 304 || (st >= 100 && st < 200)) {
      res->body.clear();
    } else {
      out->body() = std::move(res->body);
      out->prepare_payload();
      if (head) out->body().clear();
    }
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*out);
    if (head) sr->split(true);
    write_some(out, sr, head, close);
  }

  // As the reads: the write timeout is a time without progress.
  void write_some(const std::shared_ptr<http::response<http::string_body>>& out,
                  const std::shared_ptr<http::response_serializer<http::string_body>>& sr, bool head, bool close) {
    stream_.expires_after(std::chrono::seconds(write_timeout()));
    http::async_write_some(stream_, *sr, [self = shared_from_this(), out, sr, head, close](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (head ? !sr->is_header_done() : !sr->is_done()) return self->write_some(out, sr, head, close);
      if (self->refused_) return self->linger();
      if (close || self->impl_.stopping) return self->close();
      self->read_header();
    });
  }

  // After a refused body: the answer is out, the connection half-closed, and
  // what the client still sends of its body read and dropped (up to a
  // bound, within its deadline), so that it reads the answer, not a reset.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || impl_.stopping) return close();
    std::size_t left = std::min(declared_, srv_.max_drained_);
    left = left > got_ ? left - got_ : 0;
    if (declared_ == 0) left = srv_.max_payload_;  // no length said: a short while
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(read_timeout()) +
                       std::chrono::seconds(left / kMinBodyRate);
    drain(left, until);
  }

  void drain(std::size_t left, std::chrono::steady_clock::time_point until) {
    if (left == 0) return close();
    state_ = State::reading;
    // Dropped in large reads: a sender that goes on costs few wake-ups.
    if (!drain_buf_) drain_buf_ = std::make_unique<char[]>(kDrainStep);
    stream_.expires_at(std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(read_timeout())));
    stream_.async_read_some(asio::buffer(drain_buf_.get(), kDrainStep), [self = shared_from_this(), left, until](beast::error_code e, std::size_t k) {
      if (e) return self->close();
      self->drain(left > k ? left - k : 0, until);
    });
  }

  // The stream's answer has no length: it lasts until either side closes.
  void begin_stream(const httplib::Response& res, const std::shared_ptr<EventStream>& es) {
    if (state_ == State::closed) {
      es->close();
      return;
    }
    state_ = State::streaming;
    es_ = es;
    out_ = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nConnection: close\r\n";
    for (auto& [k, v] : res.headers)
      if (!beast::iequals(k, "Content-Type") && !beast::iequals(k, "Connection") && !beast::iequals(k, "Content-Length"))
        out_ += k + ": " + v + "\r\n";
    out_ += "\r\n";
    std::weak_ptr<Conn> weak = shared_from_this();
    es->wake = [weak] {
      if (auto self = weak.lock()) asio::post(self->executor(), [self] { self->flush(); });
    };
    es->push(": ok\n\n");
    event_hub().add(es);
    write_stream_chunk();
    if (impl_.stopping) return end_stream();
    watch();
  }

  void flush() {
    if (writing_ || !es_ || ended_) return;
    std::deque<std::string> frames;
    bool open = es_->take(frames);
    if (frames.empty()) {
      if (!open) end_stream();
      return;
    }
    for (auto& f : frames) out_ += f;
    write_stream_chunk();
  }

  void write_stream_chunk() {
    while (!out_.empty() && !ended_) {
      sending_.swap(out_);
      out_.clear();
      // Most frames fit the socket's buffer at once: written here, they cost
      // no completion handler (a wide fan-out makes thousands a second).
      beast::error_code ec;
      auto& sock = stream_.socket();
      sock.non_blocking(true, ec);
      std::size_t n = ec ? 0 : sock.write_some(asio::buffer(sending_), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return end_stream();
      if (n == sending_.size()) {
        sending_.clear();
        drain_frames();
        continue;
      }
      sending_.erase(0, n);
      writing_ = true;
      stream_.expires_after(std::chrono::seconds(write_timeout()));
      asio::async_write(stream_, asio::buffer(sending_), [self = shared_from_this()](beast::error_code e, std::size_t) {
        self->writing_ = false;
        self->sending_.clear();
        if (e) return self->end_stream();
        self->stream_.expires_never();
        self->flush();
      });
      return;
    }
  }

  // Frames queued meanwhile join the next write.
  void drain_frames() {
    std::deque<std::string> frames;
    bool open = es_->take(frames);
    for (auto& f : frames) out_ += f;
    if (!open && out_.empty()) end_stream();
  }

  // A stream's client sends nothing more: a read ends only when it leaves.
  void watch() {
    stream_.socket().async_read_some(asio::buffer(watch_buf_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->end_stream();
      self->watch();
    });
  }

  void end_stream() {
    if (ended_) return;
    ended_ = true;
    if (es_) {
      es_->close();
      event_hub().remove(es_.get());
    }
    close();
  }

  void close() {
    state_ = State::closed;
    idle_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  int read_timeout() const { return srv_.read_timeout_; }
  int write_timeout() const { return srv_.write_timeout_; }
  int keep_alive_timeout() const { return srv_.keep_alive_timeout_; }
  int keep_alive_max() const { return srv_.keep_alive_max_; }

  Server::Impl& impl_;
  Server& srv_;
  beast::tcp_stream stream_;
  asio::steady_timer idle_;  // between requests on a kept-open connection
  bool idle_grace_ = false, between_requests_ = false;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string addr_;
  int port_ = -1;
  int served_ = 0;
  State state_ = State::reading;
  std::size_t limit_ = 0;     // body limit of the request being read
  std::size_t declared_ = 0;  // its Content-Length, when refused for it
  std::size_t want_ = 0;      // length of a sized body
  std::size_t got_ = 0;       // bytes of it read so far
  int low_water_ = 1;         // the socket's SO_RCVLOWAT
  std::chrono::steady_clock::time_point deadline_;
  bool keep_alive_ = true, refused_ = false;
  std::shared_ptr<void> hold_;  // what the admission of the body being read holds
  static constexpr std::size_t kDrainStep = 64 * 1024;
  std::unique_ptr<char[]> drain_buf_;

  std::shared_ptr<Pipe> pipe_;
  std::string chunk_out_, chunk_sending_;
  bool chunk_writing_ = false, chunk_close_ = false, chunk_head_only_ = false;

  std::shared_ptr<EventStream> es_;
  std::string out_, sending_;
  bool writing_ = false, ended_ = false;
  std::array<char, 256> watch_buf_{};
};

class Pending final : public PendingExchange {
 public:
  explicit Pending(const Running& r) : conn_(r.conn), req_(r.req), res_(r.res), head_(r.head), work_(r.work) {}
  ~Pending() override {
    if (conn_)
      conn_->resume(req_, res_, head_, work_, [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  }
  void resume(std::function<void(const httplib::Request&, httplib::Response&)> fn) override {
    if (!conn_) return;
    auto conn = std::move(conn_);
    conn_.reset();
    conn->resume(req_, res_, head_, work_, std::move(fn));
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Exchange> req_;
  std::shared_ptr<httplib::Response> res_;
  bool head_;
  std::shared_ptr<Work> work_;
};

}  // namespace

bool Server::Impl::enter(Conn* c, const std::shared_ptr<Conn>& sp, const std::string& peer) {
  std::lock_guard lk(mu);
  if (stopping) return false;
  int& n = per_peer[peer];
  if (n >= srv.max_per_peer_) return false;
  ++n;
  conns.emplace(c, sp);
  return true;
}

void Server::Impl::leave(Conn* c, const std::string& peer) {
  std::lock_guard lk(mu);
  if (!conns.erase(c)) return;
  auto it = per_peer.find(peer);
  if (it != per_peer.end() && --it->second <= 0) per_peer.erase(it);
}

bool answer_streaming() { return t_running && t_running->pipe; }

const std::shared_ptr<void>& exchange_admission() {
  static const std::shared_ptr<void> none;
  return t_running && t_running->req ? t_running->req->hold : none;
}

std::shared_ptr<BodyWriter> stream_answer() {
  if (!t_running || t_running->suspended || t_running->pipe) throw std::logic_error("no answer to stream");
  auto& run = *t_running;
  auto& res = *run.res;
  if (res.status == -1) res.status = 200;
  run.conn->impl().finish(*run.req, res);
  const auto status = static_cast<unsigned>(res.status);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  for (auto& [k, v] : res.headers)
    if (!beast::iequals(k, "Connection") && !beast::iequals(k, "Content-Length") && !beast::iequals(k, "Transfer-Encoding") &&
        !beast::iequals(k, "Keep-Alive"))
      head += k + ": " + v + "\r\n";
  auto pipe = std::make_shared<Pipe>();
  // The connection lives while the pipe does: once the handler is done, no
  // read or write may be pending when the last pieces come.
  auto ex = run.conn->executor();
  pipe->wake = [conn = run.conn, ex] { asio::post(ex, [conn] { conn->pump(); }); };
  run.pipe = pipe;
  asio::post(ex, [conn = run.conn, head = std::move(head), pipe, head_only = run.head]() mutable {
    conn->begin_chunked(std::move(head), std::move(pipe), head_only);
  });
  return pipe;
}

std::shared_ptr<PendingExchange> suspend_exchange() {
  if (!t_running || t_running->suspended) throw std::logic_error("no exchange to suspend");
  t_running->suspended = true;
  return std::make_shared<Pending>(*t_running);
}

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping) return;
    if (!ec) {
      beast::error_code e;
      auto ep = socket.remote_endpoint(e);
      std::string addr = e ? std::string() : ep.address().to_string();
      int port = e ? -1 : ep.port();
      auto conn = std::make_shared<Conn>(*this, std::move(socket), addr, port);
      if (enter(conn.get(), conn, addr)) {
        asio::post(conn->executor(), [conn] { conn->start(); });
      } else if (stopping) {
        asio::post(conn->executor(), [conn] { conn->on_stop(); });
      } else {
        asio::post(conn->executor(), [conn] { conn->refuse_busy(); });
      }
      accept();
      return;
    }
    // Out of descriptors, say: try again shortly rather than spin.
    retry.expires_after(std::chrono::milliseconds(50));
    retry.async_wait([this](beast::error_code e) {
      if (!e && !stopping) accept();
    });
  });
}

void Server::Impl::begin_stop() {
  beast::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lk(mu);
    for (auto& [p, w] : conns)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) asio::post(c->executor(), [c] { c->on_stop(); });
}

Server::Server() : impl_(std::make_unique<Impl>(*this)) {}

void Server::set_after_large_body(void (*f)()) { g_after_large = f; }
Server::~Server() = default;

void Server::add(const char* method, const std::string& pattern, Handler h, std::size_t max_body, Admission admit) {
  impl_->routes.push_back(Route{method, std::regex(pattern), std::move(h), max_body, std::move(admit)});
}

void Server::Stream(const std::string& pattern, StreamOpener o) {
  impl_->streams.push_back(StreamRoute{std::regex(pattern), std::move(o)});
}

int Server::bind(const std::string& host, int port) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(host == "localhost" ? std::string("127.0.0.1") : host, ec);
  if (ec) return -1;
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return -1;
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) return -1;
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return -1;
  return a.local_endpoint().port();
}

// The loop runs until nothing is left to do: once stopping, that is when the
// last connection has closed and no handler holds work.
bool Server::listen_after_bind() {
  if (!impl_->acceptor.is_open()) return false;
  impl_->pool = std::make_unique<asio::thread_pool>(workers_);
  impl_->accept();
  std::vector<std::thread> threads;
  for (int i = 1; i < kIoThreads; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
  impl_->pool->join();
  return true;
}

void Server::stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping.exchange(true)) return;
  }
  asio::post(impl_->ioc, [this] { impl_->begin_stop(); });
}

}  // namespace vs
