// Adding an account as a person does it: "Add account" in the AI pane, then the sign-in sheet,
// against the real zvt with stand-in `claude` and `codex` programs on its PATH, or against the
// scripted stand-in server for a sign-in over a proxy. The clipboard is the X server's, read
// and written with xclip; the default browser is a recorder in the temporary home.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/core/aiconfig/login.hpp"
#include "app/core/aiconfig/records.hpp"
#include "app/core/ctlclient.hpp"
#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/appgui/guisession.hpp"
#include "testing/appgui/realzvt.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

namespace base = zvt::base;
namespace json = boost::json;
using namespace std::chrono_literals;
using orvane::testing::countIs;
using orvane::testing::Driver;
using orvane::testing::GuiOptions;
using orvane::testing::GuiSession;
using orvane::testing::press;

// `auth login` shows an address and reads the code from its terminal; a code starting
// "good#" signs the folder in.
const char* kClaude = R"(#!/bin/sh
dir="${CLAUDE_CONFIG_DIR:-$HOME/.claude}"
case "$1 $2" in
"auth login")
  echo run >> "$HOME/login-runs"
  printf '\033[?25l\033[2J\033[H'
  u='https://claude.ai/oauth/authorize?code=true&state=e2e'
  printf '\033]8;;%s\007%s\033]8;;\007\r\nPaste code here if prompted > ' "$u" "$u"
  read code
  echo "$code" > "$HOME/code-read"
  case "$code" in
  good\#*) mkdir -p "$dir"; touch "$dir/signed"; echo 'Login successful.' ;;
  *) echo 'OAuth error: Invalid code'; sleep 30 ;;
  esac ;;
"auth status")
  if [ -f "$dir/signed" ]; then echo '{"loggedIn":true,"email":"a@x"}'; else echo '{"loggedIn":false}'; exit 1; fi ;;
esac
)";

// The device code is "confirmed on the page" once the file `confirmed` appears in the home.
const char* kCodex = R"(#!/bin/sh
dir="${CODEX_HOME:-$HOME/.codex}"
case "$1 $2" in
"login --device-auth")
  printf 'Open \033[94mhttps://auth.example.com/codex/device\033[0m and enter \033[1mABCD-EFGH\033[0m\r\n'
  i=0
  while [ ! -f "$HOME/confirmed" ] && [ $i -lt 600 ]; do sleep 0.2; i=$((i+1)); done
  [ -f "$HOME/confirmed" ] || exit 1
  mkdir -p "$dir"; echo '{}' > "$dir/auth.json" ;;
"login status")
  if [ -f "$dir/auth.json" ]; then echo 'Logged in using ChatGPT'; else echo 'Not logged in'; exit 1; fi ;;
esac
)";

const std::string kRejected =
    "验证码被拒绝(多半是没复制全,或已过期),这次登录已结束。请重新开始登录:在新的授权页点「复制代码」按钮整段复制,不要手动选中文字,再粘贴。";

std::string testName() { return std::string("orvane_gui_") + ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

void makeStateDir(const zvt::testing::TempHome& home) {
  std::filesystem::create_directories(home.state_dir());
  ::chmod(home.state_dir().c_str(), 0700);
}

// The real server on the session's home with both stand-ins first on its PATH.
class Server : public orvane::testing::RealZvt {
 public:
  explicit Server(const zvt::testing::TempHome& home)
      : RealZvt(home, {{"claude", kClaude}, {"codex", kCodex}}, {"ANTHROPIC_", "CLAUDE", "CODEX", "OPENAI"}) {}
};

// The scripted stand-in server; every line it gets is recorded.
class FakeZvt {
 public:
  FakeZvt(const zvt::testing::TempHome& home, json::object script)
      : home_(home), script_(home.path() + "/fakezvt.json"), record_(home.path() + "/fakezvt.log") {
    makeStateDir(home);
    script["record"] = record_;
    EXPECT_TRUE(base::write_file_atomic(script_, json::serialize(script), 0600));
    proc_ = orvane::testing::startFakeZvt(FAKEZVT_BIN, home, script_);
  }
  ~FakeZvt() {
    if (!proc_) return;
    ::kill(proc_->pid(), SIGKILL);
    (void)proc_->wait(base::Context::Background());
    ::unlink((home_.state_dir() + "/ctl.sock").c_str());
  }
  bool started() const { return proc_.has_value(); }
  // The bodies of the call lines of one type.
  std::vector<json::object> calls(const std::string& type) const {
    std::vector<json::object> out;
    std::istringstream in(base::read_file(record_).value_or(""));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("call ")) continue;
      auto v = json::parse(line.substr(5));
      if (v.is_object() && v.as_object().at("type").as_string() == type) out.push_back(v.as_object());
    }
    return out;
  }

 private:
  const zvt::testing::TempHome& home_;
  std::string script_, record_;
  std::optional<base::Process> proc_;
};

std::optional<base::ProcessOutput> run(GuiSession& s, std::vector<std::string> argv) {
  base::ProcessSpec invocation;
  invocation.argv = std::move(argv);
  invocation.env = s.environ();
  auto [ctx, cancel] = base::Context::Background().with_timeout(15s);
  auto out = base::run_process(ctx, invocation);
  cancel();
  if (!out) return std::nullopt;
  return *out;
}

// The clipboard's text as another program sees it.
std::string clipboard(GuiSession& s) {
  auto out = run(s, {"xclip", "-selection", "clipboard", "-o"});
  return out && out->status.ok() ? out->out : std::string("(none)");
}

// Another program owns the clipboard with `text` until it is ended.
class ClipboardOwner {
 public:
  ClipboardOwner(GuiSession& s, const std::string& text) {
    const std::string file = s.home() + "/clip.txt";
    EXPECT_TRUE(base::write_file_atomic(file, text, 0600));
    base::ProcessSpec invocation;
    invocation.argv = {"xclip", "-selection", "clipboard", "-quiet", "-i", file};
    invocation.env = s.environ();
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    if (auto p = base::Process::start(invocation)) proc_ = std::move(*p);
    // Owned once another reader gets it back.
    for (int i = 0; i < 50 && clipboard(s) != text; ++i) std::this_thread::sleep_for(100ms);
  }
  ~ClipboardOwner() {
    if (!proc_) return;
    ::kill(proc_->pid(), SIGTERM);
    (void)proc_->wait(base::Context::Background());
  }

 private:
  std::optional<base::Process> proc_;
};

// The home's default handler for https records the addresses it is given.
std::string installOpener(GuiSession& s) {
  const std::string got = s.home() + "/opened.txt", apps = s.home() + "/.local/share/applications";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(s.home() + "/.config");
  EXPECT_TRUE(base::write_file_atomic(s.home() + "/record-url", "#!/bin/sh\necho \"$1\" >> '" + got + "'\n", 0700));
  EXPECT_TRUE(base::write_file_atomic(apps + "/record-url.desktop",
                                      "[Desktop Entry]\nType=Application\nName=Record\nExec=" + s.home() +
                                          "/record-url %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n",
                                      0600));
  EXPECT_TRUE(base::write_file_atomic(s.home() + "/.config/mimeapps.list",
                                      "[Default Applications]\nx-scheme-handler/https=record-url.desktop\n"
                                      "x-scheme-handler/http=record-url.desktop\n",
                                      0600));
  return got;
}

std::string waitFile(const std::string& path, const std::string& want, int tries = 100) {
  std::string text;
  for (int i = 0; i < tries && (text = base::read_file(path).value_or("")) != want; ++i)
    std::this_thread::sleep_for(100ms);
  return text;
}

// The main window tall enough that the accounts and their add menu are on screen, on its AI
// pane.
void openPane(GuiSession& s, const std::string& frame = "Orvane Service", const std::string& section = "AI & Usage") {
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(d.wait("frame", frame)) << s.appLog();
  const unsigned long win = s.xMainWindow();
  ASSERT_NE(win, 0u);
  ASSERT_TRUE(s.xResize(win, 1100, 995));
  ASSERT_TRUE(d.click(section));
}

// "Add account", then one of its entries, clicked as a person clicks them.
void addAccount(GuiSession& s, const std::string& entry, const std::string& menu = "Add account") {
  auto& d = s.driver();
  static int nudge = 0;  // never twice on the same point
  bool open = false;
  for (int attempt = 0; attempt < 3 && !open; ++attempt) {
    auto box = d.ask("extents push_button " + Driver::encode(menu));
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(box.c_str(), "ok %d %d %d %d", &x, &y, &w, &h), 4) << box << d.tree();
    ASSERT_TRUE(s.xClick(x + w / 2 + nudge % 5, y + h / 2 + nudge % 3));
    ++nudge;
    open = d.wait("menu_item", entry, 5);
  }
  ASSERT_TRUE(open) << d.tree();
  ASSERT_TRUE(press(d, "menu_item", entry));
}

// The texts of the Codex flow in the language the app runs in.
struct Texts {
  std::string lang, language;
  std::string frame, section, addAccount, entry, title, waiting, openPage, copy, cancel;
};
const Texts kEnglish{"en_US.UTF-8",
                     "en",
                     "Orvane Service",
                     "AI & Usage",
                     "Add account",
                     "Codex account",
                     "Add Codex account",
                     "Waiting for confirmation…",
                     "Open sign-in page",
                     "Copy",
                     "Cancel"};
const Texts kChinese{"zh_CN.UTF-8", "zh_CN:en", "电脑端管理", "AI 与额度", "添加账号", "Codex 账号",
                     "添加 Codex 账号", "等待页面确认…", "打开授权页", "复制", "取消"};

bool accountSignedIn(const Server& server, const std::string& id) {
  for (const auto& a : server.accounts())
    if (a.id == id) return a.loggedIn;
  return false;
}

TEST(LoginSheetGui, claude_code_sign_in) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  const std::string opened = installOpener(s);
  Server server(s.tempHome());
  ASSERT_TRUE(server.start()) << server.log();
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  openPane(s);
  ASSERT_TRUE(d.wait("label", "Claude Main account", 60)) << d.tree();
  ASSERT_EQ(d.count("label", "••@x"), 0);

  // A rejected code: the server has ended that sign-in, and the sheet says so and offers a new
  // one rather than another paste.
  addAccount(s, "Claude account");
  ASSERT_TRUE(d.wait("label", "Add Claude account", 10)) << d.tree();
  ASSERT_TRUE(d.wait("label", "① Open the page and sign in with the Claude account to add.", 30)) << d.tree();
  EXPECT_EQ(d.sensitive("Finish sign-in"), false);
  EXPECT_EQ(d.count("label", "Working…"), 0);
  ASSERT_TRUE(d.set("Paste the code", "wrong7"));
  ASSERT_TRUE(countIs(d, "push_button", "Finish sign-in", 1));
  for (int i = 0; i < 50 && d.sensitive("Finish sign-in") != true; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(press(d, "push_button", "Finish sign-in"));
  ASSERT_TRUE(d.wait("label", kRejected, 90)) << d.tree() << server.log();
  ASSERT_TRUE(countIs(d, "push_button", "Finish sign-in", 0)) << d.tree();
  EXPECT_EQ(d.count("push_button", "Start Sign-in Again"), 1) << d.tree();
  EXPECT_EQ(waitFile(s.home() + "/code-read", "wrong7\n"), "wrong7\n");
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + "_rejected")));
  // Starting again: a new sign-in at its first step, the field empty, the error gone.
  ASSERT_TRUE(press(d, "push_button", "Start Sign-in Again"));
  ASSERT_TRUE(d.wait("label", "① Open the page and sign in with the Claude account to add.", 30)) << d.tree();
  ASSERT_TRUE(countIs(d, "push_button", "Finish sign-in", 1)) << d.tree();
  EXPECT_EQ(d.text("Paste the code"), "");
  EXPECT_EQ(d.count("label", kRejected), 0);
  ASSERT_TRUE(press(d, "push_button", "Cancel"));
  ASSERT_TRUE(countIs(d, "label", "Add Claude account", 0)) << d.tree();

  // Again, with the code pasted as the page copies it: address and blanks around it.
  addAccount(s, "Claude account");
  ASSERT_TRUE(d.wait("label", "Add Claude account", 10)) << d.tree();
  ASSERT_TRUE(d.wait("push_button", "Open sign-in page", 30)) << d.tree();
  EXPECT_EQ(d.text("Paste the code"), "");  // a new sheet starts empty
  ASSERT_TRUE(press(d, "push_button", "Open sign-in page"));
  EXPECT_EQ(waitFile(opened, "https://claude.ai/oauth/authorize?code=true&state=e2e\n"),
            "https://claude.ai/oauth/authorize?code=true&state=e2e\n");
  ASSERT_TRUE(d.set("Paste the code", "typed"));
  const std::string pasted = " good#abc https://x.invalid/ ";
  {
    ClipboardOwner owner(s, pasted);
    ASSERT_TRUE(press(d, "push_button", "Paste"));
    std::optional<std::string> got;
    for (int i = 0; i < 50 && (got = d.text("Paste the code")) != pasted; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(got, pasted);  // the whole field replaced, nothing cleaned
  }
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + "_pasted")));
  ASSERT_TRUE(press(d, "push_button", "Finish sign-in"));
  EXPECT_TRUE(countIs(d, "label", "Add Claude account", 0, 900)) << d.tree() << server.log();
  EXPECT_EQ(base::read_file(s.home() + "/code-read").value_or(""), "good#abc\n");
  EXPECT_TRUE(d.wait("label", "••@x", 30)) << d.tree();
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName())));
}

// With no browser to open the sign-in page, the sheet says so and shows the address with a
// button that copies it.
TEST(LoginSheetGui, sign_in_page_without_a_browser) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  const auto asked = run(s, {"gio", "mime", "x-scheme-handler/https"});
  const std::string handler = asked ? asked->out + asked->err : "";
  if (handler.find("No default") == std::string::npos) GTEST_SKIP() << "this machine has a browser: " << handler;
  Server server(s.tempHome());
  ASSERT_TRUE(server.start()) << server.log();
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  openPane(s);
  ASSERT_TRUE(d.wait("label", "Claude Main account", 60)) << d.tree();
  addAccount(s, "Claude account");
  ASSERT_TRUE(d.wait("push_button", "Open sign-in page", 30)) << d.tree();
  ASSERT_TRUE(press(d, "push_button", "Open sign-in page"));
  const std::string url = "https://claude.ai/oauth/authorize?code=true&state=e2e";
  ASSERT_TRUE(d.wait("label", LoginSheetModel::cannotOpenText(), 10)) << d.tree() << s.appLog();
  EXPECT_TRUE(d.wait("label", url, 5)) << d.tree();
  ASSERT_TRUE(press(d, "push_button", "Copy Address"));
  std::string clip;
  for (int i = 0; i < 50 && (clip = clipboard(s)) != url; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clip, url);
  EXPECT_NE(s.appLog().find("cannot open the sign-in page"), std::string::npos);
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName())));
}

void codexFlow(const Texts& t) {
  GuiSession s(GuiOptions{.lang = t.lang, .language = t.language, .env = {}});
  ASSERT_EQ(s.error(), "");
  Server server(s.tempHome());
  ASSERT_TRUE(server.start()) << server.log();
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  openPane(s, t.frame, t.section);
  ASSERT_TRUE(d.wait("label", "Claude Main account", 60)) << d.tree();

  // Cancel during the wait closes the sheet.
  addAccount(s, t.entry, t.addAccount);
  ASSERT_TRUE(d.wait("label", t.title, 30)) << d.tree() << server.log();
  EXPECT_TRUE(d.wait("label", "ABCD-EFGH", 5));
  EXPECT_TRUE(d.wait("label", t.waiting, 5));
  EXPECT_TRUE(d.wait("push_button", t.openPage, 5));
  ASSERT_TRUE(press(d, "push_button", t.copy));
  std::string clip;
  for (int i = 0; i < 50 && (clip = clipboard(s)) != "ABCD-EFGH"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clip, "ABCD-EFGH");
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + "_code")));
  ASSERT_TRUE(press(d, "push_button", t.cancel));
  ASSERT_TRUE(countIs(d, "label", t.title, 0)) << d.tree();
  EXPECT_FALSE(accountSignedIn(server, "codex"));

  // Again; the page confirms and the sheet closes by itself.
  addAccount(s, t.entry, t.addAccount);
  ASSERT_TRUE(d.wait("label", t.title, 30)) << d.tree() << server.log();
  ASSERT_TRUE(d.wait("label", "ABCD-EFGH", 5));
  ASSERT_TRUE(base::write_file_atomic(s.home() + "/confirmed", "", 0600));
  EXPECT_TRUE(countIs(d, "label", t.title, 0, 600)) << d.tree() << server.log();
  EXPECT_TRUE(accountSignedIn(server, "codex"));
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName())));
}

TEST(LoginSheetGui, codex_device_code) { codexFlow(kEnglish); }
TEST(LoginSheetGui, codex_device_code_chinese) { codexFlow(kChinese); }

TEST(LoginSheetGui, proxied_separate_window) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  const std::string opened = installOpener(s);
  const std::string url = "https://claude.ai/oauth/authorize?state=p";
  json::object replies;
  replies["listAiAccounts"] =
      R"([{"type":"aiAccounts","accounts":[{"id":"claude","kind":"claude","label":"Claude Main account",)"
      R"("loggedIn":true,"current":true}]}])";
  replies["accountLoginStart"] =
      R"([{"type":"accountLoginUrl","accountId":"claude-3","data":")" + url + R"(","proxied":true}])";
  json::object delays;
  // Long enough that a loaded machine still sees the wait.
  delays["openLoginWindow"] = 5000;
  delays["accountLoginStart"] = 5000;
  json::object script;
  script["callReplies"] = replies;
  script["callDelayMs"] = delays;
  FakeZvt fake(s.tempHome(), script);
  ASSERT_TRUE(fake.started());
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  openPane(s);
  ASSERT_TRUE(d.wait("label", "Claude Main account", 60)) << d.tree();

  addAccount(s, "Claude account");
  // Open before the server answers: the starting row and the working row.
  ASSERT_TRUE(d.wait("label", "Starting sign-in…", 5)) << d.tree();
  EXPECT_TRUE(d.wait("label", "Add Claude account", 1));
  EXPECT_TRUE(d.wait("label", "Working…", 1));
  EXPECT_EQ(d.sensitive("Add account"), false);
  ASSERT_TRUE(d.wait("push_button", "Open sign-in page in a separate window", 30)) << d.tree();
  EXPECT_EQ(d.count("label", "Starting sign-in…"), 0);
  EXPECT_TRUE(countIs(d, "label", "Working…", 0));
  EXPECT_TRUE(d.wait("label",
                     "This account uses a proxy. A separate Chrome-type browser window opens that only uses this "
                     "account's proxy.",
                     5));
  EXPECT_EQ(d.count("push_button", "Open sign-in page"), 0);
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName())));
  ASSERT_TRUE(press(d, "push_button", "Open sign-in page in a separate window"));
  // While the server has not answered: the button is off, the default-browser link is not.
  ASSERT_TRUE(d.wait("label", "Working…", 5)) << d.tree();
  EXPECT_EQ(d.sensitive("Open sign-in page in a separate window"), false);
  EXPECT_EQ(d.sensitive("Use the default browser instead (this computer's own network)"), true);
  EXPECT_TRUE(countIs(d, "label", "Working…", 0, 100));
  EXPECT_EQ(d.sensitive("Open sign-in page in a separate window"), true);
  auto windows = fake.calls("openLoginWindow");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].at("accountId").as_string(), "claude-3");
  EXPECT_EQ(windows[0].at("payload").as_string(), url);

  ASSERT_TRUE(press(d, "push_button", "Use the default browser instead (this computer's own network)"));
  EXPECT_EQ(waitFile(opened, url + "\n"), url + "\n");

  // Return in the code field sends nothing.
  ASSERT_TRUE(d.set("Paste the code", "abc#d"));
  auto field = d.extents("Paste the code");
  ASSERT_TRUE(field);
  ASSERT_TRUE(s.xClick((*field)[0] + 10, (*field)[1] + (*field)[3] / 2));
  ASSERT_TRUE(run(s, {"xdotool", "key", "Return"}));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(fake.calls("accountLoginSubmit").size(), 0u);
  EXPECT_EQ(d.count("label", "Working…"), 0);

  // Escape closes the sheet as Cancel does: the server's window is closed, once. (The
  // pointer over the sheet gives it the keys.)
  auto note = d.extents("Add Claude account");
  ASSERT_TRUE(note);
  ASSERT_TRUE(s.xClick((*note)[0] + 3, (*note)[1] + 3));
  ASSERT_TRUE(run(s, {"xdotool", "key", "Escape"}));
  EXPECT_TRUE(countIs(d, "push_button", "Open sign-in page in a separate window", 0)) << d.tree();
  for (int i = 0; i < 50 && fake.calls("closeLoginWindow").empty(); ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(500ms);
  auto closes = fake.calls("closeLoginWindow");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].at("accountId").as_string(), "claude-3");
  EXPECT_EQ(fake.calls("accountLoginSubmit").size(), 0u);
}

}  // namespace
}  // namespace orvane
