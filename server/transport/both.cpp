#include "server/transport/both.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "server/transport/conn.hpp"

namespace zvt::transport {

namespace {

// Room for both reports, so that neither leg ever waits to report.
struct ExitQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<legExit> q;

  void put(legExit e) {
    {
      std::lock_guard lk(mu);
      q.push_back(std::move(e));
    }
    cv.notify_all();
  }
  legExit take() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !q.empty(); });
    legExit e = std::move(q.front());
    q.pop_front();
    return e;
  }
};

}  // namespace

base::Status serveLegs(const base::Context& ctx, const Handler& h, std::shared_ptr<legServer> direct,
                       std::shared_ptr<legServer> relay) {
  auto [lctx, cancel] = ctx.with_cancel();
  auto exits = std::make_shared<ExitQueue>();
  auto run = [exits, lctx, h](std::string name, std::shared_ptr<legServer> leg) {
    std::thread([exits, lctx, h, name = std::move(name), leg = std::move(leg)] {
      exits->put(legExit{name, leg->Serve(lctx, h)});
    }).detach();
  };
  run("direct", std::move(direct));
  run("relay", std::move(relay));

  legExit first = exits->take();
  if (ctx.done()) {
    cancel();
    return base::Fail(ctx.err());
  }
  if (first.name == "direct" && !first.err && first.err.error().is(ErrAddrInUse)) {
    cancel();
    (void)exits->take();
    return base::Fail(first.err.error().wrap(
        "another Quorrel daemon is already running on this machine (the local port is in use). Stop it "
        "first (zvt stop), or — to run a SECOND daemon on purpose — give it its own identity and port: zvt "
        "start -instance work -addr 0.0.0.0:7281. Sharing one identity makes the two fight over the relay and "
        "drops your phone's replies mid-stream"));
  }
  base::logf("transport: one leg stopped ({}); continuing on the other",
             first.err ? std::string("<nil>") : first.err.error().message());
  legExit second = exits->take();
  cancel();
  return second.err;
}

}  // namespace zvt::transport
