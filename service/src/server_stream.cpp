// Answers sent while they are made: a handler's pieces through the pipe as
// HTTP chunks, and the server-sent event streams the hub feeds.
#include "server_impl.hpp"

#include "events.hpp"

#include <cstdio>
#include <stdexcept>

namespace vs::serving {

bool Pipe::write(std::string_view bytes) {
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
void Pipe::end(bool whole) {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    whole_ = whole;
  }
  wake();
}

// The connection failed or closed: a waiting writer gives up.
void Pipe::gone() {
  {
    std::lock_guard lk(mu_);
    gone_ = true;
  }
  cv_.notify_all();
}

// What the connection writes next; `ended` once nothing more will come.
std::deque<std::string> Pipe::take(bool& ended, bool& whole) {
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

std::shared_ptr<BodyWriter> Run::stream_answer() {
  if (suspended || pipe) throw std::logic_error("no answer to stream");
  auto& out = *res;
  if (out.status == -1) out.status = 200;
  conn->impl().finish(*req, out, started);
  const auto status = static_cast<unsigned>(out.status);
  std::string top = "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  for (auto& [k, v] : out.headers)
    if (!beast::iequals(k, "Connection") && !beast::iequals(k, "Content-Length") && !beast::iequals(k, "Transfer-Encoding") &&
        !beast::iequals(k, "Keep-Alive"))
      top += k + ": " + v + "\r\n";
  auto p = std::make_shared<Pipe>();
  // The connection lives while the pipe does: once the handler is done, no
  // read or write may be pending when the last pieces come.
  auto ex = conn->executor();
  p->wake = [conn = conn, ex] { asio::post(ex, [conn] { conn->pump(); }); };
  pipe = p;
  asio::post(ex, [conn = conn, top = std::move(top), p, head_only = head]() mutable {
    conn->begin_chunked(std::move(top), std::move(p), head_only);
  });
  return p;
}

// A streamed answer: `head` is its status line and headers but those of
// the connection, the body the pipe's pieces as chunks.
void Conn::begin_chunked(std::string head, std::shared_ptr<Pipe> pipe, bool head_only) {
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
void Conn::pump() {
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

void Conn::end_chunked(bool whole) {
  pipe_.reset();
  std::string().swap(chunk_sending_);
  if (!whole || chunk_close_ || impl_.stopping) return close();
  read_header();
}

// The stream's answer has no length: it lasts until either side closes.
void Conn::begin_stream(const httplib::Response& res, const std::shared_ptr<EventStream>& es) {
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

void Conn::flush() {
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

void Conn::write_stream_chunk() {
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
void Conn::drain_frames() {
  std::deque<std::string> frames;
  bool open = es_->take(frames);
  for (auto& f : frames) out_ += f;
  if (!open && out_.empty()) end_stream();
}

// A stream's client sends nothing more: a read ends only when it leaves.
void Conn::watch() {
  stream_.socket().async_read_some(asio::buffer(watch_buf_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->end_stream();
    self->watch();
  });
}

void Conn::end_stream() {
  if (ended_) return;
  ended_ = true;
  if (es_) {
    es_->close();
    event_hub().remove(es_.get());
  }
  close();
}

}  // namespace vs::serving
