// Internal: the Beast stream behind a WebSocket. Included only by the transport's .cpp files.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "server/transport/queued_socket.hpp"
#include "server/transport/websocket.hpp"

namespace zvt::transport {

namespace beast = boost::beast;
namespace asio = boost::asio;

// A one-shot result handed from the io pool to a blocked caller.
template <class T>
class Waiter {
 public:
  void set(T v) {
    std::function<void(T)> then;
    {
      std::lock_guard lk(mu_);
      if (v_ || fired_) return;
      if (then_) {
        then = std::move(then_);
        fired_ = true;
      } else {
        v_.emplace(std::move(v));
      }
    }
    if (then) return then(std::move(v));
    cv_.notify_all();
  }
  // Hands the result to `fn` instead of a waiting caller: at once when it is there, else
  // on the thread that sets it. Once, and not together with wait.
  void then(std::function<void(T)> fn) {
    std::optional<T> v;
    {
      std::lock_guard lk(mu_);
      if (!v_) {
        then_ = std::move(fn);
        return;
      }
      v = std::move(v_);
      v_.reset();
      fired_ = true;
    }
    fn(std::move(*v));
  }
  // nullopt when the context ended first.
  std::optional<T> wait(const base::Context& ctx) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, ctx.stop_token(), [&] { return v_.has_value(); });
    if (!v_) return std::nullopt;
    return std::move(*v_);
  }
  template <class Rep, class Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return v_.has_value(); });
    if (!v_) return std::nullopt;
    return std::move(*v_);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> v_;
  std::function<void(T)> then_;
  bool fired_ = false;
};

struct WebSocket::Impl : std::enable_shared_from_this<Impl> {
  using Stream = beast::websocket::stream<QueuedSocket>;

  // `server`: the socket was accepted, so its data frames (unmasked) are framed here and
  // sent on the writer's thread; a dialled socket's go through Beast on the strand.
  Impl(asio::ip::tcp::socket s, std::string remote_addr, bool server)
      : ws(std::move(s), server), remote(std::move(remote_addr)), own_frames(server) {}

  // Sets the options and the pong hook; call on the strand before the first operation.
  void init();

  // ---- strand-only state ----
  Stream ws;
  beast::flat_buffer rbuf;
  struct WriteItem {
    enum Kind { kData, kPing, kClose } kind;
    std::string data;  // message, ping payload or close reason
    bool binary = true;
    int code = 0;
    std::shared_ptr<Waiter<base::Status>> done;  // none for a message written ahead
    std::function<void(base::Status)> pinged;    // a ping's: told of a failed write
  };
  std::deque<WriteItem> wq;
  bool writing = false;
  // Pings waiting for their pong, by sequence number; each callback runs at most once.
  std::map<uint64_t, std::function<void(base::Status)>> pings;
  uint64_t ping_seq = 0;
  // Queues a ping whose pong or failure goes to `done`; returns its number.
  uint64_t startPing(std::function<void(base::Status)> done);

  void pump();
  void drop();  // closes the TCP socket; every pending operation fails
  // Posts drop() unless the socket is closed already (the peer's close handshake ends
  // with it), which spares a wake-up of the I/O thread at every connection's end.
  void dropSoon();

  // ---- shared state ----
  const std::string remote;
  const bool own_frames;
  std::shared_ptr<void> loopHold;  // an accepted socket's place in its loop's count (set before use)
  SendQueue& out() { return ws.next_layer().queue(); }
  mutable std::mutex mu;
  std::optional<base::Error> failed;  // guarded by mu: set once the connection is unusable
  CloseStatus peer_close;             // guarded by mu
  bool reading = false;               // guarded by mu
  bool dropped = false;               // guarded by mu: the socket is closed, nothing is left to drop
  // Bytes of messages handed over and not yet written (guarded by mu): a writer goes on
  // without waiting for each message while they stay under kWriteAhead. A socket with
  // own_frames counts them in its SendQueue instead.
  size_t ahead = 0;
  std::condition_variable_any room;
  // What the server sends before it first waits for the client (a session's opening
  // frames) is held in the kernel and leaves as one segment at the first Read or Close.
  std::atomic<bool> held{false};
  void holdOut();
  void releaseOut();
  // A read the strand started before the first Read (guarded by mu), which then only waits
  // for it: the I/O thread is not woken to start it.
  std::shared_ptr<Waiter<base::Result<WebSocket::Message>>> early;
  void readEarly();  // on the strand

  void fail(base::Error e);  // also wakes writers waiting for room
  std::optional<base::Error> failure() const {
    std::lock_guard lk(mu);
    return failed;
  }
};

// The write-ahead and ping steps of a Beast stream's state, shared by the WebSocket and the
// relay socket (both states have ws, mu, failed, ahead, wq, pings, ping_seq and pump()).

// Takes a message of about `size` bytes when the bytes written ahead leave room under
// `limit`; it is built by `make` only once taken. False: no room, nothing built.
template <class State>
base::Result<bool> tryWriteAhead(const std::shared_ptr<State>& s, size_t limit, size_t size,
                                 const std::function<std::string()>& make, bool binary) {
  {
    std::lock_guard lk(s->mu);
    if (s->failed) return base::Fail(*s->failed);
    if (s->ahead != 0 && s->ahead + size > limit) return false;
    s->ahead += size;
  }
  std::string d = make();
  if (d.size() != size) {
    // Counted as it will be written: the write's end takes off its real size.
    std::lock_guard lk(s->mu);
    s->ahead = s->ahead + d.size() - size;
  }
  asio::post(s->ws.get_executor(), [s, d = std::move(d), binary]() mutable {
    s->wq.push_back({State::WriteItem::kData, std::move(d), binary, 0, nullptr, nullptr});
    s->pump();
  });
  return true;
}

// On the strand: queues a ping whose pong or failure goes to `done`; returns its number
// (0: failed at once).
template <class State>
uint64_t startPingOn(State& s, std::function<void(base::Status)> done) {
  // Whichever comes first, the pong, the write's failure or the reads' end, tells.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto tell = [once, done = std::move(done)](base::Status st) {
    if (!once->exchange(true)) done(std::move(st));
  };
  if (auto f = s.failure()) {
    tell(base::Fail(*f));
    return 0;
  }
  uint64_t id = ++s.ping_seq;
  s.pings[id] = tell;
  s.wq.push_back({State::WriteItem::kPing, std::to_string(id), true, 0, nullptr, tell});
  s.pump();
  return id;
}

// A ping that does not wait: `done` is told of its pong or failure.
template <class State>
void pingAsyncOn(const std::shared_ptr<State>& s, std::function<void(base::Status)> done) {
  if (auto f = s->failure()) {
    done(base::Fail(*f));
    return;
  }
  asio::post(s->ws.get_executor(), [s, done = std::move(done)]() mutable { s->startPing(std::move(done)); });
}

// A ping that waits for its pong; a context that ends first ends only the wait.
template <class State>
base::Status pingOn(const std::shared_ptr<State>& s, const base::Context& ctx) {
  if (auto f = s->failure()) return base::Fail(*f);
  auto w = std::make_shared<Waiter<base::Status>>();
  auto id = std::make_shared<uint64_t>(0);  // set on the strand
  asio::post(s->ws.get_executor(), [s, w, id] {
    *id = s->startPing([w](base::Status st) { w->set(std::move(st)); });
  });
  auto r = w->wait(ctx);
  if (!r) {
    asio::post(s->ws.get_executor(), [s, id] { s->pings.erase(*id); });
    return base::Fail(ctx.err());
  }
  return *r;
}

base::Error wsError(std::string_view what, const beast::error_code& ec);
// Holds back (or lets go of) what is written until a whole segment is ready; on the strand.
void corkSocket(WebSocket::Impl& impl, bool on);
// The error of a read that found the peer's close message.
base::Error closedError(const beast::websocket::close_reason& cr);

}  // namespace zvt::transport
