// Sign-ins with the installed agents, cut off from every network (a network namespace of
// their own): what they print is read as it really comes. Skipped when an agent is missing.
#include <unistd.h>

#include <optional>

#include "server/window/accounts/runtime/list.hpp"
#include "server/window/accounts/loginwindow.hpp"
#include "server/window/accounts/signin_fixture.hpp"
#include "testing/agenthome/agent_home.hpp"

namespace zvt::window {
namespace {

using namespace signintest;

// The agent under its own name on the fixture's search path, run without a network.
std::string offline(SignInHome& h, const std::string& name, const std::string& real) {
  // The fixture's search path holds only its stand-ins.
  std::optional<std::string> unshare;
  for (const char* p : {"/usr/bin/unshare", "/bin/unshare"})
    if (::access(p, X_OK) == 0) unshare = p;
  if (!unshare) return "no unshare on this machine";
  base::ProcessSpec probe;
  probe.argv = {*unshare, "-rn", "/bin/sh", "-c", ":"};
  auto ran = base::run_process(base::Context::Background(), probe);
  if (!ran || !ran->status.ok()) return "no network namespaces on this machine";
  h.program(name, "PATH=/usr/local/bin:/usr/bin:/bin exec " + *unshare + " -rn " + real + " \"$@\"\n");
  return "";
}

TEST(AgentSignIn, ClaudePrintsItsAddressInAHyperlinkAndRefusesAWrongCode) {
  const std::string real = testing::ClaudeAgentBin();
  if (auto why = testing::ClaudeAgentMissing(); !why.empty()) GTEST_SKIP() << why;
  SignInHome h;
  if (auto why = offline(h, "claude", real); !why.empty()) GTEST_SKIP() << why;
  // A node program starts slowly on a loaded machine: the address gets the usual 20 s.
  signInSettings().addressPollEvery = std::chrono::milliseconds(200);
  signInSettings().submitPollEvery = std::chrono::milliseconds(500);
  StartAccountLoginVia(*h.m, h.reply, "r1", "", "", std::nullopt);
  auto url = h.lastReply();
  ASSERT_EQ(url.type, "accountLoginUrl") << url.MsgKey;
  EXPECT_TRUE(url.data.find("/oauth/authorize?") != std::string::npos) << url.data;
  EXPECT_EQ(url.data.find('\x07'), std::string::npos);
  EXPECT_EQ(url.data.find('\x1b'), std::string::npos);
  EXPECT_TRUE(loginLinkOK(url.data)) << url.data;

  SubmitAccountLogin(*h.m, h.reply, "r2", url.accountId, "wrongcode123#state");
  EXPECT_EQ(h.lastReply().MsgKey,
            "验证码被拒绝(多半是没复制全,或已过期),这次登录已结束。请重新开始登录:在新的授权页点「复制代码」按钮整段复制,不要手动选中文字,再粘贴。");
  std::string report = readText(h.logFile("account-login-fail.log"));
  EXPECT_FALSE(report.empty());
  EXPECT_EQ(report.find("wrongcode123"), std::string::npos);
}

TEST(AgentSignIn, CodexWithoutANetworkGetsNoCode) {
  const std::string real = testing::AgentBin("codex");
  if (auto why = testing::AgentMissing("codex", real); !why.empty()) GTEST_SKIP() << why;
  SignInHome h;
  if (auto why = offline(h, "codex", real); !why.empty()) GTEST_SKIP() << why;
  StartAccountLoginVia(*h.m, h.reply, "r1", "codex", "", std::nullopt);
  EXPECT_EQ(h.lastReply().MsgKey, "没拿到设备码,请重试");
  EXPECT_NE(readText(h.logFile("account-login-nocode.log")).find("bytes read: "), std::string::npos);
}

}  // namespace
}  // namespace zvt::window
