#include "server/transport/pubtunnel.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/transport/relay.hpp"
#include "server/transport/ws_channel.hpp"

namespace zvt::transport {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kParseChunk = 4096;      // visitor bytes are taken in reads of this size
constexpr size_t kLocalChunk = 32 * 1024;  // one WebSocket message per local read
// A request head longer than this is not treated as HTTP; it goes through unchanged.
constexpr size_t kMaxHead = 1 << 20;

}  // namespace

// ---- byte streams ----

base::Result<size_t> wsReader::Read(char* out, size_t n) {
  while (off >= buf.size()) {
    auto m = ws->Read(ctx);
    if (!m) {
      if (m.error().is(ErrWSClosed)) return size_t{0};
      return base::Fail(m.error());
    }
    buf = std::move(m->data);
    off = 0;
  }
  size_t k = std::min(n, buf.size() - off);
  std::memcpy(out, buf.data() + off, k);
  off += k;
  return k;
}

localTCP::~localTCP() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> localTCP::Read(char* out, size_t n) {
  for (;;) {
    ssize_t k = ::recv(fd_, out, n, 0);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno == EINTR) continue;
    return base::Fail(base::ErrnoError("read tcp", errno));
  }
}

base::Status localTCP::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t k = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write tcp", errno));
    }
    data.remove_prefix(static_cast<size_t>(k));
  }
  return base::Ok();
}

void localTCP::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

base::Result<std::unique_ptr<localTCP>> dialLocalPort(const base::Context& ctx, std::string_view port,
                                                      std::chrono::milliseconds limit) {
  const std::string addr = "127.0.0.1:" + std::string(port);
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
    return base::Failf("dial tcp {}: invalid port", addr);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("dial tcp " + addr + ": socket", errno));
  auto conn = std::make_unique<localTCP>(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(p));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return base::Fail(base::ErrnoError("dial tcp " + addr + ": connect", errno));
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (ctx.done()) return base::Fail(ctx.err().wrap("dial tcp " + addr));
      if (Clock::now() >= deadline) return base::Failf("dial tcp {}: i/o timeout", addr);
      pollfd pfd{fd, POLLOUT, 0};
      int r = ::poll(&pfd, 1, 50);
      if (r < 0 && errno != EINTR) return base::Fail(base::ErrnoError("dial tcp " + addr + ": poll", errno));
      if (r > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Fail(base::ErrnoError("dial tcp " + addr + ": connect", err));
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return conn;
}

// ---- the error page ----

std::string pubHTTPErrorPage(std::string_view port) {
  const std::string body = "<h1>502</h1><p>电脑上 " + std::string(port) + " 端口没有服务在运行</p>";
  return "HTTP/1.1 502 Bad Gateway\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "Connection: close\r\n"
         "\r\n" +
         body;
}

void writePubHTTPError(const base::Context& ctx, RelaySocket& ws, std::string_view port) {
  (void)ws.Write(ctx, pubHTTPErrorPage(port), /*binary=*/true);
}

// ---- visitor requests ----

namespace {

class source {
 public:
  explicit source(const readFn& rd) : rd_(rd) {}
  std::string pend;

  // Reads more into pend; false at the end of the stream.
  base::Result<bool> fill() {
    char tmp[kParseChunk];
    size_t n = ZVT_TRY(rd_(tmp, sizeof tmp));
    if (n == 0) return false;
    pend.append(tmp, n);
    return true;
  }

 private:
  const readFn& rd_;
};

// Copies what is buffered and then the rest of the stream unchanged.
base::Status copyRest(source& in, const writeFn& out) {
  for (;;) {
    if (!in.pend.empty()) {
      std::string chunk = std::move(in.pend);
      in.pend.clear();
      ZVT_TRYV(out(chunk));
    }
    bool more = ZVT_TRY(in.fill());
    if (!more) return base::Ok();
  }
}

base::Status copyN(source& in, const writeFn& out, uint64_t n) {
  while (n > 0) {
    if (in.pend.empty()) {
      bool more = ZVT_TRY(in.fill());
      if (!more) return base::Failf("unexpected EOF");
    }
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, in.pend.size()));
    ZVT_TRYV(out(std::string_view(in.pend).substr(0, k)));
    in.pend.erase(0, k);
    n -= k;
  }
  return base::Ok();
}

// One line with its ending, taken from the stream.
base::Result<std::string> takeLine(source& in) {
  for (;;) {
    size_t nl = in.pend.find('\n');
    if (nl != std::string::npos) {
      std::string line = in.pend.substr(0, nl + 1);
      in.pend.erase(0, nl + 1);
      return line;
    }
    if (in.pend.size() > kParseChunk) return base::Failf("chunk line too long");
    bool more = ZVT_TRY(in.fill());
    if (!more) return base::Failf("unexpected EOF");
  }
}

// A chunked body, passed on as it came.
base::Status copyChunked(source& in, const writeFn& out) {
  for (;;) {
    std::string line = ZVT_TRY(takeLine(in));
    ZVT_TRYV(out(line));
    std::string_view size_text = base::trim_space(std::string_view(line).substr(0, line.find(';')));
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size()) {
      return base::Failf("malformed chunk size");
    }
    if (size == 0) {
      for (;;) {  // trailers up to the empty line
        std::string t = ZVT_TRY(takeLine(in));
        ZVT_TRYV(out(t));
        if (t == "\r\n" || t == "\n") return base::Ok();
      }
    }
    ZVT_TRYV(copyN(in, out, size));
    std::string crlf = ZVT_TRY(takeLine(in));
    ZVT_TRYV(out(crlf));
  }
}

// Where the request head ends (just past its empty line), or npos.
size_t headEnd(const std::string& s) {
  size_t a = s.find("\r\n\r\n");
  size_t b = s.find("\n\n");
  if (a == std::string::npos && b == std::string::npos) return std::string::npos;
  if (b == std::string::npos || (a != std::string::npos && a < b)) return a + 4;
  return b + 2;
}

// The target in origin form: an absolute target loses its scheme and host.
std::string originForm(std::string_view target) {
  size_t sep = target.find("://");
  if (target.empty() || target.front() == '/' || sep == std::string_view::npos) return std::string(target);
  for (size_t i = 0; i < sep; ++i) {
    char c = target[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::string(target);
  }
  std::string_view rest = target.substr(sep + 3);
  size_t slash = rest.find_first_of("/?");
  if (slash == std::string_view::npos) return "/";
  std::string out(rest.substr(slash));
  if (out.front() == '?') out.insert(out.begin(), '/');
  return out;
}

bool wantsUpgrade(const http::request_parser<http::empty_body>::value_type& req) {
  auto up = req.find(http::field::upgrade);
  if (up != req.end() && !base::trim_space(std::string_view(up->value().data(), up->value().size())).empty()) {
    return true;
  }
  auto [first, last] = req.equal_range(http::field::connection);
  for (auto it = first; it != last; ++it) {
    if (base::ascii_lower(std::string_view(it->value().data(), it->value().size())).find("upgrade") !=
        std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

base::Status forwardVisitorRequests(const readFn& rd, const writeFn& out, std::string_view port,
                                    std::string_view scope_window) {
  source in(rd);
  for (;;) {
    size_t head = std::string::npos;
    for (;;) {
      head = headEnd(in.pend);
      if (head != std::string::npos) break;
      if (in.pend.size() > kMaxHead) return copyRest(in, out);
      bool more = ZVT_TRY(in.fill());
      if (!more) {
        if (in.pend.empty()) return base::Ok();
        return copyRest(in, out);
      }
    }
    http::request_parser<http::empty_body> p;
    p.header_limit(static_cast<uint32_t>(kMaxHead + 4));
    p.eager(false);
    boost::beast::error_code ec;
    p.put(boost::asio::buffer(in.pend.data(), head), ec);
    if (ec == http::error::need_more && !p.is_header_done()) ec = http::error::partial_message;
    if ((ec && !p.is_header_done()) || !p.is_header_done()) return copyRest(in, out);
    const auto& req = p.get();

    std::string w;
    w.reserve(head + 64);
    w.append(req.method_string().data(), req.method_string().size());
    w += ' ';
    w += originForm(std::string_view(req.target().data(), req.target().size()));
    w += " HTTP/1.1\r\nHost: localhost:";
    w += port;
    w += "\r\n";
    for (const auto& f : req) {
      std::string_view name(f.name_string().data(), f.name_string().size());
      if (base::iequals_ascii(name, "Host") || base::iequals_ascii(name, kShareWinHeader) ||
          base::iequals_ascii(name, kTunnelHeader)) {
        continue;
      }
      w.append(name);
      w += ": ";
      w.append(f.value().data(), f.value().size());
      w += "\r\n";
    }
    if (!scope_window.empty()) {
      w.append(kShareWinHeader);
      w += ": ";
      w += scope_window;
      w += "\r\n";
    }
    w.append(kTunnelHeader);
    w += ": 1\r\n\r\n";
    const bool chunked = p.chunked();
    const auto length = p.content_length();
    const bool upgrade = wantsUpgrade(req);
    in.pend.erase(0, head);

    ZVT_TRYV(out(w));
    if (chunked) {
      ZVT_TRYV(copyChunked(in, out));
    } else if (length && *length > 0) {
      ZVT_TRYV(copyN(in, out, *length));
    }
    if (upgrade) return copyRest(in, out);
  }
}

// ---- the pump ----

namespace {

struct firstReport {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<base::Status> q;  // at most the two directions' reports

  void put(base::Status s) {
    std::lock_guard lk(mu);
    q.push_back(std::move(s));
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !q.empty(); });
  }
};

}  // namespace

void pumpPubData(const base::Context& ctx, std::shared_ptr<RelaySocket> ws, std::shared_ptr<localTCP> tcp,
                 std::string_view port, std::string_view scope_window) {
  auto reports = std::make_shared<firstReport>();
  auto wake = ctx.on_done([tcp] { tcp->Shutdown(); });
  std::thread toVisitor, toLocal;
  try {
    toVisitor = std::thread([ctx, ws, tcp, reports] {
      std::string buf(kLocalChunk, '\0');
      for (;;) {
        auto n = tcp->Read(buf.data(), buf.size());
        if (!n || *n == 0) {
          reports->put(n ? base::Ok() : base::Status(base::Fail(n.error())));
          return;
        }
        if (auto st = ws->Write(ctx, std::string_view(buf.data(), *n), /*binary=*/true); !st) {
          reports->put(st);
          return;
        }
      }
    });
    toLocal = std::thread([ctx, ws, tcp, reports, port = std::string(port), win = std::string(scope_window)] {
      wsReader r(ctx, ws);
      readFn rd = [&r](char* out, size_t n) { return r.Read(out, n); };
      writeFn wr = [&tcp](std::string_view d) { return tcp->Write(d); };
      reports->put(forwardVisitorRequests(rd, wr, port, win));
    });
  } catch (const std::system_error&) {
    // No thread to be had: this visitor is refused, the server goes on.
    tcp->Shutdown();
    (void)ws->Close(kCloseNormal, "");
    if (toVisitor.joinable()) toVisitor.join();
    return;
  }
  reports->wait();
  tcp->Shutdown();
  (void)ws->Close(kCloseNormal, "");
  toVisitor.join();
  toLocal.join();
}

void Relay::servePubData(const base::Context& ctx, const RelayEndpoint& base, const std::string& share_id,
                         const std::string& session) {
  if (!ShareLookup) return;
  ShareTarget t = ShareLookup(share_id);
  if (!t.found) return;
  auto dialed = DialRelaySocket(ctx, base, dataPath("/pub-data", session), TLS);
  if (!dialed) {
    base::logf("external access /pub-data dial (session {}): {}", session, dialed.error().message());
    return;
  }
  std::shared_ptr<RelaySocket> ws = std::move(*dialed);
  ws->SetReadLimit(Settings.data_read_limit);
  auto tcp = dialLocalPort(ctx, t.port, Settings.local_dial_limit);
  if (!tcp) {
    writePubHTTPError(ctx, *ws, t.port);
    (void)ws->Close(kCloseNormal, "");
    return;
  }
  pumpPubData(ctx, ws, std::shared_ptr<localTCP>(std::move(*tcp)), t.port, t.window);
}

}  // namespace zvt::transport
