// The guest's end of the port channel: streams the host opens reach guest loopback
// services, and connections to guest loopback listeners become streams to host ports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vmhelper/channel/mux.hpp"

namespace zvt::vmchannel {

struct AgentOptions {
  // The guest TCP port on 127.0.0.1 a host stream to `port` connects to; 0 refuses it.
  std::function<int(uint32_t port)> target;
  struct Listen {
    int local_port;      // listens on 127.0.0.1 here
    uint32_t host_port;  // opens a stream to this host port per connection
  };
  std::vector<Listen> listens;
  std::function<void(const std::string&)> log;
  int hello_every_ms = 1000;
};

class Agent {
 public:
  Agent(base::Fd channel, AgentOptions opts);
  ~Agent();
  // Binds the listeners (the error names the port) and starts.
  base::Status start();
  Mux& mux() { return *mux_; }

 private:
  void accept_loop(int fd, uint32_t host_port);

  AgentOptions opts_;
  std::unique_ptr<Mux> mux_;
  std::vector<base::Fd> listeners_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

// Connects to 127.0.0.1:port; the error number is kept in errno on failure (-1).
int connect_loopback(int port);
// A listening socket on 127.0.0.1:port (0: any), or the error.
base::Result<base::Fd> listen_loopback(int port, int backlog = 64);

// `zvt vm-agent`: the real guest's agent on its virtio-serial port; runs until killed.
int agent_main(const std::vector<std::string>& args);

}  // namespace zvt::vmchannel
