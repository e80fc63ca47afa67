// Sign-ins against stand-in engine programs on a real pseudo-terminal.
#include <sys/stat.h>

#include <future>

#include "server/executor/netroute.hpp"
#include "server/i18n/translate.hpp"
#include "server/window/accounts/runtime/list.hpp"
#include "server/window/accounts/signin_fixture.hpp"

namespace zvt::window {
namespace {

using namespace signintest;
using testutil::fileMode;

std::string arg0(const protocol::Outbound& f) {
  return f.MsgArgs.empty() ? std::string() : std::get<std::string>(f.MsgArgs[0].value());
}

// `claude auth login`: terminal set-up, the address inside a terminal hyperlink, then the
// code is read from the terminal; "good#..." signs the folder in for `auth status`.
const char* kClaude = R"(dir="${CLAUDE_CONFIG_DIR:-$HOME/.claude}"
case "$1 $2" in
"auth login")
  echo run >> "$HOME/login-runs"
  printf '\033[?25l\033[2J\033[H'
  printf 'Browser did not open? Use the url below to sign in:\r\n'
  u='https://claude.ai/oauth/authorize?code=true&client_id=c1&state=s1'
  printf '\033]8;;%s\007%s\033]8;;\007\r\n' "$u" "$u"
  printf 'Paste code here if prompted > '
  read code
  case "$code" in
  good\#*) mkdir -p "$dir"; touch "$dir/signed"; echo 'Login successful.' ;;
  quit*) echo "Couldn't log in: Request failed"; exit 1 ;;
  *) echo 'OAuth error: Invalid code'; sleep 30 ;;
  esac ;;
"auth status")
  echo run >> "$HOME/status-runs"
  if [ -f "$dir/signed" ]; then echo '{"loggedIn":true,"email":"a@x"}'; else echo '{"loggedIn":false}'; exit 1; fi ;;
esac
)";

TEST(SignInText, AddressesCodesAndPastedText) {
  const std::string osc =
      "\x1b[?25l\x1b]8;;https://claude.ai/oauth/authorize?a=1&b=2\x07https://claude.ai/oauth/authorize?a=1&b=2\x1b]8;;\x07\r\n";
  EXPECT_EQ(findOAuthURL(stripCSIText(osc)), "https://claude.ai/oauth/authorize?a=1&b=2");
  EXPECT_EQ(findOAuthURL("see https://x.io/help. then https://claude.ai/oauth/authorize?s=1)."),
            "https://claude.ai/oauth/authorize?s=1");
  EXPECT_EQ(findOAuthURL("https://claude.ai/login only"), "");
  EXPECT_EQ(stripCSIText("a\x1b[1;31mb\x1b[0mc\x1b[?25l"), "abc\x1b[?25l");

  struct {
    std::string text, code;
  } codes[] = {
      {"Enter code ABCD-1234 now", "ABCD-1234"},
      {"code:\x1b[1mWXYZ9-87654321\x1b[0m", ""},  // CSI left in: the 'm' ends no word
      {"ABC-1234", ""},
      {"ABCD-123456789", ""},
      {"xABCD-1234", ""},
      {"ABCD-1234x", ""},
      {"(EFGH-5678)", "EFGH-5678"},
  };
  for (const auto& c : codes) EXPECT_EQ(findDeviceCode(c.text), c.code) << c.text;
  EXPECT_EQ(findDeviceCode(stripCSIText("code:\x1b[1mWXYZ9-87654321\x1b[0m")), "WXYZ9-87654321");

  // A code that stands only inside an address is not one.
  auto onlyInside = acpDeviceCode("open https://github.com/login/device?code=ABCD-1234\n", "copilot");
  EXPECT_EQ(onlyInside.first, "https://github.com/login/device?code=ABCD-1234");
  EXPECT_EQ(onlyInside.second, "");
  auto own = acpDeviceCode("open https://github.com/login/device\nand enter\n  WDJB-MJHT\n", "copilot");
  EXPECT_EQ(own, (std::pair<std::string, std::string>{"https://github.com/login/device", "WDJB-MJHT"}));
  EXPECT_EQ(acpDeviceCode("https://accounts.x.ai/device, code QWER-TYUI", "grok").first, "https://accounts.x.ai/device");
  EXPECT_EQ(acpDeviceCode("https://example.com/device QWER-TYUI", "grok").first, "");

  struct {
    std::string in, out;
  } pasted[] = {
      {"  abc#def  ", "abc#def"},
      {"abc#def https://claude.ai/oauth/code/callback?code=abc#def", "abc#def"},
      {"first second#x third", "second#x"},
      {"first second", "first"},
      {"code http://x https://y", "code"},
      {"", ""},
      {" \r\n ", ""},
  };
  for (const auto& p : pasted) EXPECT_EQ(sanitizeAuthCode(p.in), p.out) << p.in;

  const std::string home = base::home_dir();
  EXPECT_EQ(shortHome(home + "/.claude-2"), "~/.claude-2");
  EXPECT_EQ(shortHome(home + "//x"), "~/x");
  EXPECT_EQ(shortHome(home), home);
  EXPECT_EQ(shortHome("/elsewhere/.claude-2"), "/elsewhere/.claude-2");
  // Only whole components: a folder beside the home whose name begins with its name.
  EXPECT_EQ(shortHome(home + "s/accounts/grok-2"), home + "s/accounts/grok-2");
  EXPECT_EQ(shortHome(home + "-x/y"), home + "-x/y");
}

TEST(SignInText, ReportsMaskSecretsAndDumpBytes) {
  const std::string longTok = "sk-ant-oat01-" + std::string(45, 'A');
  const std::string shortTok = "sk-ant-" + std::string(31, 'b');
  const std::string kept = "sk-ant-" + std::string(10, 'c');
  std::string masked =
      maskSecrets("a " + longTok + " b " + shortTok + " c " + kept + " typed good#s", "sk-ant-", "good#s");
  EXPECT_EQ(masked, "a sk-ant-…(masked) b sk-ant-…(masked) c " + kept + " typed …(masked)");

  std::string data(5000, 'x');
  data[0] = '\x1b';
  std::string dump = hexDump(data);
  size_t lines = std::count(dump.begin(), dump.end(), '\n');
  EXPECT_EQ(lines, 257u);
  EXPECT_TRUE(dump.ends_with("…(已截断)\n"));
  EXPECT_EQ(dump.substr(0, dump.find('\n')),
            "00000000  1b 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78  |.xxxxxxxxxxxxxxx|");
  std::string shortDump = hexDump("ab");
  EXPECT_EQ(shortDump, "00000000  61 62" + std::string(14 * 3 + 1, ' ') + " |ab|\n");
}

TEST(SignInSlots, GapsAreReusedAndTheLastSlotIsNinetyNine) {
  SignInHome h;
  auto slot = [](std::string id, std::string kind = "claude", std::string dir = "") {
    EngineInstance a;
    a.ID = std::move(id), a.Kind = std::move(kind), a.AccountDir = std::move(dir);
    return a;
  };
  h.m->accounts.setInstances({slot("claude-2"), slot("claude-4")});
  SlotChoice s = allocateAccountID(*h.m, "claude");
  EXPECT_EQ(s.id, "claude-3");
  EXPECT_EQ(s.dir, h.at(".claude-3"));
  EXPECT_EQ(s.label, "Claude Account 3");
  EXPECT_EQ(allocateAccountID(*h.m, "grok").dir, h.at(".grok-2"));
  std::vector<EngineInstance> all;
  for (int n = 2; n <= 99; ++n) all.push_back(slot("claude-" + std::to_string(n)));
  h.m->accounts.setInstances(all);
  EXPECT_EQ(allocateAccountID(*h.m, "").id, "");
}

TEST(ClaudeSignIn, TwoAddsShareOneCommandAndTheCodeRegistersTheSlot) {
  SignInHome h;
  h.program("claude", kClaude);
  std::vector<protocol::Outbound> got[2];
  std::vector<std::thread> adds;
  for (int i = 0; i < 2; ++i) {
    adds.emplace_back([&, i] {
      StartAccountLoginVia(*h.m, [&, i](const protocol::Outbound& f) { got[i].push_back(f); },
                           "r" + std::to_string(i), "", "", std::nullopt);
    });
  }
  for (auto& t : adds) t.join();
  ASSERT_EQ(got[0].size(), 1u);
  ASSERT_EQ(got[1].size(), 1u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i][0].type, "accountLoginUrl") << got[i][0].MsgKey;
    EXPECT_EQ(got[i][0].reqId, "r" + std::to_string(i));
    EXPECT_EQ(got[i][0].accountId, "claude-2");
    EXPECT_EQ(got[i][0].data, "https://claude.ai/oauth/authorize?code=true&client_id=c1&state=s1");
    EXPECT_FALSE(got[i][0].proxied);
  }
  EXPECT_EQ(lineCount(h.at("login-runs")), 1);
  // Pressing "add" again while it is pending returns the same address, no second command.
  StartAccountLoginVia(*h.m, h.reply, "r3", "", "", std::nullopt);
  EXPECT_EQ(h.lastReply().accountId, "claude-2");
  EXPECT_EQ(lineCount(h.at("login-runs")), 1);

  SubmitAccountLogin(*h.m, h.reply, "r4", "claude-2",
                     "good#s https://claude.ai/oauth/code/callback?code=good#s");
  ASSERT_EQ(h.lastReply().type, "aiAccounts") << h.lastReply().MsgKey;
  EXPECT_EQ(h.lastReply().reqId, "r4");
  auto list = LoadEngineInstances(h.m->storePath);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "claude-2");
  EXPECT_EQ(list[0].AccountDir, "~/.claude-2");
  EXPECT_EQ(list[0].Label, "Claude Account 2");
  EXPECT_EQ(h.pending("claude-2"), nullptr);
  EXPECT_FALSE(h.framesOf("aiAccounts").empty());
  // The new slot shares the main account's conversations.
  struct stat st{};
  ASSERT_EQ(::lstat(h.at(".claude-2/projects").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(ClaudeSignIn, AnAddOnAnotherRouteCancelsThePendingOne) {
  SignInHome h;
  h.program("claude", kClaude);
  const RouteChoice direct{"direct", ""}, proxy{"proxy", "p1"};
  StartAccountLoginVia(*h.m, h.reply, "r1", "", "", direct);
  ASSERT_EQ(h.lastReply().type, "accountLoginUrl") << h.lastReply().MsgKey;
  auto first = h.pending("claude-2");
  ASSERT_NE(first, nullptr);
  // The same route answers from the pending sign-in.
  StartAccountLoginVia(*h.m, h.reply, "r2", "", "", direct);
  EXPECT_EQ(lineCount(h.at("login-runs")), 1);
  EXPECT_EQ(h.pending("claude-2"), first);
  // Another route ends it and runs a command of its own.
  StartAccountLoginVia(*h.m, h.reply, "r3", "", "", proxy);
  ASSERT_EQ(h.lastReply().type, "accountLoginUrl") << h.lastReply().MsgKey;
  EXPECT_EQ(lineCount(h.at("login-runs")), 2);
  EXPECT_NE(h.pending("claude-2"), first);
  EXPECT_TRUE(h.eventually([&] { return first->finished.load(); }));
}

TEST(ClaudeSignIn, ARejectedCodeLeavesAReportWithoutTheCode) {
  SignInHome h;
  h.program("claude", kClaude);
  StartAccountLoginVia(*h.m, h.reply, "r1", "claude", "", std::nullopt);
  ASSERT_EQ(h.lastReply().type, "accountLoginUrl");
  SubmitAccountLogin(*h.m, h.reply, "r2", "claude-2", "wrongcode7");
  EXPECT_EQ(h.lastReply().MsgKey,
            "验证码被拒绝(多半是没复制全,或已过期),这次登录已结束。请重新开始登录:在新的授权页点「复制代码」按钮整段复制,不要手动选中文字,再粘贴。");
  std::string report = readText(h.logFile("account-login-fail.log"));
  EXPECT_EQ(fileMode(h.logFile("account-login-fail.log")), 0600u);
  EXPECT_EQ(fileMode(h.state + "/logs") & 0777, 0700u);
  EXPECT_NE(report.find("OAuth error"), std::string::npos);
  EXPECT_EQ(report.find("wrongcode7"), std::string::npos);
  EXPECT_NE(report.find("account: claude-2\ncmdline: claude auth login\nconfig dir: " + h.at(".claude-2")),
            std::string::npos);
  EXPECT_NE(report.find("\n----- raw pty bytes (masked, %q) -----\n\""), std::string::npos);
  EXPECT_NE(report.find("\\x1b]8;;https://claude.ai"), std::string::npos);
  EXPECT_NE(report.find("\n----- raw pty bytes (hex) -----\n00000000  "), std::string::npos);
  EXPECT_NE(report.find("\n----- readable (all escapes stripped) -----\n"), std::string::npos);
  // The sign-in is over: a second submission finds nothing.
  SubmitAccountLogin(*h.m, h.reply, "r3", "claude-2", "good#s");
  EXPECT_EQ(h.lastReply().MsgKey, "登录会话已过期,请重新开始");
  EXPECT_TRUE(LoadEngineInstances(h.m->storePath).empty());
}

TEST(ClaudeSignIn, ACommandThatEndsStopsThePollAndGivesItsSlotBack) {
  SignInHome h;
  h.program("claude", kClaude);
  auto& s = signInSettings();
  s.submitPolls = 1000;  // only the end of the command can stop this poll early
  StartAccountLoginVia(*h.m, h.reply, "r1", "", "", std::nullopt);
  ASSERT_EQ(h.lastReply().type, "accountLoginUrl");
  // Control bytes never reach the terminal: a Ctrl-C would end the command at once.
  SubmitAccountLogin(*h.m, h.reply, "r2", "claude-2", "\x03quit");
  EXPECT_EQ(h.lastReply().MsgKey,
            "验证码被拒绝(多半是没复制全,或已过期),这次登录已结束。请重新开始登录:在新的授权页点「复制代码」按钮整段复制,不要手动选中文字,再粘贴。");
  EXPECT_LT(lineCount(h.at("status-runs")), 50);
  EXPECT_NE(readText(h.logFile("account-login-fail.log")).find("Couldn't log in"), std::string::npos);

  // A pending sign-in whose command ends by itself leaves the table.
  h.program("claude", "printf 'https://claude.ai/oauth/authorize?x=1\\r\\n'; sleep 1\n");
  StartAccountLoginVia(*h.m, h.reply, "r3", "", "", std::nullopt);
  ASSERT_EQ(h.lastReply().type, "accountLoginUrl");
  EXPECT_EQ(h.lastReply().accountId, "claude-2");
  EXPECT_TRUE(h.eventually([&] { return h.pending("claude-2") == nullptr; }));
  EXPECT_EQ(allocateAccountID(*h.m, "claude").id, "claude-2");
}

TEST(ClaudeSignIn, NoAddressGivesTheByteCountAndFiveDatedReports) {
  SignInHome h;
  signInSettings().addressPolls = 10;
  h.program("claude", "sleep 5\n");
  const std::string logs = h.state + "/logs";
  fs::create_directories(logs);
  for (int i = 0; i < 6; ++i)
    testutil::writeText(logs + "/account-login-nourl-2020010" + std::to_string(i) + "-000000.log", "old", 0600);
  StartAccountLoginVia(*h.m, h.reply, "r1", "", "", std::nullopt);
  EXPECT_EQ(h.lastReply().MsgKey,
            "登录程序起来了,但一个字节都没输出。多半是它没装好、或者被安全软件挡住了 —— "
            "取证日志:.kiln-gate/logs/account-login-nourl.log");
  std::string report = readText(logs + "/account-login-nourl.log");
  EXPECT_NE(report.find("bytes read: 0\nfirst byte: (从未收到任何字节)\n"), std::string::npos);
  int dated = 0;
  bool oldest = false;
  for (const auto& e : fs::directory_iterator(logs)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("account-login-nourl-")) dated++;
    if (name == "account-login-nourl-20200100-000000.log") oldest = true;
  }
  EXPECT_EQ(dated, 5);
  EXPECT_FALSE(oldest);
  EXPECT_EQ(h.pending("claude-2"), nullptr);

  struct {
    int bytes;
    std::string begins;
  } sizes[] = {{150, "登录程序只输出了终端初始化序列(150 字节)"}, {200, "登录程序输出了 200 字节但没有登录链接"}};
  // These end by themselves, so every byte is read whatever the machine's load.
  signInSettings().addressPolls = 100;
  for (const auto& c : sizes) {
    h.program("claude", "head -c " + std::to_string(c.bytes) + " /dev/zero\n");
    StartAccountLoginVia(*h.m, h.reply, "r2", "", "", std::nullopt);
    const std::string text = i18n::T("zh", h.lastReply().MsgKey, h.lastReply().MsgArgs);
    EXPECT_TRUE(text.starts_with(c.begins)) << text;
  }
}

TEST(ClaudeSignIn, TheCarriageReturnsTypedToWakeItAreNotCountedAsItsOutput) {
  SignInHome h;
  signInSettings().addressPolls = 40;  // past both polls that type a carriage return
  h.program("claude", "sleep 10\n");
  StartAccountLoginVia(*h.m, h.reply, "r1", "", "", std::nullopt);
  EXPECT_EQ(h.lastReply().MsgKey,
            "登录程序起来了,但一个字节都没输出。多半是它没装好、或者被安全软件挡住了 —— "
            "取证日志:.kiln-gate/logs/account-login-nourl.log");
  EXPECT_NE(readText(h.state + "/logs/account-login-nourl.log").find("bytes read: 0\n"), std::string::npos);
}

TEST(ClaudeSignIn, RefusalsBeforeAnyCommand) {
  SignInHome h;
  StartAccountLoginVia(*h.m, h.reply, "r1", "claude", "", std::nullopt);
  EXPECT_EQ(h.lastReply().MsgKey, "电脑上还没装 Claude Code,先在「AI 管理」里安装,装好再登录");
  h.program("claude", kClaude);
  StartAccountLoginVia(*h.m, h.reply, "r2", "claude", "claude-7", std::nullopt);
  EXPECT_EQ(h.lastReply().MsgKey, "这个账号已经不存在了");
  StartAccountLoginVia(*h.m, h.reply, "r3", "someengine", "", std::nullopt);
  EXPECT_EQ(h.lastReply().MsgKey, "这个引擎请用 API Key 登录");
  SubmitAccountLogin(*h.m, h.reply, "r4", "claude-3", "abc");
  EXPECT_EQ(h.lastReply().MsgKey, "登录会话已过期,请重新开始");
  StartAccountLoginVia(*h.m, h.reply, "r5", "gemini", "", std::nullopt);
  EXPECT_EQ(h.lastReply().MsgKey,
            "%s 的订阅登录要在这台电脑上做:打开终端运行「%s」,照它的提示登录,登录好以后回到这里就能用。");
  EXPECT_EQ(arg0(h.lastReply()), "Gemini");

  // Re-signing the main account keeps the default folder and gives an empty accountDir.
  StartAccountLoginVia(*h.m, h.reply, "r6", "claude", "claude", std::nullopt);
  ASSERT_EQ(h.lastReply().accountId, "claude");
  SubmitAccountLogin(*h.m, h.reply, "r7", "claude", "good#x");
  ASSERT_EQ(h.lastReply().type, "aiAccounts") << h.lastReply().MsgKey;
  auto list = LoadEngineInstances(h.m->storePath);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Label, "Claude Main account");
  EXPECT_EQ(list[0].AccountDir, "");
  EXPECT_TRUE(fs::exists(h.at(".claude/signed")));
}

TEST(SignInRoutes, RefusalsAreToldApartByTheirError) {
  SignInHome h;
  h.program("claude", kClaude);
  h.program("codex", "exit 1\n");
  auto saved = executor::routePlaces();
  struct Restore {
    executor::RoutePlaces saved;
    ~Restore() {
      executor::SetNetResolver({});
      executor::routePlaces() = saved;
    }
  } restore{saved};

  executor::SetNetResolver([](const std::string&) {
    executor::NetRoute r;
    r.Err = base::Error("the proxy settings cannot be read");
    return r;
  });
  StartAccountLoginVia(*h.m, h.reply, "r1", "claude", "", std::nullopt);
  EXPECT_EQ(h.lastReply().MsgKey, "这个账号的代理有问题,先到「设置 → 网络 → 代理」改好再登录");

  executor::SetNetResolver([](const std::string&) {
    executor::NetRoute r;
    r.Mode = "proxy";
    r.ProxyURL = "http://127.0.0.1:9";
    return r;
  });
  const std::string managed = h.at("managed-settings.json");
  testutil::writeText(managed, R"({"env":{"HTTPS_PROXY":"http://elsewhere.test:8080"}})");
  executor::routePlaces().managed_settings = {managed};
  StartAccountLoginVia(*h.m, h.reply, "r2", "claude", "", std::nullopt);
  EXPECT_EQ(h.lastReply().MsgKey,
            "这台电脑上 Claude Code 的管理设置里写了代理,会盖过这个账号的代理。为了不漏,没有登录");

  fs::create_directories(h.at(".codex"));
  testutil::writeText(h.at(".codex/.env"), "HTTPS_PROXY=http://elsewhere.test:8080\n");
  executor::routePlaces().codex_home = h.at(".codex");
  StartAccountLoginVia(*h.m, h.reply, "r3", "codex", "", std::nullopt);
  EXPECT_EQ(h.lastReply().MsgKey,
            "这个 Codex 账号目录的 .env 里写了代理,会盖过这个账号的代理。为了不漏,没有登录;先删掉那几行");
  EXPECT_FALSE(fs::exists(h.at("login-runs")));
}

// `codex login --device-auth` prints an address and a code, then ends once "confirmed";
// `codex login status` answers from auth.json.
const char* kCodex = R"(dir="${CODEX_HOME:-$HOME/.codex}"
case "$1 $2" in
"login --device-auth")
  printf 'Open \033[94mhttps://auth.example.com/codex/device\033[0m and enter \033[1mABCD-EFGH\033[0m\r\n'
  sleep 1; mkdir -p "$dir"; echo '{}' > "$dir/auth.json" ;;
"login status")
  if [ -f "$dir/auth.json" ]; then echo 'Logged in using ChatGPT'; else echo 'Not logged in'; exit 1; fi ;;
esac
)";

TEST(CodexSignIn, MainAccountFirstThenSlotsWithSharedSessions) {
  SignInHome h;
  h.program("codex", kCodex);
  StartAccountLoginVia(*h.m, h.reply, "r1", "codex", "", std::nullopt);
  auto first = h.lastReply();
  ASSERT_EQ(first.type, "accountLoginUrl") << first.MsgKey;
  EXPECT_EQ(first.accountId, "codex");
  EXPECT_EQ(first.data, "https://auth.example.com/codex/device");
  EXPECT_EQ(first.code, "ABCD-EFGH");
  // A second start while it is pending answers the same.
  StartAccountLoginVia(*h.m, h.reply, "r2", "codex", "", std::nullopt);
  EXPECT_EQ(h.lastReply().code, "ABCD-EFGH");
  EXPECT_EQ(h.lastReply().reqId, "r2");
  ASSERT_TRUE(h.eventually([&] { return h.pending("codex") == nullptr; }));
  EXPECT_FALSE(fs::exists(h.at(".codex-2")));
  EXPECT_TRUE(LoadEngineInstances(h.m->storePath).empty());  // the main account is never listed

  EngineInstance two;
  two.ID = "codex-2", two.Kind = "codex", two.AccountDir = "~/.codex-2";
  h.m->accounts.setInstances({two});
  StartAccountLoginVia(*h.m, h.reply, "r3", "codex", "", std::nullopt);
  ASSERT_EQ(h.lastReply().accountId, "codex-3") << h.lastReply().MsgKey;
  struct stat st{};
  ASSERT_EQ(::lstat(h.at(".codex-3/sessions").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(fs::read_symlink(h.at(".codex-3/sessions")).string(), h.at(".codex/sessions"));
  ASSERT_TRUE(h.eventually([&] { return LoadEngineInstances(h.m->storePath).size() == 2; }));
  EXPECT_TRUE(h.m->accounts.isRegistered("codex-3"));
  auto list = LoadEngineInstances(h.m->storePath);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Label, "Codex 3");
  EXPECT_EQ(list[1].AccountDir, "~/.codex-3");
}

TEST(CodexSignIn, ASubmittedCodeIsNotTakenForClaudes) {
  SignInHome h;
  // A device sign-in that waits for the browser.
  h.program("codex", R"(case "$1 $2" in
"login --device-auth") printf 'Open https://auth.example.com/codex/device and enter ABCD-EFGH\r\n'; sleep 30 ;;
"login status") echo 'Not logged in'; exit 1 ;;
esac
)");
  StartAccountLoginVia(*h.m, h.reply, "r1", "codex", "", std::nullopt);
  ASSERT_EQ(h.lastReply().type, "accountLoginUrl") << h.lastReply().MsgKey;
  ASSERT_NE(h.pending("codex"), nullptr);
  SubmitAccountLogin(*h.m, h.reply, "r2", "codex", "some-code");
  EXPECT_EQ(h.lastReply().MsgKey, "这个登录不用填验证码,在浏览器里完成就行");
  EXPECT_EQ(h.lastReply().reqId, "r2");
  // Still pending, still its own kind, and nothing was registered.
  ASSERT_NE(h.pending("codex"), nullptr);
  EXPECT_FALSE(h.pending("codex")->ended());
  EXPECT_TRUE(LoadEngineInstances(h.m->storePath).empty());
  h.pending("codex")->kill();
}

TEST(CodexSignIn, NoCodeLeavesTheNocodeReport) {
  SignInHome h;
  signInSettings().addressPolls = 10;
  h.program("codex", "case \"$1\" in login) [ \"$2\" = status ] && exit 1; echo 'Error: network unreachable' ;; esac\n");
  StartAccountLoginVia(*h.m, h.reply, "r1", "codex", "", std::nullopt);
  EXPECT_EQ(h.lastReply().MsgKey, "没拿到设备码,请重试");
  EXPECT_NE(readText(h.logFile("account-login-nocode.log")).find("network unreachable"), std::string::npos);
}

TEST(ACPSignIn, DeviceCodesAndTheCopilotProxySwitch) {
  SignInHome h;
  h.program("copilot",
            "env > \"$HOME/copilot-env\"\n"
            "printf 'To authenticate, visit https://github.com/login/device and enter code WDJB-MJHT.\\r\\n'\n"
            "sleep 1\n");
  executor::SetNetResolver([](const std::string&) {
    executor::NetRoute r;
    r.Mode = "direct";
    return r;
  });
  StartAccountLoginVia(*h.m, h.reply, "r1", "copilot", "", std::nullopt);
  executor::SetNetResolver({});
  ASSERT_EQ(h.lastReply().type, "accountLoginUrl") << h.lastReply().MsgKey;
  EXPECT_EQ(h.lastReply().accountId, "copilot");
  EXPECT_EQ(h.lastReply().data, "https://github.com/login/device");
  EXPECT_EQ(h.lastReply().code, "WDJB-MJHT");
  std::string env = readText(h.at("copilot-env"));
  EXPECT_NE(env.find("COPILOT_SYSTEM_PROXY=0"), std::string::npos);
  EXPECT_NE(env.find("BROWSER=/usr/bin/true"), std::string::npos);
  EXPECT_EQ(env.find("DISPLAY="), std::string::npos);
  ASSERT_TRUE(h.eventually([&] { return h.pending("copilot") == nullptr; }));

  // On an inherited route the switch is not given.
  StartAccountLoginVia(*h.m, h.reply, "r2", "copilot", "", std::nullopt);
  ASSERT_EQ(h.lastReply().type, "accountLoginUrl");
  EXPECT_EQ(readText(h.at("copilot-env")).find("COPILOT_SYSTEM_PROXY"), std::string::npos);
}

TEST(ACPSignIn, KeyAccounts) {
  SignInHome h;
  SubmitAccountLogin(*h.m, h.reply, "r1", "grok", "xai-secret-1\n");
  ASSERT_EQ(h.lastReply().type, "aiAccounts") << h.lastReply().MsgKey;
  const std::string dir = h.state + "/accounts/grok-2";
  EXPECT_EQ(readText(dir + "/orvane-key"), "xai-secret-1\n");
  EXPECT_EQ(fileMode(dir + "/orvane-key"), 0600u);
  EXPECT_EQ(fileMode(dir), 0700u);
  auto list = LoadEngineInstances(h.m->storePath);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "grok-2");
  EXPECT_EQ(list[0].Label, "Grok 2");
  EXPECT_EQ(list[0].AccountDir, dir);
  EXPECT_EQ(readText(h.m->storePath.substr(0, h.m->storePath.rfind('/')) + "/engines.json").find("xai-secret"),
            std::string::npos);

  // The same key again only answers the list; for another kind it is a new account.
  SubmitAccountLogin(*h.m, h.reply, "r2", "grok", "xai-secret-1");
  EXPECT_EQ(h.lastReply().type, "aiAccounts");
  EXPECT_EQ(LoadEngineInstances(h.m->storePath).size(), 1u);
  SubmitAccountLogin(*h.m, h.reply, "r3", "gemini", "xai-secret-1");
  EXPECT_EQ(LoadEngineInstances(h.m->storePath).size(), 2u);

  struct {
    std::string key, error;
  } bad[] = {
      {"  ", "API Key 不能为空"},
      {"two words", "这不像一个 API Key(里面有空格或换行),检查一下再贴"},
      {"tab\tkey", "这不像一个 API Key(里面有空格或换行),检查一下再贴"},
      {std::string(4097, 'k'), "这不像一个 API Key(里面有空格或换行),检查一下再贴"},
  };
  for (const auto& b : bad) {
    SubmitAccountLogin(*h.m, h.reply, "r4", "grok", b.key);
    EXPECT_EQ(h.lastReply().MsgKey, b.error);
  }
}

}  // namespace
}  // namespace zvt::window
