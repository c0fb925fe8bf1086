// vellora-service: the cloud service of Vellora. Settings come from flags or
// the environment (see --help); it prints one line once it is ready.
#include "app.hpp"
#include "crypto.hpp"
#include "event_relay.hpp"
#include "events.hpp"
#include "project/project_store.hpp"
#include "roles.hpp"
#include "schema.hpp"
#include "util.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

using namespace vs;

namespace {

// Stop cleanly on SIGINT/SIGTERM: blocked here (every thread started later
// inherits that), awaited by one thread.
sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Every open event stream holds a socket: take all the descriptors allowed.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  return stop_signals;
}

void add_routes(Router& router, App& app) {
  router.set_authenticator(authenticate);
  router.set_access_check(check_access);
  for (auto add : {add_auth_routes, add_account_routes, add_project_routes, add_collab_routes, add_pdf_routes,
                   add_media_routes, add_shop_routes, add_invite_routes, add_ai_routes, add_follow_routes,
                   add_cohort_routes, add_admin_routes, add_app_routes})
    add(router, app);
}

// Keep-alive comments, and streams of sessions that ended elsewhere closed,
// on a thread with a connection of its own.
class Upkeep {
 public:
  Upkeep()
      : thread_([this] {
          std::unique_ptr<Db> db;
          std::unique_lock lk(mu_);
          while (!cv_.wait_for(lk, kKeepAlive, [&] { return done_; })) {
            lk.unlock();
            try {
              if (!db) db = Db::connect();
              stream_upkeep(*db);
            } catch (const std::exception& e) {
              db.reset();  // opened anew at the next round
              std::fprintf(stderr, "vellora-service: stream upkeep: %s\n", e.what());
            }
            lk.lock();
          }
        }) {}
  ~Upkeep() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

int serve(const Settings& s, sigset_t stop_signals) {
  if (!crypto_init()) throw std::runtime_error("libsodium failed to start");
  Db::open_file(s.db);
  int version = 0;
  {
    auto db = Db::connect();
    version = migrate(*db);
    if (!s.admin.empty()) db->query("UPDATE users SET is_admin = 1 WHERE email = ?").with(s.admin).run();
    convert_legacy_projects(*db);
  }
  decoy_hash();
  event_hub().set_per_user_cap(static_cast<std::size_t>(s.streams_per_account));

  App app{s, Outbox(s.outbox), {}, {}, {}, {}, {}};
  Server svr;
  ServerLimits limits;
  limits.max_conns_per_peer = s.max_conns_per_peer;
  limits.max_project_body = s.project_body_mib << 20;
  install_common(svr, limits);
  Router router(svr);
  add_routes(router, app);

  int port = s.port;
  if (port == 0) port = svr.bind_to_any_port(s.host);
  else if (!svr.bind_to_port(s.host, port)) port = -1;
  if (port < 0) {
    std::fprintf(stderr, "vellora-service: cannot listen on %s:%d\n", s.host.c_str(), s.port);
    return 1;
  }
  app.settings.app_url = resolved_app_url(app.settings, port);

  std::unique_ptr<EventRelay> relay;
  if (Db::store() == Dialect::postgres) relay = std::make_unique<EventRelay>(s.db);
  auto upkeep = std::make_unique<Upkeep>();

  // The signal starts the server's stop; the loop below then returns once
  // the last answer is written. A loop that ends by itself wakes it.
  std::atomic<bool> signalled{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    signalled = true;
    svr.stop();
  });

  std::fprintf(stderr, "vellora-service: database %s (schema %d), outbox %s\n", Db::printable(s.db).c_str(), version,
               app.outbox.dir().c_str());
  std::printf("vellora-service listening on http://%s:%d\n", s.host.c_str(), port);
  std::fflush(stdout);
  const bool ran = svr.listen_after_bind();
  if (!signalled) pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  upkeep.reset();
  relay.reset();
  if (!ran) {
    std::fprintf(stderr, "vellora-service: the server stopped with an error\n");
    return 1;
  }
  std::fprintf(stderr, "vellora-service: stopped\n");
  return 0;
}

// The route table, from the same registration as a start, with nothing
// opened: no store, no port.
int print_routes(const Settings& s) {
  App app{s, Outbox(s.outbox), {}, {}, {}, {}, {}};
  Server svr;
  install_common(svr, ServerLimits{});
  Router router(svr);
  add_routes(router, app);
  std::fputs(router.table().c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_settings(argc, argv);
  if (parsed.exit_code) {
    std::fputs(parsed.message.c_str(), *parsed.exit_code == 0 ? stdout : stderr);
    return *parsed.exit_code;
  }
  try {
    if (parsed.settings.print_routes) return print_routes(parsed.settings);
    return serve(parsed.settings, block_stop_signals());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vellora-service: %s\n", e.what());
    return 1;
  }
}
