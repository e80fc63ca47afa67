// Handing a window's Claude session to a terminal on the computer, with the account,
// network route and confinement the server itself would use, and taking a session that
// was resumed in a terminal back to the phone.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// What one hand-off runs in the terminal.
struct TermPlan {
  std::string dir;
  std::string sess;
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> unset;
  std::string settings;  // the route's pinned Claude settings file, or ""
  // The words before `claude` that confine it (a strict route), and what ends the
  // confinement's port forwarder once the terminal's claude is gone.
  std::vector<std::string> confine;
  std::function<void()> release;
  std::string script;  // the start script, once written
  std::string claude;  // claude's full path on the server's search path, or ""

  // The plain command: the variables to set, then claude --resume.
  std::string oneLine() const;
  // Removes the settings and script files and ends the confinement.
  void discard();
};

// A single-quoted word for /bin/sh.
std::string shellQuote(std::string_view s);

base::Result<TermPlan> terminalPlan(Manager& m, const std::string& engine, const std::string& dir,
                                    const std::string& sess);
std::string terminalScript(const TermPlan& plan);
// The text /bin/sh runs in the terminal; writes the start script when the plan needs one.
base::Result<std::string> terminalResumeCmd(TermPlan& plan);

// Opens a terminal on the computer that runs `text` with /bin/sh; `byHand` is what a person
// would type instead, for the failure when no terminal can be opened. Replaceable for tests.
using TerminalLauncher = std::function<base::Status(const std::string& text, const std::string& byHand)>;
void setTerminalLauncher(TerminalLauncher fn);  // empty: the standard launcher
base::Status launchTerminal(const std::string& text, const std::string& byHand);

void OpenOnComputer(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId);
// Sessions resumed elsewhere are found by foreignSessionPIDs (lifecycle/replacesession).
void CheckSession(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId);
void TakeoverSession(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
                     const std::string& clientId);

}  // namespace zvt::window
