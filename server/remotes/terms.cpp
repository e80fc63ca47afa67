// The hub's SSH terminals: each on a connection of its own with its own keep-alive; output
// frames numbered under the hub's lock and sent at the client's pace; none before the
// terminal's "termOpened", none after the client closed it.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/base64.hpp"
#include "base/workers.hpp"
#include "server/protocol/frames.hpp"
#include "server/remotes/hub.hpp"

namespace zvt::remotes {

using protocol::Outbound;

namespace {

// How long a terminal counts as active after its last output, input, resize or touch.
constexpr auto kActiveFor = std::chrono::hours(2);

// Opened once the opening task is done, whatever its outcome; the output and exit callbacks
// wait for it.
struct Barrier {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // The flag is set under the mutex, so a waiter cannot miss the notification between testing the
  // flag and going to sleep.
  void release() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Returns at once when already open; the barrier never closes again.
  void wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
  }
};

}  // namespace

// Held by the TermPlaces and by each place handed out, so a place can still be given back after
// the TermPlaces is gone.
struct TermPlaces::Count {
  std::mutex mu;
  size_t used = 0;
  size_t max = 0;
};

TermPlaces::TermPlaces(size_t max) : count_(std::make_shared<Count>()) { count_->max = max; }

// Takes a place, or returns null when none is left. The pointer owns no object; its deleter gives
// the place back when the last copy goes. With a max of 2, a third call gets null until one of the
// first two places is dropped.
std::shared_ptr<void> TermPlaces::take() {
  {
    std::lock_guard l(count_->mu);
    if (count_->used >= count_->max) return nullptr;
    ++count_->used;
  }
  return std::shared_ptr<void>(static_cast<void*>(count_.get()), [c = count_](void*) {
    std::lock_guard l(c->mu);
    --c->used;
  });
}

// No lock is needed: the limit is set in the constructor and not changed afterwards.
size_t TermPlaces::max() const { return count_->max; }

size_t TermPlaces::used() const {
  std::lock_guard l(count_->mu);
  return count_->used;
}

// One count for the whole process, created at the first call; hubs that are given it share the
// limit.
std::shared_ptr<TermPlaces> serverTermPlaces() {
  static const auto places = std::make_shared<TermPlaces>(kMaxServerTerms);
  return places;
}

struct Hub::TermEntry {
  std::string remoteId;
  // The terminal's place among the server's; back when the entry goes.
  std::shared_ptr<void> place;
  std::shared_ptr<SSHConn> client;
  std::shared_ptr<TermOps> ops = std::make_shared<TermOps>();
  // Guarded by the hub's lock.
  int64_t seq = 0;
  // Null from registration until openTerm stores the running terminal, so whoever takes it out of
  // the entry must expect null.
  std::shared_ptr<Term> term;
  TimePoint active;
  std::unique_ptr<KeepAlive> keep;
  std::atomic<bool> dropNoted{false};  // the client was told of a drop since the last input taken
};

Hub::TimePoint Hub::now() { return settings_.clock ? settings_.clock() : std::chrono::system_clock::now(); }

// The caller holds the hub's lock. A terminal used 1 h 59 min ago counts, one last used exactly
// two hours ago does not.
int64_t Hub::termsActiveLocked(TimePoint at) {
  int64_t n = 0;
  for (const auto& [id, e] : terms_)
    if (at - e->active < kActiveFor) n++;
  return n;
}

// Empties the table under the caller's lock and hands the entries over, so they can be shut after
// the lock is released.
std::vector<std::pair<std::shared_ptr<Hub::TermEntry>, std::shared_ptr<Term>>> Hub::takeTermsLocked() {
  std::vector<std::pair<std::shared_ptr<TermEntry>, std::shared_ptr<Term>>> out;
  for (auto& [id, e] : terms_) out.emplace_back(e, e->term);
  terms_.clear();
  return out;
}

void Hub::touchTerm(const std::string& termId, TimePoint at) {
  base::MutexLock g(mu_);
  if (auto it = terms_.find(termId); it != terms_.end()) it->second->active = at;
}

// The terminal is closed before its connection. Close() marks it as closed here, so the hang-up
// that follows is not reported as the shell's end.
void Hub::shutTerm(TermEntry& e, const std::shared_ptr<Term>& term) {
  std::unique_ptr<KeepAlive> keep = std::move(e.keep);
  if (keep) keep->stop();
  if (term) term->Close();
  if (e.client) e.client->close();
}

// Removing the entry under the lock decides who ends a terminal: if the client's close and the
// shell's exit coincide, only one caller gets true. The shutting itself runs without the lock.
bool Hub::endTerm(const std::string& id) {
  std::shared_ptr<TermEntry> e;
  std::shared_ptr<Term> term;
  {
    base::MutexLock g(mu_);
    auto it = terms_.find(id);
    if (it == terms_.end()) return false;
    e = it->second;
    term = e->term;
    terms_.erase(it);
  }
  shutTerm(*e, term);
  return true;
}

void Hub::OpenTerm(const std::string& reqId, const std::string& remoteId, int64_t cols, int64_t rows) {
  if (base::try_go([self = shared_from_this(), reqId, remoteId, cols, rows] { self->openTerm(reqId, remoteId, cols, rows); }))
    return;
  // No thread to be had: this terminal is refused, the server goes on.
  Outbound f;
  f.type = "termExit";
  f.reqId = reqId;
  f.remoteId = remoteId;
  fail(errf("开不了终端:%s", {std::string("no thread could be started")}), f);
  emit(f);
}

// Reserves a place in the hub and one in the server, connects, registers the entry, opens the
// shell, then announces it. Every early return after the reservation has to give back what was
// taken so far.
void Hub::openTerm(const std::string& reqId, const std::string& remoteId, int64_t cols, int64_t rows) {
  auto refuse = [&](const Failure& why) {
    Outbound f;
    f.type = "termExit";
    f.reqId = reqId;
    f.remoteId = remoteId;
    fail(why, f);
    emit(f);
  };
  auto r = store_.entry(remoteId, phoneHosts());
  if (!r) return refuse(errf("这条连接已经不在了"));
  if (r->kind == "ftp") return refuse(errf("FTP 连接没有终端,只能管文件"));
  if (isClosed()) return;
  bool full = false;
  {
    base::MutexLock g(mu_);
    // Openings under way count too; otherwise several requests at once could all pass the check
    // before any of them is in the table.
    full = terms_.size() + termsOpening_ >= kMaxTerms;
    if (!full) ++termsOpening_;
  }
  if (full) return refuse(errf(kTermLimit, {int64_t(kMaxTerms)}));
  std::shared_ptr<void> place;
  if (settings_.termPlaces) {
    place = settings_.termPlaces->take();
    if (!place) {
      {
        // Unlike the server's place, which returns by itself when its pointer goes, this counter
        // must be lowered by hand on each way out.
        base::MutexLock g(mu_);
        --termsOpening_;
      }
      return refuse(errf(kServerTermLimit, {int64_t(settings_.termPlaces->max())}));
    }
  }
  auto c = connect(*r);
  if (!c) {
    {
      base::MutexLock g(mu_);
      --termsOpening_;
    }
    return refuse(c.error());
  }

  const std::string id = newID();
  auto e = std::make_shared<TermEntry>();
  e->remoteId = remoteId;
  e->place = std::move(place);
  e->client = c->client;
  {
    base::MutexLock g(mu_);
    // Leaving the opening count and entering the table happen under one lock, so no other request
    // sees a free place in between. If the hub closed meanwhile, the entry is not registered and
    // `active` keeps its default value, which is tested below.
    --termsOpening_;
    if (!closed_) {
      e->active = now();
      terms_[id] = e;
    }
  }
  if (e->active == TimePoint{}) {
    e->client->close();
    return;
  }

  auto barrier = std::make_shared<Barrier>();
  std::weak_ptr<Hub> weak = weak_from_this();
  // The callbacks hold the hub and the entry weakly. The entry owns the terminal and the terminal
  // owns the callbacks, so a strong pointer would close a ring and keep all of them alive.
  std::weak_ptr<TermEntry> we = e;
  auto data = [weak, we, barrier, id](std::string chunk) {
    // Blocks the terminal's driver until the opening is settled, so no output precedes
    // "termOpened".
    barrier->wait();
    auto self = weak.lock();
    auto entry = we.lock();
    if (!self || !entry) return;
    Outbound f;
    {
      base::MutexLock g(self->mu_);
      // Output of a terminal the client has closed goes nowhere.
      auto it = self->terms_.find(id);
      if (it == self->terms_.end() || it->second != entry) return;
      // The first chunk gets number 1.
      f.seq = ++entry->seq;
      entry->active = self->now();
    }
    f.type = "termData";
    f.termId = id;
    f.data = base::base64_encode(chunk);
    self->emit(f);
  };
  auto exit = [weak, barrier, id, remoteId](std::optional<Err> ending) {
    barrier->wait();
    auto self = weak.lock();
    // False means the client's close or the hub removed the terminal first, and then no exit is
    // sent.
    if (!self || !self->endTerm(id)) return;
    Outbound f;
    f.type = "termExit";
    f.termId = id;
    f.remoteId = remoteId;
    if (ending) f.message = Localize(self->locale_ ? self->locale_() : std::string(), *ending);
    self->emit(f);
  };
  auto opened = remotes::openTerm(e->client, cols, rows, e->ops, data, exit);
  if (!opened) {
    // The entry goes before the barrier opens, so a callback waiting there finds nothing and sends
    // no frame.
    endTerm(id);
    barrier->release();
    return refuse(opened.error());
  }
  std::shared_ptr<Term> term = std::move(*opened);
  // The callback wakes the input queue, which makes the driver run and look at the connection even
  // when nothing was typed.
  auto keep = std::make_unique<KeepAlive>(e->client, settings_.keepAliveEvery, settings_.keepAliveWait,
                                          [ops = e->ops] { ops->wake(); });
  bool kept = false;
  {
    base::MutexLock g(mu_);
    auto it = terms_.find(id);
    // The client may have closed the terminal while it opened. The entry held no Term then, so the
    // new one is closed here instead.
    if (it != terms_.end() && it->second == e) {
      e->term = term;
      e->keep = std::move(keep);
      kept = true;
    }
  }
  if (!kept) {
    // Closed while opening: nothing to tell.
    keep->stop();
    term->Close();
    barrier->release();
    return;
  }
  Outbound f;
  f.type = "termOpened";
  f.reqId = reqId;
  f.remoteId = remoteId;
  f.termId = id;
  emit(f);
  // Only after the frame is out, since this lets waiting output through.
  barrier->release();
}

// False only for the first drop of a run. If the queue is full for three pushes, they return
// false, true, true; the next accepted one resets this. An unknown id returns true, as there is
// nothing to tell.
bool Hub::push(const std::string& id, TermOp op) {
  std::shared_ptr<TermEntry> e;
  {
    base::MutexLock g(mu_);
    auto it = terms_.find(id);
    if (it == terms_.end()) return true;
    it->second->active = now();
    e = it->second;
  }
  const bool taken = e->ops->push(std::move(op));
  // One notice for a run of drops: a flood of keys is not answered by a flood of errors.
  if (taken) e->dropNoted = false;
  return taken || e->dropNoted.exchange(true);
}

void Hub::TermInput(const std::string& termId, std::string data) {
  if (data.empty()) return;
  auto tell = [&](const char* key, i18n::Args args) {
    Outbound f = protocol::ErrorK("", "", key, std::move(args));
    f.termId = termId;
    emit(f);
  };
  // A single input above the limit could never fit, even into an empty queue, so it gets a message
  // of its own, with the limit in KiB: 1048576 >> 10 is 1024.
  if (data.size() > TermOps::kBytes) return tell(kInputTooLong, {int64_t(TermOps::kBytes >> 10)});
  if (!push(termId, TermOp{std::move(data), 0, 0})) tell(kInputDropped, {});
}

void Hub::TermResize(const std::string& termId, int64_t cols, int64_t rows) {
  if (cols <= 0 || rows <= 0) return;
  (void)push(termId, TermOp{std::nullopt, cols, rows});
}

void Hub::CloseTerm(const std::string& termId) { (void)endTerm(termId); }

}  // namespace zvt::remotes
