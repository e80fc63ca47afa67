// windows.json: the windows that survive a restart. Saves are atomic and never replace
// a file that failed to load with an empty list; a load never fails, it sets a corrupt
// file aside and starts empty.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/window/core/records.hpp"

namespace zvt::window {

struct persistedPending {
  std::string prompt;
  std::string display;
  std::string dispatch;
  std::string cmdId;
  bool inflight = false;  // the message of the turn that was running when this was saved

  static constexpr std::string_view kName = "persistedPending";
  static constexpr bool kLocal = true;
  bool operator==(const persistedPending&) const = default;
  static constexpr auto fields() {
    using protocol::Rule;
    using protocol::field;
    return std::tuple{
        field("prompt", &persistedPending::prompt, Rule::kKeep),
        field("display", &persistedPending::display, Rule::kOmit),
        field("dispatch", &persistedPending::dispatch, Rule::kOmit),
        field("cmdId", &persistedPending::cmdId, Rule::kOmit),
        field("inflight", &persistedPending::inflight, Rule::kOmit),
    };
  }
};

struct persistedWindow {
  std::string id;
  std::string dir;
  std::string title;
  std::string claudeSession;
  std::string handoff;
  std::vector<persistedPending> pending;
  std::string lastTurnEnd;
  std::string model;
  std::string effort;
  std::string verbosity;
  std::string permMode;
  std::string prePlanMode;
  bool wrapOverride = false;
  std::string wrapPrefix;
  std::string wrapSuffix;
  std::string engine;
  std::string providerConsent;
  int64_t totalIn = 0;
  int64_t totalOut = 0;
  int64_t totalTurns = 0;
  bool supervise = false;
  std::string locale;
  std::optional<int64_t> compactAtWan;
  bool supActive = false;
  int64_t supRound = 0;
  int64_t supStall = 0;
  int64_t supLastDone = 0;
  std::vector<pinnedEvent> pins;
  std::string groupId;
  std::string memberId;
  std::string persona;
  std::optional<soloState> groupSolo;
  std::string origin;
  std::optional<bool> listPinned;
  std::optional<quotaWaitState> quotaWait;

  static constexpr std::string_view kName = "persistedWindow";
  static constexpr bool kLocal = true;
  bool operator==(const persistedWindow&) const = default;
  static constexpr auto fields() {
    using protocol::Rule;
    using protocol::field;
    using W = persistedWindow;
    return std::tuple{
        field("id", &W::id, Rule::kKeep),
        field("dir", &W::dir, Rule::kKeep),
        field("title", &W::title, Rule::kKeep),
        field("claudeSession", &W::claudeSession, Rule::kOmit),
        field("handoff", &W::handoff, Rule::kOmit),
        field("pending", &W::pending, Rule::kOmit),
        field("lastTurnEnd", &W::lastTurnEnd, Rule::kOmit),
        field("model", &W::model, Rule::kOmit),
        field("effort", &W::effort, Rule::kOmit),
        field("verbosity", &W::verbosity, Rule::kOmit),
        field("permMode", &W::permMode, Rule::kOmit),
        field("prePlanMode", &W::prePlanMode, Rule::kOmit),
        field("wrapOverride", &W::wrapOverride, Rule::kOmit),
        field("wrapPrefix", &W::wrapPrefix, Rule::kOmit),
        field("wrapSuffix", &W::wrapSuffix, Rule::kOmit),
        field("engine", &W::engine, Rule::kOmit),
        field("providerConsent", &W::providerConsent, Rule::kOmit),
        field("totalIn", &W::totalIn, Rule::kOmit),
        field("totalOut", &W::totalOut, Rule::kOmit),
        field("totalTurns", &W::totalTurns, Rule::kOmit),
        field("supervise", &W::supervise, Rule::kOmit),
        field("locale", &W::locale, Rule::kOmit),
        field("compactAtWan", &W::compactAtWan, Rule::kOmit),
        field("supActive", &W::supActive, Rule::kOmit),
        field("supRound", &W::supRound, Rule::kOmit),
        field("supStall", &W::supStall, Rule::kOmit),
        field("supLastDone", &W::supLastDone, Rule::kOmit),
        field("pins", &W::pins, Rule::kOmit),
        field("groupId", &W::groupId, Rule::kOmit),
        field("memberId", &W::memberId, Rule::kOmit),
        field("persona", &W::persona, Rule::kOmit),
        field("groupSolo", &W::groupSolo, Rule::kOmit),
        field("origin", &W::origin, Rule::kOmit),
        field("listPinned", &W::listPinned, Rule::kOmit),
        field("quotaWait", &W::quotaWait, Rule::kOmit),
    };
  }
};

// One window's record and its text as it stands in the file's list (indented one level).
struct persistedText {
  persistedWindow record;
  std::string text;
  bool ok = true;  // false: the record had an encoding fault (reported), so it is not kept
};
using PersistedTextPtr = std::shared_ptr<const persistedText>;
PersistedTextPtr encodePersistedRecord(persistedWindow r);

// The file's text: a JSON array, two-space indented, no final newline; [] when empty.
std::string encodePersistedWindows(const std::vector<persistedWindow>& records);
// The same text from records already encoded.
std::string joinPersistedTexts(const std::vector<PersistedTextPtr>& texts);
base::Result<std::vector<persistedWindow>> decodePersistedWindows(std::string_view text);

// Never fails: a missing file or empty path gives no windows; an unreadable file is kept
// untouched; a corrupt one is renamed "<path>.corrupt-<unix>". Both set the load-failed flag.
std::vector<persistedWindow> loadPersistedWindows(const std::string& path);
// Atomic replacement at mode 0600 (the file holds prompts). Failures are silent and leave
// the previous file. An empty list is never written once a load has failed.
base::Status savePersistedWindows(const std::string& path, const std::vector<persistedWindow>& records);
base::Status savePersistedTexts(const std::string& path, const std::vector<PersistedTextPtr>& texts);

// The process-wide load-failed flag; set by a failed load and never cleared.
bool persistLoadFailed();
// Only for tests that run several loads in one process.
void resetPersistLoadFailedForTest();

}  // namespace zvt::window
