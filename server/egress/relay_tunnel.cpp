// A CONNECT tunnel (or a switched connection): bytes copied both ways, and a half-closed
// tunnel kept only while bytes still flow.
#include <system_error>

#include "server/egress/relay_impl.hpp"

namespace zvt::egress {

namespace {

struct Tunnel {
  Relay::Impl* r;
  std::shared_ptr<Live> live;
  StreamPtr client, up;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::once_flag shut_once, linger_once;
  std::thread linger_thread;

  void shut() {
    std::call_once(shut_once, [this] {
      {
        std::lock_guard lk(mu);
        done = true;
      }
      cv.notify_all();
      client->close();
      up->close();
    });
  }

  void linger() {
    std::unique_lock lk(mu);
    for (;;) {
      auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(r->o.half) - r->idle(*live);
      if (remaining <= std::chrono::nanoseconds::zero()) {
        lk.unlock();
        shut();
        return;
      }
      if (cv.wait_for(lk, remaining, [this] { return done; })) return;
    }
  }

  void copy(Stream& from, Stream& to, std::atomic<uint64_t>& counter) {
    std::vector<char> buf(kCopyBuf);
    for (;;) {
      auto n = from.read(buf.data(), buf.size());
      if (!n) return shut();
      if (*n == 0) {
        if (!closeWrite(to)) return shut();
        bool lingering = true;
        std::call_once(linger_once, [&] {
          try {
            linger_thread = std::thread([this] { linger(); });
          } catch (const std::system_error&) {
            lingering = false;  // no thread for the wait: the tunnel ends now
          }
        });
        if (!lingering) shut();
        return;
      }
      r->touch(*live);
      counter.fetch_add(*n, std::memory_order_relaxed);
      if (!to.write(std::string_view(buf.data(), *n))) return shut();
    }
  }

  void run() {
    std::thread t;
    try {
      t = std::thread([this] { copy(*client, *up, r->upBytes); });
    } catch (const std::system_error&) {
      shut();  // no thread for the other direction: refuse the tunnel
      return;
    }
    copy(*up, *client, r->downBytes);
    t.join();
    shut();
    if (linger_thread.joinable()) linger_thread.join();
  }
};

}  // namespace

void Relay::Impl::tunnel(StreamPtr a, StreamPtr b, std::shared_ptr<Live> l) {
  auto t = std::make_shared<Tunnel>();
  t->r = this;
  t->live = std::move(l);
  t->client = std::move(a);
  t->up = std::move(b);
  // The sweeper may call close after the tunnel is gone.
  t->live->close = [w = std::weak_ptr<Tunnel>(t)] {
    if (auto s = w.lock()) s->shut();
  };
  if (!enter(t->live)) {
    t->shut();
    return;
  }
  t->run();
  leave(t->live);
}

}  // namespace zvt::egress
