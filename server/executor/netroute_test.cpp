#include "server/executor/netroute.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "server/executor/helper.hpp"
#include "server/executor/pindir.hpp"
#include "server/executor/strict.hpp"

namespace zvt::executor {
namespace {

namespace json = boost::json;

// Every name of the environment, with how often it occurs.
std::map<std::string, int> name_counts(const base::Environ& env) {
  std::map<std::string, int> out;
  for (auto& entry : env.list()) out[entry.substr(0, entry.find('='))]++;
  return out;
}

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zvt-route-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    SetPinDir(dir_ / "pins");
    saved_ = routePlaces();
    routePlaces().managed_settings = {(dir_ / "managed-settings.json").string()};
  }
  void TearDown() override {
    routePlaces() = saved_;
    SetNetResolver(nullptr);
    SetPinDir("");
    std::filesystem::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::write_file_atomic(path(name), text, 0600));
  }

  std::filesystem::path dir_;
  RoutePlaces saved_;
};

NetRoute route(std::string mode, std::string url = {}) {
  NetRoute r;
  r.Mode = std::move(mode);
  r.ProxyURL = std::move(url);
  return r;
}

constexpr const char* kRelay = "http://zvt:0123456789abcdef0123456789abcdef@127.0.0.1:41000";

TEST_F(RouteTest, ProxyEnvironmentPinsEveryVariableOnce) {
  base::Environ server = base::Environ::from_list({"PATH=/usr/bin", "HTTP_PROXY=http://old:1", "Https_Proxy=http://old:2",
                                                   "no_proxy=corp.example", "NODE_USE_ENV_PROXY=0",
                                                   "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=user.name",
                                                   "GIT_CONFIG_VALUE_0=me"});
  NetRoute r = route("proxy", kRelay);
  r.Strict = "(version 1)\n";
  r.Ambient = "/s/net-env/ambient.json";
  r.EnvFile = "/s/net-env/claude.sh";
  base::Environ env = r.environFrom(server);

  for (auto& [name, n] : name_counts(env)) EXPECT_EQ(n, 1) << name;
  EXPECT_FALSE(env.has("Https_Proxy"));
  for (std::string_view v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    EXPECT_EQ(env.get(v).value_or(""), kRelay) << v;
  EXPECT_EQ(env.get("NO_PROXY").value_or(""), "localhost,127.0.0.1,::1");
  EXPECT_EQ(env.get("no_proxy").value_or(""), "localhost,127.0.0.1,::1");
  EXPECT_EQ(env.get("NODE_USE_ENV_PROXY").value_or(""), "1");
  EXPECT_EQ(env.get("ORVANE_RELAY").value_or(""), kRelay);
  EXPECT_EQ(env.get("CLAUDE_ENV_FILE").value_or(""), "/s/net-env/claude.sh");
  EXPECT_EQ(env.get("ORVANE_AMBIENT").value_or(""), "/s/net-env/ambient.json");
  EXPECT_EQ(env.get("ORVANE_STRICT").value_or(""), "1");
  // git's own proxy follows the route, after the configuration already given.
  EXPECT_EQ(env.get("GIT_CONFIG_COUNT").value_or(""), "2");
  EXPECT_EQ(env.get("GIT_CONFIG_KEY_0").value_or(""), "user.name");
  EXPECT_EQ(env.get("GIT_CONFIG_KEY_1").value_or(""), "http.proxy");
  EXPECT_EQ(env.get("GIT_CONFIG_VALUE_1").value_or(""), kRelay);
  EXPECT_EQ(env.get("PATH").value_or(""), "/usr/bin");

  // Without strict mode no git or strict variables are added.
  NetRoute plain = route("proxy", kRelay);
  base::Environ e2 = plain.environFrom(base::Environ::from_list({"PATH=/bin"}));
  EXPECT_FALSE(e2.has("ORVANE_STRICT"));
  EXPECT_FALSE(e2.has("GIT_CONFIG_COUNT"));
  EXPECT_FALSE(e2.has("CLAUDE_ENV_FILE"));
}

TEST_F(RouteTest, DirectAndEmptyRoutes) {
  base::Environ server = base::Environ::from_list(
      {"HTTP_PROXY=http://a:1", "all_proxy=socks5://b:2", "No_Proxy=x", "NODE_USE_ENV_PROXY=1", "HOME=/h"});
  NetRoute direct = route("direct");
  direct.Ambient = "/s/net-env/ambient.json";
  base::Environ d = direct.environFrom(server);
  EXPECT_EQ(d.list(), (std::vector<std::string>{"NODE_USE_ENV_PROXY=1", "HOME=/h",
                                                "ORVANE_AMBIENT=/s/net-env/ambient.json"}));

  NetRoute none;
  EXPECT_EQ(none.environFrom(server).list(), server.list());
  base::Environ extra = none.environFrom(server, "http://127.0.0.1:9");
  EXPECT_EQ(extra.get("HTTPS_PROXY").value_or(""), "http://127.0.0.1:9");
  EXPECT_FALSE(extra.has("No_Proxy"));
  EXPECT_EQ(extra.get("NO_PROXY").value_or(""), "localhost,127.0.0.1,::1");
  for (auto& [name, n] : name_counts(extra)) EXPECT_EQ(n, 1) << name;

  // The server's own environment is the starting point of environ().
  ::setenv("NODE_USE_ENV_PROXY", "0", 1);
  base::Environ own = route("proxy", kRelay).environ();
  ::unsetenv("NODE_USE_ENV_PROXY");
  EXPECT_EQ(name_counts(own)["NODE_USE_ENV_PROXY"], 1);
  EXPECT_EQ(own.get("NODE_USE_ENV_PROXY").value_or(""), "1");
}

TEST_F(RouteTest, ClaudeSettingsPinTheProxyOverExistingSettings) {
  NetRoute r = route("proxy", kRelay);
  base::Environ child = r.environFrom(base::Environ::from_list({"PATH=/bin"}));
  write("hooks.json", R"({"hooks":{"PreToolUse":[]},"env":{"FOO":"1","HTTPS_PROXY":"http://stale:1","Http_Proxy":"x"}})");
  auto p = r.claudeSettings(path("hooks.json"), child);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->starts_with((dir_ / "pins").string()));
  struct stat st {};
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json::value v = json::parse(*base::read_file(*p));
  const json::object& env = v.at("env").as_object();
  EXPECT_EQ(env.at("FOO").as_string(), "1");
  EXPECT_EQ(env.at("HTTPS_PROXY").as_string(), kRelay);
  EXPECT_EQ(env.at("no_proxy").as_string(), "localhost,127.0.0.1,::1");
  EXPECT_EQ(env.at("NODE_USE_ENV_PROXY").as_string(), "1");
  EXPECT_EQ(env.if_contains("Http_Proxy"), nullptr);
  EXPECT_EQ(env.size(), 10u);
  EXPECT_TRUE(v.as_object().contains("hooks"));

  // Inline JSON works the same; a broken one is an error, not an unpinned process.
  auto inl = r.claudeSettings(R"({"model":"x"})", child);
  ASSERT_TRUE(inl);
  EXPECT_EQ(json::parse(*base::read_file(*inl)).at("model").as_string(), "x");
  EXPECT_FALSE(r.claudeSettings("{not json", child));
  EXPECT_FALSE(r.claudeSettings(R"({"env":{"N":1e400}})", child));

  // Other routes write nothing.
  for (const char* mode : {"direct", ""}) {
    auto none = route(mode).claudeSettings(path("hooks.json"), child);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
  }
}

TEST_F(RouteTest, ManagedSettingsThatSetAProxyRefuseTheRoute) {
  NetRoute r = route("proxy", kRelay);
  base::Environ child = r.environFrom({});
  struct Case {
    const char* text;
    bool refused;
  } cases[] = {
      {R"({"env":{"https_proxy":"http://corp:3128"}})", true},
      {R"({"env":{"NODE_USE_ENV_PROXY":"0"}})", true},
      {R"({"env":{"FOO":"1"},"permissions":{}})", false},
      {R"({"env": HTTPS_PROXY broken)", true},
      {R"(not json at all)", false},
  };
  for (auto& c : cases) {
    write("managed-settings.json", c.text);
    EXPECT_EQ(ClaudeManagedProxy().empty(), !c.refused) << c.text;
    auto p = r.ClaudeArgs(child);
    if (c.refused) {
      ASSERT_FALSE(p) << c.text;
      EXPECT_TRUE(p.error().is(ErrManagedProxy));
      EXPECT_EQ(p.error().message(),
                "Claude Code's managed settings on this computer set their own proxy, which would override this "
                "account's proxy - nothing was sent");
    } else {
      ASSERT_TRUE(p) << c.text;
      ASSERT_EQ(p->args.size(), 2u);
      EXPECT_EQ(p->args[0], "--settings");
      EXPECT_TRUE(std::filesystem::exists(p->args[1]));
      p->cleanup();
      EXPECT_FALSE(std::filesystem::exists(p->args[1]));
    }
  }
  // A missing file is no objection; one that exists but cannot be read might set a proxy.
  routePlaces().managed_settings = {path("missing.json")};
  EXPECT_EQ(ClaudeManagedProxy(), "");
  std::filesystem::create_directories(dir_ / "adir");
  routePlaces().managed_settings = {path("missing.json"), path("adir")};
  EXPECT_EQ(ClaudeManagedProxy(), path("adir"));
  routePlaces().managed_settings = {path("managed-settings.json")};

  // A direct route never looks at them.
  write("managed-settings.json", R"({"env":{"HTTP_PROXY":"http://corp:3128"}})");
  auto d = route("direct").ClaudeArgs(child);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->args.empty());
  d->cleanup();
}

TEST_F(RouteTest, CodexDotEnvProxy) {
  std::filesystem::create_directories(dir_ / "codex");
  std::string home = path("codex");
  EXPECT_EQ(CodexDotEnvProxy(home), "");  // no .env
  struct Case {
    const char* text;
    bool found;
  } cases[] = {
      {"export HTTPS_PROXY=http://corp:3128\n", true},
      {"# note\nall_proxy = socks5://x:1\n", true},
      {"OPENAI_API_KEY=sk-1\nFOO=bar\n", false},
      {"HTTPS_PROXY_NOTE=1\n", false},
  };
  for (auto& c : cases) {
    write("codex/.env", c.text);
    EXPECT_EQ(CodexDotEnvProxy(home), c.found ? home + "/.env" : "") << c.text;
  }
  // A .env that cannot be read (here a folder) is reported: it might set one.
  std::filesystem::remove(dir_ / "codex/.env");
  std::filesystem::create_directories(dir_ / "codex/.env");
  EXPECT_EQ(CodexDotEnvProxy(home), home + "/.env");
}

TEST_F(RouteTest, ResolverAndAmbientVariables) {
  EXPECT_EQ(ResolveNetRoute("claude").Mode, "");
  std::vector<std::string> asked;
  SetNetResolver([&](const std::string& id) {
    asked.push_back(id);
    NetRoute r;
    if (id == "held") {
      r.Mode = "proxy";
      r.Err = base::Error(ErrRouteChanged, ErrRouteChanged.name);
    } else {
      r.Mode = "proxy";
      r.ProxyURL = kRelay;
    }
    return r;
  });
  EXPECT_EQ(ResolveNetRoute("").ProxyURL, kRelay);
  auto refused = ApplyRoute("held", base::Environ::from_list({"A=1"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrRouteChanged));

  write("managed-settings.json", "{}");
  write("own.json", R"({"hooks":{}})");
  auto launch = ApplyClaudeRoute("claude-2", base::Environ::from_list({"A=1"}), path("own.json"));
  ASSERT_TRUE(launch) << launch.error().message();
  EXPECT_EQ(launch->env.get("ALL_PROXY").value_or(""), kRelay);
  EXPECT_NE(launch->settings, path("own.json"));
  EXPECT_TRUE(launch->prefix.empty());
  EXPECT_EQ(launch->mode, "proxy");
  EXPECT_TRUE(std::filesystem::exists(launch->settings));
  launch->cleanup();
  EXPECT_FALSE(std::filesystem::exists(launch->settings));
  EXPECT_EQ(asked, (std::vector<std::string>{"claude", "held", "claude-2"}));

  ::setenv("https_proxy", "http://corp:3128", 1);
  ::setenv("NO_PROXY", "", 1);
  auto amb = AmbientProxyVars();
  ::unsetenv("https_proxy");
  ::unsetenv("NO_PROXY");
  EXPECT_EQ(amb["https_proxy"], "http://corp:3128");
  EXPECT_FALSE(amb.contains("NO_PROXY"));
}

}  // namespace
}  // namespace zvt::executor

namespace zvt::executor {
namespace {

// Account programs see their route's proxy and their own home, and run to their end.
TEST_F(RouteTest, HelperCommandsRunOnTheAccountRoute) {
  SetNetResolver([](const std::string& id) { return id == "codex-2" ? route("proxy", kRelay) : route("direct"); });
  auto h = helperCmd("codex-2", path("home"), "sh", {"-c", "echo \"$ALL_PROXY|$CODEX_HOME|$TOKEN\""},
                     base::Environ::from_list({"TOKEN=t1"}));
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->display, "sh -c echo \"$ALL_PROXY|$CODEX_HOME|$TOKEN\"");
  // "sh" reads no home variable, so the folder stays out of its environment.
  auto out = h->Output(base::Context::Background());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, std::string(kRelay) + "||t1\n");

  EXPECT_EQ(HomeVar("/usr/bin/codex"), "CODEX_HOME");
  EXPECT_EQ(HomeVar("claude"), "CLAUDE_CONFIG_DIR");
  EXPECT_EQ(HomeVar("grok"), "GROK_HOME");
  EXPECT_EQ(HomeVar("copilot"), "COPILOT_HOME");
  EXPECT_EQ(HomeVar("npm"), "");

  // A failing program is an error carrying its standard error; done runs either way.
  bool done = false;
  auto bad = helperCmd("claude", "", "sh", {"-c", "echo oops >&2; exit 3"});
  ASSERT_TRUE(bad);
  bad->done = [&] { done = true; };
  auto failed = bad->Output(base::Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("oops"), std::string::npos);
  EXPECT_TRUE(done);
}

TEST_F(RouteTest, HelperCommandsRefuseRoutesThatWouldLeak) {
  SetNetResolver([](const std::string&) { return route("proxy", kRelay); });
  std::filesystem::create_directories(dir_ / "codex");
  write("codex/.env", "HTTPS_PROXY=http://elsewhere:1\n");
  auto codex = helperCmd("codex-2", path("codex"), "codex", {"login", "status"});
  ASSERT_FALSE(codex);
  EXPECT_TRUE(codex.error().is(ErrCodexEnvProxy));
  write("managed-settings.json", R"({"env":{"HTTPS_PROXY":"http://corp:1"}})");
  auto claude = helperCmd("claude", "", "claude", {"auth", "status"});
  ASSERT_FALSE(claude);
  EXPECT_TRUE(claude.error().is(ErrManagedProxy));
  SetNetResolver([](const std::string&) {
    NetRoute r;
    r.Err = base::Error(ErrRouteChanged, ErrRouteChanged.name);
    return r;
  });
  auto refused = helperCmd("claude-3", "", "claude", {"auth", "status"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrRouteChanged));
}

}  // namespace
}  // namespace zvt::executor

namespace zvt::executor {
namespace {

// Stand-ins named as the engines, found first on the search path.
class RouteCmdTest : public RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    std::filesystem::create_directories(dir_ / "bin");
    for (const char* name : {"codex", "claude"}) {
      write(std::string("bin/") + name, "#!/bin/sh\necho \"$0 $*\"\n[ -n \"$FAIL\" ] && exit 4\nexit 0\n");
      std::filesystem::permissions(dir_ / "bin" / name, std::filesystem::perms::owner_all);
    }
    const char* p = std::getenv("PATH");
    path_ = p ? p : "";
    ::setenv("PATH", (path("bin") + ":" + path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    RouteTest::TearDown();
  }
  std::string path_;
};

TEST_F(RouteCmdTest, CodexHomeProxyOnlyMattersOnAProxyRoute) {
  std::filesystem::create_directories(dir_ / "home");
  write("home/.env", "HTTPS_PROXY=http://elsewhere.test:1\n");
  NetRoute proxy = route("proxy", kRelay);
  auto refused = routeCmd(proxy.environ(), path("home"), "codex", proxy, {"login", "status"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the .env file in the Codex home sets its own proxy, which would override this account's proxy - nothing was sent");
  NetRoute direct = route("direct");
  auto h = routeCmd(direct.environ(), path("home"), "codex", direct, {"login", "status"});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->plan.env->get("CODEX_HOME").value_or(""), path("home"));
  auto out = h->Output(base::Context::Background());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find("login status"), std::string::npos);
}

// claude gets the route's pinned settings in front of its own arguments; done removes the
// file whether the command succeeded or failed, by any of the three ways of running it.
TEST_F(RouteCmdTest, ClaudePinnedSettingsAreRemovedAfterTheRun) {
  NetRoute proxy = route("proxy", kRelay);
  for (int way = 0; way < 3; ++way)
    for (bool fail : {false, true}) {
      base::Environ env = proxy.environ();
      if (fail) env.set("FAIL", "1");
      auto h = routeCmd(env, "", "claude", proxy, {"auth", "status"});
      ASSERT_TRUE(h) << h.error().message();
      ASSERT_GE(h->plan.argv.size(), 5u);
      EXPECT_EQ(h->plan.argv[1], "--settings");
      const std::string pinned = h->plan.argv[2];
      EXPECT_EQ(h->display, "claude --settings " + pinned + " auth status");
      EXPECT_TRUE(std::filesystem::exists(pinned));
      if (way == 0) (void)h->Output(base::Context::Background());
      if (way == 1) (void)h->CombinedOutput(base::Context::Background());
      if (way == 2) (void)h->run(base::Context::Background());
      EXPECT_FALSE(std::filesystem::exists(pinned)) << way << " " << fail;
    }
  // A direct route pins nothing.
  NetRoute direct = route("direct");
  auto plain = routeCmd(direct.environ(), path("cfg"), "claude", direct, {"auth", "status"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->plan.argv, (std::vector<std::string>{"claude", "auth", "status"}));
  EXPECT_EQ(plain->plan.env->get("CLAUDE_CONFIG_DIR").value_or(""), path("cfg"));
}

TEST_F(RouteCmdTest, StrictRoutesRunConfined) {
  if (!StrictAvailable()) GTEST_SKIP() << StrictUnavailableReason();
  NetRoute strict = route("direct");
  strict.Strict = StrictProfile({41000}, path("state"), {});
  auto h = routeCmd(strict.environ(), "", "codex", strict, {"login", "status"});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->display, "codex login status") << "the line shows the command, not its wrapping";
  const auto& argv = h->plan.argv;
  ASSERT_GT(argv.size(), 3u);
  EXPECT_NE(argv[0], "codex");
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
            (std::vector<std::string>{path("bin/codex"), "login", "status"}));
  h->done();
  auto missing = routeCmd(strict.environ(), "", "no-such-engine-here", strict, {});
  EXPECT_FALSE(missing) << "a confined program that is not found is not run unconfined";
}

}  // namespace
}  // namespace zvt::executor
