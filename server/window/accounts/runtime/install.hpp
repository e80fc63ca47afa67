// Installing and updating the engine programs from the account screen: npm first where a
// package exists, a vendor's install script only from a fixed setting that allows it,
// never with sudo; progress to every client while it runs; the new program made
// reachable and its engine registered.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// The npm package of a kind; "" for none.
std::string enginePackage(std::string_view kind);
// The installed version of a kind's program; "" when none can be read.
std::string engineLocalVersion(std::string_view kind);
// The newest published version of a package from the registry setting; "" on any failure.
std::string npmLatestVersion(const std::string& package);
// The first word that looks like a version (without a leading "v"), else the first line.
std::string versionFromOutput(const std::string& output);

void CheckEngineUpdate(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& engine);
void InstallEngine(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& kind);

void engineProgress(Manager& m, const std::string& kind, int64_t pct, const std::string& key, i18n::Args args = {});
// Counts up by one every tick from start to end; the returned function stops it (once).
std::function<void()> progressHeartbeat(Manager& m, const std::string& kind, int64_t start, int64_t end,
                                        const std::string& key);

base::Status installEngineCLI(const std::string& kind, const std::string& package);
base::Status upgradeEngineCLI(const std::string& kind, const std::string& package);
// The hint for a failed install, with the last two output lines as " [a | b]".
base::Error scriptInstallError(const std::string& kind, const std::vector<std::string>& outputs);
base::Error classifyInstallError(const std::string& package, const std::vector<std::string>& outputs);
std::string tailLines(const std::string& text, int n);
// The fixed install-script address of a kind when scripts are allowed and it is https
// (http only to loopback); "" otherwise.
std::string allowedInstallScript(const std::string& kind);

// The device-information broadcast after an install, installed by the layer that builds it.
std::function<void(Manager&)>& deviceInfoHook();

bool registerKindEngine(Manager& m, const std::string& kind);
// (the first candidate that is an executable file, every candidate tried)
std::pair<std::string, std::vector<std::string>> huntEngineBinary(const std::string& exe);

}  // namespace zvt::window
