// The error answers of the router over real HTTP: an event stream whose
// opening fails answers exactly as any other route failing the same way,
// for each kind of failure a handler may throw.
#include "db.hpp"
#include "http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

using vs::Json;

// What the route throws, named by the request's `kind`.
[[noreturn]] void throw_kind(const std::string& kind) {
  // A kind matching no test here, such as "other" or an empty one, falls through to the plain
  // runtime_error at the end.
  if (kind == "http") vs::fail(409, "déjà pris", "taken", "par un autre");
  if (kind == "busy") throw vs::DbError(SQLITE_BUSY, "database is locked");
  if (kind == "text") throw vs::DbError(SQLITE_MISMATCH, "invalid byte sequence");
  if (kind == "db") throw vs::DbError(SQLITE_CORRUPT, "disk image is malformed");
  throw std::runtime_error("unexpected");
}

class RouterErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    vs::install_common(svr_, vs::ServerLimits{});
    vs::Router r(svr_);
    // Both routes throw through the same helper, one from its handler and one from its `open`, so
    // a difference in the answers can only come from how each route is run.
    r.add({
        {vs::Method::get, "/plain", vs::Auth::none, vs::Need::none, "plain",
         [](vs::Ctx& c) { throw_kind(c.req.get_param_value("kind")); }},
        {.method = vs::Method::stream, .path = "/events", .auth = vs::Auth::none, .need = vs::Need::none,
         .name = "events",
         .open = [](vs::Ctx& c) -> std::shared_ptr<vs::EventStream> { throw_kind(c.req.get_param_value("kind")); }},
    });
    // Binding happens before the thread starts, so the port is already known when a test calls
    // `get`.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    loop_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  void TearDown() override {
    svr_.stop();
    // When the port assertion ends SetUp early, no thread was started and there is nothing to
    // join. Otherwise the join must come before `loop_` is destroyed, since destroying a joinable
    // thread ends the process.
    if (loop_.joinable()) loop_.join();
  }

  struct Answer {
    int status = 0;
    Json body;
  };
  Answer get(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get(path);
    // No reply leaves status 0, which matches none of the expected statuses.
    if (!res) return {};
    // With exceptions off, a body that is not JSON yields a discarded value instead of throwing
    // here.
    return {res->status, Json::parse(res->body, nullptr, false)};
  }

  vs::Server svr_;
  int port_ = 0;
  std::thread loop_;
};

TEST_F(RouterErrors, AStreamThatFailsToOpenAnswersAsAnyRoute) {
  struct Case {
    const char* kind;
    int status;
    const char* code;
  };
  for (const Case& c : {Case{"http", 409, "taken"}, Case{"busy", 503, "busy"}, Case{"text", 400, "bad_text"},
                        Case{"db", 500, "db"}, Case{"other", 500, "internal"}}) {
    SCOPED_TRACE(c.kind);
    Answer plain = get(std::string("/plain?kind=") + c.kind);
    Answer stream = get(std::string("/events?kind=") + c.kind);
    EXPECT_EQ(plain.status, c.status);
    EXPECT_EQ(plain.body.value("code", ""), c.code);
    EXPECT_EQ(stream.status, plain.status);
    // The whole body is compared, not just the code: for "busy", both routes must give 503 and
    // identical JSON.
    EXPECT_EQ(stream.body, plain.body);
  }
}

}  // namespace
