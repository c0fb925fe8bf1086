// Request bodies: read into buffers kept for the next large ones, piece by
// piece within a deadline their size allows, and what a refused one still
// sends dropped.
#include "server_impl.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <malloc.h>
#include <sys/socket.h>

namespace vs {

namespace serving {

namespace {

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

}  // namespace

// A request whose body goes back to the pool when its last owner lets go,
// and whose admission ends with it.
std::shared_ptr<Incoming> new_request() {
  return std::shared_ptr<Incoming>(new Incoming, [](Incoming* r) {
    const bool large = r->body.capacity() >= kTrimAfter;
    body_buffers().give(r->body);
    std::string().swap(r->body);
    r->hold.reset();
    delete r;
    if (large) malloc_trim(0);
  });
}

void Conn::begin_body() {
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
void Conn::arm_read_timer() {
  auto idle = std::chrono::steady_clock::now() + std::chrono::seconds(read_timeout());
  stream_.expires_at(std::min(idle, deadline_));
}

// Piece by piece, so that the idle timeout is a time without progress.
void Conn::read_body() {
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
void Conn::read_sized(std::size_t n) {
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
void Conn::grow(std::size_t more) {
  auto& body = parser_->get().body();
  const std::size_t need = got_ + more;
  if (body.size() >= need) return;
  body.resize_and_overwrite(need, [](char*, std::size_t m) { return m; });
}

// The socket wakes its reader only once `bytes` have arrived (or the peer
// closed): a 5 MB body then costs a score of completions, each a thread
// hop, not one per segment. The non-blocking reads still take what is there.
void Conn::low_water(std::size_t bytes) {
  const int v = static_cast<int>(bytes);
  if (v == low_water_) return;
  low_water_ = v;
  ::setsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v);
}

// Reads grow with what arrived: a sender that trickles is given little room.
std::size_t Conn::step() const {
  return std::min({kBodyStep, want_ - got_, std::max<std::size_t>(16 * 1024, got_)});
}

void Conn::pump_body() {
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

// After a refused body: the answer is out, the connection half-closed, and
// what the client still sends of its body read and dropped (up to a
// bound, within its deadline), so that it reads the answer, not a reset.
void Conn::linger() {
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

void Conn::drain(std::size_t left, std::chrono::steady_clock::time_point until) {
  if (left == 0) return hold_then_close(until);
  state_ = State::reading;
  // Dropped in large reads: a sender that goes on costs few wake-ups.
  if (!drain_buf_) drain_buf_ = std::make_unique<char[]>(kDrainStep);
  stream_.expires_at(std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(read_timeout())));
  stream_.async_read_some(asio::buffer(drain_buf_.get(), kDrainStep), [self = shared_from_this(), left, until](beast::error_code e, std::size_t k) {
    if (e) return self->close();
    self->drain(left > k ? left - k : 0, until);
  });
}

// The bound is reached and the client still sends: reading stops, so its writes
// block and it turns to the answer; closing now, with its bytes unread here, would
// reset the connection and could take the answer with it on the client's side.
void Conn::hold_then_close(std::chrono::steady_clock::time_point until) {
  const auto now = std::chrono::steady_clock::now();
  const auto most = now + std::chrono::seconds(kHoldAfterDrain);
  idle_.expires_at(until > now ? std::min(until, most) : now);
  idle_.async_wait([self = shared_from_this()](beast::error_code) {
    if (self->state_ != State::closed) self->close();
  });
}

}  // namespace serving


}  // namespace vs
