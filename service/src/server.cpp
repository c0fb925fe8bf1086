// The loop: the routes, the connections accepted and counted by peer, the
// exchange handed to its route on a worker, and the stop that drains it all.
#include "server_impl.hpp"

#include <thread>

namespace vs {

using namespace serving;

// Routes are tried in the order they were added and the first match wins. HEAD is looked up as
// GET, and the pointer returned points into the routes vector, so a later add() can invalidate it.
const Route* Server::Impl::route_of(const std::string& method, const std::string& path) const {
  const std::string& m = method == "HEAD" ? std::string("GET") : method;
  for (auto& r : routes)
    if (r.method == m && std::regex_match(path, r.re)) return &r;
  return nullptr;
}

// Returns true once the response is complete and has been through finish(), false when a stream or
// a suspended run has taken over the answer.
bool Server::Impl::handle(Run& run) {
  Incoming& req = *run.req;
  httplib::Response& res = *run.res;
  bool routed = false, threw = false;
  try {
    if (srv.pre_routing_ && srv.pre_routing_(req, res) == HandlerResponse::Handled) {
      routed = true;
    } else {
      const std::string& m = req.method == "HEAD" ? std::string("GET") : req.method;
      for (auto& r : routes)
        if (r.method == m && std::regex_match(req.path, req.matches, r.re)) {
          routed = true;
          r.h(req, res, run);
          break;
        }
    }
  } catch (...) {
    routed = true;
    threw = true;
    // Once streaming, the response can no longer be replaced by an error, so the failure is passed
    // on only through end(false) below.
    if (!run.streaming()) {
      if (srv.exception_) srv.exception_(req, res, std::current_exception());
      else res.status = 500;
    }
  }
  if (run.streaming()) {
    run.pipe->end(!threw);
    return false;
  }
  if (run.suspended) return false;
  // A status of -1 means nobody set one: a matched route then counts as 200, an unmatched path as
  // 404, which finish() passes to the error handler.
  if (res.status == -1) res.status = routed ? 200 : 404;
  finish(req, res, run.started);
  return true;
}

// The logger comes last so that it sees what the error and post-routing handlers made of the
// response.
void Server::Impl::finish(const httplib::Request& req, httplib::Response& res, Clock::time_point started) {
  if (res.status >= 400 && srv.error_) srv.error_(req, res);
  if (srv.post_routing_) srv.post_routing_(req, res);
  if (srv.logger_) srv.logger_(req, res, started);
}

const StreamRoute* Server::Impl::stream_route(const httplib::Request& req) {
  if (req.method != "GET") return nullptr;
  for (auto& s : streams)
    if (std::regex_match(req.path, s.re)) return &s;
  return nullptr;
}

// The stopping check and the insertion share the lock stop() takes, so a connection is either
// listed before begin_stop() looks or turned away. With a limit of 2, a peer's third connection is
// refused and the count stays at 2.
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
  // A connection that was refused, or has already left, is not in the map, so its peer's count is
  // not lowered for it.
  if (!conns.erase(c)) return;
  auto it = per_peer.find(peer);
  if (it != per_peer.end() && --it->second <= 0) per_peer.erase(it);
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
        // Posted to the connection's own strand; the captured pointer keeps it alive, since conns
        // holds only weak ones.
        asio::post(conn->executor(), [conn] { conn->start(); });
      } else if (stopping) {
        asio::post(conn->executor(), [conn] { conn->on_stop(); });
      } else {
        asio::post(conn->executor(), [conn] { conn->refuse_busy(); });
      }
      // One accept is pending at a time, so each completion must start the next.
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
    // Strong pointers are gathered under the lock and used after it is released; entries whose
    // connection is already gone are skipped.
    std::lock_guard lk(mu);
    for (auto& [p, w] : conns)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) asio::post(c->executor(), [c] { c->on_stop(); });
}

Server::Server() : impl_(std::make_unique<Impl>(*this)) {}

Server::~Server() = default;

void Server::add(const char* method, const std::string& pattern, Handler h, std::size_t max_body, Admission admit) {
  // The pattern must match the whole path, and a malformed one throws std::regex_error here.
  impl_->routes.push_back(Route{method, std::regex(pattern), std::move(h), max_body, std::move(admit)});
}

void Server::Stream(const std::string& pattern, StreamOpener o) {
  impl_->streams.push_back(StreamRoute{std::regex(pattern), std::move(o)});
}

// Returns the port actually bound, so port 0 yields the one the system picked, or -1 on failure.
// Apart from localhost, the host must be a literal IP address, as no name is resolved.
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
  // Must precede run(), which returns at once when the loop has no work.
  impl_->accept();
  std::vector<std::thread> threads;
  // Counts from 1 because the calling thread runs the loop too: 4 would mean three extra threads.
  for (int i = 1; i < kIoThreads; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
  impl_->pool->join();
  return true;
}

void Server::stop() {
  {
    std::lock_guard lk(impl_->mu);
    // Only the first call goes on; repeated stops return here.
    if (impl_->stopping.exchange(true)) return;
  }
  asio::post(impl_->ioc, [this] { impl_->begin_stop(); });
}

}  // namespace vs
