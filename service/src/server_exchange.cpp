// Suspended exchanges: a handler lets its worker go, and the rest of the
// exchange runs later on another worker, with the same request and answer.
#include "server_impl.hpp"

#include <stdexcept>

namespace vs::serving {

namespace {

class Pending final : public PendingExchange {
 public:
  explicit Pending(const Run& r)
      : conn_(r.conn), req_(r.req), res_(r.res), head_(r.head), work_(r.work), started_(r.started) {}
  ~Pending() override {
    if (conn_)
      conn_->resume(req_, res_, head_, work_, started_,
                    [](const httplib::Request&, httplib::Response& res, Exchange&) { res.status = 500; });
  }
  void resume(Rest fn) override {
    if (!conn_) return;
    auto conn = std::move(conn_);
    conn_.reset();
    conn->resume(req_, res_, head_, work_, started_, std::move(fn));
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Incoming> req_;
  std::shared_ptr<httplib::Response> res_;
  bool head_;
  std::shared_ptr<Work> work_;
  Clock::time_point started_;
};

}  // namespace

std::shared_ptr<PendingExchange> Run::suspend() {
  if (suspended) throw std::logic_error("no exchange to suspend");
  suspended = true;
  return std::make_shared<Pending>(*this);
}

const std::shared_ptr<void>& Run::admission() const {
  static const std::shared_ptr<void> none;
  return req ? req->hold : none;
}

// The rest of a suspended exchange, on a worker.
void Conn::resume(const std::shared_ptr<Incoming>& req, const std::shared_ptr<httplib::Response>& res, bool head,
                  std::shared_ptr<Work> work, Clock::time_point started, PendingExchange::Rest fn) {
  asio::post(*impl_.pool, [self = shared_from_this(), req = req, res, head, work, started, fn = std::move(fn)]() mutable {
    // The rest may suspend the exchange again (a second hash).
    Run run(self, req, res, head, work, started);
    bool threw = false;
    try {
      fn(*req, *res, run);
    } catch (...) {
      threw = true;
      if (run.pipe) {
      } else if (self->srv_.exception_) {
        self->srv_.exception_(*req, *res, std::current_exception());
      } else {
        res->status = 500;
      }
    }
    if (run.pipe) return run.pipe->end(!threw);
    if (run.suspended) return;
    if (res->status == -1) res->status = 200;
    self->impl_.finish(*req, *res, started);
    fn = nullptr;  // what it held (a push slot, say) goes with the request
    run.req.reset();
    req.reset();
    asio::post(self->executor(), [self, res, head] { self->write(res, head); });
  });
}

}  // namespace vs::serving
