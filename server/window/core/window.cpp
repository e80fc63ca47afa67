/*
 * Implements the window's state changes and the summary shown in window lists. Each accessor takes
 * one lock, copies or changes its fields and lets go; operations spanning two groups of fields
 * take the locks one after the other. Writers use Lock, whose release raises the window's change
 * count, while readers use Look, which leaves it alone. listed() relies on that count to decide
 * whether its kept entry and JSON still hold, so a writer using Look would leave clients with an
 * outdated list. Supervision adds a generation number, which lets a late review notice that it has
 * been superseded.
 */
#include "server/window/core/window.hpp"

#include "base/json.hpp"
#include "server/protocol/codec.hpp"
#include "server/window/core/services.hpp"
#include "server/window/core/tuning.hpp"
#include "server/window/git/run/gitrun.hpp"

namespace zvt::window {

using Lock = base::MutexLock;
// What a const accessor takes: it changes nothing, so its release is not counted as a change.
using Look = base::LookLock;

// Returns a reference to one process-wide function, so assigning to the result changes the time
// for all windows and for nowMs().
std::function<Time()>& Window::clock() {
  static std::function<Time()> fn = [] { return Clock::now(); };
  return fn;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Window::clock()().time_since_epoch()).count();
}

bool Window::realTurnRunning() const {
  Look l(mu);
  return state == "running" && !mirroring;
}

std::string Window::titleOf() const {
  Look l(mu);
  return Title;
}

bool Window::titled(const std::string& t) const {
  Look l(mu);
  return Title == t;
}

void Window::setTitle(std::string t) {
  Lock l(mu);
  Title = std::move(t);
}

std::string Window::engineOf() const {
  Look l(mu);
  return engine;
}

std::string Window::localeOf() const {
  Look l(mu);
  return locale;
}

void Window::setLocale(std::string v) {
  // Returning before the lock also keeps an ignored call from counting as a change.
  if (v.empty()) return;
  Lock l(mu);
  locale = std::move(v);
}

Window::Opts Window::opts() const {
  Look l(mu);
  return {model, effort, verbosity, permMode};
}

void Window::setActualModel(std::string m) {
  if (m.empty()) return;
  Lock l(mu);
  actualModel = std::move(m);
}

std::string Window::prePlan() const {
  Look l(mu);
  return prePlanMode;
}

Window::Wrap Window::wrap() const {
  Look l(mu);
  return {wrapOverride, wrapPrefix, wrapSuffix};
}

void Window::setWrap(bool override_, std::string prefix, std::string suffix) {
  Lock l(mu);
  wrapOverride = override_;
  wrapPrefix = std::move(prefix);
  wrapSuffix = std::move(suffix);
}

Window::Totals Window::totals() const {
  Look l(mu);
  return {totalIn, totalOut, totalTurns};
}

void Window::addTurnUsage(int64_t in, int64_t out) {
  Lock l(mu);
  totalIn += in;
  totalOut += out;
  totalTurns++;
}

std::pair<std::string, std::string> Window::groupOf() const {
  Look l(mu);
  return {groupID, memberID};
}

std::string Window::personaOf() const {
  Look l(mu);
  return persona;
}

std::string Window::originRecorded() const {
  Look l(mu);
  return origin;
}

std::string Window::originOf() const {
  Look l(mu);
  return origin.empty() ? ID : origin;
}

std::optional<soloState> Window::soloBefore() const {
  Look l(mu);
  return solo;
}

std::optional<bool> Window::pinnedRecorded() const {
  Look l(mu);
  return pinned;
}

void Window::clearEndingDispatch() {
  Lock l(mu);
  endingDispatch.clear();
}

// Test and set under one lock: a single caller gets true until endBgPoll(). While the flag is set,
// bgTasksShownLocked() does not age the count out.
bool Window::beginBgPoll() {
  Lock l(mu);
  if (bgPolling) return false;
  bgPolling = true;
  return true;
}

void Window::endBgPoll() {
  Lock l(mu);
  bgPolling = false;
}

std::optional<int64_t> Window::compactAtOf() const {
  Look l(mu);
  return compactAtWan;
}

void Window::setCompactAt(std::optional<int64_t> wan) {
  Lock l(mu);
  compactAtWan = wan;
}

std::vector<pinnedEvent> Window::pinsSnapshot() const {
  Look l(mu);
  return pins;
}

void Window::restorePins(std::vector<pinnedEvent> p) {
  // Drops from the front, so the newest entries at the back survive: with a limit of 32, a list of
  // 40 loses its first 8.
  if (p.size() > tuning::kPinsRestored) p.erase(p.begin(), p.end() - tuning::kPinsRestored);
  Lock l(mu);
  pins = std::move(p);
}

std::optional<quotaWaitState> Window::quotaWaitRecorded() const {
  Look l(mu);
  return qwait;
}

namespace {
int64_t unixMs(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

// A pause takes precedence and returns early, so a paused note carries no auto flag or restore
// time. The comparison is strict: at the very moment pausedUntil is reached the state is
// "switched" again.
protocol::ModelFallback modelFallbackState::note(Time now) const {
  protocol::ModelFallback f;
  f.state = "switched";
  f.from = from;
  f.to = to;
  f.category = category;
  f.atMs = at == Time{} ? 0 : unixMs(at);
  f.target = target;
  if (now < pausedUntil) {
    f.state = "paused";
    f.pausedUntilMs = unixMs(pausedUntil);
    return f;
  }
  f.auto_ = auto_;
  // A restore time is given only for an automatic restore with no strikes and no restart due. A
  // switch at 1,000,000 ms yields 1,600,000 ms.
  if (auto_ && strikes == 0 && !needRestart) f.restoreAtMs = unixMs(at + std::chrono::minutes(10));
  return f;
}

std::optional<protocol::ModelFallback> Window::modelFallbackLocked() const {
  if (!fb.active) return std::nullopt;
  return fb.note(clock()());
}

bool Window::superviseOn() const {
  Look l(supMu);
  return supervise;
}

// Ends the current run only; the supervise setting stays on, unlike with setSupervise(false).
void Window::stopSupervision() {
  Lock l(supMu);
  supActive = false;
}

bool Window::beginSupWatch() {
  Lock l(supMu);
  if (supWatching) return false;
  supWatching = true;
  return true;
}

void Window::endSupWatch() {
  Lock l(supMu);
  supWatching = false;
}

void Window::setSupProgress(int64_t done, int64_t total) {
  Lock l(supMu);
  supDone = done;
  supTotal = total;
}

Window::Goal Window::goalState() const {
  Look l(supMu);
  return {supMode, supGoal, supWhy, supGen};
}

void Window::setGoalWhy(std::string why) {
  Lock l(supMu);
  supWhy = std::move(why);
}

// A counter rather than a flag, so overlapping reviews work: reviewing() stays true until each
// enter has had its leave.
void Window::reviewEnter() {
  Lock l(supMu);
  supReviews++;
}

void Window::reviewLeave() {
  Lock l(supMu);
  supReviews--;
}

bool Window::reviewing() const {
  Look l(supMu);
  return supReviews > 0;
}

std::pair<std::string, int64_t> Window::supSeen() const {
  Look l(supMu);
  return {supSig, supTotal};
}

void Window::setSupSig(std::string sig) {
  Lock l(supMu);
  supSig = std::move(sig);
}

Window::SupCounters Window::supState() const {
  Look l(supMu);
  return {supActive, supRound, supStall, supLastDone};
}

void Window::setSupState(bool active, int64_t round, int64_t stall, int64_t lastDone, int64_t done,
                         int64_t total) {
  Lock l(supMu);
  supActive = active;
  supRound = round;
  supStall = stall;
  supLastDone = lastDone;
  supDone = done;
  supTotal = total;
}

// Forgets both the session and the pending mark, so the next supRulesNeeded() returns true
// whatever session it is given.
void Window::supResetRules() {
  Lock l(supMu);
  supRulesSession.clear();
  supRulesPending = false;
}

bool Window::supChallengedOnce() const {
  Look l(supMu);
  return supChallenged;
}

void Window::markSupChallenged() {
  Lock l(supMu);
  supChallenged = true;
}

bool Window::processRunning() const {
  Look l(procMu);
  return procRunning;
}

void Window::setPreviewURL(std::string u) {
  Lock l(procMu);
  previewURL = std::move(u);
}

std::string Window::getPreviewURL() const {
  Look l(procMu);
  return previewURL;
}

void Window::endProcess() {
  Lock l(procMu);
  procRunning = false;
  procCancel = nullptr;
  previewURL.clear();
}

void Window::setOpts(std::string m, std::string e, std::string v, std::string p) {
  Lock l(mu);
  // What was learned about the old model is void once another is chosen. The scan position and the
  // auto setting carry over, so scanning goes on from the same offset. This has to run before
  // model is overwritten below.
  if (m != model) {
    actualModel.clear();
    modelFallbackState keep;
    keep.primed = fb.primed;
    keep.scanPath = std::move(fb.scanPath);
    keep.scanOff = fb.scanOff;
    keep.auto_ = fb.auto_;
    fb = std::move(keep);
  }
  // Must precede the assignment of permMode. Going from "default" to "plan" records "default";
  // sending "plan" again leaves that record alone, where otherwise "plan" itself would become the
  // mode to return to.
  if (p == "plan" && permMode != "plan") prePlanMode = permMode;
  model = std::move(m);
  effort = std::move(e);
  verbosity = std::move(v);
  permMode = std::move(p);
}

bool Window::leavePlanMode() {
  Lock l(mu);
  if (permMode != "plan") return false;
  // If the window never had another mode before "plan", prePlanMode is empty and so permMode
  // becomes empty.
  permMode = std::move(prePlanMode);
  prePlanMode.clear();
  return true;
}

bool Window::setPinned(bool value, bool onlyIfUnset) {
  Lock l(mu);
  // An unset pin differs from a recorded false: with onlyIfUnset, a recorded false stays and the
  // call returns false. Without it, only a differing value counts as a change.
  if (pinned && (onlyIfUnset || *pinned == value)) return false;
  pinned = value;
  return true;
}

bool Window::setPersona(std::string p) {
  Lock l(mu);
  if (persona == p) return false;
  persona = std::move(p);
  return true;
}

bool Window::joinGroup(std::string g, std::string m, std::string p, std::string title) {
  // Read before mu is taken, because superviseOn() takes supMu and the two locks are never held
  // together.
  bool sup = superviseOn();
  {
    Lock l(mu);
    if (!groupID.empty()) return false;
    groupID = std::move(g);
    memberID = std::move(m);
    persona = std::move(p);
    // Saves the title before the next line replaces it; leaveGroup() restores from this record.
    solo = soloState{Title, sup};
    Title = std::move(title);
  }
  setSupervise(false);
  return true;
}

void Window::leaveGroup(const std::string& expectedTitle) {
  std::optional<soloState> old;
  {
    Lock l(mu);
    groupID.clear();
    memberID.clear();
    persona.clear();
    old = std::move(solo);
    // Moving from an optional leaves it engaged, so it needs an explicit reset or the window would
    // still seem to have a solo state.
    solo.reset();
    // The old title returns only if the group's title is still in place, so a rename made
    // meanwhile survives. An empty expectedTitle skips that check.
    if (old && !old->title.empty() && (expectedTitle.empty() || Title == expectedTitle)) Title = old->title;
  }
  if (old && old->supervise) setSupervise(true);
}

void Window::setSupervise(bool on) {
  Lock l(supMu);
  supervise = on;
  if (!on) supActive = false;
}

// Starts a fresh run: clears the counters and the goal, and raises the generation so that a review
// begun earlier fails its check in reviewStillWanted(). The old cancel function is taken out under
// the lock but called after it, since it may call back into the window.
void Window::armSupervisor() {
  CancelFn c;
  {
    Lock l(supMu);
    supActive = true;
    supRound = 0;
    supStall = 0;
    supLastDone = -1;
    supChallenged = false;
    supDone = 0;
    supTotal = 0;
    supStallCause.clear();
    supSig.clear();
    supMode.clear();
    supGoal.clear();
    supWhy.clear();
    supGen++;
    c = std::exchange(supCancel, nullptr);
  }
  if (c) c();
}

int64_t Window::armGoal(std::string goal) {
  // Comes before the lock because it takes supMu itself, and before the assignments because it
  // clears the mode and goal.
  armSupervisor();
  Lock l(supMu);
  supMode = "goal";
  supGoal = std::move(goal);
  supWhy.clear();
  return supGen;
}

// Storing the cancel function in the same locked step as the generation check means a later
// armSupervisor() or cancelReview() can reach it. On false nothing is stored.
bool Window::beginReview(int64_t gen, CancelFn c) {
  Lock l(supMu);
  if (gen != supGen || !supActive) return false;
  supCancel = std::move(c);
  return true;
}

bool Window::reviewStillWanted(int64_t gen) {
  Lock l(supMu);
  // An outdated review must leave supCancel alone, as it may belong to a newer one: a review of
  // generation 4 ending after the count reached 5 returns here without removing the cancel
  // function of 5.
  if (gen != supGen) return false;
  supCancel = nullptr;
  return supActive && supervise;
}

void Window::cancelReview() {
  CancelFn c;
  {
    Lock l(supMu);
    c = std::exchange(supCancel, nullptr);
    // The generation moves only if a review was there to cancel; otherwise the number armGoal()
    // returned stays usable.
    if (c) supGen++;
  }
  if (c) c();
}

// Tells whether the rules must be given, once per session, even when the session's id is not known
// yet. Starting clean, the calls "", "", "s1", "s1", "s2" return true, false, false, false, true:
// "s1" takes over the rules already given while the id was empty.
bool Window::supRulesNeeded(const std::string& session) {
  Lock l(supMu);
  if (!session.empty()) {
    if (session == supRulesSession) return false;
    supRulesSession = session;
    if (supRulesPending) {
      supRulesPending = false;
      return false;
    }
    return true;
  }
  if (supRulesPending) return false;
  supRulesPending = true;
  return true;
}

bool Window::supCauseRepeated(const std::string& cause) {
  Lock l(supMu);
  bool repeated = !cause.empty() && cause == supStallCause;
  // Stored even when empty, so an empty cause breaks a run: "a", "a" reports a repeat on the
  // second call, but "a", "", "a" reports none.
  supStallCause = cause;
  return repeated;
}

bool Window::tryBeginProcess(CancelFn c) {
  Lock l(procMu);
  if (procRunning) return false;
  procRunning = true;
  procCancel = std::move(c);
  previewURL.clear();
  return true;
}

void Window::stopProcess() {
  CancelFn c;
  {
    Lock l(procMu);
    // Copied, not taken out: the process counts as running until endProcess(), so a further stop
    // can call the function again.
    c = procCancel;
  }
  if (c) c();
}

int64_t Window::bgTasksShown() const {
  Look l(mu);
  return bgTasksShownLocked();
}

// The count drops to 0 only when it is older than the limit and nothing vouches for it: no live
// source, no poll and no running turn. An unset bgSetAt never ages. The stored bgTasks is left as
// it is.
int64_t Window::bgTasksShownLocked() const {
  if (bgTasks <= 0 || bgLive || bgPolling || state == "running") return bgTasks;
  if (bgSetAt != Time{} && clock()() - bgSetAt > tuning::kBgTasksStale) return 0;
  return bgTasks;
}

protocol::WindowInfo Window::info() const { return infoNow(nullptr); }

// Reads only: its locks' releases are not counted as changes.
protocol::WindowInfo Window::infoNow(bool* timeless) const {
  // The three groups of fields are read under their locks in turn, so each group is consistent in
  // itself, but a change may fall between two of them.
  protocol::WindowInfo wi;
  {
    base::LookLock l(procMu);
    wi.running = procRunning;
  }
  {
    base::LookLock l(mu);
    // A background-task count goes stale and a model fallback's pause ends with time alone.
    if (timeless) *timeless = bgTasks <= 0 && !fb.active;
    wi.id = ID;
    wi.dir = Dir;
    wi.title = Title;
    wi.state = state;
    wi.bgTasks = bgTasksShownLocked();
    // The two differ only when the count has gone stale; the task list is then left out too, so
    // that clients don't see tasks beside a count of 0.
    if (wi.bgTasks == bgTasks) {
      wi.bgTaskList = bgTaskList;
      if (!bgTails.empty()) {
        for (auto& t : wi.bgTaskList) {
          auto it = bgTails.find(t.id);
          if (it == bgTails.end()) continue;
          t.tail = it->second.text;
          t.tailMs = it->second.ms;
        }
      }
    }
    wi.runCmd = runCmd;
    wi.session = claudeSession;
    wi.totalIn = totalIn;
    wi.totalOut = totalOut;
    wi.totalTurns = totalTurns;
    wi.turnStartMs = turnStartMs;
    wi.lastTurnEnd = lastTurnEnd;
    wi.lastFinalSeq = outSeq.load(std::memory_order_relaxed);
    wi.model = model;
    wi.actualModel = actualModel;
    wi.effort = effort;
    wi.verbosity = verbosity;
    wi.permMode = permMode;
    wi.wrapOverride = wrapOverride;
    wi.wrapPrefix = wrapPrefix;
    wi.wrapSuffix = wrapSuffix;
    wi.compactAtWan = compactAtWan;
    wi.engine = engine;
    wi.caps = caps;
    if (!starting.empty() || !pending.empty()) {
      // The message being started goes ahead of the queued ones.
      if (!starting.empty()) wi.pending.push_back(starting);
      for (const auto& p : pending) wi.pending.push_back(p.display);
    }
    for (const auto& f : followUps) {
      protocol::FollowUp fu;
      fu.id = f.id;
      fu.text = f.display;
      fu.state = f.state;
      wi.followUps.push_back(std::move(fu));
    }
    wi.modelFallback = modelFallbackLocked();
    if (qwait) {
      wi.quotaWaitUntil = qwait->until;
      wi.quotaWaitAccount = qwait->account;
    }
    wi.groupId = groupID;
    wi.origin = origin;
    wi.pinned = pinned.value_or(false);
  }
  {
    base::LookLock l(supMu);
    wi.supervise = supervise;
    wi.supActive = supActive;
    wi.supDone = supDone;
    wi.supTotal = supTotal;
    wi.supRound = supRound;
  }
  // Looked up once all window locks have been released.
  wi.gitUnix = cachedLastCommitUnix(Dir);
  return wi;
}

std::shared_ptr<const listEntry> Window::listed() const {
  // Read before the fields: a change released after this is seen by the next call.
  const uint64_t seen = changes_.load(std::memory_order_acquire);
  const uint64_t gitGen = lastCommitGeneration();
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<const listEntry> last;
  bool gitFresh = false;
  {
    std::lock_guard l(memoMu_);
    if (listSeen_ == seen) last = listMemo_;
    // Fresh means that the commit time was matched a short while ago and the cache generation has
    // not moved since; the look-up below can then be skipped.
    gitFresh = gitMatchedGen_ == gitGen && now - gitMatchedAt_ < tuning::kGitRecheck;
  }
  // The output sequence is compared separately because it is an atomic raised without a lock, so
  // the change count does not show it. The commit time likewise lives outside the window.
  if (last && last->timeless && last->info.lastFinalSeq == outSeq.load(std::memory_order_relaxed) &&
      (gitFresh || last->info.gitUnix == cachedLastCommitUnix(Dir))) {
    if (!gitFresh) {
      std::lock_guard l(memoMu_);
      gitMatchedAt_ = now;
      gitMatchedGen_ = gitGen;
    }
    return last;
  }
  auto made = std::make_shared<listEntry>();
  // Building and encoding run without memoMu_, so callers arriving together may each make an
  // entry; the last one to store is kept.
  made->info = infoNow(&made->timeless);
  base::JsonWriter w(made->json);
  protocol::Encoder e{w, {}};
  protocol::encode_value(e, made->info);
  if (!e.fault.empty()) {
    protocol::report_encode_fault(protocol::WindowInfo::kName, e.fault);
    made->timeless = false;  // written in its safe form, not kept: the fault is reported each time
  }
  std::lock_guard l(memoMu_);
  listMemo_ = made;
  // Records the count read at the start, not the present one. If it was 7 and a change made it 8
  // during encoding, the next call finds 7 against 8 and builds anew.
  listSeen_ = seen;
  gitMatchedAt_ = now;
  gitMatchedGen_ = gitGen;
  return made;
}

}  // namespace zvt::window
