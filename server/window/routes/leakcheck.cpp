#include "server/window/routes/leakcheck.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <system_error>

#include <boost/url/parse.hpp>

#include "base/mutex.hpp"
#include "base/strings.hpp"
#include "server/egress/relay.hpp"
#include "server/executor/helper.hpp"
#include "server/executor/strict.hpp"
#include "server/window/routes/proxybook.hpp"
#include "server/window/routes/proxyroutes.hpp"
#include "server/window/routes/resolve.hpp"
#include "server/window/routes/routetexts.hpp"

namespace zvt::window::routes {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

struct LeakFake {
  base::Mutex mu;
  std::optional<leakSteps> steps GUARDED_BY(mu);
};

protocol::LeakItem item(std::string key, std::string state, std::string detail = "") {
  return {std::move(key), std::move(state), std::move(detail)};
}

// host:port of a URL as written; empty when it does not parse.
std::string hostPortOf(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return "";
  return std::string(u->encoded_host_and_port());
}

void broadcastTable(Manager& m);

}  // namespace

LeakHooks& leakHooks() {
  static LeakHooks h;
  return h;
}

void setLeakFake(Manager& m, std::optional<leakSteps> steps) {
  auto& f = m.slot<LeakFake>();
  base::MutexLock l(f.mu);
  f.steps = std::move(steps);
}

void CheckLeaks(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& account) {
  static const std::regex kID("^[a-zA-Z0-9_-][a-zA-Z0-9._-]{0,63}$");
  if (!std::regex_match(account, kID)) {
    reply(proxyErrFrame(reqId, base::Error(ErrUnknownScope, ErrUnknownScope.name)));
    return;
  }
  std::optional<leakSteps> steps;
  {
    auto& f = m.slot<LeakFake>();
    base::MutexLock l(f.mu);
    steps = f.steps;
  }
  protocol::Outbound out;
  out.type = "leakReport";
  out.reqId = reqId;
  out.proxyRef = account;
  out.leak = checkLeaks(m, account, steps ? *steps : realLeakSteps(m));
  reply(out);
  broadcastTable(m);
}

protocol::LeakReport checkLeaks(Manager& m, const std::string& account, const leakSteps& steps) {
  protocol::LeakReport rep;
  rep.items.emplace();
  auto& items = *rep.items;
  const executor::NetRoute route = routes::netRoute(m, account);
  if (route.Err) {
    rep.err = "broken";
    return rep;
  }
  const upstreamChoice choice = routes::upstreamFor(m, account);
  if (route.Mode != "proxy" || !choice.up) {
    rep.err = "notProxied";
    return rep;
  }
  const egress::Upstream up = *choice.up;
  rep.strict = !route.Strict.empty();
  if (auto [file, codex] = netOverride(m, account); !file.empty()) {
    items.push_back(item("override", "bad", file));
    return rep;
  }
  const base::Environ env = route.environ();

  // The four steps at once; each hands its one result back, so none waits on another. A step
  // that cannot get a thread runs on this one when its result is asked for.
  auto aside = [](const auto& fn) {
    try {
      return std::async(std::launch::async, fn);
    } catch (const std::system_error&) {
      return std::async(std::launch::deferred, fn);
    }
  };
  auto exitF = aside([&] { return steps.exit(up); });
  auto realF = aside([&] { return steps.real(); });
  auto probeF = aside([&] { return steps.probe(account, env, route); });
  auto cliF = aside([&] { return steps.cli(account, up); });
  base::Result<geoInfo> exitR = exitF.get();
  base::Result<std::string> realR = realF.get();
  base::Result<egress::ProbeResult> probeR = probeF.get();
  std::string cli = cliF.get();

  if (!exitR && cli == "warn") cli = "skip";
  rep.realIp = realR ? *realR : "";

  if (!exitR) {
    rep.err = "proxyDown";
    items.push_back(item("exit", "bad", friendlyProxyError(exitR.error())));
  } else {
    rep.exitIp = exitR->query;
    rep.country = exitR->country;
    rep.city = exitR->city;
    noteExit(m, account, *exitR);
    rep.sameAs = sameExit(m, account, rep.exitIp);
    items.push_back(item("exit", !rep.realIp.empty() && rep.realIp == rep.exitIp ? "warn" : "ok", rep.exitIp));
  }

  if (!probeR) {
    items.push_back(item("probe", "skip"));
    return rep;
  }
  const egress::ProbeResult& pr = *probeR;
  const std::string routeHP = hostPortOf(route.ProxyURL);
  const bool shellOverrode = pr.Shell && (routeHP.empty() || pr.Proxy != routeHP);
  if (shellOverrode) {
    items.push_back(item("shell", "warn", pr.Proxy));
  } else if (pr.Local && !pr.Proxy.empty()) {
    items.push_back(item("env", "ok"));
  } else {
    items.push_back(item("env", "bad", pr.Proxy));
  }
  if (!shellOverrode && !pr.ExitIP.empty() && !rep.exitIp.empty()) {
    const bool v6a = pr.ExitIP.find(':') != std::string::npos, v6b = rep.exitIp.find(':') != std::string::npos;
    if (v6a == v6b && pr.ExitIP != rep.exitIp) items.push_back(item("match", "warn", pr.ExitIP));
  }
  const std::pair<const char*, const std::string*> direct[] = {
      {"direct4", &pr.Direct4}, {"direct6", &pr.Direct6}, {"udp", &pr.UDP}, {"dns", &pr.DNS}};
  for (const auto& [key, value] : direct)
    items.push_back(item(key, *value == "blocked" ? "ok" : rep.strict ? "bad" : "warn"));
  items.push_back(item("cli", cli));
  const bool browser = leakHooks().loginBrowser && leakHooks().loginBrowser();
  items.push_back(item("login", browser ? "ok" : "warn"));
  return rep;
}

leakSteps realLeakSteps(Manager& m) {
  leakSteps s;
  s.exit = [](const egress::Upstream& up) -> base::Result<geoInfo> {
    probeClient c{egress::make_http_transport(up), milliseconds(15'000)};
    auto g = probeEgress(c, exitTable());
    c.transport->CloseIdle();
    if (!g) return base::Fail(whyProxyFailed(g.error(), up));
    return g;
  };
  s.real = []() -> base::Result<std::string> {
    // A transport of its own that never takes a proxy, not even the server's environment's.
    probeClient c{egress::make_http_transport(std::nullopt), milliseconds(12'000)};
    auto g = probeEgress(c, echoTable());
    c.transport->CloseIdle();
    if (!g) return base::Fail(g.error());
    return g->query;
  };
  s.probe = [&m](const std::string& account, const base::Environ& env, const executor::NetRoute& route) {
    return runLeakProbe(m, account, env, route);
  };
  s.cli = [&m](const std::string& account, const egress::Upstream& up) { return leakCLI(m, account, up); };
  return s;
}

// ---- the probe ----

std::function<std::string()>& probeExecutable() {
  static std::function<std::string()> f = []() -> std::string {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
  };
  return f;
}

base::Result<egress::ProbeResult> runLeakProbe(Manager& m, const std::string& account, const base::Environ& env,
                                               const executor::NetRoute& route) {
  const std::string exe = probeExecutable()();
  if (exe.empty() || exe[0] != '/') return base::Failf("cannot find executable path");
  return runLeakProbeAs(exe, probeShell(proxyBookOf(m).platformOf(account)), env, route);
}

std::string probeShell(const std::string& platform) {
  const char* sh = std::getenv("SHELL");
  std::string path = platform == "gemini" ? "/bin/bash" : sh ? sh : "";
  if (path.empty() || path[0] != '/') return "";
  const std::string base = std::filesystem::path(path).filename().string();
  if (base != "zsh" && base != "bash") return "";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return "";
  return path;
}

namespace {

base::Result<egress::ProbeResult> probeRun(const base::Context& ctx, std::vector<std::string> argv,
                                           const base::Environ& env, const executor::NetRoute& route) {
  base::ProcessSpec invocation;
  std::function<void()> release = [] {};
  if (!route.Strict.empty()) {
    auto c = ZVT_TRY(executor::Confine(route.Strict, env, ""));
    auto found = ZVT_TRY(base::look_path(argv[0]));
    argv[0] = found;
    argv.insert(argv.begin(), c.prefix.begin(), c.prefix.end());
    release = std::move(c.release);
  }
  invocation.argv = std::move(argv);
  invocation.env = env;
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Pipe;
  invocation.err = base::Stdio::Null;
  invocation.new_process_group = true;
  auto out = base::run_process(ctx, invocation);
  release();
  if (!out) return base::Fail(out.error());
  if (!out->status.ok()) return base::Failf("the probe ended with status {}", out->status.code);
  return egress::probeFromOutput(out->out);
}

}  // namespace

base::Result<egress::ProbeResult> runLeakProbeAs(const std::string& exe, const std::string& shell,
                                                 const base::Environ& env, const executor::NetRoute& route) {
  auto [ctx, cancel] = base::Context::Background().with_timeout(seconds(40));
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  if (!shell.empty()) {
    // The script and the paths go as positional arguments only: nothing is spliced into it.
    auto r = probeRun(ctx,
                      {shell, "-c", "[ -r \"$2\" ] && . \"$2\"; exec \"$0\" \"$1\"", exe, "__egress_probe",
                       route.EnvFile},
                      env, route);
    if (r) {
      r->Shell = true;
      return r;
    }
  }
  return probeRun(ctx, {exe, "__egress_probe"}, env, route);
}

// ---- claude itself ----

std::string leakCLI(Manager& m, const std::string& account, const egress::Upstream& up) {
  auto& book = proxyBookOf(m);
  if (!strictProbe()() || m.accounts.accountKind(account) != "claude" || book.platformOf(account) != "claude")
    return "skip";
  auto relay = egress::NewRelay(false);
  if (!relay) return "skip";
  struct Close {
    std::shared_ptr<egress::Relay> r;
    ~Close() { r->Close(); }
  } closer{*relay};
  (*relay)->Set(up);
  std::string bookDir;
  {
    base::MutexLock l(book.mu);
    if (!book.path.empty()) bookDir = std::filesystem::path(book.path).parent_path().string();
  }
  executor::NetRoute route;
  route.Mode = "proxy";
  route.ProxyURL = (*relay)->URL();
  route.Strict = executor::StrictProfile({(*relay)->Port()}, bookDir, {});
  base::Environ env = route.environ();
  // The token reaches claude only through its environment.
  if (const std::string token = m.accounts.accountToken(account); !token.empty()) env.set("CLAUDE_CODE_OAUTH_TOKEN", token);
  const std::string dir = m.accounts.accountDirFor(account);

  auto [ctx, cancel] = base::Context::Background().with_timeout(seconds(40));
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  base::Result<std::string> out = base::Failf("the usage query is not available");
  if (auto& usage = leakHooks().usage) {
    out = usage([&](const std::vector<std::string>& args) -> base::Result<base::ProcessOutput> {
      auto h = executor::routeCmd(env, dir, "claude", route, args);
      if (!h) return base::Fail(h.error());
      return h->run(ctx);
    });
  }
  if ((*relay)->Stats().DownBytes > 0) return "ok";
  if (!out || base::trim_space(*out).empty()) return "skip";
  return "warn";
}

// ---- what the book keeps of it ----

void noteExit(Manager& m, const std::string& account, const geoInfo& g) {
  auto& b = proxyBookOf(m);
  base::MutexLock l(b.mu);
  routePick p = b.pickLocked(account);
  if (p.err || p.mode != "proxy") return;
  protocol::ProxyTestResult r;
  r.ok = true;
  r.ip = g.query;
  r.country = g.countryCode;
  r.countryName = g.country;
  r.city = g.city;
  r.tz = g.timezone;
  r.isp = g.isp;
  r.org = g.org;
  r.asn = g.as;
  if (auto it = b.tests.find(p.proxy.id); it != b.tests.end()) {
    r.latencyMs = it->second.result.latencyMs;
    r.conn = it->second.result.conn;
  }
  const auto ms = std::chrono::duration_cast<milliseconds>(m.now().time_since_epoch()).count();
  b.tests[p.proxy.id] = {ms, std::move(r)};
}

namespace {

void broadcastTable(Manager& m) {
  protocol::Outbound f;
  f.type = "proxyRoutes";
  f.proxyRoutes = proxyRoutes(m);
  m.broadcast(std::move(f));
}

}  // namespace

std::vector<std::string> sameExit(Manager& m, const std::string& account, const std::string& ip) {
  const std::vector<std::string> ids = routedIDs(m);
  std::vector<std::string> out;
  auto& b = proxyBookOf(m);
  base::MutexLock l(b.mu);
  for (const auto& id : ids) {
    if (id == account) continue;
    routePick p = b.pickLocked(id);
    if (p.err || p.mode != "proxy") continue;
    auto it = b.tests.find(p.proxy.id);
    if (it != b.tests.end() && it->second.result.ip == ip) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zvt::window::routes
