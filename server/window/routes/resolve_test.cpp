// Route resolution over a hand-written book: which rule decides, which ids are routed, the
// account relays in front of a real tinyproxy, the environment files, strict mode and the
// upstream choice.
#include "server/window/routes/resolve.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "server/egress/test_proxies.hpp"
#include "server/executor/strict.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/routes/routetexts.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;
namespace et = egress::testing;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

struct RouteHome {
  TempDir dir;
  std::unique_ptr<Manager> m;
  std::function<bool()> savedProbe = routes::strictProbe();
  explicit RouteHome(const std::string& proxies = "") {
    installBookHooks();
    if (!proxies.empty()) testutil::writeText(dir.file("proxies.json"), proxies, 0600);
    m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background());
  }
  ~RouteHome() { routes::strictProbe() = savedProbe; }
  std::string at(const std::string& n) const { return dir.file(n); }
  proxyBook& book() { return proxyBookOf(*m); }
  void registered(std::vector<EngineInstance> list) {
    std::lock_guard l(m->accounts.mu);
    m->accounts.instancesList = std::move(list);
    routes::syncAccountKindsLocked(*m);
  }
  // Changes the book as an edit would: save, then re-point the relays.
  void edit(const std::function<void(proxyData&)>& fn) {
    base::MutexLock l(book().mu);
    fn(book().data);
    ASSERT_TRUE(book().saveLocked());
    book().applyLocked();
  }
};

const char* kTwoProxies =
    R"({"version":1,"proxies":[{"id":"pa","scheme":"http","host":"127.0.0.1","port":3128},)"
    R"({"id":"pb","scheme":"socks5","host":"127.0.0.1","port":1080}],)"
    R"("default":{"mode":"proxy","proxyId":"pa"},"platforms":{"claude":{"mode":"direct"},"codex":{"mode":"inherit"},)"
    R"("gemini":{"mode":"proxy","proxyId":"pb"}},"accounts":{"claude-2":{"mode":"inherit"},)"
    R"("claude-3":{"mode":"proxy","proxyId":"pb"},"codex-2":{"mode":"proxy","proxyId":"gone"},)"
    R"("gemini-2":{"mode":"direct"}}})";

TEST(RouteResolution, RulesDecideInOrder) {
  RouteHome h(kTwoProxies);
  h.registered({{.ID = "claude-2"}, {.ID = "claude-3"}, {.ID = "codex-2", .Kind = "codex"},
                {.ID = "gemini-2", .Kind = "gemini"}, {.ID = "mine", .Kind = "codex"}});
  struct Case {
    const char* id;
    const char* mode;
    const char* scope;
    const char* proxy;
    const base::ErrorId* err;
  };
  const Case cases[] = {
      {"claude", "direct", "platform", "", nullptr},
      {"", "direct", "platform", "", nullptr},
      {"claude-2", "direct", "platform", "", nullptr},  // an "inherit" account rule passes over
      {"claude-3", "proxy", "account", "pb", nullptr},
      {"codex", "proxy", "default", "pa", nullptr},
      {"codex-2", "proxy", "account", "", &ErrProxyGone},  // never direct
      {"mine", "proxy", "default", "pa", nullptr},        // a registered kind beats the id's form
      {"gemini", "proxy", "platform", "pb", nullptr},
      {"gemini-2", "direct", "account", "", nullptr},
      {"held:claude-2", "", "", "", &ErrHeldAccountUnavailable},
      {"claude-9", "", "", "", &ErrAccountUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    routePick p = routes::pick(*h.m, c.id);
    EXPECT_EQ(p.mode, c.mode);
    if (c.err) {
      ASSERT_TRUE(p.err);
      EXPECT_TRUE(p.err->is(*c.err)) << p.err->message();
      executor::NetRoute r = routes::netRoute(*h.m, c.id);
      ASSERT_TRUE(r.Err);
      EXPECT_TRUE(r.Err->is(*c.err));
      EXPECT_EQ(r.Mode, "proxy");
      EXPECT_EQ(r.ProxyURL, "");
      continue;
    }
    EXPECT_FALSE(p.err);
    EXPECT_EQ(p.scope, c.scope);
    EXPECT_EQ(p.proxy.id, c.proxy);
  }

  // The upstream choice reads the same picks.
  auto codex = routes::upstreamFor(*h.m, "codex");
  ASSERT_TRUE(codex.up);
  EXPECT_EQ(codex.up->Port, 3128);
  EXPECT_FALSE(codex.explicit_) << "inherited from the default";
  auto gem = routes::upstreamFor(*h.m, "gemini");
  EXPECT_TRUE(gem.explicit_);
  auto direct = routes::upstreamFor(*h.m, "claude");
  EXPECT_TRUE(direct.direct && direct.explicit_ && !direct.up);
  EXPECT_TRUE(routes::upstreamFor(*h.m, "claude-9").err->is(ErrAccountUnknown));
  auto def = routes::defaultUpstream(*h.m);
  ASSERT_TRUE(def && *def);
  EXPECT_EQ((*def)->Port, 3128);

  using PR = protocol::ProxyRoute;
  auto mk = [](const char* mode, const char* id) {
    PR r;
    r.mode = mode, r.proxyId = id;
    return std::optional<PR>(r);
  };
  EXPECT_TRUE(routes::upstreamForNew(*h.m, "claude", mk("off", "")).err->is(ErrUnknownScope));
  EXPECT_TRUE(routes::upstreamForNew(*h.m, "claude", mk("proxy", "nope")).err->is(ErrNoSuchProxy));
  EXPECT_EQ(routes::upstreamForNew(*h.m, "claude", mk("proxy", "pb")).up->Port, 1080);
  EXPECT_TRUE(routes::upstreamForNew(*h.m, "claude", mk("inherit", "")).direct) << "the platform's rule";
  auto viaDefault = routes::upstreamForNew(*h.m, "provider-x", std::nullopt);
  ASSERT_TRUE(viaDefault.up);
  EXPECT_FALSE(viaDefault.explicit_);

  // The accounts' hooks get the hop itself.
  RoutePick any = pickOfAny(*h.m, "claude-3");
  ASSERT_TRUE(any.upstream);
  EXPECT_EQ(any.upstream->Port, 1080);
  EXPECT_EQ(accountRule(*h.m, "claude-3"), (RouteChoice{"proxy", "pb"}));
  EXPECT_EQ(accountRule(*h.m, "claude-2"), RouteChoice{});
  EXPECT_FALSE(accountRule(*h.m, "codex"));
}

TEST(RouteResolution, WhichIdsAreRouted) {
  // An empty book routes anything but held ids.
  {
    RouteHome h;
    EXPECT_TRUE(routes::netKnown(*h.m, "claude-5"));
    EXPECT_FALSE(routes::netRoute(*h.m, "claude-5").Err);
    EXPECT_EQ(routes::netRoute(*h.m, "claude-5").Mode, "");
    EXPECT_TRUE(routes::netRoute(*h.m, "held:claude").Err->is(ErrHeldAccountUnavailable));
  }
  RouteHome h(kTwoProxies);
  for (const char* id : {"claude", "codex", "gemini", "grok", "copilot", "-default"}) EXPECT_TRUE(routes::netKnown(*h.m, id)) << id;
  EXPECT_FALSE(routes::netKnown(*h.m, "claude-5"));
  // A sign-in starting: routed on its platform until released.
  {
    std::lock_guard l(h.m->accounts.mu);
    h.m->accounts.joining["claude-5"] = 1;
  }
  EXPECT_EQ(routes::pick(*h.m, "claude-5").mode, "direct");
  {
    std::lock_guard l(h.m->accounts.mu);
    h.m->accounts.joining.erase("claude-5");
  }
  EXPECT_TRUE(routes::pick(*h.m, "claude-5").err->is(ErrAccountUnknown));
  // An AI provider is known by its id.
  {
    auto& ps = providerState(*h.m);
    base::MutexLock l(ps.mu);
    providers::Instance p;
    p.id = "provider-local";
    ps.list = {p};
  }
  EXPECT_EQ(routes::pick(*h.m, "provider-local").proxy.id, "pa");

  EXPECT_TRUE(routes::freshSlot(*h.m, "claude-7"));
  EXPECT_TRUE(routes::freshSlot(*h.m, "gemini-2"));
  EXPECT_FALSE(routes::freshSlot(*h.m, "claude"));
  EXPECT_FALSE(routes::freshSlot(*h.m, "provider-x"));
  h.registered({{.ID = "claude-7"}});
  EXPECT_FALSE(routes::freshSlot(*h.m, "claude-7"));

  // Presets: a not yet registered slot is compared as a new Claude account would be.
  {
    base::MutexLock l(h.book().mu);
    h.book().data.preset["claude-8"] = true;
    h.book().data.accounts["claude-8"] = {"proxy", "pb"};
    h.book().data.strict["claude-3"] = true;
  }
  auto [presetPick, presetStrict] = routes::pickOfAny(*h.m, "claude-8");
  EXPECT_EQ(presetPick.mode, "direct");
  EXPECT_FALSE(presetStrict);
  EXPECT_TRUE(routes::pickOfAny(*h.m, "claude-3").second);
  h.registered({{.ID = "claude-8"}});
  routes::accountJoined(*h.m, {"claude-8"});
  EXPECT_EQ(routes::pickOfAny(*h.m, "claude-8").first.proxy.id, "pb");
  auto saved = readProxyFile(h.at("proxies.json"));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->preset.empty()) << "the cleared mark is saved";
}

// A small HTTP origin on loopback, named api.example.test inside tinyproxy's hosts file.
struct Origin {
  et::LoopServer server{[](int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    const std::string body = "reached the backend";
    std::string resp = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
    (void)::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
  }};
  int port() const { return server.port(); }
};

// Runs a stand-in engine with the route's environment: it notes its environment and fetches
// through its HTTPS_PROXY with a CONNECT tunnel.
std::string runEngine(const executor::NetRoute& r, const std::string& dir, const std::string& url) {
  base::ProcessSpec invocation;
  invocation.argv = {"sh", "-c",
               "env > \"$OUT/env\"; curl -s -S --max-time 20 --proxytunnel -x \"$HTTPS_PROXY\" \"$URL\" > \"$OUT/body\" "
               "2>&1"};
  base::Environ env = r.environ();
  env.set("OUT", dir);
  env.set("URL", url);
  invocation.env = env;
  auto p = base::Process::start(invocation);
  if (!p) return "start: " + p.error().message();
  (void)p->wait(base::Context::Background());
  return base::read_file(dir + "/body").value_or("");
}

TEST(RouteResolution, AccountRelaysInFrontOfARealProxy) {
  std::string dir = et::make_temp_dir();
  std::string hosts = dir + "/hosts";
  et::write_text(hosts, "127.0.0.1 localhost\n127.0.0.1 api.example.test\n");
  et::Daemon tiny = et::start_tinyproxy(dir, {.user = "zu", .pass = "zp", .hosts_file = hosts});
  Origin origin;
  ::unsetenv("CLAUDE_ENV_FILE");
  RouteHome h(fmt::format(R"({{"version":1,"proxies":[{{"id":"pa","scheme":"http","host":"127.0.0.1","port":{},)"
                          R"("user":"zu","pass":"zp"}}],"default":{{"mode":"proxy","proxyId":"pa"}}}})",
                          tiny.port()));
  h.registered({{.ID = "gemini", .Kind = "gemini"}, {.ID = "codex", .Kind = "codex"}});

  executor::NetRoute r = routes::netRoute(*h.m, "claude");
  ASSERT_FALSE(r.Err) << r.Err->message();
  EXPECT_EQ(r.Mode, "proxy");
  EXPECT_FALSE(r.Explicit);
  EXPECT_TRUE(std::regex_match(r.ProxyURL, std::regex(R"(http://zvt:[0-9a-f]{32}@127\.0\.0\.1:\d+)"))) << r.ProxyURL;
  EXPECT_EQ(r.ProxyURL.find("zp"), std::string::npos) << "the proxy's password stays in the relay";
  EXPECT_EQ(r.EnvFile, h.at("net-env/claude.sh"));
  EXPECT_EQ(modeOf(r.EnvFile), 0600u);
  EXPECT_EQ(modeOf(h.at("net-env")), 0700u);
  const std::string q = "'" + r.ProxyURL + "'";
  EXPECT_EQ(base::read_file(r.EnvFile).value_or(""),
            "export HTTP_PROXY=" + q + "\nexport HTTPS_PROXY=" + q + "\nexport ALL_PROXY=" + q +
                "\nexport http_proxy=" + q + "\nexport https_proxy=" + q + "\nexport all_proxy=" + q +
                "\nexport NO_PROXY='localhost,127.0.0.1,::1'\nexport no_proxy='localhost,127.0.0.1,::1'\n"
                "export NODE_USE_ENV_PROXY='1'\n");

  std::string out = et::make_temp_dir();
  EXPECT_EQ(runEngine(r, out, fmt::format("http://api.example.test:{}/", origin.port())), "reached the backend");
  std::string env = base::read_file(out + "/env").value_or("");
  EXPECT_NE(env.find("HTTPS_PROXY=" + r.ProxyURL + "\n"), std::string::npos);
  EXPECT_NE(env.find("NO_PROXY=localhost,127.0.0.1,::1\n"), std::string::npos);
  EXPECT_NE(env.find("CLAUDE_ENV_FILE=" + r.EnvFile + "\n"), std::string::npos);

  // The same relay again; an unchanged file is not rewritten.
  struct stat before {};
  ::stat(r.EnvFile.c_str(), &before);
  executor::NetRoute again = routes::netRoute(*h.m, "claude");
  EXPECT_EQ(again.ProxyURL, r.ProxyURL);
  struct stat after {};
  ::stat(r.EnvFile.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  executor::NetRoute gem = routes::netRoute(*h.m, "gemini");
  EXPECT_TRUE(std::regex_match(gem.ProxyURL, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << gem.ProxyURL;
  EXPECT_EQ(gem.EnvFile, "");
  executor::NetRoute codex = routes::netRoute(*h.m, "codex");
  EXPECT_NE(codex.ProxyURL, r.ProxyURL) << "a relay per account";
  EXPECT_EQ(codex.EnvFile, "");
  EXPECT_FALSE(std::filesystem::exists(h.at("net-env/codex.sh")));

  // The account goes direct: running processes keep the proxy they were given.
  h.edit([](proxyData& d) { d.accounts["claude"] = {"direct", ""}; });
  EXPECT_EQ(routes::netRoute(*h.m, "claude").Mode, "direct");
  EXPECT_EQ(runEngine(r, out, fmt::format("http://api.example.test:{}/", origin.port())), "reached the backend");
  // Its proxy deleted too: the relay refuses instead of going out directly.
  h.edit([](proxyData& d) {
    d.proxies.clear();
    d.def = {"off", ""};
  });
  EXPECT_NE(runEngine(r, out, fmt::format("http://api.example.test:{}/", origin.port())), "reached the backend");
  EXPECT_EQ(routes::netRoute(*h.m, "claude").Mode, "direct");

  // A new start removes the environment files of the last run.
  h.m.reset();
  h.m = NewManager(nullptr, "", h.dir.path(), h.at("windows.json"), base::Context::Background());
  EXPECT_FALSE(std::filesystem::exists(h.at("net-env/claude.sh")));
}

// A SOCKS5 entry with a login: the engine still speaks HTTP to its relay, the relay speaks
// SOCKS to a real microsocks, which resolves the name itself.
TEST(RouteResolution, ASocksEntryThroughMicrosocks) {
  std::string dir = et::make_temp_dir();
  std::string hosts = dir + "/hosts";
  et::write_text(hosts, "127.0.0.1 localhost\n127.0.0.1 api.example.test\n");
  const int port = et::free_port();
  et::Daemon socks = et::Daemon::start(
      {"unshare", "-rm", "sh", "-c",
       fmt::format("mount --bind '{}' /etc/hosts && exec microsocks -i 127.0.0.1 -p {} -u su -P spw", hosts, port)},
      port, dir + "/microsocks.log");
  Origin origin;
  RouteHome h(fmt::format(R"({{"version":1,"proxies":[{{"id":"ps","scheme":"socks5","host":"127.0.0.1","port":{},)"
                          R"("user":"su","pass":"spw"}}],"default":{{"mode":"off"}},)"
                          R"("platforms":{{"claude":{{"mode":"proxy","proxyId":"ps"}}}}}})",
                          port));
  executor::NetRoute r = routes::netRoute(*h.m, "claude");
  ASSERT_FALSE(r.Err) << r.Err->message();
  EXPECT_TRUE(r.Explicit) << "a platform rule";
  std::string out = et::make_temp_dir();
  EXPECT_EQ(runEngine(r, out, fmt::format("http://api.example.test:{}/", origin.port())), "reached the backend");
  // A wrong password is the hop's failure, never a way around it.
  h.edit([](proxyData& d) { d.proxies[0].pass = "wrong"; });
  EXPECT_NE(runEngine(r, out, fmt::format("http://api.example.test:{}/", origin.port())), "reached the backend");
  auto stats = [&] {
    base::MutexLock l(h.book().mu);
    return h.book().relays.at("claude")->Stats();
  }();
  EXPECT_EQ(stats.ErrKind, &egress::ErrLoginRejected);
}

TEST(RouteResolution, EnvironmentFileEdges) {
  RouteHome h(R"({"version":1,"proxies":[{"id":"pa","scheme":"http","host":"127.0.0.1","port":9}],)"
              R"("default":{"mode":"proxy","proxyId":"pa"}})");
  base::MutexLock l(h.book().mu);
  EXPECT_EQ(h.book().envFilePathLocked("provider-x"), h.at("net-env/provider-x.sh"));
  EXPECT_EQ(h.book().envFilePathLocked("a/b"), "");
  EXPECT_EQ(h.book().envFilePathLocked(std::string(65, 'c')), "");
  EXPECT_EQ(h.book().envFilePathLocked("codex"), "");
  EXPECT_EQ(h.book().envFilePathLocked(".hidden"), "");

  ::setenv("CLAUDE_ENV_FILE", "/home/me/it's.sh", 1);
  std::string text = routes::envFileText("http://zvt:t@127.0.0.1:1");
  EXPECT_TRUE(text.starts_with("[ -r '/home/me/it'\\''s.sh' ] && . '/home/me/it'\\''s.sh'\n")) << text;
  ::setenv("CLAUDE_ENV_FILE", h.at("net-env/claude.sh").c_str(), 1);
  EXPECT_TRUE(routes::envFileText("http://zvt:t@127.0.0.1:1").starts_with("export HTTP_PROXY=")) << "our own file";
  ::unsetenv("CLAUDE_ENV_FILE");

  // The shell reads a quoted value back unchanged.
  std::string file = h.dir.file("q.sh");
  testutil::writeText(file, routes::envFileText("http://zvt:a'b@127.0.0.1:1"));
  auto out = base::read_file(h.dir.file("q.out"));
  std::string cmd = fmt::format("sh -c '. \"{}\"; printf %s \"$HTTPS_PROXY\"' > '{}'", file, h.dir.file("q.out"));
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(base::read_file(h.dir.file("q.out")).value_or(""), "http://zvt:a'b@127.0.0.1:1");
}

TEST(RouteResolution, AmbientProxyVariables) {
  const char* kProxies = R"({"version":1,"default":{"mode":"off"},"platforms":{"claude":{"mode":"direct"}}})";
  {
    ::setenv("HTTPS_PROXY", "http://u:p@127.0.0.1:7890", 1);
    ::setenv("no_proxy", "corp", 1);
    RouteHome h(kProxies);
    executor::NetRoute r = routes::netRoute(*h.m, "claude");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("no_proxy");
    EXPECT_EQ(r.Mode, "direct");
    ASSERT_EQ(r.Ambient, h.at("net-env/ambient.json"));
    EXPECT_EQ(base::read_file(r.Ambient).value_or(""),
              R"({"HTTPS_PROXY":"http://u:p@127.0.0.1:7890","no_proxy":"corp"})");
    EXPECT_EQ(modeOf(r.Ambient), 0600u);
    EXPECT_NE(r.environ().get("ORVANE_AMBIENT"), std::nullopt);
    // Without proxy variables the next start removes it.
    h.m.reset();
    h.m = NewManager(nullptr, "", h.dir.path(), h.at("windows.json"), base::Context::Background());
    EXPECT_EQ(routes::netRoute(*h.m, "claude").Ambient, "");
    EXPECT_FALSE(std::filesystem::exists(h.at("net-env/ambient.json")));
  }
  ::setenv("ALL_PROXY", "socks5://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:2", 1);
  EXPECT_EQ(routes::ambientEnvProxy(), "socks5://127.0.0.1:1");
  ::unsetenv("ALL_PROXY");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(routes::ambientEnvProxy(), "");
  EXPECT_EQ(routes::redactProxyText("http://u:secret@127.0.0.1:8080/path?q"), "http://127.0.0.1:8080");
  EXPECT_EQ(routes::redactProxyText("127.0.0.1:3128"), "http://127.0.0.1:3128");
  EXPECT_EQ(routes::redactProxyText("SOCKS5://[::1]:1080"), "socks5://[::1]:1080");
  EXPECT_EQ(routes::redactProxyText("http://"), "?");
  EXPECT_EQ(routes::redactProxyText(""), "");
}

TEST(RouteResolution, StrictMode) {
  const char* kStrict =
      R"({"version":1,"proxies":[{"id":"pa","scheme":"http","host":"127.0.0.1","port":9}],)"
      R"("default":{"mode":"proxy","proxyId":"pa"},"accounts":{"claude-2":{"mode":"direct"}},)"
      R"("strict":{"claude":true,"claude-2":true,"codex":true}})";
  RouteHome h(kStrict);
  h.registered({{.ID = "claude-2"}, {.ID = "codex", .Kind = "codex"}});
  const std::string strictText = "这个账号开着严格模式,但这台电脑现在限不了网。为了不漏,没有发出去;要先关掉它的严格模式。";
  // Confinement is possible but the port survey is not there: held, whatever the route.
  routes::strictProbe() = [] { return true; };
  for (const char* id : {"claude", "claude-2"}) {
    SCOPED_TRACE(id);
    testutil::LogCapture log;
    executor::NetRoute r = routes::netRoute(*h.m, id);
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(r.Err->is(executor::ErrStrictUnavailable));
    EXPECT_NE(log.text().find(fmt::format("strict mode: {} - holding {}", routes::ErrNoSurvey.name, id)),
              std::string::npos)
        << log.text();
    EXPECT_EQ(netErrText("", *r.Err), strictText);
  }
  // Codex is never confined: its flag neither confines nor refuses.
  executor::NetRoute cx = routes::netRoute(*h.m, "codex");
  EXPECT_FALSE(cx.Err);
  EXPECT_EQ(cx.Strict, "");

  // No confinement on this computer: a proxy route is refused, a direct one runs unconfined.
  routes::strictProbe() = [] { return false; };
  EXPECT_TRUE(routes::netRoute(*h.m, "claude").Err->is(executor::ErrStrictUnavailable));
  EXPECT_EQ(netBlockText(*h.m, "claude", ""), "") << "the pick itself is fine; the route is refused when built";
  executor::NetRoute d = routes::netRoute(*h.m, "claude-2");
  EXPECT_FALSE(d.Err);
  EXPECT_EQ(d.Mode, "direct");
  EXPECT_EQ(d.Strict, "");

  // With a survey the profile allows the relay first and the relay keeps to those ports.
  routes::strictProbe() = [] { return true; };
  routes::lookAroundHook() = [] { return base::Result<routes::portSurvey>(routes::portSurvey{{3001}, {"/tmp/x.sock"}}); };
  executor::NetRoute s = routes::netRoute(*h.m, "claude");
  routes::lookAroundHook() = nullptr;
  ASSERT_FALSE(s.Err) << s.Err->message();
  auto rules = executor::ParseStrictProfile(s.Strict);
  ASSERT_TRUE(rules);
  ASSERT_FALSE(rules->ports.empty());
  EXPECT_EQ(rules->ports.front(), std::stoi(s.ProxyURL.substr(s.ProxyURL.rfind(':') + 1)));
  EXPECT_EQ(std::count(rules->ports.begin(), rules->ports.end(), 3001), 0) << "a carrier in a range";
  EXPECT_EQ(std::count(rules->ports.begin(), rules->ports.end(), 3002), 1);
  EXPECT_EQ(rules->state_dir, h.dir.path());
}

// A strict state that keeps changing while the route is built ends in a refusal after three
// tries, never in a route built on a stale decision.
TEST(RouteResolution, AStrictStateThatKeepsChangingIsRefused) {
  RouteHome h(R"({"version":1,"proxies":[{"id":"pa","scheme":"http","host":"127.0.0.1","port":9}],)"
              R"("default":{"mode":"proxy","proxyId":"pa"},"strict":{"claude":true}})");
  auto calls = std::make_shared<int>(0);
  routes::strictProbe() = [calls] { return (*calls)++ % 2 == 0; };
  routes::lookAroundHook() = [] { return base::Result<routes::portSurvey>(routes::portSurvey{}); };
  executor::NetRoute r = routes::netRoute(*h.m, "claude");
  routes::lookAroundHook() = nullptr;
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->is(ErrRelayStart));
  EXPECT_EQ(*calls, 6) << "two looks per try, three tries";
  EXPECT_EQ(r.ProxyURL, "");
}

// After a change of the book every relay and login window follows the new rules.
TEST(RouteResolution, ApplyRepointsRelaysAndLoginWindows) {
  RouteHome h(R"({"version":1,"proxies":[{"id":"pa","scheme":"http","host":"127.0.0.1","port":9},)"
              R"({"id":"pb","scheme":"socks5","host":"127.0.0.1","port":8}],)"
              R"("default":{"mode":"proxy","proxyId":"pa"},"accounts":{"claude-3":{"mode":"proxy","proxyId":"pb"}}})");
  h.registered({{.ID = "claude-3"}});
  ASSERT_FALSE(routes::netRoute(*h.m, "claude-3").Err);
  auto saved = routeBook();
  std::map<std::string, std::optional<egress::Upstream>> seen;
  routeBook().applyLoginWindows = [&](Manager&, const RouteBook::HopOf& hopOf) {
    for (const char* id : {"claude", "claude-3", "codex"}) seen[id] = hopOf(id);
  };
  const int64_t epoch = executor::RouteEpoch.load();
  h.edit([](proxyData& d) { d.proxies.erase(d.proxies.begin() + 1); });
  routeBook() = saved;
  EXPECT_GT(executor::RouteEpoch.load(), epoch + 1) << "the save and the re-pointing each count";
  ASSERT_TRUE(seen["claude"]);
  EXPECT_EQ(seen["claude"]->Port, 9);
  EXPECT_FALSE(seen["claude-3"]) << "its proxy is gone: its window closes";
  ASSERT_TRUE(seen["codex"]);
  {
    base::MutexLock l(h.book().mu);
    EXPECT_EQ(h.book().using_.at("claude-3"), "pb") << "the last hop it was given";
  }
  EXPECT_TRUE(routes::netRoute(*h.m, "claude-3").Err->is(ErrProxyGone));
}

TEST(RouteResolution, StrictPortsAndLocalPorts) {
  auto ports = routes::strictPorts(8001, {11434, 8001, 7890, 3005, 1234}, {7890, 5000}, {8002, 11434});
  ASSERT_GE(ports.size(), 4u);
  EXPECT_EQ(std::vector<int>(ports.begin(), ports.begin() + 4), (std::vector<int>{8001, 11434, 3005, 1234}))
      << "relay first; a service port that is a carrier stays, a proxy port goes";
  std::set<int> unique(ports.begin(), ports.end());
  EXPECT_EQ(unique.size(), ports.size());
  EXPECT_FALSE(unique.count(5000));
  EXPECT_FALSE(unique.count(8002));
  EXPECT_TRUE(unique.count(8999) && unique.count(3000) && unique.count(5999));
  EXPECT_EQ(ports.size(), 4u + 1000 + 999 + 998 - 1) << "3005 and 8001 appear once";

  struct Case {
    const char* in;
    int port;
  };
  const Case cases[] = {{"localhost:7890", 7890}, {"http://localhost:11434/v1", 11434}, {"https://127.0.0.1", 443},
                        {"http://localhost/mcp", 80},  {"socks5://127.0.0.1", 0},           {"https://api.example.test", 0},
                        {"http://[::1]:99", 99},      {"http://127.0.0.1:x", 0},           {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(routes::localPortOf(c.in), c.port) << c.in;

  RouteHome h;
  {
    auto& ps = providerState(*h.m);
    base::MutexLock l(ps.mu);
    providers::Instance p;
    p.id = "provider-o";
    p.preset = "custom";
    p.baseUrl = "http://localhost:11434";
    ps.list = {p};
  }
  {
    base::MutexLock l(h.m->mu);
    protocol::MCPServerInfo on, off;
    on.url = "http://localhost/mcp", on.enabled = true;
    off.url = "http://127.0.0.1:4444", off.enabled = false;
    h.m->mcpServers = {on, off};
  }
  EXPECT_EQ(routes::localServicePorts(*h.m, "provider-o"), (std::vector<int>{11434, 80}));
  // Discovered servers count whether enabled or not, after the configured ones.
  routes::discoveredMCPHook() = [](Manager&) { return std::vector<std::string>{"http://127.0.0.1:4444", "https://x.test"}; };
  EXPECT_EQ(routes::localServicePorts(*h.m, "claude"), (std::vector<int>{80, 4444}));
  routes::discoveredMCPHook() = nullptr;
}

}  // namespace
}  // namespace zvt::window
