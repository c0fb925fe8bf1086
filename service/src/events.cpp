#include "events.hpp"

#include "crypto.hpp"
#include "event_relay.hpp"
#include "util.hpp"

#include <algorithm>
#include <atomic>

namespace vs {

bool EventStream::take(std::deque<std::string>& out) {
  std::lock_guard lk(mu);
  out.swap(frames);
  frames.clear();
  return !closed || !out.empty();
}

void EventStream::push(std::string frame) {
  {
    std::lock_guard lk(mu);
    if (closed) return;
    // A stream that stopped reading is not left to grow without end.
    if (frames.size() > 1000) {
      closed = true;
      frames.clear();
    } else {
      frames.push_back(std::move(frame));
    }
  }
  if (wake) wake();
}

void EventStream::close() {
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
  }
  if (wake) wake();
}

void EventHub::add(const std::shared_ptr<EventStream>& s) {
  std::vector<std::shared_ptr<EventStream>> evicted;
  {
    std::lock_guard lk(mu_);
    s->opened = ++opened_;
    auto [b, e] = by_user_.equal_range(s->user_id);
    std::vector<std::shared_ptr<EventStream>> held;
    for (auto it = b; it != e; ++it) held.push_back(it->second);
    if (held.size() >= cap_) {
      std::sort(held.begin(), held.end(), [](const auto& x, const auto& y) { return x->opened < y->opened; });
      evicted.assign(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(held.size() - cap_ + 1));
      for (auto& old : evicted) {
        auto [b2, e2] = by_user_.equal_range(s->user_id);
        for (auto it = b2; it != e2; ++it)
          if (it->second == old) {
            by_user_.erase(it);
            break;
          }
      }
    }
    by_user_.emplace(s->user_id, s);
  }
  // Closed outside the lock: a close wakes its connection, which removes it.
  for (auto& old : evicted) old->close();
}

void EventHub::remove(const EventStream* s) {
  std::lock_guard lk(mu_);
  auto [b, e] = by_user_.equal_range(s->user_id);
  for (auto it = b; it != e; ++it)
    if (it->second.get() == s) {
      by_user_.erase(it);
      return;
    }
}

void EventHub::deliver(const std::vector<std::string>& user_ids, const std::string& data) {
  std::vector<std::shared_ptr<EventStream>> targets;
  {
    std::lock_guard lk(mu_);
    for (auto& u : user_ids) {
      auto [b, e] = by_user_.equal_range(u);
      for (auto it = b; it != e; ++it) targets.push_back(it->second);
    }
  }
  const std::string frame = "data: " + data + "\n\n";
  for (auto& s : targets) s->push(frame);
}

void EventHub::keep_alive() {
  std::vector<std::shared_ptr<EventStream>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [u, s] : by_user_) all.push_back(s);
  }
  for (auto& s : all) s->push(": keep-alive\n\n");
}

void EventHub::close_session(const std::string& session_hash) {
  std::vector<std::shared_ptr<EventStream>> hit;
  {
    std::lock_guard lk(mu_);
    for (auto& [u, s] : by_user_)
      if (s->session_hash == session_hash) hit.push_back(s);
  }
  for (auto& s : hit) s->close();
}

void EventHub::close_user(const std::string& user_id) {
  std::vector<std::shared_ptr<EventStream>> hit;
  {
    std::lock_guard lk(mu_);
    auto [b, e] = by_user_.equal_range(user_id);
    for (auto it = b; it != e; ++it) hit.push_back(it->second);
  }
  for (auto& s : hit) s->close();
}

std::vector<std::string> EventHub::sessions() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& [u, s] : by_user_) out.push_back(s->session_hash);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::size_t EventHub::size() {
  std::lock_guard lk(mu_);
  return by_user_.size();
}

EventHub& event_hub() {
  static EventHub* hub = new EventHub;  // never destroyed: threads may still use it at exit
  return *hub;
}

void publish_event(Db& db, const std::vector<std::string>& recipients, const Json& event) {
  if (recipients.empty()) return;
  event_hub().deliver(recipients, store_event(db, recipients, event));
}

std::string store_event(Db& db, const std::vector<std::string>& recipients, const Json& event) {
  const std::string data = dump_json(event);
  Json to = Json::array();
  for (auto& r : recipients) to.push_back(r);
  const auto now = Clock::now();
  const auto id = new_id("e_");
  db.query("INSERT INTO events (id, recipients, data, created_at) VALUES (?, ?, ?, ?)")
      .with(id, dump_json(to), data, iso_time(now))
      .defer();
  // Other instances over the same PostgreSQL database hear of it (sent at commit).
  if (db.pg()) db.query("SELECT pg_notify('vellora_events', ?)").with(relay_payload(id)).defer();
  // Kept a few minutes, for instances that read them later; pruned at most once a minute.
  static std::atomic<std::int64_t> last_prune{0};
  auto minute = std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
  if (last_prune.exchange(minute) != minute)
    db.query("DELETE FROM events WHERE created_at < ?").with(iso_time(now - std::chrono::minutes(10))).defer();
  return data;
}

std::vector<std::string> project_member_ids(Db& db, const std::string& project_id) {
  std::vector<std::string> out;
  auto q = db.query("SELECT user_id FROM members WHERE project_id = ?");
  q.with(project_id);
  while (q.step()) out.push_back(q.text(0));
  return out;
}

namespace {

std::string store_notification(Db& db, const std::string& user_id, const std::string& type,
                               const std::string& project_id, const std::string& card_id,
                               const std::string& from_email, const std::string& text,
                               const std::string& data = {}) {
  auto id = new_id("n_");
  db.query(
        "INSERT INTO notifications (id, user_id, type, project_id, card_id, from_email, text, is_read, created_at, data) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?)")
      .with(id, user_id, type, project_id, card_id, from_email, text, now_iso(), data)
      .defer();
  return id;
}

Json notif_event(const std::string& type, const std::string& project_id) {
  return Json{{"type", "notif"}, {"kind", type}, {"project_id", project_id}};
}

}  // namespace

std::string notify(Db& db, const std::string& user_id, const std::string& type, const std::string& project_id,
                   const std::string& card_id, const std::string& from_email, const std::string& text) {
  auto id = store_notification(db, user_id, type, project_id, card_id, from_email, text);
  publish_event(db, {user_id}, notif_event(type, project_id));
  return id;
}

std::string NotifyBatch::add(Db& db, const std::string& user_id, const std::string& card_id,
                             const std::string& from_email, const std::string& text, const std::string& data) {
  recipients_.push_back(user_id);
  return store_notification(db, user_id, type_, project_id_, card_id, from_email, text, data);
}

void NotifyBatch::announce(Db& db) {
  if (!recipients_.empty()) data_ = store_event(db, recipients_, notif_event(type_, project_id_));
}

void NotifyBatch::deliver() {
  if (!data_.empty()) event_hub().deliver(recipients_, data_);
}

std::string issue_stream_ticket(Db& db, const Principal& who) {
  auto ticket = new_token();
  auto now = now_iso();
  Tx tx(db, Tx::Fleeting);
  db.query("DELETE FROM stream_tickets WHERE expires_at <= ?").with(now).run();
  db.query("INSERT INTO stream_tickets (ticket_hash, session_hash, created_at, expires_at) VALUES (?, ?, ?, ?)")
      .with(token_hash(ticket), who.session_hash, now, iso_in(kTicketLife))
      .run();
  tx.commit();
  return ticket;
}

std::optional<Principal> redeem_stream_ticket(Db& db, const std::string& ticket) {
  if (!token_well_formed(ticket)) return std::nullopt;
  auto hash = token_hash(ticket);
  auto now = now_iso();
  Tx tx(db, Tx::Fleeting);
  std::optional<Principal> p;
  {
    auto q = db.query(
        "SELECT u.id, u.email, u.account_type, t.session_hash, t.expires_at FROM stream_tickets t "
        "JOIN sessions s ON s.token_hash = t.session_hash JOIN users u ON u.id = s.user_id "
        "WHERE t.ticket_hash = ? AND s.expires_at > ?");
    q.with(hash, now);
    if (q.step() && q.text(4) > now) p = Principal{q.text(0), q.text(1), q.text(2), q.text(3)};
  }
  // Spent at its first use, good or late.
  if (db.query("DELETE FROM stream_tickets WHERE ticket_hash = ?").with(hash).run() != 1) p.reset();
  tx.commit();
  return p;
}

std::vector<std::string> live_sessions(Db& db, const std::vector<std::string>& session_hashes) {
  std::vector<std::string> out;
  auto now = now_iso();
  for (auto& h : session_hashes) {
    auto q = db.query("SELECT 1 FROM sessions WHERE token_hash = ? AND expires_at > ?");
    q.with(h, now);
    if (q.step()) out.push_back(h);
  }
  return out;
}

void stream_upkeep(Db& db) {
  auto& hub = event_hub();
  hub.keep_alive();
  auto open = hub.sessions();
  auto live = live_sessions(db, open);
  for (auto& h : open)
    if (!std::binary_search(live.begin(), live.end(), h)) hub.close_session(h);
}

}  // namespace vs
