// The plan usage of the Claude accounts, read from the engine's "/usage" text: the current
// account every 5 minutes and the other signed-in ones every 15, one fetch per account at a
// time, each text handed to the quota book; the other engines' own usage reports; and the
// usage record that clients and the desktop app's overview show.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// Runs the claude executable with the given arguments.
using UsageRunner = std::function<base::Result<base::ProcessOutput>(const std::vector<std::string>&)>;
// "-p /usage --output-format text", with "--no-session-persistence" until the engine once
// rejects that option; the standard output of a run that exited well.
base::Result<std::string> runUsage(const UsageRunner& run);

// Values the usage refresh uses; tests shorten them.
struct UsageSettings {
  std::chrono::milliseconds period{300'000};
  std::chrono::milliseconds fetchLimit{20'000};
  std::chrono::seconds fresh{180};
};
UsageSettings& usageSettings();

void StartUsageRefresh(Manager& m);
void usageRefreshLoop(Manager& m, const base::Context& ctx);
// One pass of the periodic refresh (the others every third pass).
void usageRefreshOnce(Manager& m);
std::string refreshUsageText(Manager& m);
bool refreshOtherAccountsUsage(Manager& m);
// The account's new text; empty when the fetch failed or one for it is already running.
// `limit` bounds the usage command (the setting when absent).
std::string refreshUsageTextFor(Manager& m, const std::string& account,
                                std::optional<std::chrono::milliseconds> limit = std::nullopt);
std::string fetchClaudeUsage(Manager& m, const std::string& account, const std::string& folder,
                             const std::string& token, std::optional<std::chrono::milliseconds> limit = std::nullopt);
struct CachedUsage {
  std::string text;
  Time at{};
  bool fresh = false;
};
CachedUsage cachedUsageText(Manager& m);
std::pair<int64_t, std::string> usageLine(std::string_view text, std::string_view key);
std::pair<std::string, int64_t> usageModelWeek(std::string_view text);
std::pair<int64_t, int64_t> countProjectsSessions();
std::string claudeVersion();
bool engineUsageStale(Manager& m);
void refreshEngineUsage(Manager& m);
std::vector<protocol::EngineUsage> engineUsageCache(Manager& m);
protocol::UsageInfo usageInfo(Manager& m, const std::string& text, Time at);
// The usageInfo frame for all clients.
protocol::Outbound usageInfoFrame(Manager& m, const std::string& text, Time at);
void Usage(Manager& m, const ReplyFn& reply, const std::string& reqId);

// The signed-in, usable Claude accounts that can take over, in list order.
std::vector<std::string> quotaAccounts(Manager& m);
// Replaces the account list of quotaAccounts (tests); empty restores it.
void setQuotaCandidates(Manager& m, std::function<std::vector<std::string>()> fn);
std::vector<protocol::AccountQuota> quotaAccountsInfo(Manager& m);

}  // namespace zvt::window
