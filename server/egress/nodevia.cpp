#include "server/egress/nodevia.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/log.hpp"
#include "base/workers.hpp"

namespace zvt::egress {

namespace {

constexpr std::array<std::string_view, 11> kTunnelPrefixes{"utun", "tun", "tap", "ppp", "ipsec", "wg",
                                                           "gif", "stf", "tailscale", "zt", "nordlynx"};

std::optional<in_addr> parse4(std::string_view s) {
  std::string t(s);
  in_addr a{};
  if (inet_pton(AF_INET, t.c_str(), &a) == 1) return a;
  in6_addr a6{};
  if (inet_pton(AF_INET6, t.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&a, a6.s6_addr + 12, 4);
    return a;
  }
  return std::nullopt;
}

std::string dotted(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool inReserved(in_addr a) {
  uint32_t v = ntohl(a.s_addr);
  return (v & 0xFFFE0000u) == 0xC6120000u;  // 198.18.0.0/15
}

sockaddr_in sockaddr4(in_addr a, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = a;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

std::vector<viaIface> sysInterfaces() {
  std::vector<viaIface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const viaIface& i) { return i.Name == p->ifa_name; });
    if (it == out.end()) {
      viaIface i;
      i.Name = p->ifa_name;
      i.Up = (p->ifa_flags & IFF_UP) != 0;
      i.Loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
      i.PointToPoint = (p->ifa_flags & IFF_POINTOPOINT) != 0;
      out.push_back(std::move(i));
      it = out.end() - 1;
    }
    if (p->ifa_addr == nullptr) continue;
    if (p->ifa_addr->sa_family == AF_INET) {
      it->IPv4.push_back(dotted(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr));
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(p->ifa_addr);
      if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
        in_addr a{};
        std::memcpy(&a, a6->sin6_addr.s6_addr + 12, 4);
        it->IPv4.push_back(dotted(a));
      }
    }
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::string> sysRouteSource(const std::string& ip, int port) {
  auto a = parse4(ip);
  if (!a) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in sa = sockaddr4(*a, port);
  std::optional<std::string> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) out = dotted(local.sin_addr);
  }
  ::close(fd);
  return out;
}

bool sysProbeFrom(const base::Context& ctx, const std::string& local, const std::string& dst, int port) {
  auto la = parse4(local), da = parse4(dst);
  if (!la || !da) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in lsa = sockaddr4(*la, 0), dsa = sockaddr4(*da, port);
  bool ok = false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&lsa), sizeof lsa) == 0) {
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&dsa), sizeof dsa);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      // Short polls so that the end of ctx (the shared limit) ends the probe soon.
      while (!ctx.done()) {
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, 20);
        if (n < 0 && errno != EINTR) break;
        if (n > 0) {
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          ok = err == 0;
          break;
        }
      }
    }
  }
  ::close(fd);
  return ok && !ctx.done();
}

std::optional<std::string> sysResolveIPv4(const base::Context& ctx, const std::string& host) {
  // getaddrinfo cannot be interrupted: it runs on a thread of its own that outlives a wait
  // cut short by ctx.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> out;
  };
  auto st = std::make_shared<State>();
  base::go([st, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::optional<std::string> out;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
      if (res->ai_family == AF_INET) out = dotted(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr);
      freeaddrinfo(res);
    }
    std::lock_guard lk(st->mu);
    st->out = std::move(out);
    st->done = true;
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  while (!st->done && !ctx.done()) st->cv.wait_for(lk, std::chrono::milliseconds(20));
  return st->done ? st->out : std::nullopt;
}

std::mutex g_hooks_mu;
viaHooks& hooks() {
  static viaHooks h = defaultViaHooks();
  return h;
}

}  // namespace

viaHooks defaultViaHooks() { return {sysInterfaces, sysRouteSource, sysProbeFrom, sysResolveIPv4}; }

viaHooks viaHooksNow() {
  std::lock_guard lk(g_hooks_mu);
  return hooks();
}

void setViaHooks(viaHooks h) {
  std::lock_guard lk(g_hooks_mu);
  hooks() = std::move(h);
}

bool isTunnel(const viaIface& i) {
  if (i.PointToPoint) return true;
  for (auto p : kTunnelPrefixes)
    if (std::string_view(i.Name).starts_with(p)) return true;
  return false;
}

bool usableLocal(std::string_view ip) {
  auto a = parse4(ip);
  if (!a) return false;
  uint32_t v = ntohl(a->s_addr);
  if (v == 0) return false;                              // unspecified
  if ((v >> 24) == 127) return false;                    // loopback
  if ((v & 0xFFFF0000u) == 0xA9FE0000u) return false;   // 169.254/16
  return !inReserved(*a);
}

std::vector<viaCand> physicalCandidates(const std::vector<viaIface>& ifs) {
  std::vector<viaCand> en, rest;
  for (const auto& i : ifs) {
    if (!i.Up || i.Loopback || isTunnel(i)) continue;
    for (const auto& ip : i.IPv4) {
      if (!usableLocal(ip)) continue;
      (std::string_view(i.Name).starts_with("en") ? en : rest).push_back({ip, i.Name});
    }
  }
  en.insert(en.end(), rest.begin(), rest.end());
  return en;
}

const viaIface* ownerOf(const std::vector<viaIface>& ifs, std::string_view ip) {
  if (ip.empty()) return nullptr;
  for (const auto& i : ifs)
    if (std::find(i.IPv4.begin(), i.IPv4.end(), ip) != i.IPv4.end()) return &i;
  return nullptr;
}

std::string netSig(const std::vector<viaIface>& ifs) {
  std::vector<std::string> parts;
  for (const auto& i : ifs) {
    if (!i.Up || i.IPv4.empty()) continue;
    std::vector<std::string> ips = i.IPv4;
    std::sort(ips.begin(), ips.end());
    std::string p = i.Name + "=";
    for (size_t k = 0; k < ips.size(); ++k) p += (k ? "," : "") + ips[k];
    parts.push_back(std::move(p));
  }
  std::sort(parts.begin(), parts.end());
  std::string text;
  for (size_t k = 0; k < parts.size(); ++k) text += (k ? ";" : "") + parts[k];
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  for (int k = 0; k < 8; ++k) out += fmt::format("{:02x}", d[k]);
  return out;
}

void logVia(const std::string& key, bool had, const nodeVia& v) {
  std::string k = key.size() > 6 ? key.substr(0, 6) : key;
  if (!v.Bind.empty()) {
    base::logf("nodes: node {} goes out through {} \u2014 the system route to it is the VPN tunnel {}, and {} reaches it "
               "directly",
               k, v.bindIf, v.tunIf, v.bindIf);
  } else if (v.Tunnel) {
    base::logf("nodes: node {} is reached through the VPN tunnel {} (no way around it found) \u2014 if it fails, the VPN "
               "may be the cause",
               k, v.tunIf);
  } else if (had) {
    base::logf("nodes: node {} is back on the system route (no VPN tunnel in the way)", k);
  }
}

nodeVia decideVia(const base::Context& ctx, const std::vector<viaIface>& ifs, const Node& node, const viaOptions& o) {
  viaHooks h = viaHooksNow();
  nodeVia v;
  std::optional<in_addr> dst = parse4(node.Server);
  if (!dst) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, node.Server.c_str(), &a6) == 1) return v;
    auto [rctx, cancel] = ctx.with_timeout(o.resolve_limit);
    auto ip = h.resolveIPv4(rctx, node.Server);
    cancel();
    if (!ip) return v;
    dst = parse4(*ip);
    if (!dst) return v;
  }
  std::string dip = dotted(*dst);
  int port = static_cast<int>(node.Port);
  auto src = h.routeSource(dip, port);
  const viaIface* owner = src ? ownerOf(ifs, *src) : nullptr;
  if (owner == nullptr || !isTunnel(*owner)) return v;
  v.Tunnel = true;
  v.tunIf = owner->Name;
  if (inReserved(*dst)) return v;
  auto cands = physicalCandidates(ifs);
  if (cands.empty()) return v;

  // One task per candidate; each posts its result without ever waiting.
  struct Results {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<size_t, bool>> got;
  };
  auto res = std::make_shared<Results>();
  auto [pctx, cancel] = ctx.with_timeout(o.probe_limit);
  for (size_t i = 0; i < cands.size(); ++i) {
    base::go([res, pctx, probe = h.probeFrom, ip = cands[i].ip, dip, port, i] {
      bool ok = probe(pctx, ip, dip, port);
      std::lock_guard lk(res->mu);
      res->got.emplace_back(i, ok);
      res->cv.notify_all();
    });
  }
  enum State { Pending, Failed, Succeeded };
  std::vector<State> state(cands.size(), Pending);
  size_t seen = 0;
  std::unique_lock lk(res->mu);
  while (seen < cands.size()) {
    res->cv.wait(lk, [&] { return res->got.size() > seen; });
    while (seen < res->got.size()) {
      auto [i, ok] = res->got[seen++];
      state[i] = ok ? Succeeded : Failed;
    }
    for (size_t i = 0; i < cands.size(); ++i) {
      if (state[i] == Failed) continue;
      if (state[i] == Pending) break;
      v.Bind = cands[i].ip;
      v.bindIf = cands[i].name;
      lk.unlock();
      cancel();
      return v;
    }
  }
  lk.unlock();
  cancel();
  return v;
}

viaCache::viaCache(viaOptions o) : o_(std::move(o)) {}

Clock::time_point viaCache::now() const { return o_.now ? o_.now() : Clock::now(); }

size_t viaCache::sizeForTest() {
  std::lock_guard lk(mu_);
  return byNode_ ? byNode_->size() : 0;
}

nodeVia viaCache::get(const base::Context& ctx, const std::string& key, const Node& node) {
  if (!o_.enabled) return {};
  std::shared_ptr<viaEntry> e;
  std::shared_ptr<const std::vector<viaIface>> ifs;
  std::string sig;
  {
    std::lock_guard lk(mu_);
    Clock::time_point t = now();
    if (!have_snapshot_ || t - sigAt_ > o_.snapshot_reuse) {
      auto snap = std::make_shared<const std::vector<viaIface>>(viaHooksNow().systemInterfaces());
      sig_ = netSig(*snap);
      ifs_ = std::move(snap);
      sigAt_ = t;
      have_snapshot_ = true;
    }
    auto it = byNode_ ? byNode_->find(key) : decltype(byNode_->find(key)){};
    if (!byNode_ || it == byNode_->end()) {
      if (!byNode_ || byNode_->size() >= o_.map_reset)
        byNode_ = std::make_unique<std::map<std::string, std::shared_ptr<viaEntry>>>();
      it = byNode_->emplace(key, std::make_shared<viaEntry>()).first;
    }
    e = it->second;
    ifs = ifs_;
    sig = sig_;
  }
  std::lock_guard elk(e->mu);
  if (e->ok && e->v.sig == sig) {
    Clock::duration life = !e->v.Bind.empty() ? o_.life_bind : e->v.Tunnel ? o_.life_tunnel : o_.life_empty;
    if (now() - e->v.at < life) return e->v;
  }
  nodeVia v = decideVia(ctx, *ifs, node, o_);
  v.sig = sig;
  v.at = now();
  if (ctx.done()) return v;
  if (!e->ok || e->v.Bind != v.Bind || e->v.Tunnel != v.Tunnel) logVia(key, e->ok, v);
  e->v = v;
  e->ok = true;
  return v;
}

}  // namespace zvt::egress
