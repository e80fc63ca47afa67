// The leak check: reports built from stand-in steps (every branch of the item list), the
// probe run through the user's shell and without it, and whole checks through a real
// tinyproxy, or a VMess node on Debian's v2ray, with the real probe program and a stand-in
// claude.
#include "server/window/routes/leakcheck.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/egress/test_proxies.hpp"
#include "server/egress/xray_pool.hpp"
#include "server/executor/strict.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/routes/resolve.hpp"
#include "testing/httpfake/http_fake.hpp"

namespace zvt::window::routes {
namespace {

namespace et = egress::testing;
using zvt::testing::HttpFake;
using zvt::testing::HttpRequest;
using zvt::testing::HttpResponse;

// Holds an environment variable at a value for the object's lifetime. Objects in nested scopes
// unwind innermost first, so an inner SHELL gives back the outer one. The environment belongs to
// the whole process, so the change is seen by other threads and by children started meanwhile.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const std::string& v) : name(std::move(n)) {
    // Copied into a string before setenv runs, because the pointer from getenv may stop being
    // valid once the variable changes.
    if (const char* o = std::getenv(name.c_str())) old = o;
    ::setenv(name.c_str(), v.c_str(), 1);
  }
  // An empty `old` means the variable was not set at all, which differs from set but empty, so it
  // is removed rather than set to "".
  ~EnvVar() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// A Manager over a temporary directory, with the process-wide hooks saved around it. `dir` is
// declared before `m`, so the Manager is destroyed before its directory goes. Create it before
// replacing any of the saved hooks; otherwise the replacements are what gets saved and put back.
struct Home {
  testutil::TempDir dir;
  std::unique_ptr<Manager> m;
  std::function<bool()> savedProbe = strictProbe();
  std::function<base::Result<portSurvey>()> savedLook = lookAroundHook();
  LeakHooks savedHooks = leakHooks();
  explicit Home(const std::string& proxies) {
    window::installBookHooks();
    testutil::writeText(dir.file("proxies.json"), proxies, 0600);
    m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background());
    std::lock_guard l(m->accounts.mu);
    // The cases depend on this list: claude-9 is absent and comes back "broken", while plain
    // "claude" needs no entry here and comes back "notProxied". The accounts lock taken above is
    // still held for syncAccountKindsLocked.
    m->accounts.instancesList = {{.ID = "claude-2"}, {.ID = "claude-3"}, {.ID = "claude-4"}};
    syncAccountKindsLocked(*m);
  }
  ~Home() {
    strictProbe() = savedProbe;
    lookAroundHook() = savedLook;
    leakHooks() = savedHooks;
  }
  // Sends one request and returns the last frame replied. The callback writes to a local by
  // reference, so this works only because the reply arrives before CheckLeaks returns. Without a
  // reply the result would be a default frame, which the type checks of the callers catch.
  protocol::Outbound ask(const std::string& id) {
    protocol::Outbound got;
    CheckLeaks(*m, [&](const protocol::Outbound& f) { got = f; }, "r9", id);
    return got;
  }
};

std::vector<std::string> keysOf(const protocol::LeakReport& r) {
  std::vector<std::string> out;
  for (auto& i : *r.items) out.push_back(i.key + ":" + i.state + (i.detail.empty() ? "" : "=" + i.detail));
  return out;
}

// Platform claude is direct, so the plain account has nothing to check, while claude-2 and
// claude-3 override that with the same proxy, which makes them share an exit. Only claude-3 is
// strict. With fake steps nothing has to listen on port 3128.
const char* kBook =
    R"({"version":1,"proxies":[{"id":"pa","scheme":"http","host":"127.0.0.1","port":3128}],)"
    R"("default":{"mode":"off"},"platforms":{"claude":{"mode":"direct"}},)"
    R"("accounts":{"claude-2":{"mode":"proxy","proxyId":"pa"},"claude-3":{"mode":"proxy","proxyId":"pa"}},)"
    R"("strict":{"claude-3":true}})";

// Steps that answer what a case sets, counting their calls.
struct Fake {
  // The defaults describe a healthy account: the exit differs from the computer's own address and
  // claude honours the proxy. `probe` has no default and must be set before a check that reaches
  // it, since calling an empty std::function throws.
  base::Result<geoInfo> exit = geoInfo{.query = "203.0.113.7", .country = "Japan", .countryCode = "JP", .city = "Tokyo"};
  base::Result<std::string> real = std::string("198.51.100.1");
  std::function<base::Result<egress::ProbeResult>(const executor::NetRoute&)> probe;
  std::string cli = "ok";
  // The lambdas hold `this` and read the fields when called, so a field changed after steps()
  // still counts, and the Fake has to outlive each check that uses them.
  leakSteps steps() {
    leakSteps s;
    s.exit = [this](const egress::Upstream&) { return exit; };
    s.real = [this] { return real; };
    s.probe = [this](const std::string&, const base::Environ&, const executor::NetRoute& r) { return probe(r); };
    s.cli = [this](const std::string&, const egress::Upstream&) { return cli; };
    return s;
  }
};

// What a probe run through the shell sees when the account's environment held.
egress::ProbeResult cleanProbe(const executor::NetRoute& r) {
  // Fields left alone matter too: with no ExitIP there is nothing to match against the exit, and
  // the empty direct, UDP and DNS results are expected to be reported as "ok".
  egress::ProbeResult p;
  auto at = r.ProxyURL.find('@');
  p.Proxy = r.ProxyURL.substr(at + 1);
  p.Local = true;
  p.Shell = true;
  return p;
}

TEST(LeakCheck, ReportsFromStandInSteps) {
  Home h(kBook);
  // This hook and the next two get fixed answers so that the reports do not depend on the machine
  // the test runs on.
  strictProbe() = [] { return true; };
  lookAroundHook() = [] { return base::Result<portSurvey>(portSurvey{}); };
  leakHooks().loginBrowser = [] { return true; };
  struct Case {
    const char* what;
    const char* account;
    std::function<void(Fake&)> set;
    std::vector<std::string> items;
    std::string err;
  };
  // The six items that close a report when the probe ran and found nothing open. `with` puts them
  // after the items a case is about; cases that change one of the six spell out the whole list.
  const std::string tail[] = {"direct4:ok", "direct6:ok", "udp:ok", "dns:ok", "cli:ok", "login:ok"};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), std::begin(tail), std::end(tail));
    return head;
  };
  // Each list is compared whole and in order, so an extra item fails as surely as a missing one. A
  // failed probe cuts the list to the exit and "probe:skip", while an account that is direct or
  // unknown gets an empty list and only an err.
  const Case cases[] = {
      {"clean", "claude-2", [](Fake&) {}, with({"exit:ok=203.0.113.7", "env:ok"}), ""},
      {"exit is the computer's own address", "claude-2", [](Fake& f) { f.real = std::string("203.0.113.7"); },
       with({"exit:warn=203.0.113.7", "env:ok"}), ""},
      {"no own address", "claude-2", [](Fake& f) { f.real = base::Failf("offline"); },
       with({"exit:ok=203.0.113.7", "env:ok"}), ""},
      {"the shell put its own proxy in", "claude-2",
       [](Fake& f) {
         f.probe = [](const executor::NetRoute& r) {
           auto p = cleanProbe(r);
           // A proxy other than the route's turns the "env" item into "shell:warn", with the
           // foreign address as its detail.
           p.Proxy = "127.0.0.1:7890";
           p.ExitIP = "203.0.113.8";
           return base::Result<egress::ProbeResult>(p);
         };
       },
       with({"exit:ok=203.0.113.7", "shell:warn=127.0.0.1:7890"}), ""},
      {"the probe left elsewhere", "claude-2",
       [](Fake& f) {
         f.probe = [](const executor::NetRoute& r) {
           auto p = cleanProbe(r);
           // Here the proxy is the right one and both addresses are IPv4, so .8 against .7 adds a
           // "match:warn" between "env" and "direct4".
           p.ExitIP = "203.0.113.8";
           return base::Result<egress::ProbeResult>(p);
         };
       },
       with({"exit:ok=203.0.113.7", "env:ok", "match:warn=203.0.113.8"}), ""},
      {"another family is no mismatch", "claude-2",
       [](Fake& f) {
         f.probe = [](const executor::NetRoute& r) {
           auto p = cleanProbe(r);
           // An IPv6 address cannot be compared with the IPv4 exit, since one proxy may leave by
           // either, so no "match" item appears.
           p.ExitIP = "2001:db8::1";
           return base::Result<egress::ProbeResult>(p);
         };
       },
       with({"exit:ok=203.0.113.7", "env:ok"}), ""},
      {"no proxy in the environment", "claude-2",
       [](Fake& f) {
         f.probe = [](const executor::NetRoute&) {
           // An empty Proxy means the account's environment never reached the process, which is
           // "env:bad" even on an account that is not strict.
           egress::ProbeResult p;
           // On claude-2, which is not strict, open UDP is only a warning; the next case finds the
           // same on claude-3 and expects "bad".
           p.UDP = "open";
           return base::Result<egress::ProbeResult>(p);
         };
       },
       {"exit:ok=203.0.113.7", "env:bad", "direct4:ok", "direct6:ok", "udp:warn", "dns:ok", "cli:ok", "login:ok"}, ""},
      {"strict: what gets through is bad", "claude-3",
       [](Fake& f) {
         f.probe = [](const executor::NetRoute& r) {
           auto p = cleanProbe(r);
           p.UDP = p.DNS = "open";
           return base::Result<egress::ProbeResult>(p);
         };
       },
       {"exit:ok=203.0.113.7", "env:ok", "direct4:ok", "direct6:ok", "udp:bad", "dns:bad", "cli:ok", "login:ok"}, ""},
      {"proxy down", "claude-2",
       [](Fake& f) {
         // The dial error's kind picks the sentence shown as detail, and the raw "connection
         // refused" does not appear. The report's err becomes "proxyDown".
         f.exit = base::Fail(egress::DialError{&egress::ErrUnreachable, "connection refused"}.error());
         // Set to "warn" to show that the answer is not passed on: with the proxy down, claude's
         // failure says nothing about whether it honours the proxy, so "cli:skip" is expected.
         f.cli = "warn";
       },
       {"exit:bad=Nothing is listening at that address — is the proxy running, and is the port right?", "env:ok",
        "direct4:ok", "direct6:ok", "udp:ok", "dns:ok", "cli:skip", "login:ok"},
       "proxyDown"},
      {"the probe failed", "claude-2",
       [](Fake& f) { f.probe = [](const executor::NetRoute&) { return base::Result<egress::ProbeResult>(base::Failf("x")); }; },
       {"exit:ok=203.0.113.7", "probe:skip"}, ""},
      {"a direct account", "claude", [](Fake&) {}, {}, "notProxied"},
      {"an account that is not registered", "claude-9", [](Fake&) {}, {}, "broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fake f;
    // Installed before c.set so that a case can replace it. The steps are then handed over anew in
    // each round, because those of the round before point into a Fake that is gone.
    f.probe = [](const executor::NetRoute& r) { return base::Result<egress::ProbeResult>(cleanProbe(r)); };
    c.set(f);
    setLeakFake(*h.m, f.steps());
    auto out = h.ask(c.account);
    EXPECT_EQ(out.type, "leakReport");
    EXPECT_EQ(out.reqId, "r9");
    EXPECT_EQ(out.proxyRef, c.account);
    // `items` has to be present even when the list is empty, as it is for "notProxied" and
    // "broken"; keysOf relies on that.
    ASSERT_TRUE(out.leak && out.leak->items);
    EXPECT_EQ(keysOf(*out.leak), c.items);
    EXPECT_EQ(out.leak->err, c.err);
    EXPECT_EQ(out.leak->strict, std::string(c.account) == "claude-3");
  }
}

TEST(LeakCheck, EveryReportIsFollowedByTheTable) {
  Home h(kBook);
  std::vector<std::string> order;
  std::mutex mu;
  // Other broadcasts are ignored; only a "proxyRoutes" frame that carries a table counts. Both
  // callbacks append to `order`, hence the shared mutex.
  auto sub = h.m->Subscribe(SendFn([&](const protocol::Outbound& f) {
    std::lock_guard l(mu);
    if (f.type == "proxyRoutes" && f.proxyRoutes) order.push_back("table");
  }));
  Fake f;
  f.probe = [](const executor::NetRoute& r) { return base::Result<egress::ProbeResult>(cleanProbe(r)); };
  setLeakFake(*h.m, f.steps());
  // One account gets a full report and the other only an err, to show that the early way out also
  // replies first and broadcasts after.
  for (const char* id : {"claude-2", "claude"}) {
    CheckLeaks(*h.m, [&](const protocol::Outbound& o) {
      std::lock_guard l(mu);
      order.push_back(o.type);
    }, "r", id);
  }
  // Ends the subscription first, because `order` is read below without the mutex.
  sub.unsubscribe();
  EXPECT_EQ(order, (std::vector<std::string>{"leakReport", "table", "leakReport", "table"}));
}

TEST(LeakCheck, ExitIsKeptAsTheProxysTestAndSharedExitsAreNamed) {
  Home h(kBook);
  {
    // Plants an earlier test result for the proxy, with a latency and one connection the leak
    // check does not measure. The block gives up the book's lock before the check, which updates
    // this same entry.
    auto& b = proxyBookOf(*h.m);
    base::MutexLock l(b.mu);
    protocol::ProxyTestResult old;
    old.ok = true;
    old.latencyMs = 321;
    old.conn.emplace_back();
    old.conn.back().name = "Google";
    b.tests["pa"] = {1, old};
  }
  Fake f;
  f.probe = [](const executor::NetRoute& r) { return base::Result<egress::ProbeResult>(cleanProbe(r)); };
  setLeakFake(*h.m, f.steps());
  auto out = h.ask("claude-2");
  ASSERT_TRUE(out.leak);
  EXPECT_EQ(out.leak->exitIp, "203.0.113.7");
  EXPECT_EQ(out.leak->realIp, "198.51.100.1");
  EXPECT_EQ(out.leak->country, "Japan");
  EXPECT_EQ(out.leak->city, "Tokyo");
  // claude-3 is named because it uses the same proxy; the account asked about is left out, and so
  // is claude-4, which has no proxy.
  EXPECT_EQ(out.leak->sameAs, std::vector<std::string>{"claude-3"});
  auto& b = proxyBookOf(*h.m);
  base::MutexLock l(b.mu);
  // The check merges into the earlier result: address and country are new, while latency 321 and
  // the connection survive. `country` takes the code "JP" here, whereas the report's field of that
  // name holds "Japan".
  const auto& kept = b.tests["pa"].result;
  EXPECT_EQ(kept.ip, "203.0.113.7");
  EXPECT_EQ(kept.country, "JP");
  EXPECT_EQ(kept.countryName, "Japan");
  EXPECT_EQ(kept.latencyMs, 321);
  ASSERT_EQ(kept.conn.size(), 1u);
}

TEST(LeakCheck, RefusesIdsThatAreNoAccountIds) {
  Home h(kBook);
  Fake f;
  int calls = 0;
  leakSteps s = f.steps();
  // Wraps the exit step only to count its calls; a refused id must not get as far as using the
  // network.
  s.exit = [&](const egress::Upstream&) {
    ++calls;
    return f.exit;
  };
  setLeakFake(*h.m, s);
  // A leading dot, an empty id, one of 65 characters and one with a slash. Each gets an "error"
  // frame with the request's id and no report, unlike a well-formed unknown id, which gets a
  // report saying "broken".
  for (const std::string& id : {std::string(".x"), std::string(""), std::string(65, 'a'), std::string("a/b")}) {
    SCOPED_TRACE(id);
    auto out = h.ask(id);
    EXPECT_EQ(out.type, "error");
    EXPECT_EQ(out.reqId, "r9");
    EXPECT_EQ(out.MsgKey, "不认识要改的是哪一个");
    EXPECT_FALSE(out.leak);
  }
  EXPECT_EQ(calls, 0);
}

TEST(LeakProbe, ShellPicksAndTheDirectFallBack) {
  EnvVar shell("SHELL", "/bin/bash");
  EXPECT_EQ(probeShell("claude"), "/bin/bash");
  EXPECT_EQ(probeShell("gemini"), "/bin/bash");
  {
    // /bin/sh exists but is neither zsh nor bash, so claude gets no shell. The gemini platform
    // does not look at SHELL and still gets bash.
    EnvVar sh("SHELL", "/bin/sh");
    EXPECT_EQ(probeShell("claude"), "");
    EXPECT_EQ(probeShell("gemini"), "/bin/bash");
  }
  {
    EnvVar fish("SHELL", "bash");
    EXPECT_EQ(probeShell("claude"), "") << "not an absolute path";
  }
  {
    // The name ends in zsh, but no such file exists.
    EnvVar gone("SHELL", "/no/such/zsh");
    EXPECT_EQ(probeShell("claude"), "");
  }

  testutil::TempDir dir;
  // The account's environment file as the shell sources it; the user's own start-up text
  // printed before the line does no harm.
  const std::string envFile = dir.file("net-env-claude-2.sh");
  // The file says port 7890 and the route's URL says 54321, so the proxy the probe reports tells
  // which way it was started: through a shell that sourced the file, or directly.
  testutil::writeText(envFile, "echo 'hello from the profile'\nexport HTTPS_PROXY=http://127.0.0.1:7890\n", 0600);
  executor::NetRoute route;
  route.Mode = "proxy";
  route.ProxyURL = "http://zvt:t@127.0.0.1:54321";
  route.EnvFile = envFile;
  base::Environ env = route.environ();
  // Loopback targets on port 1 and a name under the reserved .invalid domain keep the attempts on
  // this machine and let them fail fast.
  env.set("ZVT_NET_DIRECT4", "127.0.0.1:1");
  env.set("ZVT_NET_DIRECT6", "[::1]:1");
  env.set("ZVT_NET_UDP", "127.0.0.1:1");
  env.set("ZVT_NET_NAME", "name.invalid");
  env.set("ZVT_NET_ECHO", "http://127.0.0.1:1/");
  auto viaShell = runLeakProbeAs(ZVT_PROBE_MAIN, "/bin/bash", env, route);
  ASSERT_TRUE(viaShell) << viaShell.error().message();
  EXPECT_TRUE(viaShell->Shell);
  EXPECT_EQ(viaShell->Proxy, "127.0.0.1:7890");
  EXPECT_EQ(viaShell->Direct4, "blocked");

  // A shell that fails: the probe runs once more, directly, with the route's environment.
  testutil::writeText(dir.file("badshell"), "#!/bin/sh\nexit 3\n", 0755);
  // The script exits with 3 without starting the probe, so the only result can come from the
  // direct run. That run has not sourced the file and therefore shows 54321.
  auto direct = runLeakProbeAs(ZVT_PROBE_MAIN, dir.file("badshell"), env, route);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_FALSE(direct->Shell);
  EXPECT_EQ(direct->Proxy, "127.0.0.1:54321");
  EXPECT_TRUE(direct->Local);

  // Paths with quotes and blanks reach the probe as they are.
  const std::string odd = dir.file("it's a \"file\" $(touch pwned).sh");
  // If the path were pasted into the shell's command line unquoted, its quotes would break the
  // command and the $(...) part would create a file named pwned. Port 7000 proves that this very
  // file was sourced.
  testutil::writeText(odd, "export HTTPS_PROXY=http://127.0.0.1:7000\n", 0600);
  route.EnvFile = odd;
  auto quoted = runLeakProbeAs(ZVT_PROBE_MAIN, "/bin/bash", env, route);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->Proxy, "127.0.0.1:7000");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  // With an empty shell the program is started directly, and one that cannot be started gives an
  // error rather than an empty result.
  EXPECT_FALSE(runLeakProbeAs("/no/such/program", "", env, route));
}

TEST(LeakProbe, OnAStrictRouteTheProbeRunsConfined) {
  executor::SetConfineHelper(ZVT_PROBE_MAIN);
  // Clears the process-wide helper on each way out, including the skip below and a failed ASSERT,
  // so that later tests do not inherit it.
  struct Unset {
    ~Unset() { executor::SetConfineHelper(""); }
  } unset;
  if (!executor::StrictAvailable()) GTEST_SKIP() << executor::StrictUnavailableReason();
  int open = 0;
  // A real listener, so a direct connection can succeed. Against a closed port, "blocked" would
  // prove nothing about confinement.
  int fd = et::listen_loopback(open);
  executor::NetRoute route;
  route.Mode = "proxy";
  route.ProxyURL = "http://zvt:t@127.0.0.1:" + std::to_string(et::free_port());
  base::Environ env = route.environ();
  env.set("ZVT_NET_DIRECT4", "127.0.0.1:" + std::to_string(open));
  env.set("ZVT_NET_NAME", "localhost");
  env.set("ZVT_NET_ECHO", "http://127.0.0.1:1/");
  // The unconfined run comes first as the control: same shell, same environment, same port, and
  // the answer must be "open".
  auto plain = runLeakProbeAs(ZVT_PROBE_MAIN, "/bin/bash", env, route);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Direct4, "open");
  // The profile is not told of the listener's port, and it is the only thing changed between the
  // two runs, so the "blocked" below is its doing.
  route.Strict = executor::StrictProfile({}, "", {});
  auto confined = runLeakProbeAs(ZVT_PROBE_MAIN, "/bin/bash", env, route);
  ::close(fd);
  ASSERT_TRUE(confined) << confined.error().message();
  EXPECT_TRUE(confined->Shell);
  EXPECT_EQ(confined->Direct4, "blocked") << "a port the profile does not allow";
}

// ---- through a real proxy ----

// A stand-in claude: asked for its usage, it makes one CONNECT through HTTPS_PROXY (curl)
// and answers the usage text; it notes whether its token came in the environment or argv.
void writeFakeClaude(const std::string& bin, const std::string& target, const std::string& notes) {
  std::filesystem::create_directories(bin);
  // Both paths are pasted between single quotes and must not contain one. A failed fetch ends the
  // script with 7 before the usage line is printed, so a dead proxy shows up as a failed query.
  // curl's -k accepts the test server's certificate.
  testutil::writeText(bin + "/claude",
                      "#!/bin/sh\n"
                      "echo \"args: $*\" >> '" + notes + "'\n"
                      "echo \"token: ${CLAUDE_CODE_OAUTH_TOKEN}\" >> '" + notes + "'\n"
                      "page=$(curl -sSk --max-time 10 '" + target + "' 2>> '" + notes + "') || exit 7\n"
                      "echo 'Current session: 3% used'\n",
                      0755);
}

// A small network on loopback: an HTTP server, TLS in front of it, and a proxy. Members are built
// in the order declared and later ones use earlier ones (fake's port, then tls, then base, then
// the variables), so the order must stay.
struct World {
  std::string dir = et::pki();
  HttpFake fake{[](const HttpRequest& r) -> HttpResponse {
    if (r.target == "/json") return {200, R"({"ip":"198.51.100.4","city":"Frankfurt","country":"DE"})", "application/json"};
    if (r.target == "/ip") return {200, "198.51.100.4\n"};  // what the probe's echo sees through the proxy
    if (r.target == "/real") return {200, "192.0.2.55\n"};
    return {500, "?"};
  }};
  et::Daemon tls = et::start_stunnel(dir, "api", fake.port());
  std::string base = "https://api.example.test:" + std::to_string(tls.port());
  // Two geo sources separated by a blank. The server answers 500 for the first, so a check that
  // ends with an exit address has moved on to the second.
  EnvVar geo{"ZVT_NET_GEO", base + "/who/ " + base + "/json"};
  EnvVar echo{"ZVT_NET_ECHO", base + "/ip"};
  EnvVar real{"ZVT_NET_REAL_ECHO", fake.url() + "/real"};
  EnvVar why{"ZVT_NET_WHY_HOST", "api.example.test:" + std::to_string(tls.port())};
  // A port nobody listens on, so direct attempts are refused without leaving the machine.
  EnvVar d4{"ZVT_NET_DIRECT4", "127.0.0.1:" + std::to_string(et::free_port())};
  EnvVar d6{"ZVT_NET_DIRECT6", "[::1]:" + std::to_string(et::free_port())};
  EnvVar udp{"ZVT_NET_UDP", "127.0.0.1:9"};
  EnvVar name{"ZVT_NET_NAME", "name.invalid"};
  EnvVar shell{"SHELL", "/bin/bash"};
  // The proxy gets a hosts file of its own for api.example.test, a name under the reserved .test
  // domain that public DNS does not resolve.
  et::Daemon proxy = [this] {
    et::TinyproxyOptions o;
    o.hosts_file = et::hosts_file();
    return et::start_tinyproxy(dir, o);
  }();
  std::string book() const {
    return R"({"version":1,"proxies":[{"id":"pt","scheme":"http","host":"127.0.0.1","port":)" +
           std::to_string(proxy.port()) +
           R"(}],"default":{"mode":"off"},"platforms":{"claude":{"mode":"direct"}},)"
           R"("accounts":{"claude-2":{"mode":"proxy","proxyId":"pt"}}})";
  }
};

// The built probe and a stand-in claude on PATH whose usage call answers through the account's route.
struct RealProbe {
  testutil::TempDir bin;
  EnvVar path;
  // The new directory goes in front so that its claude is found first, while the old PATH stays
  // behind it because the script needs curl. `bin` is declared before `path`, whose initialiser
  // uses it.
  explicit RealProbe(const World& w) : path{"PATH", bin.file("bin") + ":" + std::string(std::getenv("PATH"))} {
    writeFakeClaude(bin.file("bin"), w.base + "/json", bin.file("notes"));
    // Keeps apart a claude that could not be started and one that ended badly; both become errors,
    // the latter as "exit 7" when the fetch failed.
    leakHooks().usage = [](const leakUsageRunner& run) -> base::Result<std::string> {
      auto out = run({"-p", "/usage"});
      if (!out) return base::Fail(out.error());
      if (!out->status.ok()) return base::Failf("exit {}", out->status.code);
      return out->out;
    };
    probeExecutable() = [] { return std::string(ZVT_PROBE_MAIN); };
    leakHooks().loginBrowser = [] { return false; };
  }
};

TEST(LeakCheckReal, ThroughTinyproxyWithTheRealProbe) {
  executor::SetConfineHelper(ZVT_PROBE_MAIN);
  struct Unset {
    ~Unset() { executor::SetConfineHelper(""); }
  } unset;
  World w;
  Home h(w.book());
  // Made after Home, which has by then saved the hooks this replaces and will put them back.
  RealProbe probe(w);
  // Calls the check itself, so there is no reply and no broadcast here, only the report.
  auto rep = checkLeaks(*h.m, "claude-2", realLeakSteps(*h.m));
  EXPECT_EQ(rep.err, "");
  EXPECT_EQ(rep.exitIp, "198.51.100.4");
  EXPECT_EQ(rep.realIp, "192.0.2.55");
  // The geo answer holds just the code "DE" and no country name, so the code is what the report
  // shows.
  EXPECT_EQ(rep.country, "DE");
  // claude is checked only where processes can be confined.
  const std::string cli = executor::StrictAvailable() ? "cli:ok" : "cli:skip";
  EXPECT_EQ(keysOf(rep), (std::vector<std::string>{"exit:ok=198.51.100.4", "env:ok", "direct4:ok", "direct6:ok",
                                                    "udp:ok", "dns:ok", cli, "login:warn"}));

  // The geo source answering the computer's own address.
  EnvVar same{"ZVT_NET_REAL_ECHO", w.fake.url() + "/ip"};
  EXPECT_EQ(keysOf(checkLeaks(*h.m, "claude-2", realLeakSteps(*h.m)))[0], "exit:warn=198.51.100.4");
}

TEST(LeakCheckReal, ProxyDown) {
  World w;
  Home h(w.book());
  probeExecutable() = [] { return std::string(ZVT_PROBE_MAIN); };
  {
    // Changes the port in the loaded book and applies it under the book's lock. The proxy itself
    // keeps running on its old port, so only the address is wrong.
    auto& b = proxyBookOf(*h.m);
    base::MutexLock l(b.mu);
    b.data.proxies[0].port = et::free_port();
    b.applyLocked();
  }
  auto rep = checkLeaks(*h.m, "claude-2", realLeakSteps(*h.m));
  EXPECT_EQ(rep.err, "proxyDown");
  ASSERT_FALSE(rep.items->empty());
  // Only the first item is checked; no claude or sign-in browser is set up here, so the rest may
  // vary with the machine.
  EXPECT_EQ(rep.items->front().key, "exit");
  EXPECT_EQ(rep.items->front().state, "bad");
  EXPECT_EQ(rep.items->front().detail,
            "Nothing is listening at that address — is the proxy running, and is the port right?");
}

TEST(LeakCheckReal, ClaudeItselfThroughAPrivateRelay) {
  executor::SetConfineHelper(ZVT_PROBE_MAIN);
  struct Unset {
    ~Unset() { executor::SetConfineHelper(""); }
  } unset;
  if (!executor::StrictAvailable()) GTEST_SKIP() << executor::StrictUnavailableReason();
  World w;
  Home h(w.book());
  testutil::TempDir bin;
  const std::string notes = bin.file("notes");
  writeFakeClaude(bin.file("bin"), w.base + "/json", notes);
  EnvVar path{"PATH", bin.file("bin") + ":" + std::string(std::getenv("PATH"))};
  {
    // The token has to reach claude through its environment; the notes written by the script show
    // below where it turned up.
    std::lock_guard l(h.m->accounts.mu);
    h.m->accounts.instancesList[0].Token = "oauth-secret-token";
  }
  int asked = 0;
  leakHooks().usage = [&](const leakUsageRunner& run) -> base::Result<std::string> {
    ++asked;
    auto out = run({"-p", "/usage", "--output-format", "text"});
    if (!out) return base::Fail(out.error());
    if (!out->status.ok()) return base::Failf("exit {}", out->status.code);
    return out->out;
  };
  // Handed to leakCLI directly, so the account's entry in the book does not decide which proxy is
  // used.
  egress::Upstream up{.Scheme = "http", .Host = "127.0.0.1", .Port = w.proxy.port()};
  EXPECT_EQ(leakCLI(*h.m, "claude-2", up), "ok");
  EXPECT_EQ(asked, 1);
  const std::string said = et::slurp(notes);
  EXPECT_NE(said.find("token: oauth-secret-token"), std::string::npos) << said;
  // Goes through each "args:" line up to its newline. The "token:" lines are left out, since the
  // token belongs there.
  for (size_t at = said.find("args:"); at != std::string::npos; at = said.find("args:", at + 1))
    EXPECT_EQ(said.substr(at, said.find('\n', at) - at).find("oauth"), std::string::npos) << "never in the arguments";

  // Through a proxy that does not answer, claude's query fails: nothing to judge.
  egress::Upstream down{.Scheme = "http", .Host = "127.0.0.1", .Port = et::free_port()};
  // curl fails, the script exits with 7 and the usage hook returns an error, which gives "skip"
  // and not a warning.
  EXPECT_EQ(leakCLI(*h.m, "claude-2", down), "skip");
  // Not a claude account: nothing is run.
  EXPECT_EQ(leakCLI(*h.m, "codex", up), "skip");
  // One query for the working proxy and one for the dead one; codex added none.
  EXPECT_EQ(asked, 2);
}


// The same check for an account on a VMess node carried by Debian's v2ray, which a build
// without pins finds through dpkg's records; a second v2ray serves the node and knows
// api.example.test.
TEST(LeakCheckReal, ThroughAVMessNodeOnThePackagedCore) {
  if (::access("/usr/bin/v2ray", X_OK) != 0 || !std::filesystem::exists("/var/lib/dpkg/info/v2ray.list"))
    GTEST_SKIP() << "v2ray is not installed";
  executor::SetConfineHelper(ZVT_PROBE_MAIN);
  // Also takes the pool out of the process-wide slot, so that later tests do not run on it.
  struct Unset {
    ~Unset() {
      executor::SetConfineHelper("");
      egress::setPoolForTest(nullptr);
    }
  } unset;
  World w;
  testutil::TempDir home;
  auto pool = std::make_shared<egress::xrayPool>(egress::xrayOptions{.dpkg_dir = "/var/lib/dpkg"},
                                                 egress::xrayAssets{}, std::vector<std::string>{});
  pool->SetNodeHome(home.path());
  egress::setPoolForTest(pool);
  // The serving v2ray and the account's node must carry the same id, or the node refuses the
  // connection.
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const int port = et::free_port();
  const std::string conf = home.file("node.json");
  // IPv4 only: the hosts entry also yields ::1, where nothing listens.
  testutil::writeText(conf,
                      fmt::format(R"({{"log":{{"loglevel":"warning"}},"dns":{{"hosts":{{"api.example.test":"127.0.0.1"}}}},)"
                                  R"("inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vmess","settings":)"
                                  R"({{"clients":[{{"id":"{}","alterId":0}}]}}}}],)"
                                  R"("outbounds":[{{"protocol":"freedom","settings":{{"domainStrategy":"UseIPv4"}}}}]}})",
                                  port, uuid),
                      0600);
  auto node = et::Daemon::start({"/usr/bin/v2ray", "-config", conf}, port, conf + ".log");
  // Doubled braces are literal ones for fmt::format; {0} is the port, used for both the proxy
  // entry and its node, and {1} the id.
  Home h(fmt::format(R"({{"version":1,"proxies":[{{"id":"pv","scheme":"vmess","host":"127.0.0.1","port":{0},)"
                     R"("node":{{"proto":"vmess","server":"127.0.0.1","port":{0},"id":"{1}","method":"auto",)"
                     R"("net":"tcp","security":"none"}}}}],"default":{{"mode":"off"}},)"
                     R"("platforms":{{"claude":{{"mode":"direct"}}}},"accounts":{{"claude-2":{{"mode":"proxy","proxyId":"pv"}}}}}})",
                     port, uuid));
  RealProbe probe(w);
  auto rep = checkLeaks(*h.m, "claude-2", realLeakSteps(*h.m));
  EXPECT_EQ(rep.err, "");
  EXPECT_EQ(rep.exitIp, "198.51.100.4");
  EXPECT_EQ(rep.realIp, "192.0.2.55");
  const std::string cli = executor::StrictAvailable() ? "cli:ok" : "cli:skip";
  EXPECT_EQ(keysOf(rep), (std::vector<std::string>{"exit:ok=198.51.100.4", "env:ok", "direct4:ok", "direct6:ok",
                                                    "udp:ok", "dns:ok", cli, "login:warn"}));
  EXPECT_EQ(pool->pidsForTest().size(), 1u) << "one core carried the check";
  // Stopped here while the node directory still exists: `home` is destroyed before `unset`, and
  // until then the process-wide slot keeps the pool alive.
  pool->StopNodes();
}

}  // namespace
}  // namespace zvt::window::routes
