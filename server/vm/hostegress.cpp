#include "server/vm/hostegress.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/vm/vm.hpp"
#include "base/workers.hpp"

namespace zvt::vm {

namespace {

constexpr int64_t kHeadMax = 65536;
constexpr size_t kLineMax = 4096;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
bool isDec(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Reads the client through a bound for the key and head; past them, unbounded.
class HeadReader {
 public:
  explicit HeadReader(egress::Stream& s) : s_(s) {}
  // One line up to "\n" (kept out); false on an error, the bound, or a line longer than the buffer.
  bool line(std::string& out) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        if (nl >= kLineMax) return false;
        out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      if (buf_.size() >= kLineMax) return false;
      if (!fill()) return false;
    }
  }
  bool fill() {
    char tmp[4096];
    size_t want = sizeof tmp;
    if (left_ >= 0) {
      if (left_ == 0) return false;  // request head too large
      want = std::min<size_t>(want, size_t(left_));
    }
    auto n = s_.read(tmp, want);
    if (!n || *n == 0) return false;
    if (left_ >= 0) left_ -= int64_t(*n);
    buf_.append(tmp, *n);
    return true;
  }
  void unlimited() { left_ = -1; }
  // What was read past the head.
  std::string takeBuffered() { return std::exchange(buf_, {}); }

 private:
  egress::Stream& s_;
  std::string buf_;
  int64_t left_ = kHeadMax;
};

struct Request {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* get(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (lower(k) == lower(name)) return &v;
    return nullptr;
  }
};

bool readHead(HeadReader& r, Request& req) {
  std::string line;
  if (!r.line(line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string::npos || b == a) return false;
  req.method = line.substr(0, a);
  req.target = line.substr(a + 1, b - a - 1);
  req.version = line.substr(b + 1);
  if (req.method.empty() || req.target.empty() || req.version.rfind("HTTP/1.", 0) != 0) return false;
  for (;;) {
    if (!r.line(line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return true;
    const size_t c = line.find(':');
    if (c == std::string::npos || c == 0) return false;
    std::string v = line.substr(c + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    req.headers.emplace_back(line.substr(0, c), v);
  }
}

const char* reason(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    default: return "Bad Gateway";
  }
}

void reply(egress::Stream& c, int code, std::string_view message) {
  const std::string body = "Orvane: " + std::string(message) + "\n";
  c.set_deadline(egress::Clock::now() + std::chrono::seconds(5));
  (void)c.write(fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                            "Connection: close\r\n\r\n{}",
                            code, reason(code), body.size(), body));
}

// A stream whose first reads return what the head reader already holds.
std::unique_ptr<egress::Stream> withHeld(egress::Stream& inner, std::string held) {
  struct Borrow final : egress::Stream {
    egress::Stream& s;
    explicit Borrow(egress::Stream& s) : s(s) {}
    base::Result<size_t> read(char* p, size_t n) override { return s.read(p, n); }
    base::Status write(std::string_view b) override { return s.write(b); }
    base::Status wait_readable() override { return s.wait_readable(); }
    bool can_close_write() const override { return s.can_close_write(); }
    base::Status close_write() override { return s.close_write(); }
    void close() override { s.close(); }
    void set_deadline(std::optional<egress::Clock::time_point> at) override { s.set_deadline(at); }
  };
  return std::make_unique<egress::BufConn>(std::make_unique<Borrow>(inner), std::move(held));
}

// A proxy's login never reaches the guest, whatever the dial error says.
std::string redact(std::string text, const egress::Upstream& up) {
  for (const std::string& secret : {up.Pass, up.User}) {
    if (secret.empty()) continue;
    for (size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
  }
  return text;
}

void tunnel(egress::Stream& client, egress::Stream& up, std::chrono::milliseconds halfIdle) {
  std::atomic<int64_t> last{egress::Clock::now().time_since_epoch().count()};
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  auto closeBoth = [&] {
    client.close();
    up.close();
  };
  auto copy = [&](egress::Stream& from, egress::Stream& to) {
    std::vector<char> buf(32768);
    for (;;) {
      auto n = from.read(buf.data(), buf.size());
      if (!n) {
        closeBoth();
        break;
      }
      if (*n == 0) {
        if (!to.can_close_write() || !to.close_write()) closeBoth();
        break;
      }
      last = egress::Clock::now().time_since_epoch().count();
      if (!to.write(std::string_view(buf.data(), *n))) {
        closeBoth();
        break;
      }
    }
    std::lock_guard l(mu);
    ++ended;
    cv.notify_all();
  };
  std::thread a, b;
  try {
    a = std::thread([&] { copy(client, up); });
    b = std::thread([&] { copy(up, client); });
  } catch (const std::system_error&) {
    closeBoth();  // no thread to be had: the tunnel is refused, the server goes on
    if (a.joinable()) a.join();
    return;
  }
  std::unique_lock l(mu);
  cv.wait(l, [&] { return ended >= 1; });
  last = egress::Clock::now().time_since_epoch().count();
  while (ended < 2) {
    const auto since = egress::Clock::now() - egress::Clock::time_point(egress::Clock::duration(last.load()));
    if (since >= halfIdle) {
      closeBoth();
      cv.wait(l, [&] { return ended >= 2; });
      break;
    }
    cv.wait_for(l, halfIdle - since, [&] { return ended >= 2; });
  }
  l.unlock();
  a.join();
  b.join();
}

bool splitTarget(const std::string& dest, std::string& host, int& port) {
  std::string p;
  if (!egress::split_host_port(dest, host, p)) return false;
  if (host.empty() || !isDec(p) || p.size() > 5) return false;
  port = std::stoi(p);
  if (port < 1 || port > 65535) return false;
  return host.find_first_of(" \t\r\n/\\@") == std::string::npos;
}

}  // namespace

bool hostEgressInetAton(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t dot = name.find('.', from);
    parts.push_back(name.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (parts.size() > 4) return false;
  for (auto p : parts) {
    if (p.empty()) return false;
    if (p.rfind("0x", 0) == 0 ? !isHex(p.substr(2)) : !isDec(p)) return false;
  }
  return true;
}

bool hostEgressBlocked(std::string_view in) {
  std::string h(in);
  if (!h.empty() && h.back() == '.') h.pop_back();
  h = lower(h);
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  if (h.find('%') != std::string::npos) return true;
  unsigned char a[16] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a + 12, &v4, 4);
  } else if (::inet_pton(AF_INET6, h.c_str(), a) != 1) {
    if (h.find(':') != std::string::npos) return true;
    return hostEgressInetAton(h);
  }
  const bool mapped = std::all_of(a, a + 10, [](unsigned char c) { return c == 0; }) && a[10] == 0xff && a[11] == 0xff;
  if (mapped) {
    const unsigned char* b = a + 12;
    return b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 224 && b[1] == 0 && b[2] == 0);
  }
  static const unsigned char zero[16] = {};
  if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;                          // fe80::/10
  if (a[0] == 0xff && ((a[1] & 0x0f) == 1 || (a[1] & 0x0f) == 2)) return true;       // interface/link-local multicast
  return false;
}

base::Result<std::unique_ptr<egressServer>> egressServer::start(const std::string& dir, EgressResolver resolve) {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Fail(base::Error("no random bytes for the egress key"));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("egress socket", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("egress listen", e));
  }
  std::unique_ptr<egressServer> s(new egressServer());
  s->ln_ = fd;
  s->dir_ = dir;
  s->port_ = ntohs(sa.sin_port);
  s->resolve_ = std::move(resolve);
  std::tie(s->ctx_, s->cancel_) = base::Context::Background().with_cancel();
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : raw) {
    s->key_ += kHex[c >> 4];
    s->key_ += kHex[c & 15];
  }
  base::Status st = writeFileAtomic(dir + "/egress.key", s->key_ + "\n", 0600);
  if (st) st = writeFileAtomic(dir + "/egress.port", std::to_string(s->port_) + "\n", 0600);
  if (!st) {
    s->cancel_();
    ::close(s->ln_);
    s->ln_ = -1;
    s->removeFiles();
    s->closed_ = true;
    return base::Fail(st.error());
  }
  s->accept_ = std::thread([p = s.get()] { p->serve(); });
  return s;
}

egressServer::~egressServer() { (void)Close(); }

void egressServer::serve() {
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    int c = ::accept4(ln_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      {
        std::lock_guard l(mu_);
        if (closed_) return;
      }
      if (errno == EBADF || errno == EINVAL) return;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    if (!enter(c)) ::close(c);
  }
}

bool egressServer::enter(int fd) {
  std::lock_guard l(mu_);
  if (closed_ || active_ >= maxConns) return false;
  ++active_;
  auto* client = new egress::TcpStream(fd);
  conns_.insert(client);
  if (!base::try_go([this, client] {
        handle(*client);
        client->close();
        std::lock_guard l(mu_);
        conns_.erase(client);
        delete client;
        if (--active_ == 0) idle_.notify_all();
      })) {
    // No thread to be had: this connection is refused (its stream closes it), the server goes on.
    conns_.erase(client);
    delete client;
    if (--active_ == 0) idle_.notify_all();
  }
  return true;
}

bool egressServer::track(egress::Stream* s) {
  std::lock_guard l(mu_);
  if (closed_) return false;
  conns_.insert(s);
  return true;
}

void egressServer::untrack(egress::Stream* s) {
  std::lock_guard l(mu_);
  conns_.erase(s);
}

void egressServer::handle(egress::Stream& client) {
  HeadReader r(client);
  client.set_deadline(egress::Clock::now() + keyWait);
  std::string line;
  if (!r.line(line)) return;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.size() != key_.size() || CRYPTO_memcmp(line.data(), key_.data(), key_.size()) != 0) return;
  client.set_deadline(egress::Clock::now() + headWait);
  Request req;
  if (!readHead(r, req)) return reply(client, 400, "not an HTTP proxy request");
  r.unlimited();
  client.set_deadline(std::nullopt);

  std::string dest, host;
  bool connect = req.method == "CONNECT";
  if (connect) {
    if (req.target.find('/') != std::string::npos) return reply(client, 400, "bad target");
    dest = req.target;
  } else {
    const std::string t = lower(req.target.substr(0, 7));
    if (t != "http://") return reply(client, 400, "only CONNECT and absolute http:// requests are proxied");
    std::string rest = req.target.substr(7);
    const size_t slash = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, slash);
    if (authority.find('@') != std::string::npos) return reply(client, 400, "bad target");
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (!path.empty() && path[0] != '/') path = "/" + path;
    if (auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
    std::string h, p;
    if (!egress::split_host_port(authority, h, p)) {
      h = authority;
      if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      p = "80";
    }
    if (h.empty()) return reply(client, 400, "only CONNECT and absolute http:// requests are proxied");
    dest = egress::join_host_port(h, p);
    req.target = path;
    host = authority;
  }
  std::string dhost;
  int dport = 0;
  if (!splitTarget(dest, dhost, dport)) return reply(client, 400, "bad target");
  if (hostEgressBlocked(dhost)) return reply(client, 403, "this address is not reachable from the virtual machine");

  auto up = resolve_ ? resolve_() : base::Result<std::optional<egress::Upstream>>(std::nullopt);
  if (!up || !*up) return reply(client, 502, "no proxy is set for this virtual machine");
  auto conn = (*up)->Dial(ctx_, dest);
  if (!conn) {
    auto d = egress::DialError::from(conn.error());
    return reply(client, 502, d ? redact(d->text(), **up) : "the proxy could not be reached");
  }
  egress::StreamPtr upstream = std::move(*conn);
  if (!track(upstream.get())) {
    upstream->close();
    return;
  }
  struct Untrack {
    egressServer* s;
    egress::Stream* u;
    ~Untrack() {
      u->close();
      s->untrack(u);
    }
  } untrack{this, upstream.get()};

  auto held = withHeld(client, r.takeBuffered());
  if (connect) {
    if (!client.write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    tunnel(*held, *upstream, halfIdle);
    return;
  }
  // Hop-by-hop headers stay on this hop.
  std::set<std::string> drop = {"connection", "proxy-connection", "keep-alive", "proxy-authenticate",
                                "proxy-authorization", "te", "trailer", "upgrade", "host"};
  if (const std::string* c = req.get("Connection")) {
    size_t from = 0;
    while (from <= c->size()) {
      size_t comma = c->find(',', from);
      std::string name = c->substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.erase(0, 1);
      while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
      if (!name.empty()) drop.insert(lower(name));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  // The body is relayed as the client framed it, so a chunked body keeps its header.
  std::string head = req.method + " " + req.target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [k, v] : req.headers)
    if (!drop.contains(lower(k))) head += k + ": " + v + "\r\n";
  head += "Connection: close\r\n\r\n";
  std::thread back;
  try {
    back = std::thread([&] {
      char buf[32768];
      for (;;) {
        auto n = upstream->read(buf, sizeof buf);
        if (!n || *n == 0 || !client.write(std::string_view(buf, *n))) break;
      }
      client.close();
      upstream->close();
    });
  } catch (const std::system_error&) {
    upstream->close();  // no thread to be had: the request is refused, the server goes on
    return;
  }
  if (!upstream->write(head)) {
    upstream->close();
  } else {
    int64_t body = 0;
    const std::string* cl = req.get("Content-Length");
    const std::string* te = req.get("Transfer-Encoding");
    if (cl && isDec(*cl) && cl->size() < 19) body = std::stoll(*cl);
    char buf[32768];
    if (te) {
      for (;;) {  // until the client ends its side or the upstream has answered
        auto n = held->read(buf, sizeof buf);
        if (!n || *n == 0 || !upstream->write(std::string_view(buf, *n))) break;
      }
    } else {
      while (body > 0) {
        auto n = held->read(buf, size_t(std::min<int64_t>(body, sizeof buf)));
        if (!n || *n == 0 || !upstream->write(std::string_view(buf, *n))) break;
        body -= int64_t(*n);
      }
    }
  }
  back.join();
}

base::Status egressServer::Close() {
  std::vector<egress::Stream*> copy;
  {
    std::lock_guard l(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    copy.assign(conns_.begin(), conns_.end());
    // Closing under the lock: a handler frees its connection only after taking it.
    for (auto* c : copy) c->close();
  }
  removeFiles();
  if (cancel_) cancel_();
  if (ln_ >= 0) ::shutdown(ln_, SHUT_RDWR);
  if (accept_.joinable()) accept_.join();
  if (ln_ >= 0) ::close(ln_);
  ln_ = -1;
  std::unique_lock l(mu_);
  idle_.wait(l, [&] { return active_ == 0; });
  return base::Ok();
}

void egressServer::removeFiles() {
  const std::pair<std::string, std::string> files[] = {{"egress.port", std::to_string(port_)}, {"egress.key", key_}};
  for (const auto& [name, want] : files) {
    const std::string path = dir_ + "/" + name;
    auto t = base::read_placed(path, 256, base::Links::Refuse);
    if (!t) continue;
    std::string v = *t;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.erase(0, 1);
    if (v == want) ::unlink(path.c_str());
  }
}

}  // namespace zvt::vm
