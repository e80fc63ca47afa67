// The isolated login window against a stand-in browser, a fake relay and a fake proxy route.
#include <sys/stat.h>

#include "server/window/accounts/loginwindow.hpp"
#include "server/window/accounts/signin_fixture.hpp"
#include "server/window/accounts/state/loginprofile.hpp"

namespace zvt::window {
namespace {

using namespace signintest;

struct FakeRelay : LoginRelay {
  std::mutex mu;
  std::vector<std::string> sets;
  bool closed = false;
  int port() const override { return 40123; }
  void Set(const std::optional<egress::Upstream>& upstream) override {
    std::lock_guard l(mu);
    sets.push_back(upstream ? upstream->URL() : "");
  }
  void Close() override {
    std::lock_guard l(mu);
    closed = true;
  }
};

// A proxy route for every account, a relay maker that hands out fakes, and a browser.
struct WindowHome : SignInHome {
  std::vector<std::shared_ptr<FakeRelay>> relays;
  std::string hop = "http://proxy.test:3128";
  RouteBook savedBook = routeBook();
  std::function<base::Result<std::shared_ptr<LoginRelay>>()> savedMaker = loginRelayMaker();
  std::string savedDisplay = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";

  WindowHome() {
    installSignInHooks();
    routeBook().upstreamFor = [this](Manager&, const std::string&) {
      RouteBook::Upstream u;
      if (!hop.empty()) u.hop = egress::Parse(hop).first;
      return u;
    };
    loginRelayMaker() = [this]() -> base::Result<std::shared_ptr<LoginRelay>> {
      auto r = std::make_shared<FakeRelay>();
      relays.push_back(r);
      return std::shared_ptr<LoginRelay>(r);
    };
    ::setenv("DISPLAY", ":99", 1);
    ::setenv("HTTPS_PROXY", "http://leak.test:1", 1);
    // The browser writes its arguments and environment, then stays until it is killed
    // (or until "exit-now" appears).
    program("chromium",
            "for a in \"$@\"; do echo \"$a\"; done > \"$HOME/browser-args\"\n"
            "env > \"$HOME/browser-env\"\n"
            "i=0; while [ $i -lt 300 ] && [ ! -f \"$HOME/exit-now\" ]; do sleep 0.1; i=$((i+1)); done\n");
  }
  ~WindowHome() {
    m.reset();
    routeBook() = savedBook;
    loginRelayMaker() = savedMaker;
    if (savedDisplay.empty()) ::unsetenv("DISPLAY");
    else ::setenv("DISPLAY", savedDisplay.c_str(), 1);
    ::unsetenv("HTTPS_PROXY");
  }
  // A sign-in waiting on an address, as the start operations leave it.
  std::shared_ptr<pendingLogin> waiting(const std::string& id, const std::string& url) {
    auto p = std::make_shared<pendingLogin>();
    p->id = id, p->kind = "claude", p->url = url;
    std::lock_guard l(m->accounts.mu);
    m->accounts.pending[id] = p;
    return p;
  }
  std::vector<std::string> profiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state + "/login-browser", ec)) out.push_back(e.path().string());
    return out;
  }
};

const std::string kURL = "https://claude.ai/oauth/authorize?code=true&state=s1";

TEST(LoginWindow, AddressChecks) {
  SignInSettings s;
  struct {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://claude.ai/oauth/authorize?x=1", true},
      {"https://CLAUDE.AI:443/oauth", true},
      {"https://claude.ai:444/oauth", false},
      {"http://claude.ai/oauth", false},
      {"https://user@claude.ai/oauth", false},
      {"https://evil.example/oauth", false},
      {"https://claude.ai.evil.example/", false},
      {"https://github.com/login/device", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loginLinkOK(c.url), c.ok) << c.url;
  auto args = loginBrowserArgs("/p/w-1", 5555, kURL);
  ASSERT_EQ(args.size(), 16u);
  EXPECT_EQ(args[0], "--user-data-dir=/p/w-1");
  EXPECT_EQ(args[1], "--proxy-server=http://127.0.0.1:5555");
  EXPECT_EQ(args[15], kURL);
}

TEST(LoginWindow, ProfilesPreferencesAndTheSweep) {
  testutil::TempDir dir;
  const std::string store = dir.file("windows.json");
  const std::string root = loginProfileRoot(store);
  auto p = newLoginProfile(root);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(testutil::fileMode(root), 0700u);
  EXPECT_TRUE(base::base_name(*p).starts_with("w-"));
  const std::string prefs = *p + "/Default/Preferences";
  EXPECT_EQ(testutil::fileMode(prefs), 0600u);
  testutil::writeText(prefs, R"({"keep":{"a":1},"webrtc":{"old":true},"dns_prefetching":1})");
  ASSERT_TRUE(writeLoginPrefs(*p));
  EXPECT_EQ(readText(prefs),
            R"({"keep":{"a":1},"webrtc":{"ip_handling_policy":"disable_non_proxied_udp","multiple_routes_enabled":false,)"
            R"("nonproxied_udp_enabled":false},"dns_prefetching":{"enabled":false}})");

  // Only a "w-" folder directly inside login-browser is ever deleted.
  fs::create_directories(dir.file("elsewhere/w-keep"));
  fs::create_directories(root + "/other");
  dropLoginProfile(dir.file("elsewhere/w-keep"));
  dropLoginProfile(root + "/other");
  EXPECT_TRUE(fs::exists(dir.file("elsewhere/w-keep")));
  EXPECT_TRUE(fs::exists(root + "/other"));
  dropLoginProfile(*p);
  EXPECT_FALSE(fs::exists(*p));

  fs::create_directories(dir.file("login-browser-old-abc/login-browser"));
  std::vector<std::function<void()>> background;
  sweepLoginProfiles(store, [&](std::function<void()> fn) { background.push_back(std::move(fn)); });
  EXPECT_FALSE(fs::exists(root));  // moved aside at once
  ASSERT_EQ(background.size(), 1u);
  background[0]();
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("login-browser")) << e.path();
}

TEST(LoginWindow, OpensThroughTheRelayAndClosesWithTheBrowser) {
  WindowHome h;
  h.waiting("claude-2", kURL);
  OpenLoginWindow(*h.m, h.reply, "r1", "claude-2", "");
  ASSERT_EQ(h.lastReply().type, "loginWindow") << h.lastReply().MsgKey;
  EXPECT_EQ(h.lastReply().accountId, "claude-2");
  ASSERT_TRUE(h.eventually([&] { return lineCount(h.at("browser-args")) == 16; }));
  std::ifstream in(h.at("browser-args"));
  std::vector<std::string> args;
  for (std::string l; std::getline(in, l);) args.push_back(l);
  ASSERT_EQ(args.size(), 16u);
  EXPECT_TRUE(args[0].starts_with("--user-data-dir=" + h.state + "/login-browser/w-"));
  EXPECT_EQ(args[1], "--proxy-server=http://127.0.0.1:40123");
  EXPECT_EQ(args[15], kURL);
  ASSERT_TRUE(h.eventually([&] { return readText(h.at("browser-env")).find("DISPLAY=:99") != std::string::npos; }));
  std::string env = readText(h.at("browser-env"));
  EXPECT_EQ(env.find("HTTPS_PROXY"), std::string::npos);
  ASSERT_EQ(h.relays.size(), 1u);
  EXPECT_EQ(h.relays[0]->sets, std::vector<std::string>{h.hop});
  ASSERT_EQ(h.profiles().size(), 1u);

  // The user closes the browser: the window and its profile go.
  testutil::writeText(h.at("exit-now"), "");
  EXPECT_TRUE(h.eventually([&] { return !loginWindowOpen(*h.m, "claude-2") && h.profiles().empty(); }));
  EXPECT_TRUE(h.relays[0]->closed);
}

TEST(LoginWindow, RouteChangesAndRefusals) {
  WindowHome h;
  h.waiting("claude-2", kURL);
  OpenLoginWindow(*h.m, h.reply, "r1", "claude-2", kURL + "&old=1");
  EXPECT_EQ(h.lastReply().MsgKey, "没有正在登录的账号,重新点一次登录");
  h.waiting("grok", "https://github.com/login/device");
  OpenLoginWindow(*h.m, h.reply, "r2", "grok", "");
  EXPECT_EQ(h.lastReply().MsgKey, "没有正在登录的账号,重新点一次登录");
  h.waiting("claude-3", "https://claude.ai:444/oauth/authorize");
  OpenLoginWindow(*h.m, h.reply, "r3", "claude-3", "");
  EXPECT_EQ(h.lastReply().MsgKey, "没有正在登录的账号,重新点一次登录");

  OpenLoginWindow(*h.m, h.reply, "r4", "claude-2", kURL);
  ASSERT_EQ(h.lastReply().type, "loginWindow") << h.lastReply().MsgKey;
  // Another proxy re-points the relay and keeps the window.
  applyLoginWindows(*h.m, [](const std::string&) -> std::optional<egress::Upstream> {
    return egress::Parse("http://other.test:1").first;
  });
  EXPECT_TRUE(loginWindowOpen(*h.m, "claude-2"));
  EXPECT_EQ(h.relays[0]->sets.back(), "http://other.test:1");
  // A second open replaces the first window.
  OpenLoginWindow(*h.m, h.reply, "r5", "claude-2", "");
  ASSERT_EQ(h.lastReply().type, "loginWindow");
  EXPECT_TRUE(h.relays[0]->closed);
  // The route turns direct: the window closes and its profile is removed.
  applyLoginWindows(*h.m, [](const std::string&) -> std::optional<egress::Upstream> { return std::nullopt; });
  EXPECT_FALSE(loginWindowOpen(*h.m, "claude-2"));
  EXPECT_TRUE(h.eventually([&] { return h.profiles().empty(); }));

  h.hop.clear();
  OpenLoginWindow(*h.m, h.reply, "r6", "claude-2", "");
  EXPECT_EQ(h.lastReply().MsgKey, "这个账号没有走代理,直接打开链接就行");
  h.hop = "http://proxy.test:3128";
  ::unsetenv("DISPLAY");
  OpenLoginWindow(*h.m, h.reply, "r7", "claude-2", "");
  EXPECT_EQ(h.lastReply().MsgKey, "这台电脑上没有能开隔离窗口的浏览器(Chrome、Edge、Brave、Chromium)");
  ::setenv("DISPLAY", ":99", 1);
  // The end of the sign-in closes its window.
  OpenLoginWindow(*h.m, h.reply, "r8", "claude-2", "");
  ASSERT_EQ(h.lastReply().type, "loginWindow");
  closeLoginWindow(*h.m, "claude-2");
  EXPECT_FALSE(loginWindowOpen(*h.m, "claude-2"));
  EXPECT_TRUE(h.eventually([&] { return h.profiles().empty(); }));
}

TEST(LoginWindow, WindowsCloseAfterTheirTime) {
  WindowHome h;
  signInSettings().windowLife = std::chrono::seconds(1);
  h.waiting("claude-2", kURL);
  OpenLoginWindow(*h.m, h.reply, "r1", "claude-2", "");
  ASSERT_EQ(h.lastReply().type, "loginWindow");
  EXPECT_TRUE(h.eventually([&] { return !loginWindowOpen(*h.m, "claude-2") && h.profiles().empty(); }));
}

}  // namespace
}  // namespace zvt::window
