// A connection on the loop: its requests' headers read, large bodies
// admitted, each request handed to a worker and its answer written, kept
// open between requests while idle for less than the announced time.
#include "server_impl.hpp"

#include "events.hpp"

#include <limits>

namespace vs::serving {

Conn::~Conn() {
  if (pipe_) pipe_->gone();
  impl_.leave(this, addr_);
}

void Conn::start() {
  beast::error_code ec;
  stream_.socket().set_option(tcp::no_delay(true), ec);
  read_header();
}

// On the connection's strand, once the server stops: what is only waiting
// or still arriving closes now; an answer being made closes once written.
void Conn::on_stop() {
  switch (state_) {
    case State::reading: return close();
    case State::streaming: return end_stream();
    case State::handling:
    case State::writing:
    case State::closed: return;
  }
}

// A peer past its share of connections is told so, without a handler hop.
void Conn::refuse_busy() {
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

void Conn::read_header() {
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
void Conn::wait_idle(int seconds) {
  idle_.expires_after(std::chrono::seconds(seconds));
  idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->on_idle();
  });
}

void Conn::on_idle() {
  if (state_ != State::reading || !between_requests_) return;
  beast::error_code ec;
  const bool arriving = buf_.size() > 0 || (parser_ && parser_->got_some()) || stream_.socket().available(ec) > 0;
  if (arriving && !idle_grace_) {
    idle_grace_ = true;
    return wait_idle(read_timeout());
  }
  close();
}

void Conn::on_header(beast::error_code ec, std::size_t) {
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
void Conn::admit(const Route& route) {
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

void Conn::admitted(bool ok, const std::shared_ptr<httplib::Response>& res, std::shared_ptr<void> hold) {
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

void Conn::refuse_or_close(beast::error_code ec) {
  if (ec == http::error::body_limit) return early_answer(413);
  if (ec == http::error::header_limit) return early_answer(414);
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
      ec == asio::error::connection_reset || ec == asio::error::eof || !parser_ || !parser_->got_some())
    return close();
  early_answer(400);
}

// An answer to a request that could not be read whole; the connection
// closes after it.
void Conn::early_answer(int status) {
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

void Conn::fill(httplib::Request& req, http::request<http::string_body>& msg, bool with_body) {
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

void Conn::on_body(beast::error_code ec, std::size_t) {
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
      const auto started = Clock::now();
      auto res = std::make_shared<httplib::Response>();
      std::shared_ptr<EventStream> es;
      try {
        auto& srv = self->srv_;
        if (srv.pre_routing_ && srv.pre_routing_(*req, *res) == Server::HandlerResponse::Handled) {
          self->impl_.finish(*req, *res, started);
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
        self->impl_.finish(*req, *res, started);
        asio::post(self->executor(), [self, res] { self->write(res, false); });
        return;
      }
      res->status = 200;
      self->impl_.finish(*req, *res, started);
      asio::post(self->executor(), [self, res, es] { self->begin_stream(*res, es); });
    });
    return;
  }

  asio::post(*impl_.pool, [self = shared_from_this(), req, head, work]() mutable {
    auto res = std::make_shared<httplib::Response>();
    Run run(self, req, res, head, std::make_shared<Work>(work), Clock::now());
    bool done = self->impl_.handle(run);
    // What the request holds (a big body, its admission) is let go before
    // the answer leaves: its client hears of it once the memory is back.
    run.req.reset();
    req.reset();
    if (done) asio::post(self->executor(), [self, res, head] { self->write(res, head); });
  });
}

void Conn::write(const std::shared_ptr<httplib::Response>& res, bool head) {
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
void Conn::write_some(const std::shared_ptr<http::response<http::string_body>>& out,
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

void Conn::close() {
  state_ = State::closed;
  idle_.cancel();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

}  // namespace vs::serving
