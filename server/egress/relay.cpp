/*
 * Listens on a loopback port, starts the thread that accepts there and keeps the hop through which
 * traffic leaves. Set swaps hop and transport under the mutex and moves a generation number on,
 * which tells connections made through an earlier hop from newer ones. Close shuts the clients
 * first, then ends the acceptor, the waiting sockets and the live entries.
 */
#include "server/egress/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "server/egress/relay_impl.hpp"

namespace zvt::egress {

using base::Error;
using base::Result;

Result<std::shared_ptr<Relay>> Relay::New(RelayOptions o) {
  auto impl = std::make_shared<Impl>();
  impl->o = std::move(o);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("listen", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("listen tcp 127.0.0.1:0", e));
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl->ln = fd;
  impl->port = ntohs(a.sin_port);
  if (!impl->o.no_auth) {
    // From the secure source only: a token made any other way would be guessable.
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) {
      ::close(fd);
      return base::Fail(Error("relay token: the random source failed"));
    }
    // Two digits for each byte, so 0x0a gives "0a" and the token has 32 characters, none of which
    // needs escaping in a URL.
    for (unsigned char b : raw) impl->token += fmt::format("{:02x}", b);
  }
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  impl->ctx = ctx;
  impl->cancel_all = cancel;
  try {
    // The thread holds a plain pointer and does not keep the Impl alive, so it has to be joined
    // before the Impl goes.
    impl->acceptor = std::thread([i = impl.get()] { i->accept_loop(); });
  } catch (const std::system_error& e) {
    ::close(fd);
    return base::Fail(Error(fmt::format("relay: no thread to accept with: {}", e.what())));
  }
  return std::shared_ptr<Relay>(new Relay(std::move(impl)));
}

Relay::~Relay() { Close(); }

int Relay::Port() const { return impl_->port; }

std::string Relay::URL() const {
  std::string addr = fmt::format("127.0.0.1:{}", impl_->port);
  if (impl_->token.empty()) return "http://" + addr;
  return fmt::format("http://zvt:{}@{}", impl_->token, addr);
}

void Relay::SetLocal(std::function<bool(int)> ok) {
  std::lock_guard lk(impl_->mu);
  impl_->localOK = std::move(ok);
}

void Relay::Set(std::optional<Upstream> up) {
  std::shared_ptr<HttpTransport> old;
  {
    std::lock_guard lk(impl_->mu);
    auto& i = *impl_;
    if (i.closed || (!up && !i.up) || (up && i.up && *up == *i.up)) return;
    // The generation being left gets its time before the number moves on: leaving 3 sets
    // staleAt[3], and new entries carry 4.
    i.staleAt[i.gen] = i.now();
    i.gen++;
    i.watchStaleLocked();
    old = std::move(i.tr);
    i.up.reset();
    if (up) {
      i.up = *up;
      i.tr = up->HTTPTransport();
    }
    i.lastOK = {};
    i.lastErr = {};
    i.errKind = nullptr;
    i.errText.clear();
    i.fails = 0;
  }
  // Done after the lock is released. Requests still running hold their own reference to the old
  // transport.
  if (old) old->CloseIdle();
}

RelayStats Relay::Stats() const {
  RelayStats s;
  std::lock_guard lk(impl_->mu);
  s.Live = static_cast<int>(impl_->lives.size());
  s.UpBytes = impl_->upBytes.load();
  s.DownBytes = impl_->downBytes.load();
  s.LastOK = impl_->lastOK;
  s.LastErr = impl_->lastErr;
  s.ErrKind = impl_->errKind;
  s.ErrText = impl_->errText;
  s.Fails = impl_->fails;
  return s;
}

void Relay::Close() {
  std::vector<std::shared_ptr<Live>> all;
  std::vector<Stream*> conns;
  std::shared_ptr<HttpTransport> t;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return;
    // Set under the lock, so that a later Close, the destructor's included, returns at once.
    impl_->closed = true;
    all.assign(impl_->lives.begin(), impl_->lives.end());
    conns.assign(impl_->clients.begin(), impl_->clients.end());
    t = impl_->tr;
    // Closing a client only shuts its socket; the serving thread still owns it.
    for (Stream* c : conns) c->close();
  }
  impl_->wake.notify_all();
  ::shutdown(impl_->ln, SHUT_RDWR);
  // The shutdown wakes the accept call. The descriptor is closed only after the join, so the
  // acceptor cannot use a number that has been given out again.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->ln);
  std::map<int, Impl::Waiting> waiting;
  {
    std::lock_guard lk(impl_->mu);
    // Taken out under the lock, then stopped and closed without it.
    waiting.swap(impl_->waiting);
  }
  for (auto& [fd, w] : waiting) {
    if (w.expiry) (void)w.expiry->stop();
    w.watch.stop();
    ::close(fd);
  }
  impl_->cancel_all();
  for (auto& l : all) l->close();
  if (t) t->CloseIdle();
}

}  // namespace zvt::egress
