/*
 * Turns streams of the multiplexer into ordinary socket pairs: one end goes to the multiplexer,
 * the other to the callback that asked for the stream. What the multiplexer reports is posted to
 * io_, so user callbacks and logging run on the main loop, while listeners_ is guarded by mu_.
 */
#include "vmhelper/ports_device.hpp"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>

namespace zvt::vmhelper {

namespace asio = boost::asio;

namespace {

bool pair(base::Fd& a, base::Fd& b) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  a = base::Fd(sv[0]);
  b = base::Fd(sv[1]);
  return true;
}

}  // namespace

PortsDevice::PortsDevice(asio::io_context& io, base::Fd channel) : io_(io) {
  vmchannel::Options o;
  o.side = vmchannel::Side::Host;
  o.log = [this](const std::string& line) { asio::post(io_, [this, line] { log_(line); }); };
  o.accept = [this](uint32_t port) -> std::optional<base::Fd> {
    std::function<void(base::Fd)> fn;
    {
      std::lock_guard l(mu_);
      auto it = listeners_.find(port);
      if (it == listeners_.end()) return std::nullopt;
      // Copied, so that the lock is released before the sockets are made and the callback is
      // posted.
      fn = it->second;
    }
    base::Fd ours, theirs;
    if (!pair(ours, theirs)) return std::nullopt;
    // The shared pointer lets the posted handler be copied while the descriptor itself is moved
    // out once.
    auto t = std::make_shared<base::Fd>(std::move(theirs));
    asio::post(io_, [fn, t] { fn(std::move(*t)); });
    return ours;
  };
  mux_ = std::make_unique<vmchannel::Mux>(std::move(channel), std::move(o));
}

void PortsDevice::connect(uint32_t port, std::function<void(base::Result<base::Fd>)> done) {
  base::Fd ours, theirs;
  if (!pair(ours, theirs)) {
    // Saved at once, because the failure is reported later from the main loop.
    int e = errno;
    return asio::post(io_, [done, e] { done(base::Fail(base::ErrnoError("socketpair", e))); });
  }
  auto mine = std::make_shared<base::Fd>(std::move(ours));
  mux_->open(port, std::move(theirs), [this, mine, done](bool ok) {
    asio::post(io_, [mine, done, ok] {
      if (ok) return done(std::move(*mine));
      done(base::Failf("the guest refused the connection"));
    });
  });
}

void PortsDevice::listen(uint32_t port, std::function<void(base::Fd)> accept) {
  std::lock_guard l(mu_);
  listeners_[port] = std::move(accept);
}

}  // namespace zvt::vmhelper
