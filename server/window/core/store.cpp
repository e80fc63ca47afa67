/*
 * Converts window records to and from the JSON list in windows.json, and keeps each window's
 * encoded record for reuse. Window::recordText returns a piece of text already indented for the
 * list, encoding again only when a field differs, and joinPersistedTexts puts such pieces together
 * for an atomic write. Window::visitRecord pairs record fields with window members, and serves
 * both to copy a window and to detect a change. A failed load sets a process-wide flag, which
 * later keeps savePersistedTexts from writing an empty list.
 */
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

// Shared by all loads and saves in the process, whatever path they use; atomic because it is read
// and set without a lock.
std::atomic<bool> loadFailed{false};

}  // namespace

bool persistLoadFailed() { return loadFailed.load(); }
void resetPersistLoadFailedForTest() { loadFailed = false; }

// The record is encoded as a document of its own and then shifted one level. For example, "{\n
// x\n}" becomes "{\n    x\n  }": the first line gets no indent here because joinPersistedTexts
// writes it.
PersistedTextPtr encodePersistedRecord(persistedWindow r) {
  std::string alone;
  base::JsonWriter w(alone, "  ");
  protocol::Encoder e{w, {}};
  protocol::encode_value(e, r);
  auto made = std::make_shared<persistedText>();
  // The record may be moved only now, after the encoder has read it.
  made->record = std::move(r);
  made->text.reserve(alone.size() + alone.size() / 8);
  // Strings hold no raw line breaks, so each one starts an indented line.
  size_t from = 0;
  for (size_t nl; (nl = alone.find('\n', from)) != std::string::npos; from = nl + 1) {
    made->text.append(alone, from, nl + 1 - from);
    made->text.append("  ");
  }
  made->text.append(alone, from);
  // The text is returned even after a fault; ok = false is what stops recordText from caching it.
  if (!e.fault.empty()) {
    protocol::report_encode_fault(persistedWindow::kName, e.fault);
    made->ok = false;
  }
  return made;
}

std::string joinPersistedTexts(const std::vector<PersistedTextPtr>& texts) {
  // Each record adds at most four characters, ",\n  ", and the brackets with the last line break
  // take three, so the string need not grow while it is filled.
  size_t size = 4;
  for (const auto& t : texts) size += t->text.size() + 4;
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

std::string encodePersistedWindows(const std::vector<persistedWindow>& records) {
  std::vector<PersistedTextPtr> texts;
  texts.reserve(records.size());
  for (const auto& r : records) texts.push_back(encodePersistedRecord(r));
  return joinPersistedTexts(texts);
}

// Parsing can fail by an error result or by an exception; both come back as an error, and records
// read up to then are dropped.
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
    // A missing file is a normal first start: the flag stays off, so an empty list may be saved
    // later.
    if (text.error().is(base::ErrNotExist)) return {};
    loadFailed = true;
    base::logf("windows.json: cannot read {} ({}) — keeping the file untouched", path, text.error().message());
    return {};
  }
  auto records = decodePersistedWindows(*text);
  if (records) return std::move(*records);
  // Set whether or not the rename works, so an empty list is not written afterwards in either
  // case.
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
  std::vector<PersistedTextPtr> texts;
  texts.reserve(records.size());
  for (const auto& r : records) texts.push_back(encodePersistedRecord(r));
  return savePersistedTexts(path, texts);
}

base::Status savePersistedTexts(const std::string& path, const std::vector<PersistedTextPtr>& texts) {
  // An empty path means nothing is stored, and it counts as success, as does the skipped empty
  // list below.
  if (path.empty()) return {};
  // An unreadable file is not replaced by an empty list before anything was added.
  if (texts.empty() && loadFailed) return {};
  ZVT_TRY_WRAP(base::make_dirs(base::dir_name(path), 0755), "windows.json");
  ZVT_TRY_WRAP(base::write_file_atomic(path, joinPersistedTexts(texts), 0600), "windows.json");
  return {};
}

}  // namespace zvt::window

namespace zvt::window {

// Calls v with each record slot and the matching window value, and stops at the first false. A
// persisted field left out here would be neither saved by persisted() nor noticed as a change by
// recordText().
template <class R, class V>
bool Window::visitRecord(R& r, V&& v) const {
  if (!v(r.id, ID) || !v(r.dir, Dir)) return false;
  // Reads only: these releases are not counted as changes.
  {
    base::LookLock l(mu);
    if (!(v(r.model, model) && v(r.effort, effort) && v(r.verbosity, verbosity) && v(r.permMode, permMode) &&
          v(r.wrapOverride, wrapOverride) && v(r.wrapPrefix, wrapPrefix) && v(r.wrapSuffix, wrapSuffix) &&
          v(r.totalIn, totalIn) && v(r.totalOut, totalOut) && v(r.totalTurns, totalTurns) &&
          v(r.groupId, groupID) && v(r.memberId, memberID) && v(r.title, Title) &&
          v(r.claudeSession, claudeSession) && v(r.lastTurnEnd, lastTurnEnd) && v(r.prePlanMode, prePlanMode) &&
          v(r.engine, engine) && v(r.providerConsent, providerConsent) && v(r.handoff, handoff) &&
          v(r.locale, locale) && v(r.compactAtWan, compactAtWan) && v(r.pins, pins) && v(r.persona, persona) &&
          v(r.groupSolo, solo) && v(r.origin, origin) && v(r.listPinned, pinned) && v(r.quotaWait, qwait))) {
      return false;
    }
    // The running turn's message goes first so that a restart runs it again.
    static const std::vector<persistedPending> kNone;
    // The usual empty queue is handled with a shared constant, so a comparison builds no vector.
    if (inflight.display.empty() && pending.empty()) {
      if (!v(r.pending, kNone)) return false;
    } else {
      std::vector<persistedPending> queue;
      queue.reserve(pending.size() + 1);
      // A turn counts as running only if its display text is non-empty. With A running and B and C
      // waiting, the queue is A (marked inflight), B, C.
      if (!inflight.display.empty()) {
        queue.push_back({inflight.prompt, inflight.display, inflight.dispatch, inflight.cmdID});
        queue.back().inflight = true;
      }
      for (const auto& p : pending) queue.push_back({p.prompt, p.display, p.dispatch, p.cmdID});
      if (!v(r.pending, queue)) return false;
    }
  }
  // mu has been released by now, so the two locks are never held together here; the supervisor
  // fields may be from a slightly later moment than the rest.
  base::LookLock l(supMu);
  return v(r.supActive, supActive) && v(r.supRound, supRound) && v(r.supStall, supStall) &&
         v(r.supLastDone, supLastDone) && v(r.supervise, supervise);
}

persistedWindow Window::persisted() const {
  persistedWindow r;
  // Returning true each time keeps visitRecord going through to the last field.
  visitRecord(r, [](auto& slot, const auto& value) {
    slot = value;
    return true;
  });
  return r;
}

std::shared_ptr<const persistedText> Window::recordText() const {
  // Read before the fields: a change released after this is seen by the next call.
  const uint64_t seen = changes_.load(std::memory_order_acquire);
  std::shared_ptr<const persistedText> last;
  {
    // Held only to look at the memo, not during the comparison or the encoding, so two callers may
    // do that work at the same time.
    std::lock_guard l(memoMu_);
    if (recordMemo_ && recordSeen_ == seen) return recordMemo_;
    last = recordMemo_;
  }
  // A lock was released since: most often by a holder that changed none of the record.
  if (!last || !visitRecord(last->record, [](const auto& slot, const auto& value) { return slot == value; })) {
    last = encodePersistedRecord(persisted());
    if (!last->ok) return last;  // not kept: the fault is reported at each save
  }
  std::lock_guard l(memoMu_);
  recordMemo_ = last;
  // Stores the count read at the start, not the current one. If it was 7 then and a change made it
  // 8 during the copy, the next call finds 8 and checks again. An unchanged record is stored too,
  // so that the next call can return at once.
  recordSeen_ = seen;
  return last;
}

}  // namespace zvt::window
