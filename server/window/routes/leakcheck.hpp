// The leak check of one account: does its traffic leave only through its proxy? The exit
// address through the proxy against the computer's own, what a process started like the
// user's terminal sees (the egress probe), whether direct IPv4, IPv6, UDP and DNS are
// blocked, whether the claude program itself honours the proxy, and whether a browser for
// the proxied sign-in window is there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "server/egress/probe.hpp"
#include "server/egress/upstream.hpp"
#include "server/executor/netroute.hpp"
#include "server/protocol/records.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/routes/proxytest.hpp"

namespace zvt::window::routes {

// The four operations a check is made of; replaced as a whole set (Manager's leak fake).
struct leakSteps {
  std::function<base::Result<geoInfo>(const egress::Upstream&)> exit;
  std::function<base::Result<std::string>()> real;
  std::function<base::Result<egress::ProbeResult>(const std::string& account, const base::Environ& env,
                                                  const executor::NetRoute& route)>
      probe;
  std::function<std::string(const std::string& account, const egress::Upstream& up)> cli;
};

// What the check needs of neighbours it cannot include: the claude usage query (given a
// runner of claude with arguments) and whether a sign-in browser is installed. Installed at
// start-up; empty ones answer "the query failed" and "no browser".
using leakUsageRunner = std::function<base::Result<base::ProcessOutput>(const std::vector<std::string>&)>;
struct LeakHooks {
  std::function<base::Result<std::string>(const leakUsageRunner&)> usage;
  std::function<bool()> loginBrowser;
};
LeakHooks& leakHooks();

// The Manager's fake steps: set, the check starts no process and uses no network.
void setLeakFake(Manager& m, std::optional<leakSteps> steps);

// The request: `account` from the request's proxyRef. Replies "leakReport", then
// broadcasts the routing table.
void CheckLeaks(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& account);
protocol::LeakReport checkLeaks(Manager& m, const std::string& account, const leakSteps& steps);
leakSteps realLeakSteps(Manager& m);

// The executable started as the probe (the running program by default); tests replace it.
std::function<std::string()>& probeExecutable();
base::Result<egress::ProbeResult> runLeakProbe(Manager& m, const std::string& account, const base::Environ& env,
                                               const executor::NetRoute& route);
// The server's SHELL (bash for the gemini platform) when it is an existing zsh or bash.
std::string probeShell(const std::string& platform);
base::Result<egress::ProbeResult> runLeakProbeAs(const std::string& exe, const std::string& shell,
                                                 const base::Environ& env, const executor::NetRoute& route);
// Through a private relay of its own: "ok" when claude's traffic came back through it.
std::string leakCLI(Manager& m, const std::string& account, const egress::Upstream& up);

void noteExit(Manager& m, const std::string& account, const geoInfo& g);
std::vector<std::string> sameExit(Manager& m, const std::string& account, const std::string& ip);

}  // namespace zvt::window::routes
