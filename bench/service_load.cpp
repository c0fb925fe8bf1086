// Load test of vellora-service against its floor, both measured in this run.
//
// Starts the service on a free loopback port with a fresh database, makes one
// project of N cards (2,000 by default, about 5 MB) per client and then, at 1,
// 8 and 64 concurrent clients: whole pushes that change every card, pushes
// that change one card, pushes that change nothing, and list reads. For each
// it prints the median and 99th-percentile latency and the throughput, and
// for pushes the floor: parsing the same body with simdjson plus SQLite's
// own write of the same bytes (WAL, synchronous=FULL) at the same
// concurrency, with the ratio of the service's median to the floor's.
//
//   build/bench-service-load --service build/vellora-service [--cards 2000] [--card-bytes 2400]
#include <httplib.h>
#include <simdjson.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double median = 0, p99 = 0, per_s = 0;
};

Stats measure(int clients, int per_client, const std::function<void(int client, int i)>& op) {
  std::vector<std::vector<double>> times(clients);
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      for (int i = 0; i < per_client; ++i) {
        auto a = Clock::now();
        op(c, i);
        times[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      }
    });
  for (auto& t : threads) t.join();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Stats s;
  s.median = all[all.size() / 2];
  s.p99 = all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
  s.per_s = all.size() / wall;
  return s;
}

std::string cards_body(int cards, int card_bytes, int variant, int one_card = -1) {
  std::string body = "{\"json_data\":[";
  std::string filler(card_bytes, 'a');
  for (int i = 0; i < cards; ++i) {
    int v = one_card < 0 || one_card == i ? variant : 0;
    if (i) body += ',';
    body += "{\"id\":\"c_" + std::to_string(i) + "\",\"p\":\"I\",\"t\":\"Chapitre " + std::to_string(i + 1) +
            "\",\"r\":\"\",\"s\":\"[ÉCRIT]\",\"x\":\"\",\"full\":\"<p>" + std::to_string(v) + " " + filler +
            " — « é »</p>\",\"hist\":[],\"notes\":[],\"shared\":false}";
  }
  body += "],\"notes\":[],\"montages\":[],\"characters\":[],\"objects\":[],\"timeline\":[],\"type\":\"roman\","
          "\"meta\":{\"author\":\"Bench\"},\"editor_access\":[]}";
  return body;
}

struct Service {
  pid_t pid = -1;
  int port = 0;
};

Service start_service(const std::string& bin, const std::string& dir) {
  int out[2];
  if (pipe(out) != 0) std::exit(2);
  Service s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);  // the request log
    close(out[0]);
    std::string db = dir + "/bench.db", outbox = dir + "/outbox";
    execl(bin.c_str(), bin.c_str(), "--port", "0", "--db", db.c_str(), "--outbox", outbox.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  std::regex re("listening on http://127\\.0\\.0\\.1:(\\d+)");
  std::smatch m;
  while (!std::regex_search(text, m, re)) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "the service did not start\n");
      std::exit(2);
    }
    text.append(buf, n);
  }
  s.port = std::stoi(m[1]);
  return s;
}

std::string field(const std::string& json, const char* key) {
  simdjson::dom::parser p;
  simdjson::dom::element e = p.parse(json);
  std::string_view v;
  auto path = std::string(key);
  if (path == "token") v = e["token"];
  else v = e["project"]["id"];
  return std::string(v);
}

// The floor: what parsing and durably writing the same bytes costs, with the
// same number of writers on one WAL database.
Stats floor_of(const std::string& dir, const std::string& body, int clients, int per_client) {
  std::string path = dir + "/floor.db";
  std::vector<sqlite3*> conns(clients);
  for (auto& c : conns) {
    sqlite3_open(path.c_str(), &c);
    sqlite3_busy_timeout(c, 60000);
    sqlite3_exec(c, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  }
  sqlite3_exec(conns[0], "CREATE TABLE IF NOT EXISTS docs (id INTEGER PRIMARY KEY, body TEXT)", nullptr, nullptr, nullptr);
  std::vector<simdjson::dom::parser> parsers(clients);
  auto s = measure(clients, per_client, [&](int c, int) {
    simdjson::dom::element e;
    if (parsers[c].parse(body).get(e)) std::abort();
    sqlite3* db = conns[c];
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* st;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO docs (id, body) VALUES (?, ?)", -1, &st, nullptr);
    sqlite3_bind_int(st, 1, c);
    sqlite3_bind_text(st, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  });
  for (auto c : conns) sqlite3_close(c);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = "build/vellora-service";
  int cards = 2000, card_bytes = 2400;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--service") bin = argv[i + 1];
    else if (a == "--cards") cards = std::atoi(argv[i + 1]);
    else if (a == "--card-bytes") card_bytes = std::atoi(argv[i + 1]);
  }
  char tmpl[] = "/tmp/vellora-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  Service svc = start_service(bin, dir);

  const std::string whole[2] = {cards_body(cards, card_bytes, 1), cards_body(cards, card_bytes, 2)};
  const std::string one[2] = {cards_body(cards, card_bytes, 1, cards / 2), cards_body(cards, card_bytes, 3, cards / 2)};
  std::printf("service on port %d; project of %d cards, %.2f MB per push\n", svc.port, cards, whole[0].size() / 1e6);

  httplib::Headers json = {{"Content-Type", "application/json"}};
  httplib::Client admin("127.0.0.1", svc.port);
  admin.set_read_timeout(120, 0);
  auto reg = admin.Post("/api/auth/register",
                        "{\"email\":\"bench@example.test\",\"password\":\"correct horse battery\",\"account_type\":\"author\"}",
                        "application/json");
  if (!reg || reg->status != 200) {
    std::fprintf(stderr, "sign-up failed\n");
    return 2;
  }
  std::string token = field(reg->body, "token");
  httplib::Headers auth = {{"Authorization", "Bearer " + token}};

  const int kMax = 64;
  std::vector<std::string> ids;
  for (int c = 0; c < kMax; ++c) {
    auto r = admin.Post("/api/projects", auth, whole[0], "application/json");
    if (!r || r->status != 200) {
      std::fprintf(stderr, "creation failed\n");
      return 2;
    }
    ids.push_back(field(r->body, "id"));
  }

  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int c = 0; c < kMax; ++c) {
    clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", svc.port));
    clients.back()->set_keep_alive(true);
    clients.back()->set_tcp_nodelay(true);
    clients.back()->set_read_timeout(300, 0);
    clients.back()->set_write_timeout(300, 0);
  }
  std::atomic<int> failures{0};
  auto push = [&](int c, const std::string& body) {
    auto r = clients[c]->Put("/api/projects/" + ids[c], auth, body, "application/json");
    if (!r || r->status != 200) failures++;
  };

  std::printf("\n%-26s %7s %10s %10s %10s %10s %10s %8s\n", "case", "clients", "median ms", "p99 ms", "per s",
              "floor med", "floor p99", "ratio");
  for (int n : {1, 8, 64}) {
    int per = n == 1 ? 20 : n == 8 ? 5 : 2;
    for (int c = 0; c < n; ++c) push(c, whole[0]);  // every copy in the same state first
    std::vector<int> flip(kMax, 0);
    auto w = measure(n, per, [&](int c, int) { push(c, whole[flip[c] ^= 1]); });
    auto f = floor_of(dir, whole[0], n, per);
    std::printf("%-26s %7d %10.1f %10.1f %10.1f %10.1f %10.1f %7.2fx\n", "push, every card changed", n, w.median, w.p99,
                w.per_s, f.median, f.p99, w.median / f.median);
    for (int c = 0; c < n; ++c) push(c, one[0]);
    auto o = measure(n, per * 2, [&](int c, int) { push(c, one[flip[c] ^= 1]); });
    std::printf("%-26s %7d %10.1f %10.1f %10.1f %10.1f %10.1f %7.2fx\n", "push, one card changed", n, o.median, o.p99,
                o.per_s, f.median, f.p99, o.median / f.median);
    auto u = measure(n, per * 2, [&](int c, int) { push(c, one[0]); });
    std::printf("%-26s %7d %10.1f %10.1f %10.1f %10.1f %10.1f %7.2fx\n", "push, nothing changed", n, u.median, u.p99,
                u.per_s, f.median, f.p99, u.median / f.median);
    auto l = measure(n, n == 64 ? 30 : 200, [&](int c, int) {
      auto r = clients[c]->Get("/api/projects", auth);
      if (!r || r->status != 200) failures++;
    });
    std::printf("%-26s %7d %10.2f %10.2f %10.1f\n", "list read (64 projects)", n, l.median, l.p99, l.per_s);
  }
  std::printf("\ntargets: whole push within 3x the floor, one-card push under 10 ms, list p99 under 50 ms at 64 clients\n");
  if (failures) std::printf("FAILED requests: %d\n", failures.load());

  kill(svc.pid, SIGTERM);
  waitpid(svc.pid, nullptr, 0);
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  return failures ? 1 : 0;
}
