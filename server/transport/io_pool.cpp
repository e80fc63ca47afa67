#include "server/transport/io_pool.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace zvt::transport {

namespace {

// One io_context per thread rather than one shared by all: work a handler starts for its
// own connection stays on its thread, instead of waking another thread of the pool for
// every step of every connection.
struct Pool {
  struct Loop {
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
    std::atomic<int> conns{0};  // accepted connections it carries
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next{0};
  Pool() {
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
    for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
    for (auto& l : loops) {
      std::thread([&ioc = l->ioc] {
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            // A handler that throws is a bug; keep the pool alive for everyone else.
            base::logf("transport: io handler threw: {}", e.what());
          }
        }
      }).detach();
    }
  }
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: detached threads run until exit
  return *p;
}

}  // namespace

boost::asio::io_context& ioPool() {
  Pool& p = pool();
  return p.loops[p.next.fetch_add(1, std::memory_order_relaxed) % p.loops.size()]->ioc;
}

ConnLoop connLoop(boost::asio::io_context& accepting) {
  Pool& p = pool();
  Pool::Loop* own = nullptr;
  Pool::Loop* least = nullptr;
  int leastN = 0;
  for (auto& l : p.loops) {
    const int n = l->conns.load(std::memory_order_relaxed);
    if (&l->ioc == &accepting) own = l.get();
    if (least == nullptr || n < leastN) {
      least = l.get();
      leastN = n;
    }
  }
  Pool::Loop* pick = own != nullptr && own->conns.load(std::memory_order_relaxed) <= leastN + kConnSlack ? own : least;
  pick->conns.fetch_add(1, std::memory_order_relaxed);
  // The hold owns nothing; its deleter gives the place back.
  std::shared_ptr<void> hold(static_cast<void*>(pick),
                             [](void* l) { static_cast<Pool::Loop*>(l)->conns.fetch_sub(1, std::memory_order_relaxed); });
  return {pick->ioc, std::move(hold)};
}

std::vector<boost::asio::io_context*> ioLoops() {
  std::vector<boost::asio::io_context*> out;
  for (auto& l : pool().loops) out.push_back(&l->ioc);
  return out;
}

int connsOn(const boost::asio::io_context& loop) {
  for (auto& l : pool().loops) {
    if (&l->ioc == &loop) return l->conns.load(std::memory_order_relaxed);
  }
  return 0;
}

}  // namespace zvt::transport
