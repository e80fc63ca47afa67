// The chat window without a toolkit: the page's address and routes, the bridge's messages,
// the window's notices and reloads, and the web view's answers to the engine.
#include <gtest/gtest.h>

#include "app/core/insights/chat.hpp"

namespace orvane {
namespace {

using ChatURL::Route;
using ChatBridge::Target;

TEST(ChatURL, Local) {
  struct Case {
    std::string addr;
    std::optional<std::string> url;
  } cases[] = {
      {"127.0.0.1:8787", "http://127.0.0.1:8787/"},
      {"  127.0.0.1:8787\n", "http://127.0.0.1:8787/"},
      {"[::1]:8787", "http://127.0.0.1:8787/"},
      {"0.0.0.0:8787", "http://127.0.0.1:8787/"},
      {":65535", "http://127.0.0.1:65535/"},
      {"", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:87a7", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:8787 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatURL::local(c.addr), c.url) << "[" << c.addr << "]";
}

TEST(ChatURL, IsLocalGoesByLoopbackHostAndPort) {
  const std::string base = "http://127.0.0.1:8787/";
  struct Case {
    std::string url;
    bool local;
  } cases[] = {
      {"http://localhost:8787/a/b?c#d", true},
      {"http://LocalHost:8787/", true},
      {"HTTP://127.0.0.1:8787", true},
      {"http://[::1]:8787/x", true},
      {"http://user@127.0.0.1:8787/", true},
      {"https://127.0.0.1:8787/", false},
      {"http://127.0.0.1:9000/", false},
      {"http://192.168.1.5:8787/", false},
      {"http://127.0.0.1/", false},  // 80
      {"http://127.0.0.1:8787@evil.example:8787/", false},
      {"http://evil.example/?http://127.0.0.1:8787/", false},
      {"http://127.0.0.1:99999/", false},
      {"http:/127.0.0.1:8787/", false},
      {"127.0.0.1:8787", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatURL::isLocal(c.url, base), c.local) << c.url;
  // Only the base's port counts; without one it is 80.
  EXPECT_TRUE(ChatURL::isLocal("http://127.0.0.1/", "https://example.org/"));
  EXPECT_TRUE(ChatURL::isLocal("http://localhost:80/", "http://10.0.0.1/"));
}

TEST(ChatURL, Route) {
  const std::string base = "http://127.0.0.1:8787/";
  struct Case {
    std::string url;
    Route main, sub;
  } cases[] = {
      {"about:blank", Route::allow, Route::allow},
      {"data:text/plain,hi", Route::download, Route::allow},
      {"blob:http://127.0.0.1:8787/5c3e", Route::download, Route::allow},
      {"http://localhost:8787/b.html", Route::allow, Route::allow},
      {"http://example.org/", Route::browser, Route::browser},
      {"https://example.org/", Route::browser, Route::browser},
      {"https://127.0.0.1:8787/", Route::browser, Route::browser},
      {"mailto:a@example.org", Route::browser, Route::browser},
      {"file:///etc/passwd", Route::ignore, Route::ignore},
      {"ftp://example.org/", Route::ignore, Route::ignore},
      {"orvane-x:thing", Route::ignore, Route::ignore},
      {"/relative/path", Route::ignore, Route::ignore},
      {"", Route::ignore, Route::ignore},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChatURL::route(c.url, base, true), c.main) << c.url;
    EXPECT_EQ(ChatURL::route(c.url, base, false), c.sub) << c.url;
  }
}

// A page's mailto: link reaches the mail client with the address and a plain subject and
// body only: fields that some clients honour by attaching local files are dropped.
TEST(ChatURL, PlainMailtoKeepsOnlyAddressSubjectAndBody) {
  struct Case {
    const char* link;
    const char* sent;
  } cases[] = {
      {"mailto:a@example.com", "mailto:a@example.com"},
      {"mailto:a@example.com?attach=/etc/passwd&attachment=file:///etc/shadow", "mailto:a@example.com"},
      {"mailto:a@example.com?subject=Hi%20there&attach=/etc/passwd&body=line%201%0Aline%202",
       "mailto:a@example.com?subject=Hi%20there&body=line%201%0Aline%202"},
      {"MAILTO:a@example.com?Body=x&SUBJECT=y&body=second", "mailto:a@example.com?subject=y&body=x"},
      // An encoded "?" or "&" in the address does not open fields again.
      {"mailto:a@example.com%3Fattach=/etc/passwd", "mailto:a@example.comattach=/etc/passwd"},
      {"mailto:a@example.com?subject=a%26attach%3D%2Fetc%2Fpasswd", "mailto:a@example.com?subject=a%26attach%3D%2Fetc%2Fpasswd"},
      // A subject is one plain line; headers smuggled in with line breaks go.
      {"mailto:a@example.com?subject=x%0D%0ABcc:%20b@example.com", "mailto:a@example.com?subject=x%20%20Bcc%3A%20b%40example.com"},
      {"mailto:?cc=b@example.com&bcc=c@example.com", "mailto:"},
      {"mailto:a@example.com,b@example.com#frag", "mailto:a@example.com,b@example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatURL::plainMailto(c.link), c.sent) << c.link;
}

TEST(ChatBridge, FeatureScriptAndScripts) {
  EXPECT_EQ(ChatBridge::featureScript(),
            R"(window.__orvaneShell = Object.freeze({ features: Object.freeze(["memoryShare"]) }))");
  EXPECT_EQ(ChatScripts::kSubframeWebRTCBlocker,
            "if (window.self !== window.top) for (const k of [\"RTCPeerConnection\", \"webkitRTCPeerConnection\"]) "
            "try { Object.defineProperty(window, k, { value: undefined, writable: false, configurable: false }) } "
            "catch (e) {}");
}

TEST(ChatBridge, Target) {
  struct Case {
    std::string body;
    std::optional<Target> target;
  } cases[] = {
      {R"({"open":"ssh"})", Target::ssh},
      {R"({"open":"pairing","memory":"reveal","name":"a"})", Target::pairing},
      {R"({"open":"remoteDesktop"})", Target::remoteDesktop},
      {R"({"open":"fileAccess"})", Target::fileAccess},
      {R"({"open":"service"})", Target::service},
      {R"({"open":"SSH"})", std::nullopt},
      {R"({"open":5})", std::nullopt},
      {R"({"open":"settings"})", std::nullopt},
      {R"({"open":null})", std::nullopt},
      {R"({"open":["ssh"]})", std::nullopt},
      {R"("ssh")", std::nullopt},
      {R"(["ssh"])", std::nullopt},
      {R"({"memory":"share","name":"n"})", std::nullopt},
      {"", std::nullopt},
      {"{\"open\":\"ssh\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatBridge::target(c.body), c.target) << c.body;
  for (Target t : ChatBridge::kAllTargets) {
    EXPECT_EQ(ChatBridge::target("{\"open\":\"" + std::string(ChatBridge::rawValue(t)) + "\"}"), t);
  }
}

struct Recorder : AppActions {
  std::vector<std::string> calls;
  void showMain(std::optional<MainSection> s) override {
    calls.push_back(s ? "main:" + std::string(sectionId(*s)) : "main");
  }
  void showChat() override { calls.push_back("chat"); }
  void showFileAccess() override { calls.push_back("fileAccess"); }
  void openLog() override { calls.push_back("openLog"); }
  void startService() override { calls.push_back("start"); }
  void stop() override { calls.push_back("stop"); }
  void restart() override { calls.push_back("restart"); }
  void takeOver() override { calls.push_back("takeOver"); }
  void removeLaunchAgent() override { calls.push_back("removeLaunchAgent"); }
  void installUpdate() override { calls.push_back("installUpdate"); }
  void relaunch() override { calls.push_back("relaunch"); }
  void checkForUpdatesNow() override { calls.push_back("checkForUpdatesNow"); }
  void quit() override { calls.push_back("quit"); }
};

TEST(ChatWindow, TargetsOpenTheirScreens) {
  Recorder r;
  for (Target t : ChatBridge::kAllTargets) openTarget(r, t);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"main:pairing", "main:ssh", "main:desktop", "fileAccess", "main"}));
}

DaemonStatus status(int32_t pid, bool ready, std::string addr) {
  DaemonStatus s;
  s.version = "1";
  s.pid = pid;
  s.ready = ready;
  s.addr = std::move(addr);
  return s;
}

TEST(ChatWindow, WaitingNoticeByPhase) {
  const auto none = std::optional<DaemonStatus>();
  const auto relayOnly = std::optional<DaemonStatus>(status(7, true, ""));
  const auto notReady = std::optional<DaemonStatus>(status(7, false, "127.0.0.1:1"));
  struct Case {
    Phase phase;
    std::optional<DaemonStatus> st;
    NoticeIcon icon;
    std::string title;
    std::vector<NoticeAction> buttons;
  } cases[] = {
      {Phase::of(Phase::idle), none, NoticeIcon::spinner, "Starting the service…", {}},
      {Phase::of(Phase::starting), none, NoticeIcon::spinner, "Starting the service…", {}},
      {Phase::of(Phase::stopping), none, NoticeIcon::spinner, "Stopping the service…", {}},
      {Phase::of(Phase::stopped), none, NoticeIcon::power, "The service isn't running",
       {NoticeAction::startService, NoticeAction::manageService}},
      // Nothing to start: no Start Service that could do nothing.
      {Phase::of(Phase::missingBinary), none, NoticeIcon::warning, "Orvane is incomplete", {NoticeAction::manageService}},
      {Phase::makeFailed("boom"), none, NoticeIcon::power, "The service isn't running",
       {NoticeAction::startService, NoticeAction::manageService}},
      {Phase::of(Phase::running), relayOnly, NoticeIcon::networkSlash, "The local interface is off on this computer",
       {NoticeAction::manageService}},
      {Phase::makeExternal(9, false), relayOnly, NoticeIcon::networkSlash,
       "The local interface is off on this computer", {NoticeAction::manageService}},
      {Phase::of(Phase::running), none, NoticeIcon::spinner, "The service is getting ready…", {}},
      {Phase::makeExternal(9, true), notReady, NoticeIcon::spinner, "The service is getting ready…", {}},
  };
  for (const auto& c : cases) {
    ChatNotice n = waitingNotice(c.phase, c.st, false);
    EXPECT_EQ(n.icon, c.icon) << c.phase.text();
    EXPECT_EQ(n.title, c.title) << c.phase.text();
    std::vector<NoticeAction> got;
    for (auto& b : n.buttons) got.push_back(b.action);
    EXPECT_EQ(got, c.buttons) << c.phase.text();
    // The first button, when there is one, is the default (Return); the failure text never shows.
    for (size_t i = 0; i < n.buttons.size(); ++i) EXPECT_EQ(n.buttons[i].isDefault, i == 0 && n.buttons.size() == 2);
    EXPECT_EQ(n.detail.find("boom"), std::string::npos);
  }
  ChatNotice stopped = waitingNotice(Phase::of(Phase::stopped), none, true);
  EXPECT_EQ(stopped.title, "电脑端没有在运行");
  EXPECT_EQ(stopped.detail, "对话界面要靠这台电脑上的服务。启动之后这里会自动打开。");
  EXPECT_EQ(stopped.buttons[0].label, "启动服务");
  EXPECT_EQ(stopped.buttons[1].label, "电脑端管理…");
  EXPECT_EQ(waitingNotice(Phase::of(Phase::running), relayOnly, true).detail,
            "电脑端现在只走中转,没有在本机开放网页界面。");
}

TEST(ChatWindow, StatesFollowTheSupervisor) {
  ChatWindowModel m(false);
  m.update(Phase::of(Phase::starting), std::nullopt);
  EXPECT_EQ(m.state(), ChatState::waiting);
  EXPECT_FALSE(m.pageUrl());
  // Ready with a local address: the page, at the loopback address whatever the host.
  m.update(Phase::of(Phase::running), status(10, true, "0.0.0.0:8787"));
  EXPECT_EQ(m.state(), ChatState::page);
  EXPECT_EQ(m.pageUrl(), "http://127.0.0.1:8787/");
  EXPECT_FALSE(m.notice());
  // Another process started it: the same page.
  m.update(Phase::makeExternal(10, false), status(10, true, "127.0.0.1:8787"));
  EXPECT_EQ(m.state(), ChatState::page);
  // Ready but no usable address: waiting (relay-only).
  m.update(Phase::of(Phase::running), status(10, true, "127.0.0.1:0"));
  EXPECT_EQ(m.state(), ChatState::waiting);
  EXPECT_EQ(m.notice()->icon, NoticeIcon::networkSlash);
  m.update(Phase::of(Phase::running), status(10, false, "127.0.0.1:8787"));
  EXPECT_EQ(m.notice()->title, "The service is getting ready…");
}

TEST(ChatWindow, ProblemRetryAndRestartedServer) {
  Recorder r;
  ChatWindowModel m(false);
  m.update(Phase::of(Phase::running), status(10, true, "127.0.0.1:8787"));
  EXPECT_EQ(m.reloadToken(), 0);
  // Re-renders with the same pid raise nothing.
  m.update(Phase::of(Phase::running), status(10, true, "127.0.0.1:8787"));
  EXPECT_EQ(m.reloadToken(), 0);

  m.setProblem(httpProblemText(404, false));
  EXPECT_EQ(m.state(), ChatState::problem);
  auto n = m.notice();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->title, "Couldn't open the chat interface");
  EXPECT_EQ(n->detail, "This build of the service doesn't include the chat interface (HTTP 404).");
  ASSERT_EQ(n->buttons.size(), 2u);
  EXPECT_EQ(n->buttons[0], (NoticeButton{"Retry", NoticeAction::retry, true}));
  EXPECT_EQ(n->buttons[1], (NoticeButton{"Manage Service…", NoticeAction::manageService, false}));

  m.press(NoticeAction::retry, r);
  EXPECT_EQ(m.state(), ChatState::page);
  EXPECT_EQ(m.reloadToken(), 1);
  EXPECT_TRUE(r.calls.empty());

  // A finished load clears a problem without a reload.
  m.setProblem("x");
  m.setProblem(std::nullopt);
  EXPECT_EQ(m.state(), ChatState::page);
  EXPECT_EQ(m.reloadToken(), 1);

  // The server restarted (new pid): the problem goes, the page reloads once.
  m.setProblem("The request timed out.");
  m.update(Phase::of(Phase::running), status(11, true, "127.0.0.1:8787"));
  EXPECT_EQ(m.state(), ChatState::page);
  EXPECT_EQ(m.reloadToken(), 2);
  m.update(Phase::of(Phase::running), status(11, true, "127.0.0.1:8787"));
  EXPECT_EQ(m.reloadToken(), 2);

  // A brief loss of status counts as a change (none), and so does its return.
  m.update(Phase::of(Phase::running), std::nullopt);
  EXPECT_EQ(m.state(), ChatState::waiting);
  m.update(Phase::of(Phase::running), status(11, true, "127.0.0.1:8787"));
  EXPECT_EQ(m.reloadToken(), 4);

  m.press(NoticeAction::startService, r);
  m.press(NoticeAction::manageService, r);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"start", "main"}));
}

TEST(ChatWindow, FirstRenderDoesNotReload) {
  ChatWindowModel m(true);
  m.update(Phase::of(Phase::running), status(10, true, "127.0.0.1:8787"));
  EXPECT_EQ(m.reloadToken(), 0);
  m.setProblem("x");
  EXPECT_EQ(m.notice()->title, "没能打开对话界面");
  EXPECT_EQ(m.notice()->buttons[0].label, "重试");
}

TEST(ChatWebView, PageLoadsOncePerUrlAndToken) {
  PageLoads loads("http://127.0.0.1:1/", 0);
  EXPECT_FALSE(loads.needsLoad("http://127.0.0.1:1/", 0));
  EXPECT_TRUE(loads.needsLoad("http://127.0.0.1:1/", 1));
  EXPECT_FALSE(loads.needsLoad("http://127.0.0.1:1/", 1));
  EXPECT_TRUE(loads.needsLoad("http://127.0.0.1:2/", 1));
  EXPECT_EQ(loads.base(), "http://127.0.0.1:2/");
}

TEST(ChatWebView, NavigationActions) {
  const std::string base = "http://127.0.0.1:8787/";
  struct Case {
    std::string url;
    bool click, gesture;
    NavigationDecision d;
  } cases[] = {
      {"http://127.0.0.1:8787/b.html", false, false, {PolicyAnswer::use, false}},
      {"about:blank", false, false, {PolicyAnswer::use, false}},
      // The frame is not known here: the response decides what a data: URL becomes.
      {"data:text/plain,hi", false, false, {PolicyAnswer::use, false}},
      {"https://example.org/", true, false, {PolicyAnswer::ignore, true}},
      {"http://127.0.0.1:9/", false, true, {PolicyAnswer::ignore, true}},
      {"https://example.org/", false, false, {PolicyAnswer::ignore, false}},
      {"mailto:a@example.org", false, false, {PolicyAnswer::ignore, false}},
      {"file:///etc/passwd", true, true, {PolicyAnswer::ignore, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(navigationAction(c.url, base, c.click, c.gesture), c.d) << c.url;
}

TEST(ChatWebView, NavigationResponses) {
  const std::string base = "http://127.0.0.1:8787/";
  struct Case {
    std::string url;
    bool main;
    int status;
    bool mime;
    ResponseDecision d;
  } cases[] = {
      {base, true, 200, true, {PolicyAnswer::use, std::nullopt}},
      {base, true, 404, true, {PolicyAnswer::ignore, httpProblemText(404, false)}},
      {base, true, 500, false, {PolicyAnswer::ignore, httpProblemText(500, false)}},
      {base + "frame.html", false, 404, true, {PolicyAnswer::use, std::nullopt}},
      {base + "x.bin", true, 200, false, {PolicyAnswer::download, std::nullopt}},
      // A sub-frame's file is dropped, not saved.
      {base + "x.bin", false, 200, false, {PolicyAnswer::ignore, std::nullopt}},
      {"https://example.org/x.bin", false, 200, false, {PolicyAnswer::ignore, std::nullopt}},
      {"data:application/octet-stream,x", false, 0, false, {PolicyAnswer::ignore, std::nullopt}},
      {"data:text/html,hi", true, 0, true, {PolicyAnswer::download, std::nullopt}},
      {"data:text/html,hi", false, 0, true, {PolicyAnswer::use, std::nullopt}},
      {"blob:http://127.0.0.1:8787/1", true, 0, true, {PolicyAnswer::download, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigationResponse(c.url, base, c.main, c.status, c.mime, false), c.d) << c.url << " " << c.status;
  }
  EXPECT_EQ(httpProblemText(404, true), "这个版本的电脑端没有带对话界面(返回 404)。");
}

TEST(ChatWebView, NewWindowsAndLoadFailures) {
  const std::string base = "http://127.0.0.1:8787/";
  struct Case {
    std::string url;
    bool gesture;
    NewWindowAction a;
  } cases[] = {
      {"", true, NewWindowAction::nothing},
      {"about:blank", true, NewWindowAction::nothing},
      {"http://127.0.0.1:8787/b.html", false, NewWindowAction::loadInPlace},
      {"data:text/plain,hi", false, NewWindowAction::download},
      {"https://example.org/", true, NewWindowAction::browser},
      {"https://example.org/", false, NewWindowAction::nothing},
      {"file:///etc/passwd", true, NewWindowAction::nothing},
  };
  for (const auto& c : cases) EXPECT_EQ(newWindow(c.url, base, c.gesture), c.a) << c.url;

  EXPECT_FALSE(showsLoadFailure(LoadErrorDomain::network, kNetworkErrorCancelled));
  EXPECT_FALSE(showsLoadFailure(LoadErrorDomain::policy, kPolicyErrorInterruptedByPolicyChange));
  EXPECT_TRUE(showsLoadFailure(LoadErrorDomain::network, kPolicyErrorInterruptedByPolicyChange));
  EXPECT_TRUE(showsLoadFailure(LoadErrorDomain::policy, kNetworkErrorCancelled));
  EXPECT_TRUE(showsLoadFailure(LoadErrorDomain::other, kNetworkErrorCancelled));
  EXPECT_TRUE(showsLoadFailure(LoadErrorDomain::network, 399));
}

TEST(ChatWebView, AgentVersion) {
  EXPECT_EQ(chatAgentVersion("1.4.2", "abcdef0123", "true", "2026-12-19T10:00:00+00:00"), "1.4.2");
  EXPECT_EQ(chatAgentVersion("", "abcdef0123", "false", "2026-12-19T10:00:00+00:00"), "0~git20261219.abcdef0");
  EXPECT_EQ(chatAgentVersion("", "abcdef0123", "true", "2026-12-19T10:00:00+00:00"),
            "0~git20261219.abcdef0+modified");
  EXPECT_EQ(chatAgentVersion("", "", "", ""), "0~dev");
}

// A script's loop of downloads meets one question and refusals while it is open; what a
// click started moments before is saved without one; a gesture is used once and goes stale.
TEST(ChatWebView, DownloadGate) {
  using A = DownloadGate::Answer;
  const auto t0 = DownloadGate::Clock::now();
  DownloadGate gate;
  EXPECT_FALSE(gate.take(t0));
  EXPECT_EQ(gate.decide(false), A::ask);
  for (int i = 0; i < 199; ++i) EXPECT_EQ(gate.decide(false), A::refuse);
  gate.vouch(t0);
  EXPECT_TRUE(gate.take(t0 + std::chrono::seconds(1)));
  EXPECT_EQ(gate.decide(true), A::save);  // a click is saved even while a question is open
  EXPECT_FALSE(gate.take(t0 + std::chrono::seconds(1)));  // used up
  gate.answered();
  EXPECT_EQ(gate.decide(false), A::ask);
  gate.answered();
  gate.vouch(t0);
  EXPECT_FALSE(gate.take(t0 + DownloadGate::kGestureLasts));  // stale
  const auto q = downloadQuestion("report.zip", false);
  EXPECT_EQ(q.title, "Save “report.zip”?");
  EXPECT_EQ(q.save, "Save");
  EXPECT_EQ(downloadQuestion("报告.zip", true).title, "要保存“报告.zip”吗?");
  EXPECT_LT(downloadQuestion(std::string(100000, 'n'), false).title.size(), 200u);
}

}  // namespace
}  // namespace orvane
