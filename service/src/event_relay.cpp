/*
 * Carries events stored in PostgreSQL to the event hub of this process. A background thread
 * listens on a notification channel; each notification names an event's origin and id, and the
 * thread reads that row and hands it to the hub. After a lost connection it reconnects and replays
 * rows from the last creation time it saw. Both paths, and the ids raised here through
 * `relay_payload`, meet in one shared record of delivered ids, which drops repeats.
 */
#include "event_relay.hpp"

#include "crypto.hpp"
#include "events.hpp"
#include "util.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace vs {

namespace {

// Ids already delivered here (raised here, or carried), so that the replay
// after a reconnection delivers each event once.
class Delivered {
 public:
  // False when the id was there already.
  bool add(const std::string& id) {
    std::lock_guard lk(mu_);
    if (!set_.insert(id).second) return false;
    order_.push_back(id);
    // The set and the queue hold the same ids; past 20000 the oldest leaves both, so the 20001st
    // id pushes out the first.
    while (order_.size() > 20000) {
      set_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> set_;
  std::deque<std::string> order_;
};

Delivered& delivered() {
  static Delivered d;
  return d;
}

const std::string& origin() {
  static const std::string o = new_token().substr(0, 16);
  return o;
}

// The id is recorded before the recipients are parsed, so a row that cannot be parsed is skipped
// for good, not tried again at each replay.
void deliver_row(PGresult* r, int row) {
  std::string id = PQgetvalue(r, row, 0);
  if (!delivered().add(id)) return;
  std::vector<std::string> to;
  try {
    for (auto& u : Json::parse(PQgetvalue(r, row, 1))) to.push_back(u.get<std::string>());
  } catch (const std::exception&) {
    return;  // not ours to read
  }
  event_hub().deliver(to, PQgetvalue(r, row, 2));
}

class Relay {
 public:
  // `stop_fd` turns readable when the relay is to end.
  Relay(std::string address, int stop_fd) : address_(std::move(address)), stop_fd_(stop_fd) {}

  void run() {
    for (;;) {
      try {
        session();
      } catch (const std::exception& e) {
        if (stopped()) return;
        std::fprintf(stderr, "vellora-service: event relay: %s\n", e.what());
      }
      if (stopped() || wait_stop(1000)) return;
    }
  }

 private:
  struct Conn {
    PGconn* c;
    ~Conn() { PQfinish(c); }
  };

  void session() {
    // Named, so that operators can tell it from the request connections.
    const char* keys[] = {"dbname", "application_name", nullptr};
    const char* values[] = {address_.c_str(), "vellora-events", nullptr};
    Conn conn{PQconnectdbParams(keys, values, 1)};
    PGconn* c = conn.c;
    if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
    // Listening starts before the replay: an event stored between the two is then notified, and
    // one seen both ways is delivered once. The other order would leave a gap.
    command(c, (std::string("LISTEN ") + kEventChannel).c_str());
    // Events stored while this connection was away (none at the first start).
    if (last_at_.empty()) last_at_ = now_iso();
    else replay(c);
    for (;;) {
      pollfd p[2] = {{PQsocket(c), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int n = poll(p, 2, 30000);
      if (n < 0 && errno != EINTR) throw std::runtime_error("poll failed");
      // Closing the pipe's other end sets `revents` too, so any flag here means stop.
      if (p[1].revents) return;
      if (!PQconsumeInput(c)) throw std::runtime_error(PQerrorMessage(c));
      while (PGnotify* note = PQnotifies(c)) {
        // Copied first, as `extra` is freed together with the notification.
        std::string payload = note->extra;
        PQfreemem(note);
        handle(c, payload);
      }
      if (n == 0) command(c, "SELECT 1");  // a dead peer shows up here
    }
  }

  void command(PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    auto st = PQresultStatus(r);
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(msg);
  }

  void handle(PGconn* c, const std::string& payload) {
    auto colon = payload.find(':');
    // Events raised here are skipped by their prefix, up to the colon: "abc:42" has origin "abc"
    // and id "42".
    if (colon == std::string::npos || payload.compare(0, colon, origin()) == 0) return;
    std::string id = payload.substr(colon + 1);
    const char* params[] = {id.c_str()};
    PGresult* r = PQexecParams(c, "SELECT id, recipients, data, created_at FROM events WHERE id = $1", 1, nullptr,
                               params, nullptr, nullptr, 0);
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
      deliver_row(r, 0);
      last_at_ = PQgetvalue(r, 0, 3);
    }
    PQclear(r);
  }

  void replay(PGconn* c) {
    const char* params[] = {last_at_.c_str()};
    // `>=` because several events can share the last time seen; those already delivered come back
    // and are dropped by id.
    PGresult* r = PQexecParams(c,
                               "SELECT id, recipients, data, created_at FROM events WHERE created_at >= $1 "
                               "ORDER BY created_at",
                               1, nullptr, params, nullptr, nullptr, 0);
    if (PQresultStatus(r) == PGRES_TUPLES_OK)
      for (int i = 0; i < PQntuples(r); ++i) {
        deliver_row(r, i);
        last_at_ = PQgetvalue(r, i, 3);
      }
    PQclear(r);
  }

  bool stopped() { return wait_stop(0); }
  bool wait_stop(int ms) {
    pollfd p{stop_fd_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }

  std::string address_;
  int stop_fd_;
  std::string last_at_;
};

}  // namespace

struct EventRelay::Impl {
  int pipe_fds[2] = {-1, -1};
  std::thread thread;
};

EventRelay::EventRelay(std::string address) : impl_(std::make_unique<Impl>()) {
  if (pipe(impl_->pipe_fds) != 0) throw std::runtime_error("event relay: no pipe");
  // The thread gets its own copies of the address and descriptor, and so never touches `impl_`.
  impl_->thread = std::thread([address = std::move(address), fd = impl_->pipe_fds[0]] { Relay(address, fd).run(); });
}

// The read end is closed only after the join, since the thread polls it until it ends.
EventRelay::~EventRelay() {
  close(impl_->pipe_fds[1]);  // readable at its end of file
  impl_->thread.join();
  close(impl_->pipe_fds[0]);
}

std::string relay_payload(const std::string& event_id) {
  // Recorded before the payload exists, so that a later replay, which does not check origins,
  // passes over this event.
  delivered().add(event_id);
  return origin() + ":" + event_id;
}

}  // namespace vs
