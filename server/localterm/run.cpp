// One run of a terminal's shell: the reader on the shared readers, paced by the room in the
// clients' queues, its output into the ring and out to them, and its exit once the last
// output is in.
#include <algorithm>

#include "base/log.hpp"
#include "base/timer.hpp"
#include "base/workers.hpp"
#include "server/localterm/term.hpp"

namespace zvt::localterm {

using protocol::Outbound;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kDrainMax = std::chrono::seconds(1);
constexpr auto kDrainStep = std::chrono::milliseconds(20);

}  // namespace

void Manager::discard(const std::shared_ptr<runState>& run) {
  if (!run) return;
  run->stop();
  base::Watched reader;
  std::shared_ptr<base::Timer> timer;
  {
    // Taken out, then stopped, so that a reader run arming itself meanwhile never waits here.
    std::lock_guard l(run->readerMu);
    reader = std::move(run->reader);
    timer = std::move(run->roomTimer);
    run->waitingRoom = false;
  }
  if (timer) timer->stop();
  reader.stop();  // before the descriptor closes
  if (run->proc) {
    (void)run->proc->Kill();
    (void)run->proc->Close();
  }
}

Res<void> Manager::startRun(const std::shared_ptr<term>& t, int cols, int rows, const shell& sh) {
  auto env = buildEnv(o_.environ(), t->dir, sh, o_.utf8Locale);
  auto p = ptyx::Start(sh.Path, sh.Args, t->dir, env, cols, rows);
  if (!p) {
    base::logf("local terminal: cannot start {} in {}: {}", sh.Path, t->dir, p.error().message());
    return fail(kCannotStart, {p.error().message()});
  }
  auto run = std::make_shared<runState>();
  run->self = run;
  run->proc = *p;
  uint64_t gen;
  {
    std::lock_guard l(mu_);
    gen = ++t->gen;
    t->run = run;
    t->shellID = sh.ID;
    t->shellName = sh.Name;
    t->state = "running";
    t->exitCode = 0;
    t->restored = t->busy = false;
    t->fg.clear();
    t->fgPgid = 0;
    t->cols = cols;
    t->rows = rows;
    t->lastIO = t->lastOut = Clock::now();
  }
  std::weak_ptr<Manager> wm = weak_from_this();
  std::weak_ptr<runState> wr = run;
  // The reader: what is there, each time the shared readers see output or the hang-up, as
  // long as every attached client's queue has room for a read; else it waits, unarmed.
  std::unique_lock readerLock(run->readerMu);
  run->reader = run->proc->WatchOutput([wm, wr, t, gen] {
    auto r = wr.lock();
    if (!r) return;
    std::string& buf = r->readBuf;
    if (buf.size() != kReadChunk) buf.resize(kReadChunk);
    for (;;) {
      auto m = wm.lock();
      if (!m) return;
      if (!m->mayRead(t, gen, r)) return;
      // One chunk is all the terminal holds now, up to a whole buffer: a pty hands out a few
      // KiB a read, and each chunk costs a frame on every client's path.
      size_t got = 0;
      bool hungUp = false;
      while (got < buf.size()) {
        auto n = r->proc->ReadSome(buf.data() + got, buf.size() - got);
        if (!n) {
          hungUp = true;
          break;
        }
        if (*n == 0) break;
        got += *n;
      }
      if (got > 0) m->output(t, gen, std::string_view(buf.data(), got));
      if (hungUp) {
        // The hang-up stays readable: the watch is not armed again.
        r->readerDone = true;
        return;
      }
      // A chunk that emptied the terminal waits for the shared readers: reading again at once
      // took what little came meanwhile and made more, smaller frames for no gain in rate.
      if (got < buf.size()) {
        r->arm();
        return;
      }
    }
  });
  if (!run->reader) run->readerDone = true;
  readerLock.unlock();
  // The waiter: the exit code, then the last output.
  run->proc->OnExit([wm, wr, t, gen](int code) {
    auto m = wm.lock();
    auto r = wr.lock();
    if (m && r) m->exited(t, gen, r, code, Clock::now());
  });
  return {};
}

void Manager::output(const std::shared_ptr<term>& t, uint64_t gen, std::string_view bytes) {
  {
    std::lock_guard l(mu_);
    if (t->gen != gen || t->removed) return;
    t->lastIO = t->lastOut = Clock::now();
    outputLocked(*t, bytes);
  }
  saveSoon(kOutputSaveDelay);
}

void Manager::outputLocked(term& t, std::string_view bytes) {
  t.rg.lastSeq++;
  t.rg.write(bytes);
  if (t.subs.empty()) return;
  auto f = std::make_shared<Outbound>();
  f->type = "ltData";
  f->termId = t.id;
  f->seq = t.rg.lastSeq;
  f->data = base64Encode(bytes);
  for (auto& [c, s] : t.subs) s->pushData(bytes.size(), f);
}

bool Manager::mayRead(const std::shared_ptr<term>& t, uint64_t gen, const std::shared_ptr<runState>& run) {
  auto full = [&] {
    std::lock_guard l(mu_);
    if (t->gen != gen || t->removed) return false;
    bool any = false;
    for (auto& [c, s] : t->subs) any = !s->roomFor(kReadChunk) || any;  // each full one asks for room
    return any;
  };
  if (!full()) return true;
  uint64_t wait;
  {
    std::lock_guard l(run->readerMu);
    if (!run->reader) return false;  // being stopped
    run->waitingRoom = true;
    wait = ++run->roomWaits;
    std::weak_ptr<Manager> wm = weak_from_this();
    std::weak_ptr<runState> wr = run;
    if (run->roomTimer) run->roomTimer->stop();
    run->roomTimer = base::after_func(o_.roomWait, [wm, wr, t, gen, wait] {
      base::go([wm, wr, t, gen, wait] {
        auto m = wm.lock();
        auto r = wr.lock();
        if (m && r) m->roomWaitOver(t, gen, r, wait);
      });
    });
  }
  // Room made before the wait was marked found no one to wake: look once more.
  if (!full()) resumeReader(run);
  return false;
}

void Manager::resumeReader(const std::shared_ptr<runState>& run) {
  std::shared_ptr<base::Timer> timer;
  {
    std::lock_guard l(run->readerMu);
    if (!run->waitingRoom) return;
    run->waitingRoom = false;
    timer = std::move(run->roomTimer);
    run->reader.arm();
  }
  if (timer) timer->stop();
}

void Manager::roomMade(const std::string& termID) {
  std::shared_ptr<runState> run;
  {
    std::lock_guard l(mu_);
    if (auto t = findLocked(termID)) run = std::static_pointer_cast<runState>(t->run);
  }
  if (run) resumeReader(run);
}

// A client that made no room for a read in the whole wait really lags: resynchronised, as an
// overflow would, and the others' output goes on.
void Manager::roomWaitOver(const std::shared_ptr<term>& t, uint64_t gen, const std::shared_ptr<runState>& run,
                           uint64_t wait) {
  {
    std::lock_guard l(run->readerMu);
    if (!run->waitingRoom || run->roomWaits != wait) return;
  }
  {
    std::lock_guard l(mu_);
    if (t->gen == gen && !t->removed)
      for (auto& [c, s] : t->subs) s->resyncUnlessRoom(kReadChunk);
  }
  resumeReader(run);
}

void Manager::exited(const std::shared_ptr<term>& t, uint64_t gen, const std::shared_ptr<runState>& run, int code,
                     Time exitAt) {
  // Waits for the last output: until the reader ends or output has been quiet a moment.
  Time lastOut;
  {
    std::lock_guard l(mu_);
    lastOut = t->lastOut;
  }
  bool held;  // output waits for a client's room: not quiet, only slow
  {
    std::lock_guard l(run->readerMu);
    held = run->waitingRoom;
  }
  auto now = Clock::now();
  if (run->readerDone || (!held && now - lastOut >= kDrainQuiet) || now - exitAt >= kDrainMax) {
    finishExit(t, gen, code);
    return;
  }
  std::weak_ptr<Manager> wm = weak_from_this();
  base::after_func(kDrainStep, [wm, t, gen, run, code, exitAt] {
    if (auto m = wm.lock()) base::go([m, t, gen, run, code, exitAt] { m->exited(t, gen, run, code, exitAt); });
  });
}

void Manager::finishExit(const std::shared_ptr<term>& t, uint64_t gen, int code) {
  {
    std::lock_guard l(mu_);
    if (t->gen != gen || t->removed) return;
    if (auto run = std::static_pointer_cast<runState>(t->run)) run->stop();
    t->state = "exited";
    t->exitCode = code;
    t->busy = false;
    t->fg.clear();
    t->fgPgid = 0;
    if (!t->subs.empty()) {
      auto f = std::make_shared<Outbound>();
      f->type = "ltExit";
      f->termId = t->id;
      f->exitCode = code;
      for (auto& [c, s] : t->subs) s->pushCtl(f);
    }
  }
  changed();
}

}  // namespace zvt::localterm
