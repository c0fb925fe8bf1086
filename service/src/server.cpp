#include "server.hpp"

#include "events.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstring>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>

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
};

struct StreamRoute {
  std::regex re;
  Server::StreamOpener open;
};

constexpr int kIoThreads = 4;
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyPadding = 64;

}  // namespace

struct Server::Impl {
  Server& srv;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::unique_ptr<asio::thread_pool> pool;
  std::vector<Route> routes;
  std::vector<StreamRoute> streams;

  explicit Impl(Server& s) : srv(s) {}

  void accept();

  // Runs on a worker: the hooks, the route, the error body and the log line,
  // in the order the handlers expect. False when the handler suspended the
  // exchange: its answer comes later.
  bool handle(httplib::Request& req, httplib::Response& res, bool& suspended) {
    bool routed = false;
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
      if (srv.exception_) srv.exception_(req, res, std::current_exception());
      else res.status = 500;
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

// The exchange a worker is running, for suspend_exchange().
struct Running {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<httplib::Request> req;
  std::shared_ptr<httplib::Response> res;
  bool head = false;
  bool suspended = false;
};
thread_local Running* t_running = nullptr;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& impl, tcp::socket s) : impl_(impl), srv_(impl.srv), stream_(std::move(s)) {}

  void start() {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      addr_ = ep.address().to_string();
      port_ = ep.port();
    }
    stream_.socket().set_option(tcp::no_delay(true), ec);
    read_header();
  }

 private:
  void read_header() {
    parser_.emplace();
    parser_->body_limit(srv_limits_payload());
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(std::chrono::seconds(served_ ? keep_alive_timeout() : read_timeout()));
    http::async_read_header(stream_, buf_, *parser_, beast::bind_front_handler(&Conn::on_header, shared_from_this()));
  }

  void on_header(beast::error_code ec, std::size_t) {
    if (ec) return refuse_or_close(ec);
    stream_.expires_after(std::chrono::seconds(read_timeout()));
    auto& msg = parser_->get();
    if (beast::iequals(msg[http::field::expect], "100-continue")) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(cont), [self = shared_from_this()](beast::error_code e, std::size_t) {
        if (e) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  // Piece by piece, so that the timeout is a time without progress, never a
  // bound on a large upload over a slow link.
  void read_body() {
    if (parser_->is_done()) return on_body({}, 0);
    auto len = parser_->content_length();
    if (len && !parser_->chunked()) {
      // The limit was checked against the header already; checked again so
      // that a body is never sized past it.
      if (*len > srv_limits_payload()) return early_answer(413);
      return read_sized(static_cast<std::size_t>(*len));
    }
    stream_.expires_after(std::chrono::seconds(read_timeout()));
    http::async_read_some(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->refuse_or_close(ec);
      self->read_body();
    });
  }

  // A body of known length goes straight into the message's string: large
  // reads, and no completion while the socket still holds data (a 5 MB push
  // in 64 KiB parser steps cost one thread hop and one timer re-arm each).
  void read_sized(std::size_t n) {
    auto& body = parser_->get().body();
    body.clear();
    body.reserve(n + kBodyPadding);  // lets a JSON parser read it in place
    body.resize(n);
    std::size_t have = std::min(n, buf_.size());
    std::memcpy(body.data(), buf_.data().data(), have);
    buf_.consume(have);
    got_ = have;
    pump_body();
  }

  void pump_body() {
    auto& body = parser_->get().body();
    const std::size_t n = body.size();
    auto& sock = stream_.socket();
    beast::error_code ec;
    sock.non_blocking(true, ec);
    while (!ec && got_ < n) {
      std::size_t k = sock.read_some(asio::buffer(body.data() + got_, n - got_), ec);
      got_ += k;
    }
    if (got_ == n) return on_body({}, 0);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close();
    // The timeout is still a time without progress: re-armed on every read.
    stream_.expires_after(std::chrono::seconds(read_timeout()));
    stream_.async_read_some(asio::buffer(body.data() + got_, n - got_),
                            [self = shared_from_this()](beast::error_code e, std::size_t k) {
                              if (e) return self->close();
                              self->got_ += k;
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
    asio::post(*impl_.pool, [self = shared_from_this(), req, res] {
      self->impl_.finish(*req, *res);
      asio::post(self->stream_.get_executor(), [self, res] { self->write(res, false); });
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
    auto req = std::make_shared<httplib::Request>();
    fill(*req, msg, true);
    bool head = req->method == "HEAD";
    stream_.expires_never();  // a handler may take long (a large project, a password hash)

    if (const StreamRoute* route = impl_.stream_route(*req)) {
      asio::post(*impl_.pool, [self = shared_from_this(), req, route] {
        auto res = std::make_shared<httplib::Response>();
        std::shared_ptr<EventStream> es;
        try {
          auto& srv = self->srv_;
          if (srv.pre_routing_ && srv.pre_routing_(*req, *res) == Server::HandlerResponse::Handled) {
            self->impl_.finish(*req, *res);
            asio::post(self->stream_.get_executor(), [self, res] { self->write(res, false); });
            return;
          }
          es = route->open(*req, *res);
        } catch (...) {
          if (self->srv_exception()) self->srv_exception()(*req, *res, std::current_exception());
          else res->status = 500;
        }
        if (!es) {
          if (res->status == -1) res->status = 500;
          self->impl_.finish(*req, *res);
          asio::post(self->stream_.get_executor(), [self, res] { self->write(res, false); });
          return;
        }
        res->status = 200;
        self->impl_.finish(*req, *res);
        asio::post(self->stream_.get_executor(), [self, res, es] { self->begin_stream(*res, es); });
      });
      return;
    }

    asio::post(*impl_.pool, [self = shared_from_this(), req, head] {
      auto res = std::make_shared<httplib::Response>();
      Running run{self, req, res, head};
      t_running = &run;
      bool done = self->impl_.handle(*req, *res, run.suspended);
      t_running = nullptr;
      if (done) asio::post(self->stream_.get_executor(), [self, res, head] { self->write(res, head); });
    });
  }

 public:
  // The rest of a suspended exchange, on a worker.
  void resume(const std::shared_ptr<httplib::Request>& req, const std::shared_ptr<httplib::Response>& res, bool head,
              std::function<void(const httplib::Request&, httplib::Response&)> fn) {
    asio::post(*impl_.pool, [self = shared_from_this(), req, res, head, fn = std::move(fn)] {
      // The rest may suspend the exchange again (a second hash).
      Running run{self, req, res, head};
      t_running = &run;
      try {
        fn(*req, *res);
      } catch (...) {
        if (self->srv_exception()) self->srv_exception()(*req, *res, std::current_exception());
        else res->status = 500;
      }
      t_running = nullptr;
      if (run.suspended) return;
      if (res->status == -1) res->status = 200;
      self->impl_.finish(*req, *res);
      asio::post(self->stream_.get_executor(), [self, res, head] { self->write(res, head); });
    });
  }

 private:

  void write(const std::shared_ptr<httplib::Response>& res, bool head) {
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(11);
    out->result(static_cast<unsigned>(res->status));
    for (auto& [k, v] : res->headers) out->insert(k, v);
    ++served_;
    bool close = !keep_alive_ || served_ >= keep_alive_max() || beast::iequals(res->get_header_value("Connection"), "close");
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
      if (close) return self->close();
      self->read_header();
    });
  }

  // The stream's answer has no length: it lasts until either side closes.
  void begin_stream(const httplib::Response& res, const std::shared_ptr<EventStream>& es) {
    es_ = es;
    out_ = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nConnection: close\r\n";
    for (auto& [k, v] : res.headers)
      if (!beast::iequals(k, "Content-Type") && !beast::iequals(k, "Connection") && !beast::iequals(k, "Content-Length"))
        out_ += k + ": " + v + "\r\n";
    out_ += "\r\n";
    std::weak_ptr<Conn> weak = shared_from_this();
    es->wake = [weak] {
      if (auto self = weak.lock()) asio::post(self->stream_.get_executor(), [self] { self->flush(); });
    };
    es->push(": ok\n\n");
    event_hub().add(es);
    write_stream_chunk();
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
    while (!out_.empty()) {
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
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  std::size_t srv_limits_payload() const { return srv_.max_payload_; }
  int read_timeout() const { return srv_.read_timeout_; }
  int write_timeout() const { return srv_.write_timeout_; }
  int keep_alive_timeout() const { return srv_.keep_alive_timeout_; }
  int keep_alive_max() const { return srv_.keep_alive_max_; }
  const std::function<void(const httplib::Request&, httplib::Response&, std::exception_ptr)>& srv_exception() const {
    return srv_.exception_;
  }

  Server::Impl& impl_;
  Server& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string addr_;
  int port_ = -1;
  int served_ = 0;
  std::size_t got_ = 0;  // bytes of a sized body read so far
  bool keep_alive_ = true;

  std::shared_ptr<EventStream> es_;
  std::string out_, sending_;
  bool writing_ = false, ended_ = false;
  std::array<char, 256> watch_buf_{};
};

class Pending final : public PendingExchange {
 public:
  explicit Pending(const Running& r) : conn_(r.conn), req_(r.req), res_(r.res), head_(r.head) {}
  ~Pending() override {
    if (conn_)
      conn_->resume(req_, res_, head_, [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  }
  void resume(std::function<void(const httplib::Request&, httplib::Response&)> fn) override {
    if (!conn_) return;
    auto conn = std::move(conn_);
    conn_.reset();
    conn->resume(req_, res_, head_, std::move(fn));
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<httplib::Request> req_;
  std::shared_ptr<httplib::Response> res_;
  bool head_;
};

}  // namespace

std::shared_ptr<PendingExchange> suspend_exchange() {
  if (!t_running || t_running->suspended) throw std::logic_error("no exchange to suspend");
  t_running->suspended = true;
  return std::make_shared<Pending>(*t_running);
}

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      std::make_shared<Conn>(*this, std::move(socket))->start();
      accept();
      return;
    }
    // Out of descriptors, say: try again shortly rather than spin.
    retry.expires_after(std::chrono::milliseconds(50));
    retry.async_wait([this](beast::error_code e) {
      if (!e) accept();
    });
  });
}

Server::Server() : impl_(std::make_unique<Impl>(*this)) {}
Server::~Server() = default;

void Server::add(const char* method, const std::string& pattern, Handler h) {
  impl_->routes.push_back(Route{method, std::regex(pattern), std::move(h)});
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

bool Server::listen_after_bind() {
  if (!impl_->acceptor.is_open()) return false;
  impl_->pool = std::make_unique<asio::thread_pool>(workers_);
  impl_->accept();
  std::vector<std::thread> threads;
  for (int i = 1; i < kIoThreads; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
  return true;
}

// New connections stop at once; requests already in a handler finish and
// their answers are written before the loop ends.
void Server::stop() {
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  if (impl_->pool) impl_->pool->join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  impl_->ioc.stop();
}

}  // namespace vs
