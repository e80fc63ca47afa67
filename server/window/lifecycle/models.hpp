// The engines' model lists as clients see them: a cache of each engine's last non-empty
// list, refreshed when stale, on request and when an engine's executable changes on disk.
// A client connecting is sent what the cache holds and never starts a scan: scanning may
// launch a whole agent session. Only a Manager whose engine is the Multi registry has one.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "server/window/core/manager.hpp"

namespace zvt::window {

// The engines offered to clients, with the cached models attached; a stale cache starts a
// refresh in a task of its own.
std::vector<protocol::EngineInfo> Engines(Manager& m);
// The same list from the cache alone, starting nothing.
std::vector<protocol::EngineInfo> cachedEngines(Manager& m);
bool engineModelsStale(const Manager& m);
// Refreshes every engine in a task of its own and returns at once.
void RefreshEngineModelsNow(Manager& m);
// One engine, or all for an empty name; engine → models now cached, for each one scanned.
// An engine whose scan is already under way is not asked again: this waits for that scan.
std::map<std::string, int> refreshModelsFor(Manager& m, const std::string& name);
// The refreshModels request: replies one toast from a task of its own.
void RefreshModels(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& engine);
// The models offered as a restore target: full claude ids, and other entries unless they
// are the bare family of a listed full id ("opus" beside "claude-opus-4-1"); id and name only.
std::vector<protocol::ModelChoice> restoreChoicesFrom(const std::vector<protocol::ModelChoice>& list);
// A key that changes when the claude restore choices change.
std::string restoreChoiceKey(const Manager& m);

// Watches the engines' executables and re-scans an engine whose executable changed on
// disk; nothing unless the Manager's engine is the Multi registry. Runs until the Manager ends.
void StartModelWatch(Manager& m);

// The deviceInfo frame and its broadcast to every subscriber.
protocol::Outbound deviceInfoFrame(Manager& m);
// The deviceInfo frame a connecting client is sent: built from the cache, scanning nothing.
protocol::Outbound cachedDeviceInfoFrame(Manager& m);
void broadcastDeviceInfo(Manager& m);

// The cached list of one engine; empty when none is cached.
std::vector<protocol::ModelChoice> cachedModels(const Manager& m, const std::string& engine);
}  // namespace zvt::window
