#include "server/window/core/store.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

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

namespace {

// Every save writes every window, and most are what they were at the last save: a window's
// record is encoded again only when it changed. Kept by id; past the bound, forgotten.
struct RecordMemo {
  persistedWindow record;
  std::string text;  // as it stands in the file's list, indented one level
};
constexpr size_t kRecordMemoMax = 8192;
std::mutex recordMemoMu;
std::unordered_map<std::string, std::shared_ptr<const RecordMemo>> recordMemo;

// One record as the file's list holds it: what an indented writer makes at the list's depth.
std::shared_ptr<const RecordMemo> recordText(const persistedWindow& r) {
  {
    std::lock_guard l(recordMemoMu);
    if (auto it = recordMemo.find(r.id); it != recordMemo.end() && it->second->record == r) return it->second;
  }
  std::string alone;
  base::JsonWriter w(alone, "  ");
  protocol::Encoder e{w, {}};
  protocol::encode_value(e, r);
  auto made = std::make_shared<RecordMemo>(RecordMemo{r, {}});
  made->text.reserve(alone.size() + alone.size() / 8);
  // Strings hold no raw line breaks, so each one starts an indented line.
  size_t from = 0;
  for (size_t nl; (nl = alone.find('\n', from)) != std::string::npos; from = nl + 1) {
    made->text.append(alone, from, nl + 1 - from);
    made->text.append("  ");
  }
  made->text.append(alone, from);
  if (!e.fault.empty()) {
    protocol::report_encode_fault(persistedWindow::kName, e.fault);
    return made;  // not kept: a fault is reported at each save
  }
  std::lock_guard l(recordMemoMu);
  if (recordMemo.size() >= kRecordMemoMax) recordMemo.clear();
  recordMemo[r.id] = made;
  return made;
}

}  // namespace

std::string encodePersistedWindows(const std::vector<persistedWindow>& records) {
  std::vector<std::shared_ptr<const RecordMemo>> texts;
  texts.reserve(records.size());
  size_t size = 4;
  for (const auto& r : records) {
    texts.push_back(recordText(r));
    size += texts.back()->text.size() + 4;
  }
  // As an indented writer lays out the list: "[]" when empty, else one record a line.
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append("\n  ");
    out.append(texts[i]->text);
  }
  out.append(texts.empty() ? "]" : "\n]");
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
