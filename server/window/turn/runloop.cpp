#include "server/window/turn/runloop.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <re2/re2.h>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/workers.hpp"
#include "server/i18n/translate.hpp"
#include "server/window/core/compactat.hpp"
#include "server/window/record/chatlog.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/bgtasks.hpp"
#include "server/window/turn/binding.hpp"
#include "server/window/turn/coalesce.hpp"
#include "server/window/turn/followup.hpp"
#include "server/window/turn/idleout.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/stallprobe.hpp"
#include "server/window/turn/stallwatch.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/turn/turnstate.hpp"
#include "server/window/turn/wfwatch.hpp"

namespace zvt::window {

namespace {

using Lock = base::MutexLock;
using executor::Result;

// The Manager's run loops, so that shutdown can wait for them, and its turn totals.
struct LoopBook {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  TurnTotals totals;
};

// The sub-agents of one turn: their last token counts and what runs.
struct TurnAgents {
  base::Mutex mu;
  std::map<std::string, int64_t> tokens GUARDED_BY(mu), inTokens GUARDED_BY(mu);
  turnTasks tasks;
};

constexpr std::chrono::milliseconds kNetWatchPeriod{3000};

int64_t unixNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool beginsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool isClaudeEngine(std::string_view e) { return e == "claude" || beginsWith(e, "claude-"); }

std::string engineOfTurn(Manager& m, Window& w) {
  if (turnHooks().effectiveEngine) return turnHooks().effectiveEngine(m, w);
  std::string e = w.engineOf();
  return e.empty() ? "claude" : e;
}

}  // namespace

bool providerAuthFailure(const std::string& text) {
  static const RE2 re(
      R"((?i)not logged in|please run /login|failed to authenticate|authentication_error|authentication_failed|invalid[ _-]?(x-)?api[ _-]?key|\b401\b)");
  return RE2::PartialMatch(text, re);
}

std::chrono::milliseconds& coalesceIntervalSetting() {
  static std::chrono::milliseconds v = kCoalesceInterval;
  return v;
}

std::string redactLongRuns(std::string_view text) {
  static const RE2 re("[A-Za-z0-9_-]{28,}");
  std::string s(text);
  RE2::GlobalReplace(&s, re, "<长串>");
  return s;
}

std::string turnEndText(const std::string& locale, const Result& r) {
  std::string t;
  if (r.BgTasks <= 0) {
    t = i18n::T(locale, "✅ 完成");
  } else {
    t = i18n::T(locale, "⏳ 后台运行中 (%d)", {static_cast<int64_t>(r.BgTasks)});
    if (!r.BgList.empty() && !r.BgList.front().name.empty()) t += " · " + truncateRunes(r.BgList.front().name, 40);
  }
  if (r.SelfInitiated) t += i18n::T(locale, " · ⚙️ 这轮是后台任务续跑,不是在回你");
  return t;
}

protocol::Event turnEndEvent(const std::string& locale, const Result& r) {
  protocol::Event ev;
  ev.kind = "status";
  ev.text = turnEndText(locale, r);
  ev.bgRunning = r.BgTasks > 0 ? r.BgTasks : 0;
  ev.selfTurn = r.SelfInitiated;
  return ev;
}

void pinCancelled(Window& w) {
  addTaggedPin(w, "status", i18n::T(w.localeOf(), "⏹ 已取消"), std::string(kTurnEndTag));
}

TurnTotals turnTotals(const Manager& m) {
  auto& book = m.slot<LoopBook>();
  std::lock_guard l(book.mu);
  return book.totals;
}

void waitRunLoops(const Manager& m) {
  auto& book = m.slot<LoopBook>();
  std::unique_lock l(book.mu);
  book.cv.wait(l, [&] { return book.running == 0; });
}

std::function<void()> holdTurnTask(Manager& m) {
  auto& book = m.slot<LoopBook>();
  {
    std::lock_guard l(book.mu);
    ++book.running;
  }
  return [&book] {
    std::lock_guard l(book.mu);
    --book.running;
    book.cv.notify_all();
  };
}

void startTurnTask(Manager& m, std::function<void()> fn) {
  base::go([done = holdTurnTask(m), fn = std::move(fn)] {
    fn();
    done();
  });
}

namespace {

// One own turn from its preparation until its end has run: what the engine's callbacks, the
// watchers and the batcher share. The engine's callbacks point at it without owning it,
// since they never run after the engine's done.
struct TurnRun {
  TurnRun(Manager& m, std::shared_ptr<Window> w, TurnThen then) : m(m), w(std::move(w)), then(std::move(then)) {}

  Manager& m;
  const std::shared_ptr<Window> w;
  TurnThen then;
  std::string engine, locale;
  bool quotaResumed = false;
  base::Context ctx = base::Context::Background();  // the turn's own, made where the turn context is set up
  base::CancelFunc cancel;
  std::atomic<int64_t> latestIn{0}, latestOut{0};
  std::atomic<int64_t> lastOutputNs{unixNs()};
  int64_t reportedIn = -1;  // the engine's usage calls come one at a time
  // Shared, since the workflow watcher may still report after the turn has ended.
  std::shared_ptr<TurnAgents> agents = std::make_shared<TurnAgents>();
  int64_t watchStart = 0;
  std::chrono::steady_clock::duration stallPeriod{};
  std::chrono::steady_clock::time_point stallNext;
  std::optional<OutputBatcher> batcher;
  std::optional<StallWatch> stall;
  // Set once before the engine starts: hides the keys a provider may quote in its texts.
  std::function<std::string(std::string_view)> mask;
  std::string masked(std::string_view text) const { return mask ? mask(text) : std::string(text); }
  // Last, so that they stop before what they touch goes.
  base::Scheduled netWatch, stallWatch;

  void usage(int64_t in, int64_t out);
  void flush(std::string&& chunk);
  void addLine(const std::string& line);
  void output(std::string_view chunk);
  void startWatches(const std::string& sessionID, const std::function<void(const executor::AgentEvent&)>& onAgent);
  // The turn's end, once the engine has answered: its task list, the wind-down, a tapped stop,
  // the session, the usage and how it ended.
  TurnOutcome finish(executor::RunResult rr);
};

void TurnRun::usage(int64_t in, int64_t out) {
  latestIn = in;
  latestOut = out;
  if (in == reportedIn) return;
  reportedIn = in;
  protocol::Outbound f;
  f.type = "tokens";
  f.windowId = w->ID;
  f.inputTokens = in;
  f.outputTokens = out;
  m.broadcast(std::move(f));
}

void TurnRun::flush(std::string&& chunk) {
  if (chunk.starts_with(executor::kFollowUpMarker)) {
    std::string_view rest = std::string_view(chunk).substr(executor::kFollowUpMarker.size());
    auto a = rest.find('\0');
    if (a == std::string_view::npos) return;
    auto b = rest.find('\0', a + 1);
    if (b == std::string_view::npos) return;
    protocol::Outbound f;
    f.type = "followUp";
    f.windowId = w->ID;
    f.cmdId = std::string(rest.substr(0, a));
    f.uid = std::string(rest.substr(a + 1, b - a - 1));
    f.data = std::string(rest.substr(b + 1));
    f.seq = curOutSeq(*w);
    m.broadcast(std::move(f));
    m.broadcast(windowStateFrame(*w));
    return;
  }
  if (chunk.starts_with(executor::kUidMarker)) {
    protocol::Outbound f;
    f.type = "outputUid";
    f.windowId = w->ID;
    f.uid = chunk.substr(executor::kUidMarker.size());
    f.seq = curOutSeq(*w);
    m.broadcast(std::move(f));
    return;
  }
  protocol::Outbound f;
  f.type = "output";
  f.windowId = w->ID;
  f.data = std::move(chunk);
  f.seq = nextOutSeq(*w);
  f.inputTokens = latestIn.load();
  f.outputTokens = latestOut.load();
  m.broadcast(std::move(f));
}

void TurnRun::addLine(const std::string& line) {
  addOutput(*w, line);
  batcher->push(line);
}

void TurnRun::output(std::string_view chunk) {
  lastOutputNs = unixNs();
  if (chunk.starts_with(executor::kFollowUpMarker)) {
    std::string id(chunk.substr(executor::kFollowUpMarker.size()));
    // The same road as a follow-up the engine reports taking: one ledger line, one log line.
    auto started = followUpStarted(m, *w, id);
    if (!started.found) return;
    std::string marker(executor::kFollowUpMarker);
    marker += id;
    marker.push_back('\0');
    marker += started.uid;
    marker.push_back('\0');
    marker += started.fu.display;
    batcher->push(std::move(marker));
    return;
  }
  if (chunk.starts_with(executor::kUidMarker)) {
    sealOutput(*w, std::string(chunk.substr(executor::kUidMarker.size())));
    batcher->push(std::string(chunk));
    return;
  }
  std::string text = masked(chunk);
  addOutput(*w, text);
  batcher->push(std::move(text));
}

// Per-turn tasks, on the shared timers. The workflow watcher ends with the turn context
// and is not waited for; watcher lines reach clients through the batcher, in order.
void TurnRun::startWatches(const std::string& sessionID,
                           const std::function<void(const executor::AgentEvent&)>& onAgent) {
  auto& hooks = turnHooks();
  startWorkflowWatch(m, ctx, w, sessionID, locale, onAgent, holdTurnTask(m));
  batcher.emplace(coalesceIntervalSetting(), [this](std::string&& chunk) { flush(std::move(chunk)); });
  auto& timers = base::Scheduler::shared();
  if (auto look = hooks.watchNet ? hooks.watchNet(m, engine, locale) : nullptr) {
    netWatch = timers.make([this, look = std::move(look)] {
      if (std::string line = look(); !line.empty()) {
        addLine(line);
        return;
      }
      netWatch.after(kNetWatchPeriod);
    });
    netWatch.after(kNetWatchPeriod);
  }
  lastOutputNs = unixNs();
  watchStart = unixNs() / 1'000'000;
  const auto& st = stallSettings();
  stall.emplace(
      lastOutputNs, st.threshold, st.first, st.step, st.count,
      [this](std::chrono::nanoseconds silence) {
        // The watch's own time of this look: the last output plus the silence.
        std::chrono::system_clock::time_point at{std::chrono::nanoseconds(lastOutputNs.load()) + silence};
        return probeStall(m, w.get(), silence, watchStart, at);
      },
      [this](std::chrono::nanoseconds silence) {
        auto [subAgents, commands] = agents->tasks.running();
        addLine(stallLine(locale, std::chrono::duration_cast<std::chrono::minutes>(silence).count(), subAgents,
                          commands));
      },
      st.now);
  stallPeriod = st.period;
  stallNext = std::chrono::steady_clock::now() + stallPeriod;
  stallWatch = timers.make([this] {
    // A ticker: the next look is due one period after this one was due.
    stallNext = std::max(stallNext + stallPeriod, std::chrono::steady_clock::now());
    stall->look();
    stallWatch.at(stallNext);
  });
  stallWatch.at(stallNext);
}

TurnOutcome TurnRun::finish(executor::RunResult rr) {
  auto& hooks = turnHooks();
  Result res = std::move(rr.result);
  if (mask) res.Summary = mask(res.Summary);

  // A live background-task list wins over the result's.
  {
    Lock l(w->mu);
    if (w->bgLive) {
      res.BgTasks = static_cast<int>(w->bgTasks);
      res.BgList = w->bgTaskList;
    }
  }

  // Wind down: the watchers end before the batcher closes, so none writes into a closed
  // batcher, and every output frame goes out before any end-of-turn frame.
  stallWatch.stop();
  netWatch.stop();
  forgetStallProbe(m, w->ID);
  batcher->close();
  setCancel(*w, nullptr);

  // A stop tapped during the turn: how long the turn took to end after it, and why.
  bool cancelled = rr.err && (ctx.done() || rr.err->is(executor::ErrInterrupted));
  if (auto at = takeStopAt(*w)) {
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Window::clock()() - *at);
    std::string why = rr.err && rr.err->is(executor::ErrInterrupted) ? "引擎中断" : ctx.done() ? "强杀" : "自己跑完了";
    base::logf("[stop] window={} — stopped {} after stop was tapped ({})", w->ID, base::format_duration(since), why);
  }

  // The session the engine reported becomes the window's.
  setSession(*w, res.SessionID);

  // Usage: the sub-agents' tokens join the turn's, and the turn joins the totals.
  {
    Lock l(agents->mu);
    for (const auto& [id, t] : agents->tokens) res.OutputTokens += t;
    for (const auto& [id, t] : agents->inTokens) res.InputTokens += t;
  }
  w->addTurnUsage(res.InputTokens, res.OutputTokens);
  if (beginsWith(engine, "provider-")) res.CostUSD = 0;
  {
    auto& book = m.slot<LoopBook>();
    std::lock_guard l(book.mu);
    auto& t = book.totals;
    ++t.turns;
    t.costUSD += res.CostUSD;
    t.durationMs += res.DurationMs;
  }
  if (hooks.turnRecorded) hooks.turnRecorded(m, *w, engine, !rr.err, res);

  // How the turn ended: cancelled, failed or done.
  cancel();
  TurnOutcome outcome;
  outcome.result = res;
  if (cancelled) {
    setLastTurnEnd(*w, "cancelled");
    pinCancelled(*w);
    return outcome;
  }
  if (rr.err) {
    std::string msg = hooks.netErrText ? hooks.netErrText(locale, *rr.err) : "";
    if (msg.empty()) msg = rr.err->message();
    if (hooks.turnErrorText) msg = hooks.turnErrorText(m, engine, msg);
    msg = masked(msg);
    base::logf("turn failed: window={} engine={} err={}", w->ID, engine,
               base::quote(base::truncate_runes(redactLongRuns(msg), 200)));
    if (beginsWith(engine, "provider-") && providerAuthFailure(msg) && hooks.providerAuthMessage) {
      msg = hooks.providerAuthMessage(m, engine, locale, msg);
    } else if (isClaudeEngine(engine) && hooks.accountErrorMessage) {
      if (std::string a = hooks.accountErrorMessage(m, *w, engine, msg); !a.empty()) msg = std::move(a);
    }
    setLastTurnEnd(*w, "error");
    protocol::Event ev;
    ev.kind = "error";
    ev.text = "❌ " + msg;
    if (isClaudeEngine(engine) && hooks.quotaHitTurn) {
      if (auto hit = hooks.quotaHitTurn(m, *w, engine, msg, quotaResumed)) {
        const auto& notice = hit->notice;
        msg = hit->text;
        ev.text = "❌ " + msg;
        {
          Lock l(w->mu);
          w->turnQuota = notice;
        }
        if (!notice.switched.empty()) {
          ev.kind = "status";
          ev.text = msg;
          Lock l(w->mu);
          w->quotaAfter = notice.switched;
        } else if (notice.autoResumeAt != 0) {
          ev.kind = "status";
          ev.text = "⏸️ " + msg;
        }
        ev.quota = notice;
      }
    }
    addTaggedPinEvent(*w, std::string(kTurnEndTag), ev);
    outcome.failed = true;
    outcome.message = msg;
    return outcome;
  }
  setLastTurnEnd(*w, "done");
  addTaggedPinEvent(*w, std::string(kTurnEndTag), turnEndEvent(locale, res));
  outcome.ok = true;
  return outcome;
}

// The turn's records go before its continuation runs (which may start the next turn), and
// the continuation itself before the caller lets waitRunLoops return.
void endWith(std::shared_ptr<TurnRun>& run, TurnOutcome o) {
  TurnThen then = std::move(run->then);
  run.reset();
  std::exchange(then, nullptr)(std::move(o));
}

// The engine's answer, on whichever thread the engine gives it (possibly one that reads for
// every window): the turn's end writes to disk and calls hooks, so it runs on a thread of its
// own, which also starts the window's next turn and then ends.
void endTurnAside(std::shared_ptr<TurnRun> run, executor::RunResult rr) {
  auto held = holdTurnTask(run->m);
  base::go([run = std::move(run), rr = std::move(rr), held = std::move(held)]() mutable {
    TurnOutcome o = run->finish(std::move(rr));
    endWith(run, std::move(o));
    held();
  });
}

}  // namespace

void startTurn(Manager& m, const std::shared_ptr<Window>& w, std::string prompt, TurnThen then) {
  auto& hooks = turnHooks();
  auto run = std::make_shared<TurnRun>(m, w, std::move(then));
  run->engine = engineOfTurn(m, *w);
  run->locale = w->localeOf();
  if (hooks.turnTextMask) run->mask = hooks.turnTextMask(m, run->engine);
  const std::string& engine = run->engine;
  const std::string& locale = run->locale;

  // A blocked turn ends here: the engine is not called.
  std::string block = hooks.providerTurnBlock ? hooks.providerTurnBlock(m, *w) : "";
  if (block.empty() && hooks.netBlockText) block = hooks.netBlockText(m, engine, locale);
  if (!block.empty()) {
    setLastTurnEnd(*w, "error");
    protocol::Event ev;
    ev.kind = "error";
    ev.text = "❌ " + block;
    addTaggedPinEvent(*w, std::string(kTurnEndTag), ev);
    TurnOutcome out{false, true, block, {}};
    {
      Lock l(w->mu);
      out.result.BgTasks = static_cast<int>(w->bgTasks);
      out.result.BgList = w->bgTaskList;
    }
    endWith(run, std::move(out));
    return;
  }

  // Stale quota marks of an earlier turn are cleared.
  {
    Lock l(w->mu);
    run->quotaResumed = std::exchange(w->quotaResumed, false);
    w->turnQuota.reset();
    w->quotaAfter.clear();
  }

  // The turn context, which a stop cancels.
  std::tie(run->ctx, run->cancel) = m.baseCtx.with_cancel();
  setCancel(*w, run->cancel);
  if (takeEarlyStop(*w)) {
    base::logf("[stop] window={} — stopped before the turn had begun", w->ID);
    run->cancel();
  }

  // After an engine switch, the new engine gets the prior transcript.
  if (std::string h = takeHandoff(*w); !h.empty()) {
    prompt =
        "You are taking over an in-progress conversation (the user just switched the AI engine to you). Below is the "
        "text transcript of the prior conversation (possibly truncated). Treat it as existing context and continue "
        "responding naturally—do not introduce yourself and do not repeat the transcript.\n\n===== Prior conversation "
        "transcript =====\n" +
        h + "\n===== End of transcript =====\n\nThe user now says:\n" + prompt;
  }

  // The request.
  executor::Request req;
  auto opts = w->opts();
  req.Engine = engine;
  req.Dir = w->Dir;
  req.SessionID = session(*w);
  req.SettingsPath = m.settingsForWindow(*w);
  req.WindowID = w->ID;
  if (hooks.mcpConfigFor) req.MCPConfig = hooks.mcpConfigFor(m, *w);
  req.Model = opts.model;
  req.Effort = beginsWith(engine, "provider-") ? "" : opts.effort;
  req.Verbosity = opts.verbosity;
  req.PermissionMode = opts.permMode;
  {
    Lock l(m.mu);
    for (const auto& h : m.hookRules)
      if (h.enabled) req.Hooks.push_back(h);
  }
  req.Fork = takeForkPending(*w);
  // Tasks that ended while nobody watched are not handed to the engine as still open.
  (void)reconcileBgTasks(m, *w);
  std::tie(req.BgSeed, req.BgSeedLive) = bgSeedForTurn(*w);
  req.Locale = locale;
  req.CompactWindow = compactWindowFor(m, *w);
  req.CompactKeep = compactKeepFor(m, *w);

  // A group member's persona.
  if (std::string persona = w->personaOf(); !persona.empty()) {
    std::string block = "<group-member-role>\n" + persona + "\n</group-member-role>\n\n";
    if (!w->soloBefore()) {
      if (baseKind(engine) == "claude") {
        req.SystemAppend = persona;
      } else {
        prompt = block + prompt;
      }
    } else if (!inflightDispatch(*w).empty()) {
      prompt = block + prompt;
    }
  }
  req.Prompt = prompt;

  TurnRun* r = run.get();
  req.OnUsage = [r](int64_t in, int64_t out) { r->usage(in, out); };
  req.OnAgent = [&m, w, agents = run->agents, mask = run->mask](const executor::AgentEvent& e) {
    // Commands are only counted for the stall watch, never shown in the panel.
    if (!agents->tasks.note(e)) return;
    {
      Lock l(agents->mu);
      if (e.Tokens > 0) {
        agents->tokens[e.ID] = e.Tokens;
        if (e.InputTokens > 0) agents->inTokens[e.ID] = e.InputTokens;
      }
    }
    protocol::AgentUpdate u;
    u.id = e.ID;
    u.status = e.Status;
    u.description = mask ? mask(e.Description) : e.Description;
    u.summary = mask ? mask(e.Summary) : e.Summary;
    u.tokens = e.Tokens;
    u.durationMs = e.DurationMs;
    u.group = e.Group;
    u.groupName = e.GroupName;
    u.groupStartMs = e.GroupStartMs;
    recordAgent(*w, u);
    protocol::Outbound f;
    f.type = "agent";
    f.windowId = w->ID;
    f.agent = u;
    m.broadcast(std::move(f));
  };
  req.OnApproval = [&m, id = w->ID](const std::string& toolUse, const std::string& tool, const std::string& input) {
    auto& h = turnHooks();
    if (!h.requestApproval) return false;
    return h.requestApproval(m, id, toolUse, tool, input);
  };

  // The watchers and the batcher.
  run->startWatches(req.SessionID, req.OnAgent);

  // The engine; its answer ends the turn aside.
  if (!m.exec) {
    TurnOutcome o = run->finish({{}, base::Error(base::ErrCanceled, "no engine registry")});
    endWith(run, std::move(o));
    return;
  }
  const base::Context ctx = run->ctx;
  executor::StartTurn(
      m.exec, ctx, req, [r](std::string_view chunk) { r->output(chunk); },
      [run = std::move(run)](executor::RunResult rr) mutable { endTurnAside(std::move(run), std::move(rr)); });
}

TurnOutcome runTurnOnce(Manager& m, const std::shared_ptr<Window>& w, std::string prompt) {
  std::promise<TurnOutcome> ended;
  auto got = ended.get_future();
  startTurn(m, w, std::move(prompt), [&ended](TurnOutcome o) { ended.set_value(std::move(o)); });
  return got.get();
}

namespace {

// One run loop: a window's own turns one after another, counted for waitRunLoops from its
// start until its very end.
struct LoopRun {
  Manager& m;
  std::shared_ptr<Window> w;
  std::function<void()> ended;
  std::function<void()> held;
  std::string dispatch;
};

void loopTurn(std::shared_ptr<LoopRun> loop, std::string prompt);

// The run loop's end, once no next turn runs and the last turn's transcript has settled.
void loopTail(Manager& m, const std::shared_ptr<Window>& w, const TurnOutcome& last, const WindowTranscript& settled) {
  auto& hooks = turnHooks();
  // What clients may have missed: the engine's own record of the last turn.
  resyncFromTranscript(m, *w, settled);
  pruneAgentPanel(*w);
  {
    std::string after;
    {
      base::MutexLock l(w->mu);
      after = std::exchange(w->quotaAfter, std::string());
    }
    // The quota resume takes the window over after an account switch.
    if (!after.empty() && hooks.quotaAutoResume && hooks.quotaAutoResume(m, w, after)) return;
  }
  bool supActive = w->supState().active;
  bool nudged = hooks.superviseAfterTurn && hooks.superviseAfterTurn(m, *w);
  if (hooks.maybeStartBgPoll) hooks.maybeStartBgPoll(m, *w);
  if (hooks.pushAfterTurn)
    hooks.pushAfterTurn(m, *w, last.ok, last.failed, w->bgTasksShown(), supActive && !nudged, last.result);
}

// What follows a turn of the loop.
struct AfterTurn {
  std::optional<std::string> next;  // the next queued prompt
  bool tail = false;                // none: the loop's tail runs (not while the server stops)
};

// After one turn of the loop: its reports, then the next queued message or the loop's end.
AfterTurn loopTurnEnded(LoopRun& loop, const TurnOutcome& last) {
  auto& hooks = turnHooks();
  Manager& m = loop.m;
  const auto& w = loop.w;
  if (m.baseCtx.done()) {
    // The server is stopping: the message in flight and the queue stay as they are, so
    // that windows.json keeps them for the restart instead of the queue being run
    // against an engine that is going away.
    m.persist();
    return {};
  }
  logChatTurn(m, *w);
  std::optional<protocol::WorkTotals> work;
  if (hooks.endWorkTurn) work = hooks.endWorkTurn(m, *w, last.result.BgTasks, last.ok, last.result);
  w->setActualModel(last.result.Model);
  setBgTasks(*w, last.result.BgTasks, last.result.BgList);
  if (last.ok) {
    bool waited;
    {
      base::MutexLock l(w->mu);
      waited = w->qwait.has_value();
      w->qwait.reset();
      if (waited) w->qwaitGen++;
    }
    if (waited) base::logf("quota: window {} — a turn went through, no longer waiting for the quota", w->ID);
  }
  auto next = finishAndNext(*w, last.failed);
  std::string message = last.message;
  if (last.failed) {
    size_t queued;
    bool quotaWait, anyDispatch;
    {
      base::MutexLock l(w->mu);
      queued = w->pending.size();
      quotaWait = w->qwait.has_value();
      anyDispatch = std::any_of(w->pending.begin(), w->pending.end(),
                                [](const pendingMsg& p) { return !p.dispatch.empty(); });
    }
    if (queued > 0) {
      std::string locale = w->localeOf();
      protocol::Event ev;
      if (quotaWait) {
        ev.kind = "status";
        ev.text = i18n::T(locale, "⏸️ 排着的 %d 条消息会在额度恢复、接着做完以后依次发出;不想要的可以撤回。",
                          {static_cast<int64_t>(queued)});
      } else {
        ev.kind = "error";
        ev.text = i18n::T(locale, "⚠️ %d 条排队消息已暂停(本回合出错)。处理后发任意消息即继续执行。",
                          {static_cast<int64_t>(queued)});
      }
      std::string notice = ev.text;
      addEventWith(*w, std::move(ev));
      message = message.empty() ? notice : message + "\n" + notice;
      if (anyDispatch && hooks.queuePaused) hooks.queuePaused(m, w->ID);
    }
  }
  m.persist();
  auto state = windowStateFrame(*w);
  state.message = message;
  m.broadcast(state);
  protocol::Outbound done;
  done.type = "turnDone";
  done.windowId = w->ID;
  done.ok = last.ok;
  done.title = w->titleOf();
  done.summary = last.result.Summary;
  done.message = message;
  done.costUsd = last.result.CostUSD;
  done.durationMs = last.result.DurationMs;
  done.inputTokens = last.result.InputTokens;
  done.outputTokens = last.result.OutputTokens;
  done.finalSeq = curOutSeq(*w);
  done.bgTasks = w->bgTasksShown();
  {
    base::MutexLock l(w->mu);
    done.quota = std::exchange(w->turnQuota, std::nullopt);
  }
  done.work = work;
  m.broadcast(done);
  // Alerts that came while the turn ran are shown after its end.
  if (idleHooks().flushQuotaAlerts) idleHooks().flushQuotaAlerts(m, *w);
  if (hooks.modelAfterTurn) hooks.modelAfterTurn(m, *w, last.result);
  if (hooks.groupTurnEnded) hooks.groupTurnEnded(m, *w, loop.dispatch, last.ok, last.failed, message, last.result);
  w->clearEndingDispatch();
  if (!next) return {std::nullopt, true};
  addCommandEvent(*w, next->display, next->prompt);
  clearStarting(*w);
  m.broadcast(windowStateFrame(*w));
  loop.dispatch = next->dispatch;
  if (!loop.dispatch.empty() && hooks.dispatchStarted) hooks.dispatchStarted(m, w->ID, loop.dispatch);
  return {std::move(next->prompt), false};
}

// The loop is over: its count ends last.
void endLoop(std::shared_ptr<LoopRun> loop) {
  auto ended = std::move(loop->ended);
  auto held = std::move(loop->held);
  loop.reset();
  if (ended) ended();
  held();
}

void loopTurn(std::shared_ptr<LoopRun> loop, std::string prompt) {
  auto& hooks = turnHooks();
  Manager& m = loop->m;
  Window& w = *loop->w;
  if (hooks.modelBeforeTurn) hooks.modelBeforeTurn(m, w);
  if (hooks.beginWork) hooks.beginWork(m, w);
  {
    // A stop left from before this turn no longer holds self-started turns back.
    base::MutexLock l(w.mu);
    w.hold.at = Time{};
    w.hold.bg.clear();
    w.hold.bgDoneAt = Time{};
  }
  const auto win = loop->w;
  startTurn(m, win, std::move(prompt), [loop = std::move(loop)](TurnOutcome last) mutable {
    auto after = loopTurnEnded(*loop, last);
    if (after.next) {
      loopTurn(std::move(loop), std::move(*after.next));
      return;
    }
    if (!after.tail) {
      endLoop(std::move(loop));
      return;
    }
    // The engine's record of the turn may lag its answer; the wait for it holds no thread.
    Manager& lm = loop->m;
    auto lw = loop->w;
    std::string uid = last.result.LastUid;
    settleTranscriptAside(lm, std::move(lw), std::move(uid),
                          [loop = std::move(loop), last = std::move(last)](WindowTranscript t) mutable {
                            loopTail(loop->m, loop->w, last, t);
                            endLoop(std::move(loop));
                          });
  });
}

}  // namespace

void startRunLoop(Manager& m, std::shared_ptr<Window> w, std::string prompt, std::function<void()> ended) {
  auto loop = std::make_shared<LoopRun>(LoopRun{m, std::move(w), std::move(ended), holdTurnTask(m), ""});
  // The first turn's preparation runs aside, so the caller never waits for it; the thread
  // ends once the engine has the turn.
  base::go([loop = std::move(loop), prompt = std::move(prompt)]() mutable {
    loop->dispatch = inflightDispatch(*loop->w);
    loopTurn(std::move(loop), std::move(prompt));
  });
}

TurnHooks& turnHooks() {
  static auto* h = new TurnHooks();
  return *h;
}

}  // namespace zvt::window
