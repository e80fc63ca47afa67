// One agent window: its folder, engine, options, queue, recent events, background
// tasks, supervision state, totals and group membership.
//
// Three locks guard the fields: procMu the dev process, supMu supervision, mu the rest.
// They are never held together: an operation that needs two takes and releases one
// before the next. The Manager's main lock may be held while one of them is taken, never
// the other way round. Stored cancel functions are called only after their lock is
// released, so a cancel function may call back into the window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/mutex.hpp"
#include "server/window/core/eventring.hpp"
#include "server/window/quota/book/quotabook.hpp"
#include "server/window/core/records.hpp"
#include "server/window/core/slots.hpp"

namespace zvt::window {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;  // the epoch means unset
using CancelFn = std::function<void()>;

struct persistedWindow;
struct persistedText;

// A window's entry in the window list and its compact JSON text.
struct listEntry {
  protocol::WindowInfo info;
  std::string json;
  bool timeless = true;  // false: it shows something that ages (a clock), so it is never reused
};

// Hold of self-started turns after a user stop.
struct stopHold {
  Time at{};
  std::set<std::string> bg;  // background task ids running at that stop
  Time bgDoneAt{};
  bool holding = false;
};

// What is known of one background task's output file: where it is (once found), how the
// search for it went, and its last line as of the last read.
struct bgTail {
  std::string path;
  int tries = 0;     // lookups made; 6 means given up
  Time nextTry{};    // no lookup before this
  int64_t size = 0;  // at the last read
  int64_t modNs = 0;
  std::string text;  // the last non-blank line, cleaned
  int64_t ms = 0;    // the file time of that read, Unix ms; 0 while never read
};

// Safety-fallback tracking of the model.
struct modelFallbackState {
  bool primed = false;
  std::string scanPath;
  int64_t scanOff = 0;
  std::string from, to, category;
  Time at{};
  bool active = false;
  Time restoredAt{};
  int strikes = 0;
  Time pausedUntil{};
  std::string lastUUID;
  bool auto_ = false;
  std::string target;
  bool verify = false;
  bool armed = false;
  bool needRestart = false;
  bool failNoted = false;

  // The move as clients see it (no id): "paused" while the pause lasts.
  protocol::ModelFallback note(Time now) const;
};

struct followUp {
  std::string id, display, prompt, state;
};

struct recentCmd {
  std::string display, cmdID;
  Time at{};
};

// The current piece of work, for the done report.
struct workState {
  bool open = false;
  bool selfStart = false;
  Time startedAt{};
  int64_t in = 0, out = 0, turns = 0;
  uint64_t gen = 0;
};

class Window {
 public:
  Window(std::string id, std::string dir, std::string runCmd)
      : ID(std::move(id)), Dir(std::move(dir)), runCmd(std::move(runCmd)) {
    mu.count_releases(&changes_, &anyChanges_);
    supMu.count_releases(&changes_, &anyChanges_);
    procMu.count_releases(&changes_, &anyChanges_);
    anyChanges_.fetch_add(1, std::memory_order_release);  // a new window is a change too
  }
  // Rises with every change of any window in the process (and every window made): while it
  // stands still, no window's record or list entry has changed.
  static uint64_t anyChanges() { return anyChanges_.load(std::memory_order_acquire); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Set before the window is published, never changed afterwards.
  const std::string ID;
  const std::string Dir;

  // --- guarded by mu ---
  std::string Title GUARDED_BY(mu);
  std::string engine GUARDED_BY(mu);  // empty means claude
  std::optional<protocol::Capabilities> caps GUARDED_BY(mu);

  const std::string runCmd;

  std::string locale GUARDED_BY(mu);

  mutable base::Mutex mu;
  std::string state GUARDED_BY(mu) = "idle";
  bool mirroring GUARDED_BY(mu) = false;
  std::string claudeSession GUARDED_BY(mu);
  CancelFn cancel GUARDED_BY(mu);
  // A turn has begun and its cancel is not stored yet; a stop in that gap is kept for it.
  bool cancelPending GUARDED_BY(mu) = false;
  bool stopEarly GUARDED_BY(mu) = false;
  uint64_t turnSeq GUARDED_BY(mu) = 0;
  uint64_t stopSeq GUARDED_BY(mu) = 0;
  Time stopAt GUARDED_BY(mu){};
  Time idleStopAt GUARDED_BY(mu){};
  stopHold hold GUARDED_BY(mu);
  Time ownTurnEndAt GUARDED_BY(mu){};
  int64_t turnStartMs GUARDED_BY(mu) = 0;
  std::string lastTurnEnd GUARDED_BY(mu);
  int64_t bgTasks GUARDED_BY(mu) = 0;
  std::vector<protocol::BgTask> bgTaskList GUARDED_BY(mu);
  Time bgSetAt GUARDED_BY(mu){};
  bool bgPolling GUARDED_BY(mu) = false;
  bool bgLive GUARDED_BY(mu) = false;
  std::map<std::string, bgTail> bgTails GUARDED_BY(mu);
  Time bgTailAt GUARDED_BY(mu){};
  std::optional<quotaWaitState> qwait GUARDED_BY(mu);
  int64_t qwaitGen GUARDED_BY(mu) = 0;
  std::string model GUARDED_BY(mu);
  std::string actualModel GUARDED_BY(mu);
  modelFallbackState fb GUARDED_BY(mu);
  std::string effort GUARDED_BY(mu);
  std::string verbosity GUARDED_BY(mu);
  std::string permMode GUARDED_BY(mu);
  std::string prePlanMode GUARDED_BY(mu);
  bool wrapOverride GUARDED_BY(mu) = false;
  std::optional<int64_t> compactAtWan GUARDED_BY(mu);
  std::map<std::string, int64_t> unclaimedCmd GUARDED_BY(mu);
  std::string wrapPrefix GUARDED_BY(mu);
  std::string wrapSuffix GUARDED_BY(mu);
  bool forkPending GUARDED_BY(mu) = false;
  std::string handoff GUARDED_BY(mu);
  std::string providerConsent GUARDED_BY(mu);
  std::vector<pendingMsg> pending GUARDED_BY(mu);
  std::vector<followUp> followUps GUARDED_BY(mu);
  std::string starting GUARDED_BY(mu);
  pendingMsg inflight GUARDED_BY(mu);
  bool frontWasInflight GUARDED_BY(mu) = false;  // the restored queue's front was in flight at shutdown
  std::vector<recentCmd> recentCmds GUARDED_BY(mu);
  EventRing events GUARDED_BY(mu);
  int64_t eventBytes GUARDED_BY(mu) = 0;  // the events' footprint in memory
  std::vector<protocol::AgentUpdate> agentPanel GUARDED_BY(mu);
  bool tailSealed GUARDED_BY(mu) = false;
  std::vector<pinnedEvent> pins GUARDED_BY(mu);
  std::vector<quotaAlert> quotaHeld GUARDED_BY(mu);
  std::optional<protocol::QuotaNotice> turnQuota GUARDED_BY(mu);
  std::string quotaAfter GUARDED_BY(mu);
  bool quotaResumed GUARDED_BY(mu) = false;

  // Incremented atomically by the turn runner; read under mu by info().
  std::atomic<int64_t> outSeq{0};
  // A window just made is left out of the window lists until windows.json holds it: a list
  // sent for another client's change must not show a window a kill would lose.
  std::atomic<bool> unsaved{false};

  // --- guarded by procMu ---
  mutable base::Mutex procMu;
  bool procRunning GUARDED_BY(procMu) = false;
  CancelFn procCancel GUARDED_BY(procMu);
  std::string previewURL GUARDED_BY(procMu);

  // --- guarded by supMu ---
  mutable base::Mutex supMu;
  bool supervise GUARDED_BY(supMu) = false;
  bool supActive GUARDED_BY(supMu) = false;
  int64_t supRound GUARDED_BY(supMu) = 0;
  int64_t supStall GUARDED_BY(supMu) = 0;
  bool supChallenged GUARDED_BY(supMu) = false;
  int64_t supLastDone GUARDED_BY(supMu) = 0;
  int64_t supDone GUARDED_BY(supMu) = 0;
  int64_t supTotal GUARDED_BY(supMu) = 0;
  bool supWatching GUARDED_BY(supMu) = false;
  std::string supRulesSession GUARDED_BY(supMu);
  bool supRulesPending GUARDED_BY(supMu) = false;
  std::string supSig GUARDED_BY(supMu);
  std::string supMode GUARDED_BY(supMu);
  std::string supGoal GUARDED_BY(supMu);
  std::string supWhy GUARDED_BY(supMu);
  int64_t supGen GUARDED_BY(supMu) = 0;
  CancelFn supCancel GUARDED_BY(supMu);
  int64_t supReviews GUARDED_BY(supMu) = 0;
  std::string supStallCause GUARDED_BY(supMu);

  // --- guarded by mu ---
  int64_t totalIn GUARDED_BY(mu) = 0;
  int64_t totalOut GUARDED_BY(mu) = 0;
  int64_t totalTurns GUARDED_BY(mu) = 0;
  workState work GUARDED_BY(mu);
  std::string groupID GUARDED_BY(mu);
  std::string memberID GUARDED_BY(mu);
  std::string persona GUARDED_BY(mu);
  std::optional<soloState> solo GUARDED_BY(mu);
  std::optional<bool> pinned GUARDED_BY(mu);
  std::string origin GUARDED_BY(mu);
  std::string endingDispatch GUARDED_BY(mu);

  // --- accessors (each takes the one lock named) ---
  std::string titleOf() const;
  bool titled(const std::string& t) const;  // whether the title is t, copying nothing
  void setTitle(std::string t);
  std::string engineOf() const;
  std::string localeOf() const;
  void setLocale(std::string l);  // empty is ignored
  struct Opts {
    std::string model, effort, verbosity, permMode;
  };
  Opts opts() const;
  void setActualModel(std::string m);  // empty is ignored
  std::string prePlan() const;
  struct Wrap {
    bool override_ = false;
    std::string prefix, suffix;
  };
  Wrap wrap() const;
  void setWrap(bool override_, std::string prefix, std::string suffix);
  struct Totals {
    int64_t in = 0, out = 0, turns = 0;
  };
  Totals totals() const;
  void addTurnUsage(int64_t in, int64_t out);
  std::pair<std::string, std::string> groupOf() const;
  std::string personaOf() const;
  std::string originRecorded() const;
  std::string originOf() const;  // ID when no origin is recorded
  std::optional<soloState> soloBefore() const;
  std::optional<bool> pinnedRecorded() const;
  void clearEndingDispatch();
  bool beginBgPoll();
  void endBgPoll();
  std::optional<int64_t> compactAtOf() const;
  void setCompactAt(std::optional<int64_t> wan);  // none: follow the global threshold
  std::vector<pinnedEvent> pinsSnapshot() const;
  void restorePins(std::vector<pinnedEvent> pins);  // keeps the last 32
  std::optional<quotaWaitState> quotaWaitRecorded() const;
  // The fallback summary for the window list; mu held by the caller.
  std::optional<protocol::ModelFallback> modelFallbackLocked() const REQUIRES(mu);

  bool superviseOn() const;
  void stopSupervision();
  bool beginSupWatch();
  void endSupWatch();
  void setSupProgress(int64_t done, int64_t total);
  struct Goal {
    std::string mode, goal, why;
    int64_t gen = 0;
  };
  Goal goalState() const;
  void setGoalWhy(std::string why);
  void reviewEnter();
  void reviewLeave();
  bool reviewing() const;
  std::pair<std::string, int64_t> supSeen() const;
  void setSupSig(std::string sig);
  struct SupCounters {
    bool active = false;
    int64_t round = 0, stall = 0, lastDone = 0;
  };
  SupCounters supState() const;
  void setSupState(bool active, int64_t round, int64_t stall, int64_t lastDone, int64_t done, int64_t total);
  void supResetRules();
  bool supChallengedOnce() const;
  void markSupChallenged();

  bool processRunning() const;
  void setPreviewURL(std::string u);
  std::string getPreviewURL() const;
  void endProcess();

  // --- operations with a decision ---
  void setOpts(std::string model, std::string effort, std::string verbosity, std::string permMode);
  bool leavePlanMode();
  bool setPinned(bool value, bool onlyIfUnset);
  bool setPersona(std::string p);
  bool joinGroup(std::string groupID, std::string memberID, std::string persona, std::string title);
  void leaveGroup(const std::string& expectedTitle);
  void setSupervise(bool on);
  void armSupervisor();
  int64_t armGoal(std::string goal);
  bool beginReview(int64_t gen, CancelFn cancel);
  bool reviewStillWanted(int64_t gen);
  void cancelReview();
  bool supRulesNeeded(const std::string& session);
  bool supCauseRepeated(const std::string& cause);
  bool tryBeginProcess(CancelFn cancel);
  void stopProcess();
  int64_t bgTasksShown() const;
  int64_t bgTasksShownLocked() const REQUIRES(mu);

  // The window's summary for the window list.
  protocol::WindowInfo info() const;
  // That summary with its text in the list: made again only when the window may have changed
  // since the last one (a lock it guards its fields with was released by a holder other than
  // these readers, its output or its folder's last commit moved, or it shows a clock).
  std::shared_ptr<const listEntry> listed() const;
  // The window's windows.json record, each group of fields read under its own lock.
  persistedWindow persisted() const;
  // That record with its text in the file: encoded again only when one of its fields changed
  // since the last call (the check reads them in place, copying nothing).
  std::shared_ptr<const persistedText> recordText() const;

  // Whether the window's own turn runs (a mirrored turn of another program does not count).
  bool realTurnRunning() const;

  // The clock used for the age of background-task counts; tests replace it.
  static std::function<Time()>& clock();

  // The state a feature keeps on this window, made on first use (slots.hpp).
  template <class T>
  T& slot() const {
    return slots_.template get<T>(const_cast<Window&>(*this));
  }

 private:
  // Calls v(slot of r, current value) for each field of the record, mu's group then supMu's;
  // stops at the first false. Filling a record and checking one share this one list.
  template <class R, class V>
  bool visitRecord(R& r, V&& v) const;

  protocol::WindowInfo infoNow(bool* timeless) const;

  mutable Slots<Window> slots_;
  // Releases of mu, supMu and procMu (base::Mutex::count_releases).
  mutable std::atomic<uint64_t> changes_{0};
  static inline std::atomic<uint64_t> anyChanges_{0};
  mutable std::mutex memoMu_;
  // Guarded by memoMu_: the last record and list entry, and the count of changes each saw.
  mutable std::shared_ptr<const persistedText> recordMemo_;
  mutable uint64_t recordSeen_ = 0;
  mutable std::shared_ptr<const listEntry> listMemo_;
  mutable uint64_t listSeen_ = 0;
  // When the kept entry's commit time was last matched against the commit cache, and the
  // cache's generation then: a list within a second of it, the generation unchanged, needs no
  // look-up (one a second still lets a stale cache entry be refreshed).
  mutable std::chrono::steady_clock::time_point gitMatchedAt_{};
  mutable uint64_t gitMatchedGen_ = 0;
};

// Unix milliseconds of the window clock.
int64_t nowMs();

}  // namespace zvt::window
