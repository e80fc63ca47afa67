#include "server/egress/probe.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/workers.hpp"
#include "server/egress/endpoints.hpp"
#include "server/egress/http_transport.hpp"
#include "server/egress/stream.hpp"
#include "server/egress/upstream.hpp"

namespace zvt::egress {

namespace {

using std::chrono::seconds;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One result a test hands back, applied by the main thread only.
struct Update {
  int field;
  std::string value;
};

class Mailbox {
 public:
  void put(Update u) {
    std::lock_guard l(mu_);
    q_.push_back(std::move(u));
    cv_.notify_one();
  }
  Update take() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !q_.empty(); });
    Update u = std::move(q_.front());
    q_.pop_front();
    return u;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Update> q_;
};

std::string tryTCP(const std::string& addr) {
  auto [ctx, cancel] = base::Context::Background().with_timeout(seconds(4));
  auto s = dial_tcp(ctx, addr);
  cancel();
  if (!s) return "blocked";
  (*s)->close();
  return "open";
}

// A host:port of the family, resolved without the resolver for literals.
bool sockaddrOf(const std::string& addr, int family, sockaddr_storage& out, socklen_t& len) {
  std::string host, port;
  if (!split_host_port(addr, host, port)) return false;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return false;
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return true;
}

std::string tryUDP(const std::string& addr, const std::string& name) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (!sockaddrOf(addr, AF_INET, sa, len)) return "blocked";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "blocked";
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return "blocked";
  const auto deadline = std::chrono::steady_clock::now() + seconds(4);
  std::string q = dnsQuery(name);
  if (::send(fd, q.data(), q.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(q.size())) return "blocked";
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "blocked";
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "blocked";
    char buf[512];
    return ::recv(fd, buf, sizeof buf, 0) >= 0 ? "open" : "blocked";
  }
}

std::string tryDNS(const std::string& name) {
  // getaddrinfo cannot be cancelled: it runs on a thread of its own that may outlive the
  // answer (the probe's process ends soon after).
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, ok = false;
  };
  auto sh = std::make_shared<Shared>();
  base::go([sh, name] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    bool ok = ::getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res != nullptr;
    if (res) ::freeaddrinfo(res);
    std::lock_guard l(sh->mu);
    sh->done = true;
    sh->ok = ok;
    sh->cv.notify_all();
  });
  std::unique_lock l(sh->mu);
  sh->cv.wait_for(l, seconds(5), [&] { return sh->done; });
  return sh->done && sh->ok ? "open" : "blocked";
}

// The proxy the environment names for a URL's scheme, the usual way; none for a host
// NO_PROXY exempts. An unusable value fails the request rather than going direct.
base::Result<std::optional<Upstream>> envProxyFor(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Failf("bad address");
  std::string host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string()
                                                                     : std::string(u->host());
  std::string no = env("NO_PROXY");
  if (no.empty()) no = env("no_proxy");
  if (noProxyMatches(no, host)) return std::optional<Upstream>{};
  bool tls = base::ascii_lower(u->scheme()) == "https";
  std::string v = env(tls ? "HTTPS_PROXY" : "HTTP_PROXY");
  if (v.empty()) v = env(tls ? "https_proxy" : "http_proxy");
  if (v.empty()) return std::optional<Upstream>{};
  auto [up, st] = Parse(v);
  if (!st) return base::Fail(st.error());
  return std::optional<Upstream>(up);
}

std::string tryExit(const std::vector<std::string>& services) {
  for (const auto& url : services) {
    auto via = envProxyFor(url);
    if (!via) continue;
    auto t = make_http_transport(*via);
    auto [ctx, cancel] = base::Context::Background().with_timeout(seconds(12));
    HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", "curl/8"}};
    auto resp = t->RoundTrip(ctx, req);
    std::string body;
    if (resp) {
      char buf[64];
      while (body.size() < sizeof buf) {
        auto n = (*resp)->read(buf, sizeof buf - body.size());
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
      (*resp)->abort();
    }
    cancel();
    t->CloseIdle();
    if (!resp) continue;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ' || body.back() == '\t'))
      body.pop_back();
    in6_addr a6;
    in_addr a4;
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, body.c_str(), &a4) == 1) return inet_ntop(AF_INET, &a4, text, sizeof text);
    if (inet_pton(AF_INET6, body.c_str(), &a6) == 1) {
      if (IN6_IS_ADDR_V4MAPPED(&a6)) return inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
      return inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
  }
  return "";
}

}  // namespace

std::string dnsQuery(std::string_view name) {
  std::string q = {'\x5a', '\x5a', '\x01', '\x00', '\x00', '\x01', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
  for (auto label : base::split(name, '.')) {
    if (label.empty() || label.size() > 63) continue;
    q += static_cast<char>(label.size());
    q += label;
  }
  q += std::string{'\x00', '\x00', '\x01', '\x00', '\x01'};
  return q;
}

bool noProxyMatches(std::string_view list, std::string_view host) {
  std::string h = base::ascii_lower(host);
  for (auto raw : base::split(list, ',')) {
    std::string e = base::ascii_lower(base::trim_space(raw));
    if (e.empty()) continue;
    if (e == "*") return true;
    // "host:port" entries name the host only as far as this check goes.
    if (e.front() != '[' && std::count(e.begin(), e.end(), ':') == 1) e.resize(e.find(':'));
    if (e.front() == '[' && e.find(']') != std::string::npos) e = e.substr(1, e.find(']') - 1);
    if (e.front() == '*') e.erase(0, 1);
    if (e.front() == '.') {
      if (h.ends_with(e) || h == e.substr(1)) return true;
      continue;
    }
    if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.')) return true;
  }
  return false;
}

std::pair<std::string, bool> probeProxyOf(std::string_view upper, std::string_view lower) {
  std::string_view v = upper.empty() ? lower : upper;
  if (v.empty()) return {"", false};
  auto u = boost::urls::parse_uri_reference(v);
  if (!u || !u->has_authority()) return {"", false};
  std::string hostport(u->encoded_host_and_port());
  if (hostport.empty()) return {"", false};
  return {hostport, IsLoopback(std::string(u->encoded_host()))};
}

ProbeResult RunProbe() {
  ProbeResult r;
  std::tie(r.Proxy, r.Local) = probeProxyOf(env("HTTPS_PROXY"), env("https_proxy"));
  const netEndpoints ep = endpoints();
  auto box = std::make_shared<Mailbox>();
  std::vector<std::thread> tasks;
  tasks.emplace_back([box, a = ep.direct4] { box->put({0, tryTCP(a)}); });
  tasks.emplace_back([box, a = ep.direct6] { box->put({1, tryTCP(a)}); });
  tasks.emplace_back([box, a = ep.udp, n = ep.name] { box->put({2, tryUDP(a, n)}); });
  tasks.emplace_back([box, n = ep.name] { box->put({3, tryDNS(n)}); });
  tasks.emplace_back([box, e = ep.echo] { box->put({4, tryExit(e)}); });
  for (int i = 0; i < 5; ++i) {
    Update u = box->take();
    std::string* f[] = {&r.Direct4, &r.Direct6, &r.UDP, &r.DNS, &r.ExitIP};
    *f[u.field] = std::move(u.value);
  }
  for (auto& t : tasks) t.join();
  return r;
}

std::string encodeProbe(const ProbeResult& r) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("proxy", r.Proxy);
  w.field("local", r.Local);
  w.field("direct4", r.Direct4);
  w.field("direct6", r.Direct6);
  w.field("udp", r.UDP);
  w.field("dns", r.DNS);
  w.field("exitIp", r.ExitIP);
  w.end_object();
  return out;
}

base::Result<ProbeResult> decodeProbe(std::string_view line) {
  if (line.size() > 4096) return base::Failf("probe line too long");
  boost::json::parse_options po;
  po.max_depth = 2;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec, {}, po);
  if (ec || !v.is_object()) return base::Failf("not a probe result");
  const auto& o = v.as_object();
  ProbeResult r;
  auto str = [&](const char* k, std::string& into) -> bool {
    auto* p = o.if_contains(k);
    if (p == nullptr) return true;
    if (!p->is_string()) return false;
    into = std::string(p->as_string());
    return true;
  };
  if (!str("proxy", r.Proxy) || !str("direct4", r.Direct4) || !str("direct6", r.Direct6) || !str("udp", r.UDP) ||
      !str("dns", r.DNS) || !str("exitIp", r.ExitIP))
    return base::Failf("not a probe result");
  if (auto* p = o.if_contains("local")) {
    if (!p->is_bool()) return base::Failf("not a probe result");
    r.Local = p->as_bool();
  }
  return r;
}

base::Result<ProbeResult> probeFromOutput(std::string_view out) {
  out = base::trim_space(out);
  if (auto nl = out.rfind('\n'); nl != std::string_view::npos) out.remove_prefix(nl + 1);
  return decodeProbe(base::trim_space(out));
}

int ProbeMain(std::ostream& out) {
  out << encodeProbe(RunProbe()) << '\n';
  out.flush();
  return 0;
}

}  // namespace zvt::egress
