// A window's dev process: one long-lived command of the user's in the window's folder,
// its output streamed to every client and its preview address announced once per run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// Starts `command` in the window's folder; refusals go to `reply` only.
void RunProcess(Manager& m, const ReplyFn& reply, const std::string& windowId, const std::string& command);
// Stops the window's running process, with every process of its group.
void StopProcess(Manager& m, const std::string& windowId);

// "logs" beside windows.json, else in $TMPDIR or /tmp.
std::string processLogDir(const Manager& m);

// The first address in `line` a phone can open: loopback hosts are skipped and the
// unspecified host is replaced by `lanIP` (skipped when that is empty).
std::string pickPreviewURL(std::string_view line, const std::string& lanIP);
// The host part of an address: scheme dropped, cut at the first ":" or "/" (a bracketed
// IPv6 host is kept whole with its brackets).
std::string hostOf(std::string_view url);
// The machine's private IPv4 address on a real interface; empty when none.
std::string primaryLANIP();

// Per Manager: where the runner learns the LAN address (tests put a fixed one here).
struct DevProcState {
  std::function<std::string()> lanIP = primaryLANIP;
};

}  // namespace zvt::window
