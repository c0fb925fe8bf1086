// The load bench's --bounds run.
#include "service_load.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <utility>

// --bounds: what one account's heaviest sends cost everyone else. Another
// account's list reads while one account sends the heaviest change lists the
// service takes, against the same reads on a quiet service (the floor); and
// the service's resident memory after a burst of big pushes by one account,
// against its memory before.
namespace bounds {

namespace {

constexpr int kHeavyAtOnce = 48;  // heavy pushes under way at once, one account
constexpr int kListProjects = 20;
constexpr int kQuietReads = 200, kLoadedReads = 100;
constexpr int kBigPushes = 8;
constexpr int kBigCards = 1000;
constexpr int kBigCardBytes = 100 << 10;  // 1,000 of them: about 100 MiB per push

// A field of /proc/PID/status, in MiB.
double status_mib(pid_t pid, const char* name) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  double mib = -1;
  const std::size_t n = std::strlen(name);
  while (std::fgets(line, sizeof line, f))
    if (!std::strncmp(line, name, n) && line[n] == ':') mib = std::atol(line + n + 1) / 1024.0;
  std::fclose(f);
  return mib;
}

// A push sent again after the Retry-After of each 503: pushes in flight per
// account may be bounded.
httplib::Result push_retrying(Conn& conn, const std::string& path, const httplib::Headers& auth, const std::string& body,
                              std::atomic<int>& waits) {
  for (;;) {
    auto r = put_body(conn, path, auth, body);
    if (!r || r->status != 503 || !r->has_header("Retry-After")) return r;
    waits++;
    const int wait = std::atoi(r->get_header_value("Retry-After").c_str());
    std::this_thread::sleep_for(std::chrono::seconds(std::max(1, wait)));
  }
}

std::string meta_change(int keys, int variant) {
  std::string b = "{\"delta\":1,\"changes\":{\"meta\":{\"put\":{";
  for (int i = 0; i < keys; ++i)
    b += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v" + std::to_string(variant) + "\"";
  return b + "}}}}";
}

// One card whose every field was changed, its `_was` naming them all.
std::string was_change(int fields, int variant) {
  std::string card = "{\"id\":\"c_0\",\"p\":\"I\",\"t\":\"Lourd\",\"full\":\"<p>" + std::to_string(variant) + "</p>\"";
  std::string was;
  for (int i = 0; i < fields; ++i) {
    card += ",\"f" + std::to_string(i) + "\":\"v" + std::to_string(variant) + "\"";
    was += (i ? ",\"f" : "\"f") + std::to_string(i) + "\":\"v" + std::to_string(variant ^ 1) + "\"";
  }
  return "{\"delta\":1,\"changes\":{\"json_data\":{\"put\":[" + card + ",\"_was\":{" + was + "}}]}}}";
}

std::string sign_up(httplib::Client& http, const std::string& email) {
  auto r = http.Post("/api/auth/register",
                     "{\"email\":\"" + email + "\",\"password\":\"correct horse battery\",\"account_type\":\"author\"}",
                     "application/json");
  if (!r || r->status != 200) {
    std::fprintf(stderr, "sign-up failed\n");
    std::exit(2);
  }
  return field(r->body, "token");
}

std::string new_project(httplib::Client& http, const httplib::Headers& auth, const std::string& body) {
  auto r = http.Post("/api/projects", auth, body, "application/json");
  if (!r || r->status != 200) {
    std::fprintf(stderr, "creation failed: %s\n", r ? r->body.substr(0, 200).c_str() : "no answer");
    std::exit(2);
  }
  return field(r->body, "id");
}

struct Heavy {
  int size = 0;          // keys or fields of the heaviest change list taken
  double alone_ms = 0;   // that push with nothing else under way
  Stats list;            // the other account's reads meanwhile
  int refused = 0, waits = 0;
};

// The heaviest change list of `make` the service takes, then kHeavyAtOnce of
// them at once, again and again, while the lister reads its list.
Heavy heavy_run(int port, const std::string& pusher, const std::string& lister, int start,
                const std::function<std::string(int, int)>& make) {
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(600, 0);
  httplib::Headers auth = {{"Authorization", "Bearer " + pusher}, {"X-Vellora-Page", "bench-heavy"}};
  std::vector<std::string> ids;
  for (int i = 0; i < kHeavyAtOnce; ++i) ids.push_back(new_project(http, auth, cards_body(1, 600, 0)));
  Heavy h;
  std::atomic<int> waits{0};
  Conn probe{std::make_unique<httplib::Client>("127.0.0.1", port), {}};
  probe.http->set_read_timeout(600, 0);
  for (int n = start;; n /= 2) {
    auto body = make(n, 1);
    auto a = Clock::now();
    auto r = push_retrying(probe, "/api/projects/" + ids[0], auth, body, waits);
    h.alone_ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
    if (r && r->status == 200) {
      h.size = n;
      break;
    }
    if (!r || (r->status != 413 && r->status != 400) || n == 1) {
      std::fprintf(stderr, "heavy change list: %s\n", r ? r->body.substr(0, 200).c_str() : "no answer");
      std::exit(2);
    }
  }
  const std::string bodies[2] = {make(h.size, 0), make(h.size, 1)};
  std::atomic<bool> reading{true};
  std::atomic<int> refused{0};
  std::vector<std::thread> pushers;
  std::atomic<int> started{0};
  for (int i = 0; i < kHeavyAtOnce; ++i)
    pushers.emplace_back([&, i] {
      Conn conn{std::make_unique<httplib::Client>("127.0.0.1", port), {}};
      conn.http->set_read_timeout(600, 0);
      conn.http->set_keep_alive(true);
      started++;
      for (int v = 0; reading; v ^= 1) {
        auto r = push_retrying(conn, "/api/projects/" + ids[i], auth, bodies[v], waits);
        if (!r || r->status != 200) refused++;
      }
    });
  while (started < kHeavyAtOnce) std::this_thread::yield();
  httplib::Client reader("127.0.0.1", port);
  reader.set_keep_alive(true);
  reader.set_read_timeout(600, 0);
  httplib::Headers list_auth = {{"Authorization", "Bearer " + lister}};
  h.list = measure(1, kLoadedReads, [&](int, int) {
    auto r = reader.Get("/api/projects", list_auth);
    if (!r || r->status != 200) refused++;
  });
  reading = false;
  for (auto& t : pushers) t.join();
  h.refused = refused;
  h.waits = waits;
  return h;
}

struct Memory {
  double before = 0, peak = 0, after = 0, later = 0;
  int waits = 0, failed = 0;
};

// kBigPushes pushes of about 100 MiB at once by one account, each to a
// project of its own; resident memory before, at the peak, once all are
// answered, and 5 s later.
Memory memory_run(const Service& svc) {
  httplib::Client http("127.0.0.1", svc.port);
  http.set_read_timeout(600, 0);
  auto token = sign_up(http, "big@example.test");
  httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  std::vector<std::string> ids;
  for (int i = 0; i < kBigPushes; ++i) ids.push_back(new_project(http, auth, cards_body(1, 600, 0)));
  const std::string big = cards_body(kBigCards, kBigCardBytes, 1);
  Memory m;
  m.before = status_mib(svc.pid, "VmRSS");
  std::atomic<int> waits{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kBigPushes; ++i)
    threads.emplace_back([&, i] {
      Conn conn{std::make_unique<httplib::Client>("127.0.0.1", svc.port), {}};
      conn.http->set_read_timeout(600, 0);
      conn.http->set_write_timeout(600, 0);
      auto r = push_retrying(conn, "/api/projects/" + ids[i], auth, big, waits);
      if (!r || r->status != 200) {
        if (!failed++) std::fprintf(stderr, "big push: %s\n", r ? r->body.substr(0, 200).c_str() : "no answer");
      }
    });
  for (auto& t : threads) t.join();
  m.after = status_mib(svc.pid, "VmRSS");
  m.peak = status_mib(svc.pid, "VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  m.later = status_mib(svc.pid, "VmRSS");
  m.waits = waits;
  m.failed = failed;
  return m;
}

void stop(Service& svc) {
  kill(svc.pid, SIGTERM);
  waitpid(svc.pid, nullptr, 0);
}

}  // namespace

int run(const std::string& bin, const std::string& dir, const std::string& pg, int start) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured: the run takes minutes
  std::vector<std::string> stores{""};
  if (!pg.empty()) stores.push_back(pg);
  std::printf("one account's heaviest change lists (%d at once, sent again as answered) against another account's\n"
              "list reads (%d projects), beside the same reads on a quiet service\n",
              kHeavyAtOnce, kListProjects);
  std::printf("%-11s %-28s %8s %9s %8s %8s %8s %8s\n", "store", "case", "size", "alone ms", "list50", "list99", "listmax",
              "x99");
  std::vector<Memory> memories;
  int failures = 0;
  for (const auto& store : stores) {
    const char* name = store.empty() ? "SQLite" : "PostgreSQL";
    Service svc = start_service(bin, dir, store);
    httplib::Client http("127.0.0.1", svc.port);
    http.set_read_timeout(600, 0);
    auto pusher = sign_up(http, "heavy@example.test");
    auto lister = sign_up(http, "reader@example.test");
    httplib::Headers list_auth = {{"Authorization", "Bearer " + lister}};
    for (int i = 0; i < kListProjects; ++i) new_project(http, list_auth, cards_body(1, 600, 0));
    http.set_keep_alive(true);
    auto quiet = measure(1, kQuietReads, [&](int, int) {
      auto r = http.Get("/api/projects", list_auth);
      if (!r || r->status != 200) failures++;
    });
    std::printf("%-11s %-28s %8s %9s %8.1f %8.1f %8.1f %8s\n", name, "quiet", "", "", quiet.median, quiet.p99, quiet.max,
                "floor");
    std::pair<const char*, std::function<std::string(int, int)>> cases[] = {{"meta.put, keys", meta_change},
                                                                             {"_was of one card, fields", was_change}};
    for (auto& [label, make] : cases) {
      auto h = heavy_run(svc.port, pusher, lister, start, make);
      std::printf("%-11s %-28s %8d %9.0f %8.1f %8.1f %8.1f %7.1fx\n", name, label, h.size, h.alone_ms, h.list.median,
                  h.list.p99, h.list.max, h.list.p99 / quiet.p99);
      if (h.waits) std::printf("%-11s   (%d pushes waited for a 503's Retry-After)\n", "", h.waits);
      failures += h.refused;
    }
    stop(svc);
    // Memory on a service of its own, so that the change lists' leftovers are not counted.
    const std::string own = dir + "/" + (store.empty() ? "m-sqlite" : "m-pg");
    mkdir(own.c_str(), 0700);
    Service fresh = start_service(bin, own, store);
    memories.push_back(memory_run(fresh));
    failures += memories.back().failed;
    stop(fresh);
  }
  std::printf("\nresident memory (VmRSS) around %d pushes of %.0f MiB at once by one account\n", kBigPushes,
              cards_body(kBigCards, kBigCardBytes, 1).size() / 1048576.0);
  std::printf("%-11s %10s %10s %10s %10s %8s %8s\n", "store", "before MiB", "peak MiB", "after MiB", "+5 s MiB", "after x",
              "503s");
  for (std::size_t i = 0; i < memories.size(); ++i) {
    auto& m = memories[i];
    std::printf("%-11s %10.0f %10.0f %10.0f %10.0f %7.1fx %8d\n", i ? "PostgreSQL" : "SQLite", m.before, m.peak, m.after,
                m.later, m.after / m.before, m.waits);
  }
  std::printf("(size: keys or fields of the heaviest change list the service took, searched down from %d; alone ms: that\n"
              " push with nothing else under way; x99: list p99 over the quiet p99; after x: after over before)\n",
              start);
  if (failures) std::printf("FAILED requests: %d\n", failures);
  return failures ? 1 : 0;
}

}  // namespace bounds
