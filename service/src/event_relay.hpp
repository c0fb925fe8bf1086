// Events across instances over PostgreSQL: publish_event stores each event
// and sends its id on a NOTIFY channel; every instance LISTENs on it and
// hands the events raised elsewhere to its own streams. Over SQLite there is
// one instance and nothing to carry.
#pragma once

#include <memory>
#include <string>

namespace vs {

inline constexpr const char* kEventChannel = "vellora_events";

// The NOTIFY payload for an event this process raised (small: who raised
// it and the event's id); remembered so that it is not delivered twice.
std::string relay_payload(const std::string& event_id);

// The listening thread on its own connection to `address`; it reconnects by
// itself and, after a gap, delivers the events stored meanwhile. Destroying
// it stops the thread and joins it.
class EventRelay {
 public:
  explicit EventRelay(std::string address);
  ~EventRelay();
  EventRelay(const EventRelay&) = delete;
  EventRelay& operator=(const EventRelay&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vs
