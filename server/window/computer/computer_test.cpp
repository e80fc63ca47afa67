#include "server/window/computer/computer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "fmt/format.h"
#include "server/window/lifecycle/replacesession.hpp"
#include "server/executor/netroute.hpp"
#include "server/executor/pindir.hpp"
#include "server/executor/strict.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempDir;

constexpr char kSess[] = "0b6c3d1e-7f2a-4c5b-9d8e-1a2b3c4d5e6f";

struct ComputerFixture : ::testing::Test {
  TempDir dir;
  std::string bin;
  std::unique_ptr<Manager> m;
  std::vector<std::pair<std::string, std::string>> launched;  // text, by hand
  std::optional<testutil::ScopedEnv> path;

  void SetUp() override {
    bin = fs::canonical(dir.path()).string() + "/bin";
    fs::create_directories(bin);
    testutil::writeText(dir.file("windows.json"), "[]");
    m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background(), ManagerOptions{});
    executor::SetPinDir(dir.file("net-tmp"));
    executor::routePlaces().managed_settings = {dir.file("no-managed.json")};
    setTerminalLauncher([this](const std::string& text, const std::string& byHand) {
      launched.emplace_back(text, byHand);
      return base::Ok();
    });
    path.emplace("PATH", bin + ":/usr/bin:/bin");
  }
  void TearDown() override {
    setTerminalLauncher(nullptr);
    executor::SetNetResolver(nullptr);
  }
  std::shared_ptr<Window> window(const std::string& id, const std::string& folder, const std::string& engine,
                                 const std::string& sess) {
    auto w = std::make_shared<Window>(id, folder, "");
    {
      base::MutexLock l(w->mu);
      w->engine = engine;
      w->claudeSession = sess;
    }
    base::MutexLock l(m->mu);
    m->windows[id] = w;
    m->order.push_back(id);
    return w;
  }
  std::vector<protocol::Outbound> call(const std::function<void(const ReplyFn&)>& op) {
    std::vector<protocol::Outbound> got;
    op([&](const protocol::Outbound& f) { got.push_back(f); });
    return got;
  }
};

TEST(ShellQuote, SingleQuotesSurviveTheShell) {
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote(""), "''");
}

TEST_F(ComputerFixture, RefusalsNameTheirReason) {
  window("codex", "/tmp", "codex", kSess);
  window("prov", "/tmp", "provider-x", kSess);
  window("fresh", "/tmp", "", "");
  struct Case {
    std::string id, key;
  } cases[] = {
      {"missing", "找不到窗口"},
      {"codex", "只有 Claude 的对话能在电脑终端里接着用"},
      {"prov", "这个窗口用的是第三方 AI 平台,不能在电脑终端里接着用"},
      {"fresh", "这个会话还没开始(先在手机上发一条消息)"},
  };
  for (const auto& c : cases) {
    auto got = call([&](auto& r) { OpenOnComputer(*m, r, "q", c.id); });
    ASSERT_EQ(got.size(), 1u) << c.id;
    EXPECT_EQ(got[0].MsgKey, c.key) << c.id;
    EXPECT_EQ(got[0].windowId, c.id);
  }
  EXPECT_TRUE(launched.empty());

  setTerminalLauncher([](const std::string&, const std::string& byHand) {
    return base::Fail(base::Error("no desktop; run it in a terminal: " + byHand));
  });
  window("main", "/srv/p", "", kSess);
  auto got = call([&](auto& r) { OpenOnComputer(*m, r, "q", "main"); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].MsgKey, "打开电脑终端失败:%s");
  ASSERT_EQ(got[0].MsgArgs.size(), 1u);
  EXPECT_EQ(std::get<std::string>(got[0].MsgArgs[0].value()), std::string("no desktop; run it in a terminal: cd '/srv/p' && claude --resume '") +
                                        kSess + "'");
}

TEST_F(ComputerFixture, AccountsGiveTheirOwnFolderAndTheFolderArrivesIntact) {
  EngineInstance second;
  second.ID = "claude-2";
  second.Kind = "claude";
  second.AccountDir = "/home/u/.claude-two";
  m->accounts.setInstances({second});
  const std::string odd = fs::canonical(dir.path()).string() + "/it's a \\ \"folder\"";
  fs::create_directories(odd);
  window("main", odd, "", kSess);
  window("second", odd, "claude-2", kSess);
  EXPECT_TRUE(call([&](auto& r) { OpenOnComputer(*m, r, "q", "main"); }).empty());
  EXPECT_TRUE(call([&](auto& r) { OpenOnComputer(*m, r, "q", "second"); }).empty());
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[0].first, "cd " + shellQuote(odd) + " && claude --resume '" + kSess + "'");
  EXPECT_EQ(launched[1].first, "cd " + shellQuote(odd) + " && ORVANE_PICKED=1 CLAUDE_CONFIG_DIR='/home/u/.claude-two' "
                                                          "claude --resume '" + kSess + "'");

  // The text runs as /bin/sh would in the terminal: a fake claude sees the folder, the
  // account and the session.
  testutil::writeText(bin + "/claude",
                      "#!/bin/sh\n{ pwd; echo \"$CLAUDE_CONFIG_DIR|$ORVANE_PICKED|$*\"; } > \"$HOME_OUT\"\n", 0755);
  const std::string out = dir.file("claude.out");
  base::ProcessSpec invocation;
  invocation.argv = {"/bin/sh", "-c", launched[1].first};
  base::Environ env = base::Environ::current();
  env.set("HOME_OUT", out);
  invocation.env = env;
  auto ran = base::run_process(base::Context::Background(), invocation);
  ASSERT_TRUE(ran && ran->status.ok());
  EXPECT_EQ(base::read_file(out).value_or(""), odd + "\n/home/u/.claude-two|1|--resume " + kSess + "\n");
}

TEST_F(ComputerFixture, AProxyRouteRunsAPrivateScriptThatCleansUp) {
  executor::SetNetResolver([](const std::string&) {
    executor::NetRoute r;
    r.Mode = "proxy";
    r.ProxyURL = "http://u:tok@127.0.0.1:9";
    r.EnvFile = "/state/net-env/claude.sh";
    return r;
  });
  window("main", "/srv/p", "", kSess);
  EXPECT_TRUE(call([&](auto& r) { OpenOnComputer(*m, r, "q", "main"); }).empty());
  ASSERT_EQ(launched.size(), 1u);
  const std::string& text = launched[0].first;
  ASSERT_TRUE(text.starts_with("/bin/sh '")) << text;
  const std::string script = text.substr(9, text.size() - 10);
  EXPECT_TRUE(fs::path(script).filename().string().starts_with("zvt-term-"));
  EXPECT_EQ(fs::path(script).parent_path(), fs::path(dir.file("net-tmp")));
  EXPECT_EQ(testutil::fileMode(script), 0600u);
  const std::string body = base::read_file(script).value_or("");
  EXPECT_TRUE(body.starts_with("#!/bin/sh\nrm -f \"$0\"\ncd '/srv/p' || exit 1\nunset HTTP_PROXY HTTPS_PROXY ALL_PROXY "
                               "NO_PROXY http_proxy https_proxy all_proxy no_proxy NODE_USE_ENV_PROXY "
                               "CLAUDE_CONFIG_DIR\n"))
      << body;
  EXPECT_NE(body.find("export HTTPS_PROXY='http://u:tok@127.0.0.1:9'\n"), std::string::npos) << body;
  EXPECT_NE(body.find("export CLAUDE_ENV_FILE='/state/net-env/claude.sh'\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("GIT_CONFIG_COUNT"), std::string::npos) << "no confinement, no git lines";
  const auto settingsAt = body.find(" --settings '");
  ASSERT_NE(settingsAt, std::string::npos) << body;
  const std::string settings = body.substr(settingsAt + 13, body.find('\'', settingsAt + 13) - settingsAt - 13);
  EXPECT_TRUE(fs::exists(settings));
  EXPECT_NE(body.find("( trap '' HUP INT TERM; sleep 30; rm -f '" + settings + "' ) </dev/null >/dev/null 2>&1 &\n"),
            std::string::npos);
  EXPECT_TRUE(body.ends_with(" --resume '" + std::string(kSess) + "'\nrm -f '" + settings + "'\n")) << body;
  ::unlink(script.c_str());
  ::unlink(settings.c_str());
}

TEST_F(ComputerFixture, AStrictRouteIsConfinedOrRefused) {
  executor::SetNetResolver([](const std::string&) {
    executor::NetRoute r;
    r.Mode = "proxy";
    r.ProxyURL = "http://u:tok@127.0.0.1:9";
    r.Strict = executor::StrictProfile({9}, "/nonexistent-state", {});
    return r;
  });
  window("main", "/srv/p", "", kSess);
  auto got = call([&](auto& r) { OpenOnComputer(*m, r, "q", "main"); });
  const auto pinned = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.file("net-tmp"))) n += e.path().filename().string().starts_with("zvt-");
    return n;
  };
  if (!executor::StrictAvailable()) {
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].MsgKey, "打开电脑终端失败:%s");
    EXPECT_TRUE(launched.empty()) << "claude never runs outside its route";
    EXPECT_EQ(pinned(), 0) << "the pinned settings are removed again";
    return;
  }
  ASSERT_TRUE(got.empty());
  ASSERT_EQ(launched.size(), 1u);
  const std::string script = launched[0].first.substr(9, launched[0].first.size() - 10);
  const std::string body = base::read_file(script).value_or("");
  EXPECT_NE(body.find("export \"GIT_CONFIG_KEY_$gc=http.proxy\""), std::string::npos) << body;
  EXPECT_NE(body.find("'" + std::string(executor::kConfineMode) + "'"), std::string::npos) << body;
  ::unlink(script.c_str());
}

TEST_F(ComputerFixture, TakeoverEndsAResumeOutsideTheServer) {
  testutil::writeText(bin + "/claude", "#!/bin/sh\ntrap 'kill $c; exit 0' TERM\n/bin/sleep 60 & c=$!\nwait\n", 0755);
  auto w = window("main", "/tmp", "", kSess);
  EXPECT_TRUE(call([&](auto& r) { CheckSession(*m, r, "c", "main"); }).empty()) << "nothing runs elsewhere yet";

  // Started through a shell that exits at once, so the claude is no child of this process.
  auto resumeOutside = [&](const std::string& sess) {
    const std::string pidFile = dir.file("pid-" + sess);
    base::ProcessSpec invocation;
    invocation.argv = {"/bin/sh", "-c",
                 "( \"$0\" --resume " + sess + " </dev/null >/dev/null 2>&1 & echo $! > " + shellQuote(pidFile) + " )",
                 bin + "/claude"};
    auto started = base::run_process(base::Context::Background(), invocation);
    EXPECT_TRUE(started && started->status.ok());
    pid_t pid = 0;
    for (int i = 0; i < 100 && pid == 0; ++i) {
      pid = std::atoi(base::read_file(pidFile).value_or("0").c_str());
      if (pid == 0) std::this_thread::sleep_for(20ms);
    }
    // Until the shell runs the script, its command line is still the one it was forked with.
    for (int i = 0; i < 100; ++i) {
      if (base::read_file(fmt::format("/proc/{}/cmdline", pid)).value_or("").find("claude") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    return pid;
  };
  const pid_t pid = resumeOutside(kSess);
  ASSERT_GT(pid, 0);
  std::vector<int> found;
  for (int i = 0; i < 100 && found.empty(); ++i) {
    found = foreignSessionPIDs(*w);
    if (found.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(found, std::vector<int>{pid});
  auto seen = call([&](auto& r) { CheckSession(*m, r, "c", "main"); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, "sessionElsewhere");
  EXPECT_EQ(seen[0].windowId, "main");

  auto took = call([&](auto& r) { TakeoverSession(*m, r, "t", "main", "client-1"); });
  ASSERT_GE(took.size(), 2u);
  EXPECT_EQ(took[0].type, "toast");
  EXPECT_EQ(took[0].MsgKey, "已切换到手机");
  bool state = false;
  for (const auto& f : took) state |= f.type == "windowState";
  EXPECT_TRUE(state) << "the window is opened again for the client";
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0 || foreignSessionPIDs(*w).empty();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  ::kill(pid, SIGKILL);

  // A session id that is no UUID would match too much: nothing is signalled for it.
  {
    base::MutexLock l(w->mu);
    w->claudeSession = "short";
  }
  const pid_t other = resumeOutside("short");
  ASSERT_GT(other, 0);
  call([&](auto& r) { TakeoverSession(*m, r, "t", "main", "client-1"); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(::kill(other, 0), 0) << "still running";
  ::kill(other, SIGTERM);

  EXPECT_EQ(call([&](auto& r) { TakeoverSession(*m, r, "t", "nope", ""); }).at(0).MsgKey, "找不到窗口");
}

}  // namespace
}  // namespace zvt::window
