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

}  // namespace

boost::asio::io_context& ioPool() {
  static Pool* p = new Pool();  // never destroyed: detached threads run until exit
  return p->loops[p->next.fetch_add(1, std::memory_order_relaxed) % p->loops.size()]->ioc;
}

}  // namespace zvt::transport
