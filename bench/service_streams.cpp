// Open event streams under load, against the same load without them.
//
// Starts the service on a free loopback port with a fresh database, makes W
// writers (1,000 by default) in projects of M members (5), and sends the same
// request mix at a fixed rate (200 a second) first with no stream open (the
// floor), then with S streams open (1,000: one per writer). The mix is a lock
// list, a presence beat, a chat read, a bell read, a lock taken and released,
// and one chat message in ten, whose event goes to the streams of its
// project's members. Latencies count from the moment each request was due,
// so a stalled service cannot hide its queue. Prints median, p99 and max for
// both runs with the ratio of the p99s, errors (any non-2xx answer, transport
// failure or stream lost), chat events delivered against those expected, the
// service's memory (VmRSS) and CPU. `--writers 50 --members 50` makes every
// chat reach all 1,000 streams (20,000 frames a second).
//
//   build/bench-service-streams --service build/vellora-service [--streams 1000] [--writers 1000]
//       [--members 5] [--rate 200] [--seconds 60] [--floor-seconds 20]
#include <httplib.h>
#include <sodium.h>
#include <sqlite3.h>

#include <utility>

#include <boost/asio.hpp>

#include <algorithm>
#include <array>
#include <ctime>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <regex>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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
    // The request log, kept when asked for (VELLORA_BENCH_LOG=file): where the time goes.
    const char* log = std::getenv("VELLORA_BENCH_LOG");
    int sink = open(log ? log : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(sink, 2);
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

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// User plus system CPU time of the process, in seconds.
double cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string f;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) ut = std::atof(f.c_str());
    if (i == 15) st = std::atof(f.c_str());
  }
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string json_field(const std::string& body, const std::string& key) {
  std::regex re("\"" + key + "\":\"([^\"]*)\"");
  std::smatch m;
  return std::regex_search(body, m, re) ? m[1].str() : std::string();
}

// The chat's seen marker of a page that looked a few seconds ago.
std::string recent() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::seconds(5));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H%%3A%M%%3A%S.000Z", &tm);
  return buf;
}

struct Writer {
  std::string id, token, project, card;
};

struct Result {
  double median = 0, p99 = 0, max = 0;
  long sent = 0, errors = 0, chats = 0;
  std::vector<long> chat_by;  // chats sent per writer
};

// Requests due every 1/rate s for `seconds`, taken by a pool of clients.
Result run_load(int port, const std::vector<Writer>& writers, int rate, int seconds) {
  const long total = static_cast<long>(rate) * seconds;
  const int threads = 48;
  std::atomic<long> next{0};
  std::atomic<long> errors{0}, chats{0};
  std::vector<std::atomic<long>> chat_by(writers.size());
  std::vector<std::vector<double>> lat(threads);
  const auto t0 = Clock::now() + std::chrono::milliseconds(100);
  const auto step = std::chrono::nanoseconds(1'000'000'000LL / rate);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      cli.set_read_timeout(30, 0);
      for (;;) {
        long i = next++;
        if (i >= total) return;
        auto due = t0 + step * i;
        std::this_thread::sleep_until(due);
        const Writer& w = writers[(i / 10) % writers.size()];  // each writer runs the whole mix in turn
        httplib::Headers auth = {{"Authorization", "Bearer " + w.token}};
        const std::string base = "/api/projects/" + w.project;
        auto send = [&]() -> httplib::Result {
          switch (i % 10) {
            case 0: case 5: return cli.Get(base + "/locks", auth);
            case 1: case 6: return cli.Post(base + "/presence", auth, "", "application/json");
            case 2: case 7: return cli.Get(base + "/messages?since=" + recent(), auth);
            case 3: return cli.Post(base + "/cards/" + w.card + "/lock", auth, "", "application/json");
            case 8: return cli.Post(base + "/cards/" + w.card + "/release", auth, "", "application/json");
            case 4: return cli.Get("/api/follows/notifs", auth);
            default:
              chats++;
              chat_by[(i / 10) % writers.size()]++;
              return cli.Post(base + "/messages", auth, "{\"text\":\"bonjour\"}", "application/json");
          }
        };
        auto r = send();
        if (!r || r->status / 100 != 2) errors++;
        lat[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
      }
    });
  for (auto& th : pool) th.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Result res;
  res.sent = static_cast<long>(all.size());
  res.errors = errors;
  res.chats = chats;
  for (auto& c : chat_by) res.chat_by.push_back(c);
  if (!all.empty()) {
    res.median = all[all.size() / 2];
    res.p99 = all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
    res.max = all.back();
  }
  return res;
}

// One raw stream connection, read until the end of the run.
class StreamClient : public std::enable_shared_from_this<StreamClient> {
 public:
  StreamClient(asio::io_context& io, int port, std::string ticket, std::atomic<long>& events, std::atomic<long>& lost,
               std::atomic<int>& opened)
      : sock_(io), port_(port), ticket_(std::move(ticket)), events_(events), lost_(lost), opened_(opened) {}

  void start() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_));
    sock_.async_connect(ep, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return self->fail();
      self->req_ = "GET /api/events?ticket=" + self->ticket_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
      asio::async_write(self->sock_, asio::buffer(self->req_), [self](boost::system::error_code e, std::size_t) {
        if (e) return self->fail();
        self->read();
      });
    });
  }

  void stop() {
    stopping_ = true;
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  void read() {
    sock_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      if (ec) return self->fail();
      self->text_.append(self->buf_.data(), n);
      if (!self->ok_) {
        auto end = self->text_.find("\r\n\r\n");
        if (end == std::string::npos) return self->read();
        if (self->text_.rfind("HTTP/1.1 200", 0) != 0) return self->fail();
        self->ok_ = true;
        self->opened_++;
        self->text_.erase(0, end + 4);
      }
      std::size_t at;
      while ((at = self->text_.find("\n\n")) != std::string::npos) {
        if (self->text_.rfind("data: {\"type\":\"chat\"", 0) == 0) self->events_++;
        self->text_.erase(0, at + 2);
      }
      self->read();
    });
  }

  void fail() {
    if (!stopping_) lost_++;
  }

  tcp::socket sock_;
  int port_;
  std::string ticket_, req_, text_;
  std::array<char, 4096> buf_{};
  bool ok_ = false, stopping_ = false;
  std::atomic<long>& events_;
  std::atomic<long>& lost_;
  std::atomic<int>& opened_;
};

void print(const char* name, const Result& r) {
  std::printf("%-34s %8ld %8ld %10.2f %10.2f %10.2f\n", name, r.sent, r.errors, r.median, r.p99, r.max);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = "build/vellora-service";
  int streams = 1000, writers_n = 1000, members = 5, rate = 200, seconds = 60, floor_seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--service") bin = argv[i + 1];
    else if (a == "--streams") streams = v;
    else if (a == "--writers") writers_n = v;
    else if (a == "--members") members = std::max(1, v);
    else if (a == "--rate") rate = v;
    else if (a == "--seconds") seconds = v;
    else if (a == "--floor-seconds") floor_seconds = v;
  }
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  char tmpl[] = "/tmp/vellora-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  Service svc = start_service(bin, dir);
  std::printf("service on port %d; %d streams over %d writers, projects of %d members, %d requests/s\n", svc.port,
              streams, writers_n, members, rate);

  httplib::Client admin("127.0.0.1", svc.port);
  admin.set_read_timeout(120, 0);
  // One account signed up for real; the others are written straight into the
  // database with sessions of known tokens (a thousand password hashes would
  // only measure the hash).
  auto reg = admin.Post("/api/auth/register",
                        "{\"email\":\"bench0@example.test\",\"password\":\"correct horse battery\",\"account_type\":\"author\"}",
                        "application/json");
  if (!reg || reg->status != 200 || sodium_init() < 0) {
    std::fprintf(stderr, "sign-up failed\n");
    return 2;
  }
  std::vector<Writer> writers;
  writers.push_back(Writer{json_field(reg->body, "id"), json_field(reg->body, "token"), "", "c_0"});
  {
    sqlite3* db;
    sqlite3_open((dir + "/bench.db").c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 1; i < writers_n; ++i) {
      unsigned char raw[32], digest[crypto_hash_sha256_BYTES];
      randombytes_buf(raw, sizeof raw);
      char token[65], hash[65];
      sodium_bin2hex(token, sizeof token, raw, sizeof raw);
      crypto_hash_sha256(digest, reinterpret_cast<unsigned char*>(token), 64);
      sodium_bin2hex(hash, sizeof hash, digest, sizeof digest);
      std::string id = "u_bench" + std::to_string(i);
      std::string q = "INSERT INTO users (id, email, pass_hash, account_type, created_at, updated_at) SELECT '" + id +
                      "', 'bench" + std::to_string(i) + "@example.test', pass_hash, 'author', created_at, created_at "
                      "FROM users WHERE id = '" + writers[0].id + "'; INSERT INTO sessions (token_hash, user_id, "
                      "created_at, expires_at) VALUES ('" + hash + "', '" + id +
                      "', '2026-01-01T00:00:00.000Z', '2099-01-01T00:00:00.000Z')";
      sqlite3_exec(db, q.c_str(), nullptr, nullptr, nullptr);
      writers.push_back(Writer{id, token, "", "c_" + std::to_string(i)});
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // Projects of `members` writers each: the first makes it, the others join.
  for (int i = 0; i < writers_n; i += members) {
    auto made = admin.Post("/api/projects", {{"Authorization", "Bearer " + writers[i].token}}, "{\"nom\":\"Banc\"}",
                           "application/json");
    if (!made || made->status != 200) {
      std::fprintf(stderr, "creation failed\n");
      return 2;
    }
    for (int j = i; j < std::min(writers_n, i + members); ++j) writers[j].project = json_field(made->body, "id");
  }
  {
    sqlite3* db;
    sqlite3_open((dir + "/bench.db").c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < writers_n; ++i) {
      if (i % members == 0) continue;
      std::string q = "INSERT INTO members (project_id, user_id, role, created_at) VALUES ('" + writers[i].project +
                      "', '" + writers[i].id + "', 'editor', '2026-01-01T00:00:00.000Z')";
      sqlite3_exec(db, q.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  long rss_idle = rss_kib(svc.pid);
  std::printf("\n%-34s %8s %8s %10s %10s %10s\n", "run", "requests", "errors", "median ms", "p99 ms", "max ms");
  double cpu0 = cpu_s(svc.pid);
  Result floor = run_load(svc.port, writers, rate, floor_seconds);
  double cpu_floor = cpu_s(svc.pid) - cpu0;
  print("floor: no stream open", floor);
  long rss_floor = rss_kib(svc.pid);

  asio::io_context io;
  std::atomic<long> events{0}, lost{0};
  std::atomic<int> opened{0};
  std::vector<std::shared_ptr<StreamClient>> clients;
  for (int i = 0; i < streams; ++i) {
    const Writer& w = writers[i % writers.size()];
    auto t = admin.Post("/api/events/ticket", {{"Authorization", "Bearer " + w.token}}, "", "application/json");
    if (!t || t->status != 200) {
      std::fprintf(stderr, "ticket refused\n");
      return 2;
    }
    clients.push_back(std::make_shared<StreamClient>(io, svc.port, json_field(t->body, "ticket"), events, lost, opened));
    clients.back()->start();
  }
  auto guard = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  auto wait_until = Clock::now() + std::chrono::seconds(30);
  while (opened < streams && lost == 0 && Clock::now() < wait_until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  long rss_streams = rss_kib(svc.pid);
  std::printf("%d of %d streams open\n", opened.load(), streams);

  double cpu1 = cpu_s(svc.pid);
  Result with = run_load(svc.port, writers, rate, seconds);
  double cpu_with = cpu_s(svc.pid) - cpu1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last events in flight
  print("with the streams open", with);
  long rss_end = rss_kib(svc.pid);
  for (auto& c : clients) asio::post(io, [c] { c->stop(); });
  guard.reset();
  io_thread.join();

  // Each chat reaches the streams of its project's members.
  std::vector<int> per_writer(writers_n, 0);
  for (int i = 0; i < streams; ++i) per_writer[i % writers_n]++;
  long expected = 0;
  for (int w = 0; w < writers_n; ++w) {
    int project_streams = 0;
    for (int j = w - w % members; j < std::min(writers_n, w - w % members + members); ++j) project_streams += per_writer[j];
    expected += with.chat_by[w] * project_streams;
  }
  std::printf("\np99 ratio (streams / floor): %.2fx; chat events delivered: %ld of %ld (%.1f%%); streams lost: %ld\n",
              floor.p99 > 0 ? with.p99 / floor.p99 : 0.0, events.load(), expected,
              expected ? 100.0 * events.load() / expected : 0.0, lost.load());
  std::printf("service memory (VmRSS): %.1f MiB idle, %.1f MiB after the floor, %.1f MiB with %d streams open, "
              "%.1f MiB at the end; %.1f KiB per stream\n",
              rss_idle / 1024.0, rss_floor / 1024.0, rss_streams / 1024.0, streams, rss_end / 1024.0,
              streams ? static_cast<double>(rss_streams - rss_floor) / streams : 0.0);
  std::printf("service CPU: %.1f%% of one core for the floor, %.1f%% with the streams open\n",
              100.0 * cpu_floor / floor_seconds, 100.0 * cpu_with / seconds);
  bool pass = with.errors == 0 && lost == 0 && opened == streams && with.p99 < 50.0;
  std::printf("target: no error, every stream kept, p99 under 50 ms with the streams open: %s\n", pass ? "met" : "NOT met");

  kill(svc.pid, SIGTERM);
  waitpid(svc.pid, nullptr, 0);
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  return pass ? 0 : 1;
}
