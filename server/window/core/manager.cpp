#include "server/window/core/manager.hpp"
#include "server/window/accounts/state/loginprofile.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/workers.hpp"
#include "server/executor/pindir.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/core/cursorstore.hpp"
#include "server/window/core/cloud.hpp"
#include "server/window/core/remotes.hpp"
#include "server/providers/sessions.hpp"
#include "server/window/core/wraps.hpp"

namespace zvt::window {

namespace fs = std::filesystem;
using Lock = base::MutexLock;

std::string engineKind(std::string_view engine) {
  for (auto kind : kEngineKinds) {
    if (engine == kind) return std::string(kind);
    if (engine.size() > kind.size() && engine.substr(0, kind.size()) == kind && engine[kind.size()] == '-')
      return std::string(kind);
  }
  return "claude";
}

std::optional<protocol::Capabilities> capsFor(const Executor* exec, const std::string& engine) {
  auto* multi = dynamic_cast<const Multi*>(exec);
  if (!multi) return std::nullopt;
  return multi->CapabilitiesFor(engine);
}

namespace {

// Cleaned, with symbolic links resolved; the cleaned path when resolution fails.
std::string cleanRoot(const std::string& p) {
  if (p.empty()) return p;
  fs::path clean = fs::path(p).lexically_normal();
  std::string s = clean.string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  char buf[PATH_MAX];
  if (::realpath(s.c_str(), buf)) return buf;
  return s;
}

}  // namespace

Manager::Manager(std::shared_ptr<Executor> e, std::string root, std::string store, base::Context ctx,
                 ManagerOptions opts)
    : exec(std::move(e)),
      browseRoot(cleanRoot(root)),
      storePath(std::move(store)),
      configPath(storePath.empty() ? std::string() : base::path_join(base::dir_name(storePath), "config.json")),
      baseCtx(ctx),
      opts_(std::move(opts)) {
  supCfg.enabled = false;
  supCfg.maxRounds = 5;
  supCfg.stallRounds = 2;
  compactAtWan = 10;
  auto [tctx, cancel] = baseCtx.with_cancel();
  tasksCtx_ = tctx;
  stopTasks_ = cancel;
}

Manager::~Manager() {
  if (localTerms) localTerms->Shutdown();  // before the Manager its list goes through
  if (stopTasks_) stopTasks_();
  tasks_.clear();  // joins
  base::UniqueMutexLock l(sweepsMu_);
  sweepsCv_.wait(l.native(), [this]() REQUIRES(sweepsMu_) { return sweepsRunning_ == 0; });
}

std::unique_ptr<Manager> NewManager(std::shared_ptr<Executor> exec, std::string settingsPath,
                                    std::string browseRoot, std::string storePath, base::Context ctx,
                                    ManagerOptions opts) {
  // Browse root, paths, defaults.
  std::unique_ptr<Manager> m(new Manager(std::move(exec), std::move(browseRoot), std::move(storePath), ctx,
                                         std::move(opts)));
  {
    base::MutexLock l(m->mu);  // not shared yet; taken for the analysis
    m->settings = std::move(settingsPath);
  }

  // The local terminals broadcast through the Manager.
  Manager* self = m.get();
  m->localTermSink = [self](const protocol::Outbound& f) { self->broadcast(f); };

  // The phone's SSH hosts, then the remote hosts, then the local terminals, then the cloud
  // key pairs, their files next to windows.json.
  initRemotes(*m);
  m->initLocalTerms(m->storePath);
  initCloud(*m, m->storePath);

  // The own trash folder is cleaned once.
  if (std::string trash = ownTrashDir(m->storePath); !trash.empty()) {
    auto now = m->opts_.now();
    m->startTask([trash, now](const base::Context&) { cleanOwnTrash(trash, now, tuning::kTrashMaxAge); });
  }

  // Browser profiles a crash left behind are moved aside at once and deleted in the background.
  sweepLoginProfiles(m->storePath, [self](std::function<void()> fn) {
    self->startTask([fn = std::move(fn)](const base::Context&) { fn(); });
  });

  // Config.json, then the proxy book beside it (it takes over the older single proxy).
  LoadedConfig loaded = loadConfig(m->configPath);
  if (!m->configPath.empty()) executor::SetPinDir(base::path_join(base::dir_name(m->configPath), "net-tmp"));
  if (auto& loadBook = proxyBookLoader()) loadBook(*m, loaded);

  // Apply what was read.
  if (loaded.loaded()) m->applyConfig(loaded.cfg);
  if (loaded.how != ConfigLoad::kFailed)
    if (auto& mirror = proxyMirrorAtStart()) mirror(*m);

  // Which provider ran each engine session, for the session list and provider ids.
  m->slot<providers::ProviderSessions>().load(m->storePath);

  // The engines' ask-tools switch and keep-awake.
  bool keepOff;
  {
    Lock l(m->mu);
    setAskToolsOff(m->askToolsOff_);
    keepOff = m->keepAwakeOff;
  }
  auto clock = [self] { return self->opts_.now(); };
  {
    keepawake::Options ko;
    ko.now = clock;
    auto inh = m->opts_.inhibitor ? m->opts_.inhibitor : keepawake::NewSystemInhibitor();
    m->awake = std::make_unique<keepawake::Controller>(std::move(inh), true, ko);
    m->awake->SetEnabled(!keepOff);
  }

  // Push notifications learn from the subscribers whether a client is connected.
  {
    push::Options po;
    po.now = clock;
    po.after = m->opts_.pushAfter;
    m->pushN = std::make_unique<push::Notifier>(push::DevicesPath(m->storePath), po);
    m->pushN->SetOnline([self](const std::string& id) { return self->clientOnline(id); });
  }

  // Shared ports, before anything can touch the table, and read cursors: both before the
  // windows.
  {
    Shares::Options so;
    so.now = clock;
    m->shareTable = std::make_unique<Shares>([self](const protocol::Outbound& f) { self->broadcast(f); }, so);
    m->shareTable->restoreShares(m->storePath);
  }
  restoreCursors(*m);

  // Windows.json, in file order.
  for (const auto& rec : loadPersistedWindows(m->storePath)) {
    auto w = m->windowFromPersisted(rec);
    Lock l(m->mu);
    if (m->windows.count(w->ID)) continue;  // a duplicate id would leave an orphan in the order
    m->windows[w->ID] = w;
    m->order.push_back(w->ID);
  }

  learnCurrentWraps(*m);

  // Provider sessions, the legacy proxy write-back and the MCP search belong
  // to their own subsystems. The group manager is built beside this one by groups/
  // (StartGroups), as it sits above these layers.

  // The periodic tasks.
  m->startTask([self](const base::Context& c) { self->saveRetrier(c); });
  m->startTask([self](const base::Context& c) { self->soonSaver(c); });
  m->startTask([self](const base::Context& c) { self->uploadJanitor(c); });
  m->startTask([self](const base::Context& c) { self->checklistJanitor(c); });
  return m;
}

void Manager::initLocalTerms(const std::string& store) {
  localterm::Options o;
  if (!store.empty()) o.Path = base::path_join(base::dir_name(store), "localterms.json");
  o.Broadcast = localTermSink;
  localTerms = localterm::Manager::New(std::move(o));
}

const ManagerOptions& Manager::options() const { return opts_; }

Time Manager::now() const { return opts_.now(); }

std::function<void()> Manager::holdDetached() {
  {
    base::MutexLock l(sweepsMu_);
    sweepsRunning_++;
  }
  return [this] {
    base::MutexLock l(sweepsMu_);
    if (--sweepsRunning_ == 0) sweepsCv_.notify_all();
  };
}

bool Manager::runDetached(std::function<void()> fn) {
  auto held = holdDetached();
  if (base::try_go([fn = std::move(fn), held]() {
        fn();
        held();
      }))
    return true;
  base::logf("no thread could be started: a piece of work was dropped");
  held();
  return false;
}

void Manager::startTask(std::function<void(const base::Context&)> fn) {
  base::Context c = *tasksCtx_;
  try {
    tasks_.emplace_back([c, fn = std::move(fn)] { fn(c); });
  } catch (const std::system_error&) {
    base::logf("no thread could be started: a task was not started");
  }
}

void Manager::uploadJanitor(const base::Context& ctx) {
  do {
    sweepUploads();
  } while (ctx.sleep_for(opts_.uploadJanitorEvery));
}

void Manager::checklistJanitor(const base::Context& ctx) {
  // Stale checklists belong to the supervisor, which is not built yet.
  if (!ctx.sleep_for(opts_.checklistJanitorFirst)) return;
  while (ctx.sleep_for(opts_.checklistJanitorEvery)) {
  }
}

// --- lookups ---

std::shared_ptr<Window> Manager::get(const std::string& id) const {
  Lock l(mu);
  auto it = windows.find(id);
  return it == windows.end() ? nullptr : it->second;
}

std::vector<protocol::WindowInfo> Manager::snapshotLocked() const {
  std::vector<protocol::WindowInfo> out;
  out.reserve(order.size());
  for (const auto& id : order) {
    auto it = windows.find(id);
    if (it != windows.end()) out.push_back(it->second->listed()->info);
  }
  return out;
}

std::vector<protocol::WindowInfo> Manager::snapshot() const {
  Lock l(mu);
  return snapshotLocked();
}

StatusCount Manager::StatusCounts() const {
  StatusCount c;
  std::vector<std::shared_ptr<Window>> ws;
  {
    Lock l(mu);
    c.subscribers = int64_t(subs.size());
    for (const auto& [id, w] : windows) ws.push_back(w);
  }
  c.windows = int64_t(ws.size());
  for (const auto& w : ws) {
    Lock l(w->mu);
    if (w->state == "running") c.running++;
  }
  return c;
}

int64_t Manager::BgWindows() const {
  std::vector<std::shared_ptr<Window>> ws;
  {
    Lock l(mu);
    for (const auto& [id, w] : windows) ws.push_back(w);
  }
  int64_t n = 0;
  for (const auto& w : ws)
    if (w->bgTasksShown() > 0) n++;
  return n;
}

// --- persistence ---

bool Manager::persist() {
  if (storePath.empty()) return true;
  uint64_t want;
  {
    Lock l(mu);
    want = ++persistSeq_;
  }
  return persistUpTo(want);
}

bool Manager::persistUpTo(uint64_t want) {
  Lock s(persistMu_);
  // Saves group: the snapshot is taken once this caller may write, so it holds every change
  // made before; a caller whose change a later snapshot already put on disk is done.
  if (persistWritten_ >= want) return true;
  // Each window's record text is encoded again only when the window changed.
  std::vector<PersistedTextPtr> list;
  uint64_t seq;
  bool same;
  // Read before the records: a change after it makes the next look compare them again.
  const uint64_t changes = Window::anyChanges();
  {
    Lock l(mu);
    list.reserve(order.size());
    for (const auto& id : order) {
      auto it = windows.find(id);
      if (it != windows.end()) list.push_back(it->second->recordText());
    }
    seq = persistSeq_;
    // Unchanged records keep their texts: the file would be written again byte for byte.
    same = savedOnce_ && !persistFailed_ && list == savedTexts_;
    if (same) savedChanges_ = changes;
  }
  if (same) {
    persistWritten_ = seq;
    {
      base::MutexLock l(soonMu_);
      savedUpTo_ = std::max(savedUpTo_, seq);
    }
    soonCv_.notify_all();
    return true;
  }
  if (auto saved = savePersistedTexts(storePath, list); !saved) {
    // Not recorded as written: the next change, or the retrier, saves again.
    base::logf("windows.json: save failed: {}", saved.error().message());
    persistFailed_ = true;
    return false;
  }
  persistWritten_ = seq;
  persistFailed_ = false;
  {
    Lock l(mu);
    savedTexts_ = std::move(list);
    savedOnce_ = true;
    savedChanges_ = changes;
  }
  {
    base::MutexLock l(soonMu_);
    savedUpTo_ = seq;
  }
  soonCv_.notify_all();
  return true;
}

bool Manager::onDiskLocked() const {
  if (storePath.empty() || persistFailed_) return true;  // nothing to wait for, or the retrier's
  if (!savedOnce_) return false;
  const uint64_t changes = Window::anyChanges();
  // No window changed since: the same windows in the same order are what is on disk, and each
  // list of a run of windows made one by one need not look at every record again.
  if (changes == savedChanges_ && order.size() == savedTexts_.size() &&
      std::equal(order.begin(), order.end(), savedTexts_.begin(),
                 [](const std::string& id, const PersistedTextPtr& t) { return t->record.id == id; }))
    return true;
  size_t i = 0;
  for (const auto& id : order) {
    auto it = windows.find(id);
    if (it == windows.end()) continue;
    if (i >= savedTexts_.size() || savedTexts_[i] != it->second->recordText()) return false;
    ++i;
  }
  if (i != savedTexts_.size()) return false;
  savedChanges_ = changes;
  return true;
}

void Manager::withSavedList(const std::function<void()>& build) const {
  // A save changes nothing a reader of the list sees; lists are built from const callers.
  auto* self = const_cast<Manager*>(this);
  for (int tries = 0;; ++tries) {
    {
      // Looked at and built under one lock, so no change slips in between.
      Lock l(mu);
      if (tries == 3 || onDiskLocked()) return build();
    }
    (void)self->persist();  // a failure is logged; the retrier takes it from there
  }
}

bool Manager::persistCoalesced() {
  if (storePath.empty()) return true;
  uint64_t want;
  {
    Lock l(mu);
    want = ++persistSeq_;
  }
  persistSoon();
  {
    // The gathering save normally takes it; past its window (or with no saver running)
    // this caller writes itself.
    auto limit = std::min<std::chrono::milliseconds>(opts_.saveCoalesce * 2, std::chrono::seconds(2));
    base::UniqueMutexLock l(soonMu_);
    soonCv_.wait_for(l.native(), limit, [&]() REQUIRES(soonMu_) { return savedUpTo_ >= want; });
  }
  return persistUpTo(want);
}

void Manager::persistSoon() {
  if (storePath.empty()) return;
  {
    base::MutexLock l(soonMu_);
    soonPending_ = true;
  }
  soonCv_.notify_all();
}

void Manager::soonSaver(const base::Context& ctx) {
  auto take = [this] {
    base::MutexLock l(soonMu_);
    return std::exchange(soonPending_, false);
  };
  for (;;) {
    {
      base::UniqueMutexLock l(soonMu_);
      soonCv_.wait(l.native(), ctx.stop_token(), [this]() REQUIRES(soonMu_) { return soonPending_; });
    }
    // The changes that come meanwhile go out in the same save.
    bool more = ctx.sleep_for(opts_.saveCoalesce);
    if (take()) (void)persist();  // a failure is logged and retried by the retrier
    if (!more || ctx.done()) break;
  }
  if (take()) (void)persist();
}

void Manager::saveRetrier(const base::Context& ctx) {
  // A change that could not be saved is not left for the next change to carry: it is
  // saved again here until the disk takes it (each failure is logged by the save).
  while (ctx.sleep_for(opts_.saveRetryEvery)) {
    if (persistFailed_ && persist()) base::logf("windows.json: saved again after a failed save");
    if (configFailed_ && saveAppConfig()) base::logf("config.json: saved again after a failed save");
  }
}

std::shared_ptr<Window> Manager::windowFromPersisted(const persistedWindow& r) const {
  auto w = std::make_shared<Window>(r.id, r.dir, detectRunCommand(r.dir));
  {
    Lock l(w->mu);
    w->Title = r.title;
    w->engine = r.engine;
    w->providerConsent = r.providerConsent;
    w->claudeSession = r.claudeSession;
    w->handoff = r.handoff;
    w->lastTurnEnd = r.lastTurnEnd;
    w->model = r.model;
    w->effort = r.effort;
    w->verbosity = r.verbosity;
    w->permMode = r.permMode;
    w->prePlanMode = r.prePlanMode;
    w->wrapOverride = r.wrapOverride;
    w->wrapPrefix = r.wrapPrefix;
    w->wrapSuffix = r.wrapSuffix;
    w->totalIn = r.totalIn;
    w->totalOut = r.totalOut;
    w->totalTurns = r.totalTurns;
    w->locale = r.locale;
    w->groupID = r.groupId;
    w->memberID = r.memberId;
    w->persona = r.persona;
    w->origin = r.origin;
    w->state = "idle";
    w->caps = capsFor(exec.get(), r.engine);
    if (r.compactAtWan) w->compactAtWan = clampCompactAtWan(*r.compactAtWan);
    for (const auto& p : r.pending) w->pending.push_back({p.prompt, p.display, p.dispatch, p.cmdId});
    w->frontWasInflight = !r.pending.empty() && r.pending.front().inflight;
    w->solo = r.groupSolo;
    w->pinned = r.listPinned;
    w->qwait = r.quotaWait;
  }
  {
    Lock l(w->supMu);
    w->supervise = r.supervise;
  }
  w->restorePins(r.pins);
  return w;
}

// --- fan-out ---

protocol::Outbound Manager::windowsFrame() const {
  protocol::Outbound f;
  f.type = "windows";
  withSavedList([&]() REQUIRES(mu) {
    for (const auto& id : order)
      if (auto it = windows.find(id); it != windows.end() && !it->second->unsaved)
        f.windows.push_back(it->second->listed()->info);
  });
  return f;
}

namespace {

// The list frame from the windows' kept entries: each entry's text is made again only when its
// window changed, so the frame's text is a join.
protocol::FramePtr joinList(const std::vector<std::shared_ptr<const listEntry>>& entries) {
  protocol::Outbound f;
  f.type = "windows";
  f.windows.reserve(entries.size());
  std::vector<std::string_view> texts;
  texts.reserve(entries.size());
  for (const auto& e : entries) {
    f.windows.push_back(e->info);
    texts.push_back(e->json);
  }
  std::string json = protocol::encode_windows_frame(texts);
  return protocol::share(std::move(f), std::move(json));
}

}  // namespace

std::vector<std::shared_ptr<const listEntry>> Manager::listedLocked() const {
  std::vector<std::shared_ptr<const listEntry>> entries;
  entries.reserve(order.size());
  for (const auto& id : order) {
    auto it = windows.find(id);
    if (it != windows.end() && !it->second->unsaved) entries.push_back(it->second->listed());
  }
  return entries;
}

protocol::FramePtr Manager::windowsShared() const {
  std::vector<std::shared_ptr<const listEntry>> entries;
  withSavedList([&]() REQUIRES(mu) { entries = listedLocked(); });
  return joinList(entries);
}

void Manager::broadcastWindows() {
  // A subscriber that asks for a list from inside its send gets one of its own.
  thread_local bool building = false;
  if (building) return broadcast(windowsShared());
  const uint64_t want = ++listWanted_;
  base::MutexLock l(listMu_);
  if (listSent_ >= want) return;  // a list built after this change went out meanwhile
  const uint64_t covered = listWanted_.load();
  building = true;
  broadcast(windowsShared());
  building = false;
  listSent_ = covered;
}

Subscription Manager::Subscribe(SendFn send) {
  return Subscribe(SharedSendFn([send = std::move(send)](const protocol::FramePtr& f) { send(f->frame()); }));
}

Subscription Manager::Subscribe(SharedSendFn send) {
  int64_t id;
  auto fn = std::make_shared<const SharedSendFn>(std::move(send));
  // Sent under the lock, so no list broadcast after it can overtake it; like every list it
  // shows only what is on disk.
  withSavedList([&]() REQUIRES(mu) {
    id = nextSub++;
    subs[id] = fn;
    (*fn)(joinList(listedLocked()));
  });
  Subscription s;
  s.unsubscribe = [this, id] {
    Lock l(mu);
    subs.erase(id);
    clientOf.erase(id);
  };
  s.setClientName = [this, id](const std::string& name) {
    if (name.empty()) return;
    bool had;
    {
      Lock l(mu);
      auto it = clientOf.find(id);
      had = it != clientOf.end() && !it->second.empty();
      clientOf[id] = name;
    }
    if (!had) base::logf("client {} attached (conn {})", name, id);
  };
  return s;
}

void Manager::broadcast(const protocol::Outbound& frame) { broadcast(protocol::share(frame)); }
void Manager::broadcast(protocol::Outbound&& frame) { broadcast(protocol::share(std::move(frame))); }

void Manager::broadcast(const protocol::FramePtr& frame) {
  std::vector<std::shared_ptr<const SharedSendFn>> sends;
  {
    Lock l(mu);
    sends.reserve(subs.size());
    for (const auto& [id, fn] : subs) sends.push_back(fn);
  }
  for (const auto& fn : sends) (*fn)(frame);
}

void Manager::ListWindows(const ReplyFn& reply) const { reply(windowsFrame()); }

void Manager::Ack(const std::string& clientId, const std::string& windowId, int64_t upto) {
  // Over-long client ids would become keys of cursors.json.
  if (clientId.empty() || clientId.size() > push::kMaxClientID || windowId.empty() || upto <= 0) return;
  Lock l(mu);
  auto& stored = cursor[clientId][windowId];
  if (upto > stored) {
    stored = upto;
    cursorDirty = true;
  }
}

int64_t Manager::Cursor(const std::string& clientId, const std::string& windowId) const {
  Lock l(mu);
  auto c = cursor.find(clientId);
  if (c == cursor.end()) return 0;
  auto w = c->second.find(windowId);
  return w == c->second.end() ? 0 : w->second;
}

void Manager::NoteWindowLocale(const std::string& windowId, const std::string& locale) {
  if (locale.empty()) return;
  if (auto w = get(windowId)) w->setLocale(locale);
}

bool Manager::clientOnline(const std::string& clientId) const {
  Lock l(mu);
  for (const auto& [id, name] : clientOf)
    if (name == clientId) return true;
  return false;
}

bool Manager::cursorsDirty() const {
  Lock l(mu);
  return cursorDirty;
}

}  // namespace zvt::window
