/*
 * Runs the local terminals: it opens, restarts, closes, saves and lists them, and answers the
 * clients' requests. Handle does the short requests on the caller's thread and gives opening and
 * restarting to workers. mu_ guards the terminals, their order and the count of shells being
 * started; slow work such as finding shells, starting or discarding a process and writing the file
 * happens with it released, so state is checked again once it is retaken. A terminal's gen rises
 * when its run is replaced or given up, which lets late results of the old run be recognised.
 */
#include "server/localterm/manager.hpp"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"
#include "base/workers.hpp"
#include "server/localterm/term.hpp"
#include "server/protocol/frames.hpp"

extern char** environ;

namespace zvt::localterm {

using protocol::Outbound;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kMaxCols = 1000, kMaxRows = 500;
constexpr auto kShellCacheAge = std::chrono::seconds(30);

// The empty time maps to 0 and fromMillis maps 0 back, so "no time" survives a save and a load.
int64_t unixMillis(Time t) {
  if (t == Time{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The clock holds times up to the year 2262; a saved time beyond it is taken as no time.
Time fromMillis(int64_t ms) {
  constexpr int64_t kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(Time::duration::max()).count();
  return ms > 0 && ms < kMaxMs ? Time(std::chrono::milliseconds(ms)) : Time{};
}

void cutSize(int& cols, int& rows) {
  cols = std::min(cols, kMaxCols);
  rows = std::min(rows, kMaxRows);
}

// Control characters out, surrounding white space trimmed, at most 80 characters.
std::string cleanTitle(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the length: 0xE2 shifted right by 4 is 14, so 3 bytes. A stray
    // continuation byte counts as 1.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the input is taken as a single byte, so the reads below
    // stay in range.
    if (i + len > in.size()) len = 1;
    uint32_t cp = c;
    // Decoding is needed to find the two-byte control characters: C2 9B gives (2 << 6) | 0x1b =
    // 0x9b, which is dropped.
    if (len == 2) cp = ((c & 0x1f) << 6) | (in[i + 1] & 0x3f);
    else if (len == 3) cp = ((c & 0x0f) << 12) | ((in[i + 1] & 0x3f) << 6) | (in[i + 2] & 0x3f);
    else if (len == 4) cp = ((c & 0x07) << 18) | ((in[i + 1] & 0x3f) << 12) | ((in[i + 2] & 0x3f) << 6) | (in[i + 3] & 0x3f);
    bool control = cp <= 0x1f || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f);
    if (!control) out.append(in.substr(i, len));
    i += len;
  }
  std::string t(base::trim_space(out));
  // Cut to 80 characters (code points).
  size_t n = 0, i = 0;
  while (i < t.size() && n < 80) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    ++n;
  }
  // i advances by the length the lead byte claims, so a broken last character can carry it past
  // the end.
  return t.substr(0, std::min(i, t.size()));
}

std::string newTermID() {
  std::string id = base::random_hex(12);
  // If the random id does not have its 24 characters, the clock in nanoseconds makes one instead.
  if (id.size() != 24) id = "t" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      Clock::now().time_since_epoch())
                                                      .count());
  return id;
}

std::string defaultTitle(const std::string& dir) {
  auto slash = dir.rfind('/');
  std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
  // "/home/a/src" gives "src", while "/" or a path with a trailing slash has an empty last part
  // and is shown whole.
  if (last.empty() || last == "." || last == "/") return dir;
  return last;
}

std::vector<std::string> systemEnviron() {
  std::vector<std::string> out;
  for (char** e = ::environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Modes a full-screen program may have left on, reset before a restarted shell's output.
constexpr std::string_view kModeReset =
    "\x1b[?25h\x1b[?1l\x1b>\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1004l\x1b[?2004l\x1b[0m";

}  // namespace

Manager::Manager(Options o) : o_(std::move(o)) {
  // Hooks left unset get the real system's sources; a caller can set its own.
  if (!o_.environ) o_.environ = systemEnviron;
  if (!o_.home) o_.home = [] { return base::home_dir(); };
  if (!o_.utf8Locale) o_.utf8Locale = defaultUTF8Locale;
  if (!o_.shells) o_.shells = [] { return detectShells(systemShellSources()); };
}

// Saved terminals come back as "exited" with their last output and no run, so a shell runs in them
// again only after a restart.
std::shared_ptr<Manager> Manager::New(Options o) {
  std::shared_ptr<Manager> m(new Manager(std::move(o)));
  for (auto& rec : loadSaved(m->o_.Path, kMaxTerms)) {
    auto t = std::make_shared<term>();
    t->id = rec.id;
    t->title = rec.title;
    t->dir = rec.dir;
    t->shellID = rec.shellId;
    t->shellName = rec.shellName;
    t->created = fromMillis(rec.created);
    t->lastIO = fromMillis(rec.lastActive);
    t->state = "exited";
    // Clamped before narrowing, so a huge saved number cannot wrap into a different exit code.
    t->exitCode = int(std::clamp<int64_t>(rec.exitCode, INT32_MIN, INT32_MAX));
    t->restored = true;
    if (rec.cols > 0 && rec.rows > 0) {
      t->cols = int(std::min<int64_t>(rec.cols, kMaxCols));
      t->rows = int(std::min<int64_t>(rec.rows, kMaxRows));
    }
    t->rg = restoredRing(kRingSize, rec.tail, rec.seq);
    std::lock_guard l(m->mu_);
    m->terms_[t->id] = t;
    m->order_.push_back(t->id);
  }
  return m;
}

// Shutdown does nothing when it has already run. It must not use shared_from_this, which throws
// once the last owner is gone.
Manager::~Manager() { Shutdown(); }

std::shared_ptr<Client> Manager::NewClient(FrameFn send, FrameFn wait) {
  auto c = std::make_shared<Client>(weak_from_this(), std::move(send), std::move(wait));
  c->maxBacklog_ = o_.maxBacklog;
  std::lock_guard l(mu_);
  // Keyed by address and held weakly, so the manager does not keep a client alive; Client::Close
  // removes the entry.
  clientRefs_[c.get()] = c;
  return c;
}

std::shared_ptr<term> Manager::findLocked(const std::string& id) const {
  auto it = terms_.find(id);
  return it == terms_.end() ? nullptr : it->second;
}

Outbound Manager::errorFrame(const std::string& reqId, const std::string& termId, const Err& e) const {
  Outbound f = protocol::ErrorK(reqId, "", e.Key, e.Args);
  f.termId = termId;
  return f;
}

void Manager::Handle(const std::shared_ptr<Client>& c, const protocol::Inbound& in) {
  if (!c) return;
  const std::string& t = in.type;
  auto self = shared_from_this();
  bool started = true;  // the request's worker, where it takes one
  if (t == "ltList") {
    c->send(Frame(in.reqId));
  } else if (t == "ltOpen") {
    // Opening may look for shells and start a process, so it runs on a worker that holds the
    // manager and the client alive until it has answered.
    started = base::try_go([self, c, in] {
      // The clamp keeps the 64-bit number from wrapping when narrowed to int: 5000000000 becomes
      // 1048576, which open then cuts to 1000 columns.
      auto r = self->open(in.dir, in.shell, in.title, int(std::clamp<int64_t>(in.cols, -1, 1 << 20)),
                          int(std::clamp<int64_t>(in.rows, -1, 1 << 20)));
      if (!r) return c->wait(self->errorFrame(in.reqId, "", r.error()));
      self->saveBeforeTelling();
      Outbound f;
      f.type = "ltOpened";
      f.reqId = in.reqId;
      f.termId = *r;
      c->wait(f);
      self->broadcastList();
    });
  } else if (t == "ltClose") {
    // Closing an unknown terminal is no error: nothing is removed and the list still goes out.
    closeTerm(in.termId);
    saveBeforeTelling();
    broadcastList();
  } else if (t == "ltInput") {
    if (auto r = input(in.termId, in.payload); !r) c->send(errorFrame(in.reqId, in.termId, r.error()));
  } else if (t == "ltRename") {
    if (auto r = rename(in.termId, in.payload); !r) {
      c->send(errorFrame(in.reqId, in.termId, r.error()));
    } else {
      saveBeforeTelling();
      broadcastList();
    }
  } else if (t == "ltResize") {
    resize(in.termId, int(std::clamp<int64_t>(in.cols, -1, 1 << 20)), int(std::clamp<int64_t>(in.rows, -1, 1 << 20)));
  } else if (t == "ltAttach") {
    auto r = attach(c, in.termId, int(std::clamp<int64_t>(in.cols, -1, 1 << 20)),
                    int(std::clamp<int64_t>(in.rows, -1, 1 << 20)));
    if (!r) c->send(errorFrame(in.reqId, in.termId, r.error()));
  } else if (t == "ltDetach") {
    detach(c, in.termId);
  } else if (t == "ltRestart") {
    started = base::try_go([self, c, in] {
      auto r = self->restart(in.termId, int(std::clamp<int64_t>(in.cols, -1, 1 << 20)),
                             int(std::clamp<int64_t>(in.rows, -1, 1 << 20)));
      if (!r) return c->wait(self->errorFrame(in.reqId, in.termId, r.error()));
      self->saveBeforeTelling();
      Outbound f;
      f.type = "ltOpened";
      f.reqId = in.reqId;
      f.termId = in.termId;
      c->wait(f);
      self->broadcastList();
    });
  }
  // No thread to be had: this request is refused, the server goes on.
  if (!started) c->send(errorFrame(in.reqId, in.termId, Err{kCannotStart, {std::string("no thread could be started")}}));
}

std::vector<shell> Manager::cachedShells() {
  std::lock_guard l(shellMu_);
  auto now = Clock::now();
  // shellMu_ is held during detection, so callers that arrive together share one lookup. An empty
  // result is not reused and is looked up again next time.
  if (shellCache_.empty() || now - shellAt_ > kShellCacheAge) {
    shellCache_ = o_.shells();
    shellAt_ = now;
  }
  return shellCache_;
}

Res<shell> Manager::pickShell(const std::string& id) {
  auto list = cachedShells();
  // A named shell must match exactly. Without a name the default is taken, then the first in the
  // list.
  if (!id.empty()) {
    for (auto& s : list)
      if (s.ID == id) return s;
    return fail(kNoShell);
  }
  for (auto& s : list)
    if (s.Default) return s;
  if (!list.empty()) return list.front();
  return fail(kNoShell);
}

Res<shell> Manager::shellFor(const std::string& id) {
  // A terminal's shell may no longer be installed by the time of a restart, which then falls back
  // to the default.
  if (auto s = pickShell(id)) return s;
  return pickShell("");
}

protocol::LocalTerm Manager::info(const term& t) const {
  protocol::LocalTerm r;
  r.id = t.id;
  r.title = t.title.empty() ? defaultTitle(t.dir) : t.title;
  r.dir = t.dir;
  r.shell = t.shellName;
  r.state = t.state;
  r.busy = t.busy;
  r.fg = t.fg;
  r.exitCode = t.exitCode;
  r.restored = t.restored;
  r.created = unixMillis(t.created);
  r.lastActive = unixMillis(t.lastIO);
  return r;
}

Outbound Manager::Frame(const std::string& reqId) {
  Outbound f;
  f.type = "ltTerms";
  f.reqId = reqId;
  std::vector<protocol::LocalShell> shells;
  // The shells are fetched before mu_ is taken, so a slow detection does not hold up the
  // terminals.
  for (const auto& s : cachedShells()) {
    protocol::LocalShell ls;
    ls.id = s.ID;
    ls.name = s.Name;
    ls.default_ = s.Default;
    shells.push_back(std::move(ls));
  }
  f.shells = std::move(shells);
  std::vector<protocol::LocalTerm> terms;
  {
    std::lock_guard l(mu_);
    for (const auto& id : order_)
      if (auto t = findLocked(id)) terms.push_back(info(*t));
  }
  f.terms = std::move(terms);
  return f;
}

int Manager::InUse(Time now) {
  std::lock_guard l(mu_);
  int n = 0;
  for (const auto& [id, t] : terms_)
    if (t->state == "running" && (t->busy || now - t->lastIO < kInUseWindow)) ++n;
  return n;
}

void Manager::broadcastList() {
  // Held from building the list until it is handed over, so an older list cannot follow a newer
  // one. Frame takes mu_, so the caller must not hold it.
  std::lock_guard b(bmu_);
  if (!o_.Broadcast) return;
  o_.Broadcast(Frame(""));
}

void Manager::changed() {
  broadcastList();
  saveSoon(kListSaveDelay);
}

// A change a client asked for is on disk before any client hears of it, so that a kill right
// after the answer does not lose it. A save that fails is tried again later.
void Manager::saveBeforeTelling() {
  if (!saveNow()) saveSoon(kListSaveDelay);
}

void Manager::bgState::add() {
  std::lock_guard l(mu);
  ++n;
}

void Manager::bgState::done() {
  std::lock_guard l(mu);
  if (--n == 0) cv.notify_all();
}

void Manager::bgState::waitIdle() {
  std::unique_lock l(mu);
  cv.wait(l, [&] { return n == 0; });
}

Res<std::string> Manager::open(const std::string& dir, const std::string& shellID, const std::string& title, int cols,
                               int rows) {
  {
    std::lock_guard l(mu_);
    if (closed_) return fail(kClosing);
  }
  shell sh = ZVT_TRY(pickShell(shellID));
  std::string folder = ZVT_TRY(resolveDir(dir, o_.home));
  // A size with either side below 1 becomes 80 by 24; larger ones are cut to the limits.
  if (cols >= 1 && rows >= 1) cutSize(cols, rows);
  else cols = 80, rows = 24;
  {
    std::lock_guard l(mu_);
    // Checked again, since the manager may have closed while the shell and folder were looked up
    // without the lock.
    if (closed_) return fail(kClosing);
    int running = 0;
    for (const auto& [id, t] : terms_)
      if (t->state == "running") ++running;
    // Shells still being started count too. With a limit of 8, 7 running and 1 starting refuse
    // another, so parallel opens cannot pass the limit together.
    if (running + starting_ >= o_.maxRunning) return fail(kRunningLimit, {o_.maxRunning});
    if (starting_ + int(terms_.size()) >= kMaxTerms) return fail(kTotalLimit, {kMaxTerms});
    ++starting_;
  }
  auto t = std::make_shared<term>();
  t->id = newTermID();
  t->title = cleanTitle(title);
  t->dir = folder;
  t->shellID = sh.ID;
  t->shellName = sh.Name;
  t->created = t->lastIO = Clock::now();
  t->cols = cols;
  t->rows = rows;
  t->rg = newRing(kRingSize);
  auto started = startRun(t, cols, rows, sh);
  std::shared_ptr<runState> orphan;
  {
    std::lock_guard l(mu_);
    --starting_;
    // Shutdown ran during the start and did not see this terminal, as it was not in terms_ yet. It
    // is kept out of the list and its process is discarded below, outside the lock.
    if (started && closed_) {
      t->removed = true;
      t->gen++;
      orphan = std::static_pointer_cast<runState>(t->run);
    } else if (started) {
      terms_[t->id] = t;
      order_.push_back(t->id);
      ensurePollingLocked();
    }
  }
  if (!started) return std::unexpected(started.error());
  if (orphan) {
    discard(orphan);
    return fail(kClosing);
  }
  return t->id;
}

Res<void> Manager::input(const std::string& id, const std::string& text) {
  if (text.empty()) return {};
  if (text.size() > kInputBytesMax) return fail(kInputTooLong, {int64_t(kInputBytesMax >> 10)});
  std::shared_ptr<runState> run;
  {
    std::lock_guard l(mu_);
    auto t = findLocked(id);
    // Input for a terminal that is gone or has exited is dropped without an error.
    if (!t || t->state != "running" || !t->run) return {};
    t->lastIO = Clock::now();
    run = std::static_pointer_cast<runState>(t->run);
  }
  // One notice for a run of drops: a flood of keys is not answered by a flood of errors.
  if (run->offer({text, 0, 0}) == runState::offered::dropped) return fail(kInputDropped);
  return {};
}

void Manager::resize(const std::string& id, int cols, int rows) {
  if (cols <= 0 || rows <= 0) return;
  cutSize(cols, rows);
  std::lock_guard l(mu_);
  auto t = findLocked(id);
  if (!t) return;
  // The size is kept for an exited terminal too, so its next restart uses it.
  t->cols = cols;
  t->rows = rows;
  // An entry with empty text and a size is a resize; input() offers text with a size of 0 by 0.
  if (t->state == "running" && t->run) std::static_pointer_cast<runState>(t->run)->offer({"", cols, rows});
}

Res<void> Manager::rename(const std::string& id, const std::string& title) {
  std::lock_guard l(mu_);
  auto t = findLocked(id);
  if (!t) return fail(kGone);
  t->title = cleanTitle(title);
  return {};
}

Res<void> Manager::attach(const std::shared_ptr<Client>& c, const std::string& id, int cols, int rows) {
  std::lock_guard l(mu_);
  auto t = findLocked(id);
  if (!t || t->removed) return fail(kGone);
  auto s = c->subFor(id);
  // The client has closed in the meantime, so nobody is left to answer.
  if (!s) return {};
  if (cols > 0 && rows > 0) {
    cutSize(cols, rows);
    t->cols = cols;
    t->rows = rows;
    if (t->state == "running" && t->run) std::static_pointer_cast<runState>(t->run)->offer({"", cols, rows});
  }
  // The snapshot and the entry in t->subs are made under one hold of mu_, which output also needs,
  // so the client neither misses output between them nor gets it twice.
  auto [snap, seq] = t->rg.snapshot(kRingSize);
  auto f = std::make_shared<Outbound>();
  f->type = "ltSnapshot";
  f->termId = id;
  f->seq = seq;
  f->data = base64Encode(snap);
  s->attach(snap.size(), std::move(f));
  t->subs[c.get()] = s;
  return {};
}

void Manager::detach(const std::shared_ptr<Client>& c, const std::string& id) {
  std::lock_guard l(mu_);
  auto t = findLocked(id);
  if (!t) return;
  auto it = t->subs.find(c.get());
  if (it == t->subs.end()) return;
  auto s = it->second;
  t->subs.erase(it);
  // The subscription stays with the client, so a later attach finds it again through subFor.
  s->detach();
}

Res<void> Manager::restart(const std::string& id, int cols, int rows) {
  std::shared_ptr<term> t;
  {
    std::lock_guard l(mu_);
    t = findLocked(id);
  }
  if (!t) return fail(kGone);
  // Makes restarts of one terminal take turns: the second checks the state only after the first
  // has finished. It is taken before mu_, not while mu_ is held.
  std::lock_guard start(t->startMu);
  std::shared_ptr<runState> old;
  {
    std::lock_guard l(mu_);
    if (closed_) return fail(kClosing);
    if (t->removed) return fail(kGone);
    if (t->state == "running") return fail(kStillRunning);
    int running = 0;
    for (const auto& [tid, x] : terms_)
      if (x->state == "running") ++running;
    if (running + starting_ >= o_.maxRunning) return fail(kRunningLimit, {o_.maxRunning});
    ++starting_;
    old = std::static_pointer_cast<runState>(t->run);
    t->run.reset();
    if (cols > 0 && rows > 0) {
      cutSize(cols, rows);
      t->cols = cols;
      t->rows = rows;
    }
  }
  // Gives the starting slot back on the early returns as well as at the end; a missed one would
  // lower the running limit for good.
  struct Done {
    Manager* m;
    ~Done() {
      std::lock_guard l(m->mu_);
      --m->starting_;
    }
  } done{this};
  discard(old);
  shell sh = ZVT_TRY(shellFor(t->shellID));
  std::string dir;
  {
    std::lock_guard l(mu_);
    dir = t->dir;
  }
  // The folder may have been deleted since the terminal was opened. Checking here keeps the
  // separator out of the output of a restart that cannot happen.
  if (!resolveDir(dir, o_.home)) return fail(kNoDir);
  int c, r;
  {
    std::lock_guard l(mu_);
    // From here on a poll result for the previous run no longer matches and is ignored.
    t->gen++;
    std::string sep;
    // Leaves the alternate screen first, so that the separator lands on the normal one.
    if (t->rg.altOn()) sep += "\x1b[?1049l";
    sep += kModeReset;
    sep += "\r\n\x1b[2m";
    // 80 columns give 79 dashes, 10 give 16 and 300 give 80.
    int n = std::clamp(t->cols - 1, 16, 80);
    for (int i = 0; i < n; ++i) sep += "\u2500";
    sep += "\x1b[0m\r\n";
    outputLocked(*t, sep);
    c = t->cols;
    r = t->rows;
  }
  ZVT_TRYV(startRun(t, c, r, sh));
  // Declared after done, so it is released first; Done's destructor needs mu_ itself.
  std::lock_guard l(mu_);
  ensurePollingLocked();
  return {};
}

void Manager::closeTerm(const std::string& id) {
  std::shared_ptr<runState> run;
  {
    std::lock_guard l(mu_);
    auto t = findLocked(id);
    if (!t) return;
    terms_.erase(id);
    std::erase(order_, id);
    // Removal, the mark and the new gen happen in one step under mu_, so an attach that comes
    // later finds the terminal gone.
    t->removed = true;
    t->gen++;
    run = std::static_pointer_cast<runState>(t->run);
    t->run.reset();
    if (run) run->stop();
    t->subs.clear();
    // Goes through the clients and not just t->subs, because a detached subscription is no longer
    // listed there but is still kept by its client.
    for (auto& [p, w] : clientRefs_)
      if (auto c = w.lock()) c->drop(id);
    if (run) bg_->add();
  }
  if (run) {
    // The run was counted under mu_, before this worker starts, so Shutdown also waits for it. The
    // worker holds bg_ itself and does not need the manager.
    base::go([bg = bg_, run] {
      discard(run);
      bg->done();
    });
  }
}

// ---- saving ----

void Manager::saveSoon(std::chrono::milliseconds delay) {
  if (o_.Path.empty()) return;
  std::lock_guard l(smu_);
  if (saveClosed_) return;
  auto at = Clock::now() + delay;
  // A save due sooner already covers this change. A sooner request replaces a later one: with a
  // save due in 5 s, a delay of 1 s raises saveGen_, and the old timer finds its number outdated.
  if (savePending_ && saveAt_ <= at) return;
  uint64_t gen = ++saveGen_;
  savePending_ = true;
  saveAt_ = at;
  std::weak_ptr<Manager> wm = weak_from_this();
  base::after_func(delay, [wm, gen] {
    auto m = wm.lock();
    if (!m) return;
    {
      std::lock_guard l(m->smu_);
      if (m->saveGen_ != gen || m->saveClosed_) return;
      m->savePending_ = false;
    }
    base::go([m] { m->saveNow(); });
  });
}

bool Manager::saveNow() {
  if (o_.Path.empty()) return true;
  // Taken before the records are gathered, so a slower save cannot overwrite a newer one with
  // older data. The order is writing_, then mu_.
  std::lock_guard w(writing_);
  std::vector<savedTerm> recs;
  {
    std::lock_guard l(mu_);
    for (const auto& id : order_) {
      auto t = findLocked(id);
      if (!t) continue;
      savedTerm r;
      r.id = t->id;
      r.title = t->title;
      r.dir = t->dir;
      r.shellId = t->shellID;
      r.shellName = t->shellName;
      r.created = unixMillis(t->created);
      r.lastActive = unixMillis(t->lastIO);
      r.exitCode = t->exitCode;
      auto [tail, seq] = t->rg.snapshot(kTailSize);
      r.tail = std::move(tail);
      r.seq = seq;
      r.cols = t->cols;
      r.rows = t->rows;
      recs.push_back(std::move(r));
    }
  }
  if (auto st = writeSaved(o_.Path, recs); !st) {
    base::logf("local terminals: cannot save {}: {}", o_.Path, st.error().message());
    return false;
  }
  return true;
}

void Manager::Shutdown() {
  std::vector<std::shared_ptr<runState>> runs;
  {
    std::lock_guard l(mu_);
    // A second call returns at once and does not wait for the first to finish.
    if (closed_) return;
    closed_ = true;
    for (auto& [id, t] : terms_) {
      auto run = std::static_pointer_cast<runState>(t->run);
      if (!run || !run->proc) continue;
      runs.push_back(run);
      t->gen++;
      run->stop();
    }
  }
  {
    std::lock_guard l(smu_);
    // Stops the delayed saves only. saveNow does not look at this flag, so the final save below
    // still goes through.
    saveClosed_ = true;
    saveGen_++;
  }
  saveNow();
  // Shared with the thread, which may set it long after Shutdown has given up and returned.
  auto finished = std::make_shared<std::promise<void>>();
  auto fut = finished->get_future();
  // The kills outlive a manager that gives up waiting for them.
  std::thread([bg = bg_, runs, finished] {
    std::vector<std::thread> kills;
    // One thread for each run, so a shell that is slow to end does not delay the killing of the
    // others.
    for (const auto& r : runs) kills.emplace_back([r] { discard(r); });
    for (auto& k : kills) k.join();
    bg->waitIdle();
    finished->set_value();
  }).detach();
  // The wait is bounded by kShutdownWait and covers terminals closed shortly before as well,
  // through waitIdle.
  if (fut.wait_for(kShutdownWait) != std::future_status::ready) {
    base::logf("local terminals: some terminals did not finish within {} at shutdown", "4s");
  }
}

}  // namespace zvt::localterm
