#include "server/window/turn/stallprobe.hpp"

#include <sys/stat.h>

#include <map>
#include <thread>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"
#include "base/workers.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/historytail.hpp"
#include "server/window/turn/stophold.hpp"

namespace zvt::window {

namespace {

using protocol::Event;

// What the probe remembers of a window between two ticks of one turn.
struct ProbeMemory {
  int64_t size = -1;  // -1: not probed yet this turn
  std::chrono::system_clock::time_point healedAt{};
};

struct StallProbes {
  base::Mutex mu;
  std::map<std::string, ProbeMemory> byWindow GUARDED_BY(mu);
};

int64_t unixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t fileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool holdsUid(const std::vector<Event>& evs, const std::string& uid) {
  for (auto it = evs.rbegin(); it != evs.rend(); ++it)
    if (it->uid == uid) return true;
  return false;
}

}  // namespace

StallSettings& stallSettings() {
  static StallSettings s;
  return s;
}

bool lacksLatestReply(Window& w, const std::vector<Event>& transcript, int64_t since, int64_t before) {
  const Event* reply = nullptr;
  bool anyUid = false;
  for (auto it = transcript.rbegin(); it != transcript.rend(); ++it) {
    if (it->uid.empty()) continue;
    anyUid = true;
    if (it->kind == "output") {
      reply = &*it;
      break;
    }
  }
  if (!reply) return !anyUid;
  if (reply->ts == 0 || reply->ts < since || reply->ts > before) return false;
  std::string text(base::trim_space(reply->text));
  // The open output event holds the newest live text, so the walk sees it.
  base::MutexLock l(w.mu);
  for (auto it = w.events.rbegin(); it != w.events.rend(); ++it) {
    const Event& e = *it;
    if (e.uid == reply->uid) return false;
    if (!e.altUid.empty() && e.altUid == reply->uid) return false;
    if (!reply->altUid.empty() && reply->altUid == e.uid) return false;
    if (e.uid.empty() && e.kind == "output" && !text.empty() && e.text.find(text) != std::string::npos) return false;
  }
  return true;
}

StallVerdict probeStall(Manager& m, Window* w, std::chrono::nanoseconds silence, int64_t start,
                        std::chrono::system_clock::time_point now) {
  if (!w) return StallVerdict::kStalled;
  std::string path = windowSessionPath(m, *w);
  if (path.empty()) return StallVerdict::kStalled;
  int64_t size = fileSize(path);
  if (size < 0) return StallVerdict::kStalled;
  const auto& s = stallSettings();
  auto& probes = m.slot<StallProbes>();
  int64_t before;
  std::chrono::system_clock::time_point healedAt;
  {
    base::MutexLock l(probes.mu);
    auto& mem = probes.byWindow[w->ID];
    before = mem.size;
    healedAt = mem.healedAt;
    mem.size = size;
  }
  if (before < 0 || size <= before) return StallVerdict::kStalled;
  if (healedAt != std::chrono::system_clock::time_point{} && now - healedAt < s.healSpacing) return StallVerdict::kFine;
  auto t = readWindowTranscript(m, *w);
  if (t.events.empty()) return StallVerdict::kFine;
  if (!lacksLatestReply(*w, t.events, start, unixMs(now) - s.cutoff.count())) return StallVerdict::kFine;
  {
    base::MutexLock l(probes.mu);
    probes.byWindow[w->ID].healedAt = now;
  }
  base::logf(
      "stall probe: window {} silent {:.0f}s and the latest reply in its session file never reached the live stream "
      "(file {}→{} bytes) — re-broadcasting authoritative transcript (delivery self-heal)",
      w->ID, std::chrono::duration<double>(silence).count(), before, size);
  mergeTailFromDisk(*w, t.events);
  m.broadcast(historyFrame(m, w->ID, t.events, protocol::HistorySig(t.events), t.more));
  return StallVerdict::kHealed;
}

void forgetStallProbe(Manager& m, const std::string& windowId) {
  auto& probes = m.slot<StallProbes>();
  base::MutexLock l(probes.mu);
  probes.byWindow.erase(windowId);
}

WindowTranscript readSettledTranscript(Manager& m, Window& w, const std::string& uid) {
  auto deadline = std::chrono::steady_clock::now() + stopSettings().settle;
  for (;;) {
    auto t = readWindowTranscript(m, w);
    if (uid.empty() || std::chrono::steady_clock::now() >= deadline || holdsUid(t.events, uid)) return t;
    if (!m.baseCtx.sleep_for(stallSettings().settleStep)) return t;
  }
}

namespace {

struct SettleRun {
  Manager& m;
  std::shared_ptr<Window> w;
  std::string uid;
  std::chrono::steady_clock::time_point deadline;
  std::function<void(WindowTranscript)> then;
};

void settleRead(std::shared_ptr<SettleRun> s) {
  auto t = readWindowTranscript(s->m, *s->w);
  if (s->uid.empty() || std::chrono::steady_clock::now() >= s->deadline || holdsUid(t.events, s->uid) ||
      s->m.baseCtx.done()) {
    auto then = std::move(s->then);
    s.reset();
    then(std::move(t));
    return;
  }
  // The timer thread only hands the next read on, since reading may block on the disk.
  (void)base::after_func(stallSettings().settleStep, [s = std::move(s)] {
    base::go([s] { settleRead(s); });
  });
}

}  // namespace

void settleTranscriptAside(Manager& m, std::shared_ptr<Window> w, std::string uid,
                           std::function<void(WindowTranscript)> then) {
  auto deadline = std::chrono::steady_clock::now() + stopSettings().settle;
  settleRead(std::make_shared<SettleRun>(SettleRun{m, std::move(w), std::move(uid), deadline, std::move(then)}));
}

void resyncFromTranscript(Manager& m, Window& w, const WindowTranscript& t) {
  if (t.events.empty() || !seedEvents(w, t.events)) return;
  auto events = history(w);
  m.broadcast(historyFrame(m, w.ID, events, protocol::HistorySig(events), t.more));
}

void settleResync(Manager& m, Window& w, const std::string& uid) {
  resyncFromTranscript(m, w, readSettledTranscript(m, w, uid));
}

}  // namespace zvt::window
