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
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "server/window/core/records.hpp"
#include "server/window/core/slots.hpp"

namespace zvt::window {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;  // the epoch means unset
using CancelFn = std::function<void()>;

struct persistedWindow;

// Hold of self-started turns after a user stop.
struct stopHold {
  Time at{};
  std::set<std::string> bg;  // background task ids running at that stop
  Time bgDoneAt{};
  bool holding = false;
};

// Last output of one background task.
struct bgTail {
  std::string text;
  Time at{};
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
};

struct followUp {
  std::string id, display, prompt, state;
};

struct recentCmd {
  std::string display, cmdID;
  Time at{};
};

struct quotaAlert {
  std::string account, kind, text;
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
      : ID(std::move(id)), Dir(std::move(dir)), runCmd(std::move(runCmd)) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Set before the window is published, never changed afterwards.
  const std::string ID;
  const std::string Dir;

  // --- guarded by mu ---
  std::string Title;
  std::string engine;  // empty means claude
  std::optional<protocol::Capabilities> caps;

  const std::string runCmd;

  std::string locale;

  mutable std::mutex mu;
  std::string state = "idle";
  bool mirroring = false;
  std::string claudeSession;
  CancelFn cancel;
  uint64_t turnSeq = 0;
  uint64_t stopSeq = 0;
  Time stopAt{};
  Time idleStopAt{};
  stopHold hold;
  Time ownTurnEndAt{};
  int64_t turnStartMs = 0;
  std::string lastTurnEnd;
  int64_t bgTasks = 0;
  std::vector<protocol::BgTask> bgTaskList;
  Time bgSetAt{};
  bool bgPolling = false;
  bool bgLive = false;
  std::map<std::string, bgTail> bgTails;
  Time bgTailAt{};
  std::optional<quotaWaitState> qwait;
  int64_t qwaitGen = 0;
  std::string model;
  std::string actualModel;
  modelFallbackState fb;
  std::string effort;
  std::string verbosity;
  std::string permMode;
  std::string prePlanMode;
  bool wrapOverride = false;
  std::optional<int64_t> compactAtWan;
  std::map<std::string, int64_t> unclaimedCmd;
  std::string wrapPrefix;
  std::string wrapSuffix;
  bool forkPending = false;
  std::string handoff;
  std::string providerConsent;
  std::vector<pendingMsg> pending;
  std::vector<followUp> followUps;
  std::string starting;
  pendingMsg inflight;
  bool frontWasInflight = false;  // the restored queue's front was in flight at shutdown
  std::vector<recentCmd> recentCmds;
  std::vector<protocol::Event> events;
  int64_t eventBytes = 0;
  std::vector<protocol::AgentUpdate> agentPanel;
  std::string tailBuf;
  bool tailSealed = false;
  std::vector<pinnedEvent> pins;
  std::vector<quotaAlert> quotaHeld;
  std::optional<protocol::QuotaNotice> turnQuota;
  std::string quotaAfter;
  bool quotaResumed = false;

  // Incremented atomically by the turn runner; read under mu by info().
  std::atomic<int64_t> outSeq{0};

  // --- guarded by procMu ---
  mutable std::mutex procMu;
  bool procRunning = false;
  CancelFn procCancel;
  std::string previewURL;

  // --- guarded by supMu ---
  mutable std::mutex supMu;
  bool supervise = false;
  bool supActive = false;
  int64_t supRound = 0;
  int64_t supStall = 0;
  bool supChallenged = false;
  int64_t supLastDone = 0;
  int64_t supDone = 0;
  int64_t supTotal = 0;
  bool supWatching = false;
  std::string supRulesSession;
  bool supRulesPending = false;
  std::string supSig;
  std::string supMode;
  std::string supGoal;
  std::string supWhy;
  int64_t supGen = 0;
  CancelFn supCancel;
  int64_t supReviews = 0;
  std::string supStallCause;

  // --- guarded by mu ---
  int64_t totalIn = 0;
  int64_t totalOut = 0;
  int64_t totalTurns = 0;
  workState work;
  std::string groupID;
  std::string memberID;
  std::string persona;
  std::optional<soloState> solo;
  std::optional<bool> pinned;
  std::string origin;
  std::string endingDispatch;

  // --- accessors (each takes the one lock named) ---
  std::string titleOf() const;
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
  std::vector<pinnedEvent> pinsSnapshot() const;
  void restorePins(std::vector<pinnedEvent> pins);  // keeps the last 32
  std::optional<quotaWaitState> quotaWaitRecorded() const;
  // The fallback summary for the window list; mu held by the caller.
  std::optional<protocol::ModelFallback> modelFallbackLocked() const;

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
  int64_t bgTasksShownLocked() const;  // mu held by the caller

  // The window's summary for the window list.
  protocol::WindowInfo info() const;
  // The window's windows.json record, each group of fields read under its own lock.
  persistedWindow persisted() const;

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
  mutable Slots<Window> slots_;
};

// Unix milliseconds of the window clock.
int64_t nowMs();

}  // namespace zvt::window
