// Learning prompt wraps from what the message ledgers recorded (what the user typed beside
// the prompt actually sent), and showing engine-recorded user messages without them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/outbound.hpp"
#include "server/window/core/wraps.hpp"

namespace zvt::window {

WrapPair wrapsFromClaim(std::string_view text, std::string_view claim);
std::vector<WrapPair> wrapsFromLedgerFile(const std::string& path);
void learnWrapsFromLedger(Manager& m, const std::string& windowId);
// Runs the one-time scan of every ledger as a task when it has not run for this state folder.
void StartWrapHistoryScan(Manager& m);
void scanLedgersForWraps(Manager& m);
// The events with engine-recorded user messages in the form the user typed them.
std::vector<protocol::Event> displayCommands(Manager& m, const Window* w, std::vector<protocol::Event> events);

}  // namespace zvt::window
