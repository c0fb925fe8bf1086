// The server's insides, shared by its files: the connection (server_conn.cpp
// reads and answers, server_body.cpp reads bodies, server_stream.cpp streams),
// the exchange a worker runs (server_exchange.cpp) and the loop (server.cpp).
#pragma once

#include "server.hpp"

#include <utility>  // before Asio, whose headers use std::exchange unincluded

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace vs {

namespace serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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

// A request read whole, with what its route's admission holds for it.
struct Incoming : httplib::Request {
  std::shared_ptr<void> hold;
};

// A request whose body goes back to the pool when its last owner lets go,
// and whose admission ends with it.
std::shared_ptr<Incoming> new_request();

class Conn;

// Keeps the loop running while an exchange is handled or suspended.
using Work = asio::executor_work_guard<asio::io_context::executor_type>;

// Between a handler that streams its answer (a worker) and its connection
// (the loop): pieces queued up to a bound, the writer waiting past it.
class Pipe final : public BodyWriter {
 public:
  static constexpr std::size_t kHeld = 256 * 1024;
  std::function<void()> wake;  // set before any write; posts to the connection

  bool write(std::string_view bytes) override;
  // The handler is done: `whole` when it ended without failing.
  void end(bool whole);
  // The connection failed or closed: a waiting writer gives up.
  void gone();
  // What the connection writes next; `ended` once nothing more will come.
  std::deque<std::string> take(bool& ended, bool& whole);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  std::size_t held_ = 0;
  bool ended_ = false, whole_ = false, gone_ = false;
};

// The exchange a worker is running: handed to its handler, and carried
// through a suspension to the worker that resumes it.
class Run final : public Exchange {
 public:
  Run(std::shared_ptr<Conn> conn, std::shared_ptr<Incoming> req, std::shared_ptr<httplib::Response> res, bool head,
      std::shared_ptr<Work> work, Clock::time_point started)
      : conn(std::move(conn)), req(std::move(req)), res(std::move(res)), head(head), work(std::move(work)),
        started(started) {}

  std::shared_ptr<PendingExchange> suspend() override;
  std::shared_ptr<BodyWriter> stream_answer() override;
  bool streaming() const override { return pipe != nullptr; }
  const std::shared_ptr<void>& admission() const override;

  std::shared_ptr<Conn> conn;
  std::shared_ptr<Incoming> req;
  std::shared_ptr<httplib::Response> res;
  bool head = false;
  bool suspended = false;
  std::shared_ptr<Work> work;
  Clock::time_point started;   // when a worker first took it: the log line times the whole exchange
  std::shared_ptr<Pipe> pipe;  // set when the answer is streamed
};

}  // namespace serving

struct Server::Impl {
  Server& srv;
  // Before the loop, so that a connection released with it still finds them.
  std::mutex mu;
  std::unordered_map<serving::Conn*, std::weak_ptr<serving::Conn>> conns;
  std::unordered_map<std::string, int> per_peer;
  std::atomic<bool> stopping{false};

  serving::asio::io_context ioc;
  serving::tcp::acceptor acceptor{ioc};
  serving::asio::steady_timer retry{ioc};
  std::unique_ptr<serving::asio::thread_pool> pool;
  std::vector<serving::Route> routes;
  std::vector<serving::StreamRoute> streams;

  explicit Impl(Server& s) : srv(s) {}

  void accept();
  void begin_stop();
  // False when the peer already holds its share; the caller then refuses.
  bool enter(serving::Conn* c, const std::shared_ptr<serving::Conn>& sp, const std::string& peer);
  void leave(serving::Conn* c, const std::string& peer);

  // The route a request header names, if any.
  const serving::Route* route_of(const std::string& method, const std::string& path) const;
  // Runs on a worker: the hooks, the route, the error body and the log line,
  // in the order the handlers expect. False when the handler suspended the
  // exchange or streams its answer: its answer comes later.
  bool handle(serving::Run& run);
  // The error body, the common headers and the log line; `started` is empty
  // for a request no worker took (refused while read).
  void finish(const httplib::Request& req, httplib::Response& res, serving::Clock::time_point started = {});
  const serving::StreamRoute* stream_route(const httplib::Request& req);
};

namespace serving {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& impl, tcp::socket s, std::string addr, int port)
      : impl_(impl), srv_(impl.srv), stream_(std::move(s)), idle_(stream_.get_executor()), addr_(std::move(addr)),
        port_(port) {}
  ~Conn();

  void start();
  // On the connection's strand, once the server stops: what is only waiting
  // or still arriving closes now; an answer being made closes once written.
  void on_stop();
  // A peer past its share of connections is told so, without a handler hop.
  void refuse_busy();

  asio::any_io_executor executor() { return stream_.get_executor(); }
  Server::Impl& impl() { return impl_; }

  // The rest of a suspended exchange, on a worker.
  void resume(const std::shared_ptr<Incoming>& req, const std::shared_ptr<httplib::Response>& res, bool head,
              std::shared_ptr<Work> work, Clock::time_point started, PendingExchange::Rest fn);
  // A streamed answer: `head` is its status line and headers but those of
  // the connection, the body the pipe's pieces as chunks.
  void begin_chunked(std::string head, std::shared_ptr<Pipe> pipe, bool head_only);
  // On the strand: what the pipe holds goes out, one write at a time.
  void pump();

 private:
  enum class State { reading, handling, writing, streaming, closed };

  // server_conn.cpp: the request's header, its admission, its handler, its answer.
  void read_header();
  void wait_idle(int seconds);
  void on_idle();
  void on_header(beast::error_code ec, std::size_t);
  void admit(const Route& route);
  void admitted(bool ok, const std::shared_ptr<httplib::Response>& res, std::shared_ptr<void> hold);
  void refuse_or_close(beast::error_code ec);
  void early_answer(int status);
  void fill(httplib::Request& req, http::request<http::string_body>& msg, bool with_body);
  void on_body(beast::error_code ec, std::size_t);
  void write(const std::shared_ptr<httplib::Response>& res, bool head);
  void write_some(const std::shared_ptr<http::response<http::string_body>>& out,
                  const std::shared_ptr<http::response_serializer<http::string_body>>& sr, bool head, bool close);
  void close();

  // server_body.cpp: the body, and what is dropped of a refused one.
  void begin_body();
  void arm_read_timer();
  void read_body();
  void read_sized(std::size_t n);
  void grow(std::size_t more);
  void low_water(std::size_t bytes);
  std::size_t step() const;
  void pump_body();
  void linger();
  void drain(std::size_t left, Clock::time_point until);
  void hold_then_close(Clock::time_point until);

  // server_stream.cpp: chunked answers and event streams.
  void end_chunked(bool whole);
  void begin_stream(const httplib::Response& res, const std::shared_ptr<EventStream>& es);
  void flush();
  void write_stream_chunk();
  void drain_frames();
  void watch();
  void end_stream();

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
  Clock::time_point deadline_;
  bool keep_alive_ = true, refused_ = false;
  std::shared_ptr<void> hold_;  // what the admission of the body being read holds
  static constexpr std::size_t kDrainStep = 64 * 1024;
  static constexpr int kHoldAfterDrain = 5;  // seconds
  std::unique_ptr<char[]> drain_buf_;

  std::shared_ptr<Pipe> pipe_;
  std::string chunk_out_, chunk_sending_;
  bool chunk_writing_ = false, chunk_close_ = false, chunk_head_only_ = false;

  std::shared_ptr<EventStream> es_;
  std::string out_, sending_;
  bool writing_ = false, ended_ = false;
  std::array<char, 256> watch_buf_{};
};

}  // namespace serving

}  // namespace vs
