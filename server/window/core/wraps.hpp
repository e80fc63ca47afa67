// The history of prompt wraps the server has put around user messages, learnt from the
// settings as they change, so that a wrap can be stripped again when the engine's own
// record of a message is shown.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/window/core/manager.hpp"

namespace zvt::window {

inline constexpr size_t kWrapHistoryMax = 48;

using WrapPair = std::pair<std::string, std::string>;

bool wrapLearnable(std::string_view text);
// Appends a text not yet in the list, keeping the newest 48; whether it was appended.
bool addWrapUnique(std::vector<std::string>& list, const std::string& text);
bool learnWrapLocked(Manager& m, const std::string& prefix, const std::string& suffix) REQUIRES(m.mu);
// Learns the pairs and saves config.json when something was new.
void learnWraps(Manager& m, const std::vector<WrapPair>& pairs);
// What global items teach: every item's own pair, then the joined global wrap.
std::vector<WrapPair> wrapPairsOf(const std::vector<protocol::WrapItem>& items);
// The windows' own wraps, every global item and the joined global wrap; not saved here.
void learnCurrentWraps(Manager& m);
// The learnt prefixes and suffixes, longest first (older first among equal lengths).
std::pair<std::vector<std::string>, std::vector<std::string>> knownWrapsForStrip(const Manager& m);
// At most one suffix, then at most one prefix, removed: the window's own first, then the learnt.
std::string stripWrapForDisplay(std::string_view text, const std::string& prefix, const std::string& suffix,
                                const std::vector<std::string>& prefixes, const std::vector<std::string>& suffixes);

}  // namespace zvt::window
