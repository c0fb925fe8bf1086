// Load test of vellora-service against its floor, both measured in this run.
//
// Starts the service on a free loopback port with a fresh database, makes one
// project of N cards (2,000 by default, about 5 MB) per client and then, at 1,
// 8 and 64 concurrent clients: whole pushes that change every card, pushes
// that change one card, pushes that change nothing, and list reads. For each
// it prints the median and 99th-percentile latency and the throughput, and
// for pushes the floor: parsing the same body with simdjson plus the store's
// own write of the same bytes (SQLite: WAL, synchronous=FULL; PostgreSQL: one
// upsert per push) at the same concurrency, with the ratio of the service's
// median to the floor's.
//
// With --pg ADDRESS (an empty PostgreSQL database) the same runs go over
// PostgreSQL too, in a column beside SQLite's, and then a second instance
// joins the first over that database: list reads and one-card pushes at 64
// clients spread over both, beside one instance alone. Each instance runs on
// cores of its own (the first and second quarters of the machine), the
// clients on the second half (--no-pin: anywhere). --instances runs only that.
//
// With --keystroke only: a keystroke's push as a change list (one card with
// its 25 versions) in a 2,000-card book beside the same in a 20-card book,
// the floor: bytes sent and ms until stored, over SQLite (and PostgreSQL).
//
// With --bounds only: another account's list reads while one account sends
// the heaviest change lists the service takes, beside the same reads on a
// quiet service; and resident memory after 8 pushes of 100 MiB at once by
// one account, beside the memory before.
//
//   build/bench-service-load --service build/vellora-service [--pg postgresql://…] [--cards 2000] [--card-bytes 2400]
//                            [--clients 1,8,64,256] [--cases whole,one,none,list]
//   build/bench-service-load --service build/vellora-service --keystroke [--pg postgresql://…]
//   build/bench-service-load --service build/vellora-service --bounds [--pg postgresql://…] [--heavy 256]
//   build/bench-service-load --service build/vellora-service --pg postgresql://… --instances [--no-pin]
#include "service_load.hpp"

#include <httplib.h>
#include <simdjson.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A push written from the caller's one copy of its body, as a page sends
// what it holds: given the body as a string, the client library copies it
// first, 5 MB per push, and the bench's own copies and page faults then
// stood in the service's figures.
httplib::Result put_body(Conn& conn, const std::string& path, const httplib::Headers& headers, const std::string& body) {
  return conn->Put(path, headers, body.size(),
                   [&body](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                     return sink.write(body.data() + off, len);
                   },
                   "application/json");
}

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
  s.max = all.back();
  s.samples = all.size();
  s.per_s = all.size() / wall;
  return s;
}

std::string cards_body(int cards, int card_bytes, int variant, int one_card) {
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

// `cpus`, when given: the cores the service runs on (every thread it makes).
Service start_service(const std::string& bin, const std::string& dir, const std::string& store,
                      const std::vector<int>& cpus) {
  int out[2];
  if (pipe(out) != 0) std::exit(2);
  Service s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);  // the request log
    close(out[0]);
    if (!cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c : cpus) CPU_SET(c, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
    }
    std::string db = store.empty() ? dir + "/bench.db" : store, outbox = dir + "/outbox";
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

namespace {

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

// The same floor over PostgreSQL: one upsert of the bytes per push, each
// writer on its own connection.
Stats pg_floor_of(const std::string& address, const std::string& body, int clients, int per_client) {
  std::vector<PGconn*> conns(clients);
  for (auto& c : conns) {
    c = PQconnectdb(address.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::fprintf(stderr, "floor: %s", PQerrorMessage(c));
      std::exit(2);
    }
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  }
  PQclear(PQexec(conns[0], "DROP TABLE IF EXISTS bench_floor; CREATE TABLE bench_floor (id BIGINT PRIMARY KEY, body TEXT)"));
  std::vector<simdjson::dom::parser> parsers(clients);
  auto s = measure(clients, per_client, [&](int c, int) {
    simdjson::dom::element e;
    if (parsers[c].parse(body).get(e)) std::abort();
    std::string id = std::to_string(c);
    const char* params[] = {id.c_str(), body.c_str()};
    PGresult* r = PQexecParams(conns[c],
                               "INSERT INTO bench_floor (id, body) VALUES ($1, $2) "
                               "ON CONFLICT (id) DO UPDATE SET body = excluded.body",
                               2, nullptr, params, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) std::abort();
    PQclear(r);
  });
  for (auto c : conns) PQfinish(c);
  return s;
}

}  // namespace

// A card with 25 versions, as pages keep them.
std::string versioned_card(int i, const std::string& full, int card_bytes) {
  std::string hist;
  std::string old(card_bytes, 'v');
  for (int k = 0; k < 25; ++k)
    hist += std::string(k ? "," : "") + "{\"ts\":" + std::to_string(1765000000025LL - k) + ",\"full\":\"<p>" + old +
            "</p>\",\"notes\":[]}";
  return "{\"id\":\"c_" + std::to_string(i) + "\",\"p\":\"I\",\"t\":\"Chapitre " + std::to_string(i + 1) +
         "\",\"r\":\"\",\"s\":\"[ÉCRIT]\",\"x\":\"\",\"full\":\"" + full + "\",\"hist\":[" + hist +
         "],\"notes\":[],\"shared\":false";
}

struct Keystroke {
  double median = 0, p99 = 0;
  std::size_t bytes = 0;
  double book_mb = 0;
};

// Keystrokes typed into one card of a book of `cards` cards: each a change
// list with that card and the base value of its text, timed until stored.
Keystroke keystrokes(httplib::Client& http, const std::string& token, int cards, int card_bytes, int count) {
  httplib::Headers auth = {{"Authorization", "Bearer " + token}, {"X-Vellora-Page", "bench-page-" + std::to_string(cards)}};
  std::string filler(card_bytes, 'a');
  std::string body = "{\"nom\":\"Frappe\",\"json_data\":[";
  for (int i = 0; i < cards; ++i) body += std::string(i ? "," : "") + versioned_card(i, "<p>" + filler + "</p>", card_bytes) + "}";
  body += "]}";
  Keystroke k;
  k.book_mb = body.size() / 1e6;
  auto made = http.Post("/api/projects", auth, body, "application/json");
  if (!made || made->status != 200) {
    std::fprintf(stderr, "creation failed\n");
    std::exit(2);
  }
  auto id = field(made->body, "id");
  auto opened = http.Get("/api/projects/" + id, auth);  // the page's base
  if (!opened || opened->status != 200) std::exit(2);
  std::vector<double> times;
  std::string text = "<p>" + filler + "</p>";
  const int target = cards / 2;
  for (int n = 0; n < count; ++n) {
    std::string was = text;
    text.insert(text.size() - 4, "x");
    std::string push = "{\"delta\":1,\"changes\":{\"json_data\":{\"put\":[" + versioned_card(target, text, card_bytes) +
                       ",\"_was\":{\"full\":\"" + was + "\"}}]}}}";
    k.bytes = push.size();
    auto a = Clock::now();
    auto r = http.Put("/api/projects/" + id, auth, push, "application/json");
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    if (!r || r->status != 200 || r->body.find("\"conflicts\":[]") == std::string::npos) {
      std::fprintf(stderr, "keystroke push failed: %s\n", r ? r->body.substr(0, 200).c_str() : "no answer");
      std::exit(2);
    }
  }
  std::sort(times.begin(), times.end());
  k.median = times[times.size() / 2];
  k.p99 = times[std::min(times.size() - 1, static_cast<std::size_t>(times.size() * 0.99))];
  return k;
}

int keystroke_run(const std::string& bin, const std::string& dir, const std::string& pg) {
  std::printf("a keystroke pushed as a change list: 2,000-card book (25 versions per card) against a 20-card book\n");
  std::printf("%-12s %-12s %10s %10s %10s %10s %10s\n", "store", "book", "book MB", "bytes sent", "med ms", "p99 ms", "ratio");
  std::vector<std::string> stores{""};
  if (!pg.empty()) stores.push_back(pg);
  for (const auto& store : stores) {
    Service svc = start_service(bin, dir, store);
    httplib::Client http("127.0.0.1", svc.port);
    http.set_read_timeout(300, 0);
    http.set_write_timeout(300, 0);
    http.set_keep_alive(true);
    auto reg = http.Post("/api/auth/register",
                         "{\"email\":\"keys@example.test\",\"password\":\"correct horse battery\",\"account_type\":\"author\"}",
                         "application/json");
    if (!reg || reg->status != 200) std::exit(2);
    auto token = field(reg->body, "token");
    auto floor = keystrokes(http, token, 20, 600, 200);
    auto big = keystrokes(http, token, 2000, 600, 200);
    const char* name = store.empty() ? "SQLite" : "PostgreSQL";
    std::printf("%-12s %-12s %10.2f %10zu %10.2f %10.2f %10s\n", name, "20 cards", floor.book_mb, floor.bytes, floor.median,
                floor.p99, "floor");
    std::printf("%-12s %-12s %10.2f %10zu %10.2f %10.2f %9.2fx\n", name, "2,000 cards", big.book_mb, big.bytes, big.median,
                big.p99, big.median / floor.median);
    kill(svc.pid, SIGTERM);
    waitpid(svc.pid, nullptr, 0);
  }
  std::printf("target: the 2,000-card keystroke within 2x the 20-card one, bytes alike\n");
  return 0;
}


int main(int argc, char** argv) {
  // A push the service cuts short (a refused body past what it drains) fails
  // its write: counted as a failed request, not the end of the run.
  signal(SIGPIPE, SIG_IGN);
  std::string bin = "build/vellora-service";
  int cards = 2000, card_bytes = 2400;
  std::string pg;
  std::string cases = ",whole,one,none,list,";  // which to measure; the floor always
  bool keystroke = false, bounded = false, instances_only = false, pin = true;
  int heavy_start = bounds::kHeavyStart;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--keystroke") keystroke = true;
    if (std::string(argv[i]) == "--bounds") bounded = true;
    if (std::string(argv[i]) == "--instances") instances_only = true;
    if (std::string(argv[i]) == "--no-pin") pin = false;
  }
  std::vector<int> steps = {1, 8, 64, 256};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--keystroke" || a == "--bounds" || a == "--instances" || a == "--no-pin") {
      --i;
      continue;
    }
    if (a == "--heavy") heavy_start = std::atoi(argv[i + 1]);
    if (a == "--service") bin = argv[i + 1];
    else if (a == "--cards") cards = std::atoi(argv[i + 1]);
    else if (a == "--card-bytes") card_bytes = std::atoi(argv[i + 1]);
    else if (a == "--pg") pg = argv[i + 1];
    else if (a == "--cases") cases = std::string(",") + argv[i + 1] + ",";
    else if (a == "--clients") {
      steps.clear();
      for (std::string list = argv[i + 1]; !list.empty();) {
        auto comma = list.find(',');
        steps.push_back(std::atoi(list.substr(0, comma).c_str()));
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
      }
    }
  }
  if (instances_only) {
    if (pg.empty()) {
      std::fprintf(stderr, "--instances needs --pg\n");
      return 2;
    }
    steps.clear();
  }
  int kMax = 64;
  for (int n : steps) kMax = std::max(kMax, n);
  // The two instances on cores of their own, the load's clients on others:
  // instance A on the first quarter of the cores, B on the second, this
  // process (and its client threads) on the second half.
  const int ncpu = static_cast<int>(std::thread::hardware_concurrency());
  std::vector<int> cpus_a, cpus_b, cpus_clients;
  if (pin && ncpu >= 4) {
    for (int c = 0; c < ncpu; ++c) (c < ncpu / 4 ? cpus_a : c < ncpu / 2 ? cpus_b : cpus_clients).push_back(c);
  }
  auto cores = [](const std::vector<int>& v) {
    std::string t;
    for (int c : v) t += (t.empty() ? "" : ",") + std::to_string(c);
    return t.empty() ? std::string("any") : t;
  };
  const std::vector<int> kSteps = steps;
  char tmpl[] = "/tmp/vellora-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  if (keystroke) {
    int rc = keystroke_run(bin, dir, pg);
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    return rc;
  }
  if (bounded) {
    int rc = bounds::run(bin, dir, pg, heavy_start);
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    return rc;
  }
  const std::string whole[2] = {cards_body(cards, card_bytes, 1), cards_body(cards, card_bytes, 2)};
  const std::string one[2] = {cards_body(cards, card_bytes, 1, cards / 2), cards_body(cards, card_bytes, 3, cards / 2)};
  std::printf("project of %d cards, %.2f MB per push\n", cards, whole[0].size() / 1e6);

  std::atomic<int> failures{0};
  // What each failed request got, so that a failure names its cause.
  std::mutex failed_mu;
  std::map<std::string, int> failed_by;
  auto check = [&](const httplib::Result& r, const char* what) {
    if (r && r->status == 200) return;
    failures++;
    std::string why = std::string(what) + ": " +
                      (r ? "HTTP " + std::to_string(r->status) + " " + r->body.substr(0, 120)
                         : "no answer (" + httplib::to_string(r.error()) + ")");
    std::lock_guard lk(failed_mu);
    failed_by[why]++;
  };
  struct Run {
    Service svc;
    std::string token, lister;
    std::vector<std::string> ids;
    std::map<std::pair<std::string, int>, Stats> stats, floors;
  };

  auto make_clients = [&](const std::vector<int>& ports) {
    std::vector<Conn> clients;
    for (int c = 0; c < kMax; ++c) {
      auto http = std::make_unique<httplib::Client>("127.0.0.1", ports[c % ports.size()]);
      http->set_keep_alive(true);
      http->set_tcp_nodelay(true);
      http->set_read_timeout(300, 0);
      http->set_write_timeout(300, 0);
      clients.push_back(Conn{std::move(http)});
    }
    return clients;
  };

  // The whole matrix over one store; the service is left running.
  auto run_store = [&](const std::string& store) {
    Run run;
    run.svc = start_service(bin, dir, store);
    httplib::Client admin("127.0.0.1", run.svc.port);
    admin.set_read_timeout(120, 0);
    auto reg = admin.Post("/api/auth/register",
                          "{\"email\":\"bench@example.test\",\"password\":\"correct horse battery\",\"account_type\":\"author\"}",
                          "application/json");
    if (!reg || reg->status != 200) {
      std::fprintf(stderr, "sign-up failed\n");
      std::exit(2);
    }
    run.token = field(reg->body, "token");
    httplib::Headers auth = {{"Authorization", "Bearer " + run.token}};
    for (int c = 0; c < kMax; ++c) {
      auto r = admin.Post("/api/projects", auth, whole[0], "application/json");
      if (!r || r->status != 200) {
        std::fprintf(stderr, "creation failed\n");
        std::exit(2);
      }
      run.ids.push_back(field(r->body, "id"));
    }
    // The list reads answer every project: 64 of them, as before, whatever the clients.
    std::string lister;
    {
      auto r = admin.Post("/api/auth/register",
                          "{\"email\":\"lister@example.test\",\"password\":\"correct horse battery\",\"account_type\":\"author\"}",
                          "application/json");
      if (!r || r->status != 200) std::exit(2);
      lister = run.lister = field(r->body, "token");
      httplib::Headers la = {{"Authorization", "Bearer " + lister}};
      for (int c = 0; c < 64; ++c) {
        auto p = admin.Post("/api/projects", la, one[0], "application/json");
        if (!p || p->status != 200) std::exit(2);
      }
    }
    httplib::Headers list_auth = {{"Authorization", "Bearer " + lister}};
    auto clients = make_clients({run.svc.port});
    auto push = [&](int c, const std::string& b) {
      check(put_body(clients[c], "/api/projects/" + run.ids[c], auth, b), "push");
    };
    for (int n : kSteps) {
      int per = n == 1 ? 20 : n == 8 ? 5 : n == 64 ? 2 : 1;
      std::vector<int> flip(kMax, 0);
      // At 256 clients only what the targets name: one-card pushes and list reads.
      auto wanted = [&](const char* k) { return cases.find(std::string(",") + k + ",") != std::string::npos; };
      if (n <= 64 && wanted("whole")) {
        for (int c = 0; c < n; ++c) push(c, whole[0]);  // every copy in the same state first
        run.stats[{"whole", n}] = measure(n, per, [&](int c, int) { push(c, whole[flip[c] ^= 1]); });
      }
      run.floors[{"whole", n}] = store.empty() ? floor_of(dir, whole[0], n, per) : pg_floor_of(store, whole[0], n, per);
      // Every copy in the same state first, all clients at once: the round
      // also warms what the service keeps between requests at this
      // concurrency (its body buffers and parsers), so that the figures are
      // those of a service under this load, not of its first seconds.
      measure(n, 1, [&](int c, int) { push(c, one[0]); });
      // Enough one-card pushes that the 99th percentile is not simply the
      // slowest one: at least 500 at each step.
      const int reps = n == 1 ? 500 : n == 8 ? 64 : n == 64 ? 8 : 2;
      if (wanted("one")) run.stats[{"one", n}] = measure(n, reps, [&](int c, int) { push(c, one[flip[c] ^= 1]); });
      if (n <= 64 && wanted("none")) run.stats[{"none", n}] = measure(n, per * 2, [&](int c, int) { push(c, one[0]); });
      if (wanted("list")) run.stats[{"list", n}] = measure(n, n >= 64 ? 30 : 200, [&](int c, int) {
        check(clients[c]->Get("/api/projects", list_auth), "list");
      });
      std::fprintf(stderr, "%s: %d clients done, %d failed requests so far\n", store.empty() ? "SQLite" : "PostgreSQL", n,
                   failures.load());
    }
    return run;
  };

  std::optional<Run> lite_run;
  if (!instances_only) {
    lite_run = run_store("");
    kill(lite_run->svc.pid, SIGTERM);
    waitpid(lite_run->svc.pid, nullptr, 0);
  }
  Run empty_run;
  Run& lite = lite_run ? *lite_run : empty_run;
  std::optional<Run> post;
  if (!pg.empty()) post = run_store(pg);

  const char* names[][2] = {{"whole", "push, every card changed"}, {"one", "push, one card changed"},
                            {"none", "push, nothing changed"}, {"list", "list read (64 projects)"}};
  std::printf("\n%-26s %7s | %-27s | %-27s | %-21s | %-15s\n", "", "", "SQLite", pg.empty() ? "" : "PostgreSQL",
              "floor median", "ratio to floor");
  std::printf("%-26s %7s | %8s %8s %9s | %8s %8s %9s | %10s %10s | %7s %7s\n", "case", "clients", "med ms", "p99 ms",
              "per s", "med ms", "p99 ms", "per s", "SQLite", "PostgreSQL", "SQLite", "PG");
  for (int n : kSteps)
    for (auto& [key, label] : names) {
      if (!lite.stats.count({key, n})) continue;
      auto& a = lite.stats[{key, n}];
      std::printf("%-26s %7d | %8.1f %8.1f %9.1f |", label, n, a.median, a.p99, a.per_s);
      if (post) {
        auto& b = post->stats[{key, n}];
        std::printf(" %8.1f %8.1f %9.1f |", b.median, b.p99, b.per_s);
      } else {
        std::printf(" %8s %8s %9s |", "", "", "");
      }
      if (std::string(key) != "list") {
        auto& fa = lite.floors[{"whole", n}];
        std::printf(" %10.1f", fa.median);
        if (post) std::printf(" %10.1f", post->floors[{"whole", n}].median);
        else std::printf(" %10s", "");
        std::printf(" | %6.2fx", a.median / fa.median);
        if (post) std::printf(" %6.2fx", post->stats[{key, n}].median / post->floors[{"whole", n}].median);
      }
      std::printf("\n");
    }

  if (post) {
    // Instance A alone, then A and a second instance B over the same database,
    // each on cores of its own; the 64 clients alternate between the two.
    kill(post->svc.pid, SIGTERM);
    waitpid(post->svc.pid, nullptr, 0);
    if (!cpus_clients.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c : cpus_clients) CPU_SET(c, &set);
      sched_setaffinity(0, sizeof set, &set);  // threads made from now on: the clients
    }
    post->svc = start_service(bin, dir + "/first", pg, cpus_a);
    Service second = start_service(bin, dir + "/second", pg, cpus_b);
    httplib::Headers auth = {{"Authorization", "Bearer " + post->token}};
    std::printf("\ntwo instances over one PostgreSQL database, 64 clients (32 on each), beside one instance\n"
                "(instance A on cores %s, B on cores %s, the clients on cores %s, PostgreSQL on any)\n",
                cores(cpus_a).c_str(), cores(cpus_b).c_str(), cores(cpus_clients).c_str());
    std::printf("%-26s | %-27s | %-27s | %s\n", "", "one instance", "two instances", "");
    std::printf("%-26s | %8s %8s %9s | %8s %8s %9s | %s\n", "case", "med ms", "p99 ms", "per s", "med ms", "p99 ms",
                "per s", "throughput ratio");
    auto measure_on = [&](const std::vector<int>& ports, const std::string& what) {
      auto clients = make_clients(ports);
      std::vector<int> flip(kMax, 0);
      if (what == "list")
        return measure(64, 30, [&](int c, int) {
          check(clients[c]->Get("/api/projects", httplib::Headers{{"Authorization", "Bearer " + post->lister}}), "list");
        });
      for (int c = 0; c < kMax; ++c) {
        check(put_body(clients[c], "/api/projects/" + post->ids[c], auth, one[0]), "push");
      }
      return measure(64, 4, [&](int c, int) {
        check(put_body(clients[c], "/api/projects/" + post->ids[c], auth, one[flip[c] ^= 1]), "push");
      });
    };
    for (const char* what : {"list", "one"}) {
      auto single = measure_on({post->svc.port}, what);
      auto both = measure_on({post->svc.port, second.port}, what);
      std::printf("%-26s | %8.1f %8.1f %9.1f | %8.1f %8.1f %9.1f | %6.2fx\n",
                  std::string(what) == "list" ? "list read (64 projects)" : "push, one card changed", single.median,
                  single.p99, single.per_s, both.median, both.p99, both.per_s, both.per_s / single.per_s);
    }
    kill(second.pid, SIGTERM);
    waitpid(second.pid, nullptr, 0);
    kill(post->svc.pid, SIGTERM);
    waitpid(post->svc.pid, nullptr, 0);
  }

  if (kSteps.empty()) {
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    return failures ? 1 : 0;
  }
  // The figures the targets name, side by side, with the floor of each step.
  std::printf("\n%-8s | %-33s | %-33s\n", "", "SQLite", pg.empty() ? "" : "PostgreSQL");
  std::printf("%-8s | %7s %7s %7s %7s %7s %5s | %7s %7s %7s %7s %7s %5s\n", "clients", "list50", "list99", "one50",
              "one99", "onemax", "x50", "list50", "list99", "one50", "one99", "onemax", "x50");
  for (int n : kSteps) {
    std::printf("%-8d |", n);
    for (Run* r : {&lite, post ? &*post : nullptr}) {
      if (!r) break;
      auto& l = r->stats[{"list", n}];
      auto& o = r->stats[{"one", n}];
      std::printf(" %7.1f %7.1f %7.1f %7.1f %7.1f %4.2fx |", l.median, l.p99, o.median, o.p99, o.max,
                  o.median / r->floors[{"whole", n}].median);
    }
    std::printf("\n");
  }
  std::printf("(ms; onemax: the slowest one-card push of the step; x50: one-card push median over the floor's median,\n"
              " parse + durable write of a whole push; %zu one-card pushes at %d clients)\n",
              lite.stats[{"one", kSteps.back()}].samples, kSteps.back());
  std::printf("\ntargets on a quiet machine: one-card push p99 <= 20 ms at 8 clients and <= 200 ms at 64, list p99 <= 50 ms\n"
              "at 64 clients, no failed request at 256; whole push within 3x the floor\n");
  if (failures) {
    std::printf("FAILED requests: %d\n", failures.load());
    for (auto& [why, n] : failed_by) std::printf("  %5d  %s\n", n, why.c_str());
  }

  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  return failures ? 1 : 0;
}
