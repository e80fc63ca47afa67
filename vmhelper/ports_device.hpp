// The guest socket device on the port channel: connects and listeners become streams of
// the multiplexer, handed to the main loop as ordinary socket descriptors.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "vmhelper/channel/mux.hpp"
#include "vmhelper/machine.hpp"
#include "vmhelper/relay.hpp"

namespace zvt::vmhelper {

class PortsDevice : public SocketDevice {
 public:
  // The channel's problems are printed, at most one line per 10 s.
  PortsDevice(boost::asio::io_context& io, base::Fd channel);
  // Starts moving bytes; listeners are registered before.
  void start() { mux_->start(); }
  void connect(uint32_t port, std::function<void(base::Result<base::Fd>)> done) override;
  void listen(uint32_t port, std::function<void(base::Fd)> accept) override;
  vmchannel::Mux& mux() { return *mux_; }

 private:
  boost::asio::io_context& io_;
  RateLog log_;  // main loop only
  std::mutex mu_;
  std::map<uint32_t, std::function<void(base::Fd)>> listeners_;
  std::unique_ptr<vmchannel::Mux> mux_;
};

}  // namespace zvt::vmhelper
