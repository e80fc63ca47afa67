// What the kernel knows of a peer's connection: who owns the other end of a loopback one,
// from the socket tables, and how long the peer has been silent.
#include <arpa/inet.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

#include <cstring>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/transport/addr.hpp"
#include "server/transport/direct.hpp"

namespace zvt::transport {

std::optional<uint32_t> peerSilenceMs(int fd) {
  struct tcp_info ti {};
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return std::nullopt;
  if (len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof ti.tcpi_bytes_received) return std::nullopt;
  if (ti.tcpi_bytes_received == 0) return ti.tcpi_last_data_recv;  // nothing since it connected
  if (ti.tcpi_last_data_recv <= ti.tcpi_last_data_sent) return 0;  // it spoke last
  return ti.tcpi_last_data_sent;
}

std::string procNetHex(std::string_view host_port) {
  auto hp = splitHostPort(host_port);
  if (!hp) return "";
  unsigned port = 0;
  try {
    port = static_cast<unsigned>(std::stoul(hp->port));
  } catch (...) {
    return "";
  }
  std::string out;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, hp->host.c_str(), &v4) == 1) {
    uint32_t w;
    std::memcpy(&w, &v4, 4);
    out = fmt::format("{:08X}", w);
  } else if (inet_pton(AF_INET6, hp->host.c_str(), &v6) == 1) {
    for (int i = 0; i < 4; ++i) {
      uint32_t w;
      std::memcpy(&w, v6.s6_addr + 4 * i, 4);
      out += fmt::format("{:08X}", w);
    }
  } else {
    return "";
  }
  return out + fmt::format(":{:04X}", port);
}

long socketOwnerIn(std::string_view table, std::string_view local_hex, std::string_view remote_hex) {
  const std::string want_l = base::ascii_upper(local_hex), want_r = base::ascii_upper(remote_hex);
  bool header = true;
  for (std::string_view line : base::split(table, '\n')) {
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> f;
    for (std::string_view w : base::split(base::trim_space(line), ' ')) {
      if (!w.empty()) f.push_back(w);
    }
    if (f.size() < 8) continue;
    if (base::ascii_upper(f[1]) != want_l || base::ascii_upper(f[2]) != want_r) continue;
    try {
      return std::stol(std::string(f[7]));
    } catch (...) {
      return -1;
    }
  }
  return -1;
}

bool socketOwnedBy(const PeerSocket& peer, unsigned uid) {
  // The peer's own socket: its local side is our remote and the other way round.
  std::string l4 = procNetHex(peer.remote), r4 = procNetHex(peer.local);
  if (l4.empty() || r4.empty()) return false;
  struct Try {
    const char* table;
    std::string l, r;
  };
  std::vector<Try> tries;
  if (l4.size() == 13 && r4.size() == 13) {
    tries.push_back({"/proc/net/tcp", l4, r4});
    // The same addresses as an IPv6 socket sees them (::ffff:a.b.c.d).
    auto mapped = [](const std::string& h) { return "0000000000000000FFFF0000" + h; };
    tries.push_back({"/proc/net/tcp6", mapped(l4), mapped(r4)});
  } else {
    tries.push_back({"/proc/net/tcp6", l4, r4});
  }
  for (const auto& t : tries) {
    auto text = base::read_file(t.table);
    if (!text) continue;
    long owner = socketOwnerIn(*text, t.l, t.r);
    if (owner >= 0) return static_cast<unsigned long>(owner) == uid;
  }
  return false;
}

}  // namespace zvt::transport
