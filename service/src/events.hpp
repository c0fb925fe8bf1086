// The event hub: every event is raised through publish_event, which stores it
// (so that other instances sharing the database can carry it on) and wakes
// the open streams of its recipients in this instance.
#pragma once

#include "db.hpp"
#include "http.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vs {

inline constexpr std::chrono::seconds kTicketLife{30};
inline constexpr std::chrono::seconds kKeepAlive{15};

// One open event stream. Frames are queued here by any thread; `wake` tells
// the connection that owns it to write them (or that it was closed).
struct EventStream {
  std::string user_id;
  std::string session_hash;
  std::uint64_t opened = 0;  // set by the hub: the order streams were added in

  std::mutex mu;
  std::deque<std::string> frames;
  bool closed = false;
  std::function<void()> wake;  // set by the connection before it is registered

  // Moves the queued frames out; false once closed and drained.
  bool take(std::deque<std::string>& out);
  void push(std::string frame);
  void close();
};

class EventHub {
 public:
  // Streams one account may hold at once; adding one more closes its oldest.
  void set_per_user_cap(std::size_t n) { cap_ = n ? n : 1; }
  void add(const std::shared_ptr<EventStream>& s);
  void remove(const EventStream* s);
  // The event's JSON text, as one `data:` frame, to each recipient's streams.
  void deliver(const std::vector<std::string>& user_ids, const std::string& data);
  // A keep-alive comment to every stream.
  void keep_alive();
  void close_session(const std::string& session_hash);
  void close_user(const std::string& user_id);
  // The distinct sessions behind the open streams.
  std::vector<std::string> sessions();
  std::size_t size();

 private:
  std::mutex mu_;
  std::unordered_multimap<std::string, std::shared_ptr<EventStream>> by_user_;
  std::size_t cap_ = 8;
  std::uint64_t opened_ = 0;
};

// The hub of this process.
EventHub& event_hub();

// Stores the event and wakes the local streams of `recipients`. Call it
// after the transaction that made the change has committed, so that a page
// woken by the event reads the change.
void publish_event(Db& db, const std::vector<std::string>& recipients, const Json& event);

// The storing half of publish_event, inside the caller's transaction (other
// instances hear of it at its commit); returns the text to hand to
// event_hub().deliver once that transaction has committed.
std::string store_event(Db& db, const std::vector<std::string>& recipients, const Json& event);

// Every member of the project (the recipients of its lock and chat events).
std::vector<std::string> project_member_ids(Db& db, const std::string& project_id);

// A bell notification for `user_id`, stored, then announced on its streams
// as {type: "notif", kind: type, project_id}; returns its id. Call it outside a transaction.
std::string notify(Db& db, const std::string& user_id, const std::string& type, const std::string& project_id,
            const std::string& card_id, const std::string& from_email, const std::string& text);

// Bell notifications raised together in one transaction: each stored as
// notify stores it, and one event announcing them all. `deliver` wakes this
// instance's streams and must follow the commit.
class NotifyBatch {
 public:
  NotifyBatch(std::string type, std::string project_id) : type_(std::move(type)), project_id_(std::move(project_id)) {}
  std::string add(Db& db, const std::string& user_id, const std::string& card_id, const std::string& from_email,
                  const std::string& text, const std::string& data = {});
  // Stores the announcing event; inside the transaction, after the last add.
  void announce(Db& db);
  void deliver();
  std::size_t size() const { return recipients_.size(); }

 private:
  std::string type_, project_id_, data_;
  std::vector<std::string> recipients_;
};

// A short-lived single-use ticket that opens one event stream for the session.
std::string issue_stream_ticket(Db& db, const Principal& who);
// The ticket's session when it is live and unused; spends it either way.
std::optional<Principal> redeem_stream_ticket(Db& db, const std::string& ticket);
// Which of `session_hashes` still name a live session.
std::vector<std::string> live_sessions(Db& db, const std::vector<std::string>& session_hashes);
// A keep-alive comment on every stream; the streams of sessions that ended
// (in any instance: a password change, a reset, an expiry) are closed.
void stream_upkeep(Db& db);

}  // namespace vs
