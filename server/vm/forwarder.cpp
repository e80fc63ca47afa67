#include "server/vm/forwarder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/workers.hpp"
#include "server/egress/stream.hpp"
#include "server/egress/upstream.hpp"
#include "server/vm/provision.hpp"

namespace zvt::vm {

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr,
               "zvt vm-egress: %s\nUsage of vm-egress:\n"
               "  -listen string\n    \tloopback address the VM's http(s)_proxy points at (default \"127.0.0.1:%d\")\n"
               "  -vsock-port uint\n    \tvsock port the host listens on (default %d)\n",
               why.c_str(), kForwarderPort, kEgressPort);
  return 2;
}

// One direction; its end of stream becomes the other side's half-close.
void pump(egress::Stream& from, egress::Stream& to) {
  char buf[32768];
  for (;;) {
    auto n = from.read(buf, sizeof buf);
    if (!n) break;
    if (*n == 0) {
      if (egress::closeWrite(to)) return;
      break;
    }
    if (!to.write(std::string_view(buf, *n))) break;
  }
  from.close();
  to.close();
}

}  // namespace

int EgressForwardMain(const std::vector<std::string>& args) {
  std::string listen = "127.0.0.1:" + std::to_string(kForwarderPort);
  unsigned long vport = kEgressPort;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.rfind("--", 0) == 0) a.erase(0, 1);
    std::string name = a, value;
    bool has = false;
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has = true;
    }
    if (name != "-listen" && name != "-vsock-port") return usage("flag provided but not defined: " + name);
    if (!has) {
      if (i + 1 >= args.size()) return usage("flag needs an argument: " + name);
      value = args[++i];
    }
    if (name == "-listen") {
      listen = value;
    } else {
      char* end = nullptr;
      vport = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end || vport == 0 || vport > 65535)
        return usage("invalid value \"" + value + "\" for flag -vsock-port");
    }
  }
  std::string host, port;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (!egress::split_host_port(listen, host, port) || ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
    return usage("invalid value \"" + listen + "\" for flag -listen");
  sa.sin_port = htons(uint16_t(std::atoi(port.c_str())));
  std::signal(SIGPIPE, SIG_IGN);
  int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ln < 0 || ::bind(ln, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ln, 128) != 0) {
    std::perror("zvt vm-egress: listen");
    return 1;
  }
  std::fprintf(stderr, "zvt vm-egress: forwarding %s to the host's port %lu\n", listen.c_str(), vport);
  const std::string target = "127.0.0.1:" + std::to_string(vport);
  for (;;) {
    int c = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::perror("zvt vm-egress: accept");
      return 1;
    }
    // No thread to be had: this connection is refused, the forwarder goes on.
    if (!base::try_go([c, target] {
          auto client = std::make_shared<egress::TcpStream>(c);
          auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(10));
          auto host = egress::dial_tcp(ctx, target);
          cancel();
          if (!host) return client->close();
          std::shared_ptr<egress::Stream> h(std::move(*host));
          std::thread back;
          try {
            back = std::thread([client, h] { pump(*h, *client); });
          } catch (const std::system_error&) {
            h->close();
            return client->close();
          }
          pump(*client, *h);
          back.join();
        }))
      ::close(c);
  }
}

}  // namespace zvt::vm
