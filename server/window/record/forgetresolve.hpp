// Turning the ids a client holds for one of its messages into the engine transcript's uuid
// of that message, through the window's message ledger: a command the server handed to the
// engine is first known by its command uid, and is bound to the transcript record later,
// by its text and time. Also tells apart the messages that never reached the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/window/record/msglog.hpp"

namespace zvt::window {

// The time part of a command uid ("cmd-<ms>-…") when it is a plausible time in ms, else 0.
int64_t cmdRowMs(std::string_view uid);

struct unclaimedRowInfo {
  std::string key;
  int64_t from = 0;
  int64_t before = std::numeric_limits<int64_t>::max();
  size_t pos = 0;
};
// The still unbound command row of a command uid; the ledger lock is held by the caller.
std::optional<unclaimedRowInfo> unclaimedRow(const MsgLog& s, const std::string& cmdUid) REQUIRES(s.mu);

struct promptHit {
  std::string uuid;
  int64_t ts = 0;
};
// The transcript prompts whose display text is `key`, oldest first, from about `from` on.
std::vector<promptHit> promptLinesWithText(std::string_view data, const std::string& key, int64_t from);

// id → transcript uuid; an id that resolves to nothing comes back as itself. Binds a
// matching unbound row and records the binding in the ledger file.
std::function<std::string(const std::string&)> promptResolver(const Manager& m, const std::string& windowId,
                                                              std::string data);
struct unsentAnswer {
  int64_t ms = 0;
  bool unsent = false;
};
// id → whether the message never reached the engine (and when it was sent); only reads.
std::function<unsentAnswer(const std::string&)> unsentResolver(const Manager& m, const std::string& windowId,
                                                               std::string data);
// The engine uuid bound to a ledger command uid; the id itself otherwise. Never binds.
std::string engineUidFor(const Manager& m, const std::string& windowId, const std::string& id);

}  // namespace zvt::window
