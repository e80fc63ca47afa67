#include "base/fdwatch.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/hold.hpp"

namespace zvt::base {

namespace {

// Each readiness is reported once and the descriptor re-armed after its handler returns,
// so two threads never run one handler.
constexpr uint32_t kEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

}  // namespace

Watched& Watched::operator=(Watched&& o) noexcept {
  if (this != &o) {
    stop();
    w_ = o.w_;
    id_ = o.id_;
    o.w_ = nullptr;
  }
  return *this;
}

void Watched::arm() const {
  if (w_ != nullptr) w_->arm(id_);
}

void Watched::stop() {
  if (w_ == nullptr) return;
  w_->stop(id_);
  w_ = nullptr;
}

FdWatch::FdWatch(int threads) {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered and never re-armed: it wakes every thread
  ev.data.u64 = 0;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

FdWatch::~FdWatch() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  for (auto& t : threads_) t.join();
  ::close(wake_);
  ::close(ep_);
}

FdWatch& FdWatch::shared() {
  // One thread: its handlers do not wait for clients, and a second one took every other event
  // from the first, so wake-ups seldom found more than one descriptor ready to send together,
  // and the two met on every session's lock (a quarter more CPU for the same lines). A long
  // handler (a huge engine line, a reply to an engine that stopped reading) holds up the rest.
  static auto* w = new FdWatch(1);
  return *w;
}

Watched FdWatch::watch(int fd, std::function<void()> on_ready) { return add(fd, std::move(on_ready), false); }

Watched FdWatch::watch_once(int fd, std::function<void()> on_ready) { return add(fd, std::move(on_ready), true); }

void FdWatch::arm(uint64_t id) {
  std::lock_guard l(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second->running) {
    it->second->rearm = true;
    return;
  }
  epoll_event ev{};
  ev.events = kEvents;
  ev.data.u64 = id;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, it->second->fd, &ev);
}

Watched FdWatch::add(int fd, std::function<void()> on_ready, bool manual) {
  auto e = std::make_shared<Entry>();
  e->fd = fd;
  e->fn = std::move(on_ready);
  e->manual = manual;
  std::lock_guard l(mu_);
  const uint64_t id = next_++;
  epoll_event ev{};
  ev.events = kEvents;
  ev.data.u64 = id;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return {};
  entries_.emplace(id, std::move(e));
  return Watched(this, id);
}

void FdWatch::stop(uint64_t id) {
  std::function<void()> drop;
  std::unique_lock l(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  std::shared_ptr<Entry> e = it->second;
  entries_.erase(it);
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, e->fd, nullptr);
  if (e->running && e->runner == std::this_thread::get_id()) return;  // let go when the run ends
  ran_.wait(l, [&] { return !e->running; });
  drop.swap(e->fn);
  l.unlock();
}

void FdWatch::work() {
  epoll_event evs[16];
  for (;;) {
    int n = ::epoll_wait(ep_, evs, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // What the handlers of one wake-up with several descriptors ready send to a connection
    // leaves in one write when they are done. A lone handler holds nothing: the one reader
    // that is ready would only wait for its own sends to the other clients.
    std::optional<SendHold> hold;
    if (n > 1) hold.emplace();
    for (int i = 0; i < n; ++i) {
      const uint64_t id = evs[i].data.u64;
      if (id == 0) return;  // the end
      std::shared_ptr<Entry> e;
      {
        std::lock_guard l(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;  // stopped since the event was taken
        e = it->second;
        e->running = true;
        e->runner = std::this_thread::get_id();
      }
      e->fn();
      std::function<void()> drop;
      std::unique_lock l(mu_);
      if (!entries_.contains(id)) {
        drop.swap(e->fn);
      } else if (!e->manual || std::exchange(e->rearm, false)) {
        // Re-armed without the lock, which the other readers take for every event of theirs;
        // the entry still counts as running, so a stop() from elsewhere waits and its
        // descriptor stays open (a stop() from the handler itself was seen just above).
        l.unlock();
        epoll_event ev{};
        ev.events = kEvents;
        ev.data.u64 = id;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, e->fd, &ev);
        l.lock();
        e->rearm = false;  // an arm() meanwhile is served by this one
      }
      e->running = false;
      ran_.notify_all();
      // What the handler held goes without the lock: it may own watches of its own.
      l.unlock();
      drop = nullptr;
    }
  }
}

}  // namespace zvt::base
