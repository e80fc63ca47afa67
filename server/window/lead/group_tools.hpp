// The group lead tools: the nine rows a group's lead works its own group with, and the
// renderers of member status, settings, history lines and conversation entries they share.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/group/group.hpp"
#include "server/protocol/outbound.hpp"
#include "server/protocol/records.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/lead/group_args.hpp"
#include "server/window/mcp/mcp.hpp"

namespace zvt::window {

// The gate every group tool passes first, at every call.
base::Result<group::Manager*> lgGroups(const LeadCall& call);

// The consent key an engine needs ("" when it is ungated), or the refusal.
base::Result<std::string> lgConsent(Manager& m, const std::string& engine);
// Whether any window carries the consent key as its recorded provider consent.
bool lgConsentOnRecord(Manager& m, const std::string& key);

std::string lgEngineName(Manager& m, const std::string& engine);
std::string lgSettings(Manager& m, Window& w);
// The windows with a question still open for the user.
std::set<std::string> lgAsking(Manager& m);

// A member's status from its window's summary (none: the window is gone); `nowMs` dates the
// running turn.
std::string lgStatus(const std::optional<protocol::WindowInfo>& w, const std::set<std::string>& asking,
                     const group::LeadMember& member, int64_t nowMs);

std::string lgHistoryLine(const std::string& callerId, const group::LeadMsg& msg);

// One unit of a member's conversation as the peek shows it.
struct lgEntry {
  int64_t at = 0;
  std::string kind;  // received, reply, status, error
  std::string text;
  std::vector<std::string> steps;
  bool operator==(const lgEntry&) const = default;
};
std::vector<protocol::Event> lgEvents(Manager& m, Window& w);
std::vector<lgEntry> lgEntries(const std::vector<protocol::Event>& events);
std::string lgEntryText(const lgEntry& e);

}  // namespace zvt::window
