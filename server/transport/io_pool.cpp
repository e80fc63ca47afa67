#include "server/transport/io_pool.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace zvt::transport {

namespace {

struct Pool {
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
  Pool() {
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      std::thread([this] {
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
  return p->ioc;
}

}  // namespace zvt::transport
