// What the load bench's runs share: the clients' connections, the timing of
// a run, the bodies pushed and the service under test.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

using Clock = std::chrono::steady_clock;

// One client's connection, kept open between requests the way a browser keeps
// one: closed once idle for 10 s, well inside the service's 20 s, so that no
// request is written into a socket the service is closing.
struct Conn {
  std::unique_ptr<httplib::Client> http;
  Clock::time_point used{};
  httplib::Client* operator->() {
    const auto now = Clock::now();
    if (used != Clock::time_point{} && now - used > std::chrono::seconds(10)) http->stop();
    used = now;
    return http.get();
  }
};

// A push written from the caller's one copy of its body, as a page sends it.
httplib::Result put_body(Conn& conn, const std::string& path, const httplib::Headers& headers, const std::string& body);

struct Stats {
  double median = 0, p99 = 0, max = 0, per_s = 0;
  std::size_t samples = 0;
};

// `per_client` runs of `op` by each of `clients` threads at once.
Stats measure(int clients, int per_client, const std::function<void(int client, int i)>& op);

// A project of `cards` cards; `one_card`, when given, alone takes `variant`.
std::string cards_body(int cards, int card_bytes, int variant, int one_card = -1);

struct Service {
  pid_t pid = -1;
  int port = 0;
};

// `cpus`, when given: the cores the service runs on (every thread it makes).
Service start_service(const std::string& bin, const std::string& dir, const std::string& store = "",
                      const std::vector<int>& cpus = {});

// The token of a sign-up's answer ("token") or the id of a creation's.
std::string field(const std::string& json, const char* key);

namespace bounds {
// Where the search for the heaviest change list starts: the service's limits
// today (256 `meta` keys, 256 fields in a `_was`), halved at each refusal
// (413 or 400) until the service takes it, should those limits shrink.
constexpr int kHeavyStart = 256;
int run(const std::string& bin, const std::string& dir, const std::string& pg, int start);
}  // namespace bounds
