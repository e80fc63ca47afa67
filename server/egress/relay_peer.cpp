// Whose program a loopback connection comes from, read from /proc/net/tcp and tcp6.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "server/egress/relay.hpp"

namespace zvt::egress {

namespace {

std::string proc_hex(const std::string& addr, bool v6) {
  std::string host, port;
  if (!split_host_port(addr, host, port)) return {};
  unsigned p = 0;
  try {
    p = static_cast<unsigned>(std::stoul(port));
  } catch (...) {
    return {};
  }
  in_addr a4;
  in6_addr a6;
  std::string ip;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    // An IPv4 connection made from an IPv6 socket is listed in tcp6 under its mapped address,
    // ::ffff:a.b.c.d.
    ip = v6 ? fmt::format("0000000000000000FFFF0000{:08X}", a4.s_addr) : fmt::format("{:08X}", a4.s_addr);
  } else if (v6 && inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    uint32_t w[4];
    std::memcpy(w, a6.s6_addr, 16);
    ip = fmt::format("{:08X}{:08X}{:08X}{:08X}", w[0], w[1], w[2], w[3]);
  } else {
    return {};
  }
  return fmt::format("{}:{:04X}", ip, p);
}

}  // namespace

bool socket_owned_by(const std::string& proc_root, const std::string& peer, const std::string& local, unsigned uid) {
  for (bool v6 : {false, true}) {
    // The row sought is the client's end of the connection, so its local column holds our peer and
    // its remote column our own address.
    std::string want_local = proc_hex(peer, v6), want_rem = proc_hex(local, v6);
    if (want_local.empty() || want_rem.empty()) continue;
    std::ifstream f(proc_root + (v6 ? "/net/tcp6" : "/net/tcp"));
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::vector<std::string> col;
      // Columns are padded with runs of spaces, which split into empty parts. After dropping them,
      // 1 is the local address, 2 the remote one and 7 the uid.
      for (auto part : base::split(line, ' ')) {
        if (!part.empty()) col.emplace_back(part);
      }
      if (col.size() < 8) continue;
      if (col[1] != want_local || col[2] != want_rem) continue;
      try {
        return std::stoul(col[7]) == uid;
      } catch (...) {
        return false;
      }
    }
  }
  // With no matching row the owner is unknown, and the connection is refused.
  return false;
}

}  // namespace zvt::egress
