#include "server/window/core/store.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <atomic>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "server/window/core/jsonread.hpp"
#include "server/window/core/window.hpp"

namespace zvt::window {

namespace {

std::atomic<bool> loadFailed{false};

}  // namespace

bool persistLoadFailed() { return loadFailed.load(); }
void resetPersistLoadFailedForTest() { loadFailed = false; }

std::string encodePersistedWindows(const std::vector<persistedWindow>& records) {
  std::string out;
  base::JsonWriter w(out, "  ");
  protocol::Encoder e{w, {}};
  protocol::encode_value(e, records);
  if (!e.fault.empty()) protocol::report_encode_fault(persistedWindow::kName, e.fault);
  return out;
}

base::Result<std::vector<persistedWindow>> decodePersistedWindows(std::string_view text) {
  std::vector<persistedWindow> out;
  try {
    ZVT_TRYV(jsonread::parseInto(text, out));
  } catch (const std::exception& ex) {
    return base::Failf("{}", ex.what());
  }
  return out;
}

std::vector<persistedWindow> loadPersistedWindows(const std::string& path) {
  if (path.empty()) return {};
  auto text = base::read_placed(path, base::kStateFileMax);
  if (!text) {
    if (text.error().is(base::ErrNotExist)) return {};
    loadFailed = true;
    base::logf("windows.json: cannot read {} ({}) — keeping the file untouched", path, text.error().message());
    return {};
  }
  auto records = decodePersistedWindows(*text);
  if (records) return std::move(*records);
  loadFailed = true;
  std::string aside = fmt::format("{}.corrupt-{}", path, std::time(nullptr));
  if (std::rename(path.c_str(), aside.c_str()) == 0) {
    base::logf("windows.json: corrupt ({}) — saved a copy at {}; starting with an empty list",
               records.error().message(), aside);
  } else {
    base::logf("windows.json: corrupt ({}) — leaving it in place; starting with an empty list",
               records.error().message());
  }
  return {};
}

base::Status savePersistedWindows(const std::string& path, const std::vector<persistedWindow>& records) {
  if (path.empty()) return {};
  // An unreadable file is not replaced by an empty list before anything was added.
  if (records.empty() && loadFailed) return {};
  ZVT_TRY_WRAP(base::make_dirs(base::dir_name(path), 0755), "windows.json");
  ZVT_TRY_WRAP(base::write_file_atomic(path, encodePersistedWindows(records), 0600), "windows.json");
  return {};
}

}  // namespace zvt::window

namespace zvt::window {

persistedWindow Window::persisted() const {
  persistedWindow r;
  r.id = ID;
  r.dir = Dir;
  auto o = opts();
  r.model = o.model;
  r.effort = o.effort;
  r.verbosity = o.verbosity;
  r.permMode = o.permMode;
  auto wr = wrap();
  r.wrapOverride = wr.override_;
  r.wrapPrefix = wr.prefix;
  r.wrapSuffix = wr.suffix;
  auto sc = supState();
  r.supActive = sc.active;
  r.supRound = sc.round;
  r.supStall = sc.stall;
  r.supLastDone = sc.lastDone;
  auto t = totals();
  r.totalIn = t.in;
  r.totalOut = t.out;
  r.totalTurns = t.turns;
  std::tie(r.groupId, r.memberId) = groupOf();
  {
    base::MutexLock l(mu);
    r.title = Title;
    r.claudeSession = claudeSession;
    r.lastTurnEnd = lastTurnEnd;
    r.prePlanMode = prePlanMode;
    r.engine = engine;
    r.providerConsent = providerConsent;
    r.handoff = handoff;
    // The running turn's message goes first so that a restart runs it again.
    if (!inflight.display.empty()) {
      r.pending.push_back({inflight.prompt, inflight.display, inflight.dispatch, inflight.cmdID});
      r.pending.back().inflight = true;
    }
    for (const auto& p : pending) r.pending.push_back({p.prompt, p.display, p.dispatch, p.cmdID});
  }
  r.supervise = superviseOn();
  r.locale = localeOf();
  r.compactAtWan = compactAtOf();
  r.pins = pinsSnapshot();
  r.persona = personaOf();
  r.groupSolo = soloBefore();
  r.origin = originRecorded();
  r.listPinned = pinnedRecorded();
  r.quotaWait = quotaWaitRecorded();
  return r;
}

}  // namespace zvt::window
