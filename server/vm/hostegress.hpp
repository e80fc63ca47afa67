// The host end of a guest's whole-machine egress: a key-guarded HTTP proxy on a loopback port
// that refuses this computer's own addresses and dials through the region's upstream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/egress/stream.hpp"
#include "server/egress/upstream.hpp"

namespace zvt::vm {

// What the manager holds of a running egress server.
class egressRunning {
 public:
  virtual ~egressRunning() = default;
  virtual base::Status Close() = 0;
};

// No upstream and no error: the route goes direct (the server then refuses the request).
using EgressResolver = std::function<base::Result<std::optional<egress::Upstream>>()>;

// True for names and addresses that would reach this computer (or a numeric name that a loose
// resolver would read as one).
bool hostEgressBlocked(std::string_view host);
bool hostEgressInetAton(std::string_view name);

class egressServer final : public egressRunning {
 public:
  // Listens on 127.0.0.1 and writes dir/egress.key, then dir/egress.port.
  static base::Result<std::unique_ptr<egressServer>> start(const std::string& dir, EgressResolver resolve);
  ~egressServer() override;
  base::Status Close() override;
  int port() const { return port_; }
  const std::string& key() const { return key_; }

  // Shortened by tests.
  std::chrono::milliseconds keyWait{5000}, headWait{30000}, halfIdle{30000};
  int maxConns = 1024;

 private:
  egressServer() = default;
  void serve();
  bool enter(int fd);
  void handle(egress::Stream& client);
  bool track(egress::Stream* s);
  void untrack(egress::Stream* s);
  void removeFiles();

  int ln_ = -1;
  std::string dir_, key_;
  int port_ = 0;
  EgressResolver resolve_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::set<egress::Stream*> conns_;
  int active_ = 0;
  bool closed_ = false;
  std::thread accept_;
  std::condition_variable idle_;
};

}  // namespace zvt::vm
