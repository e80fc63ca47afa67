// The AI accounts of the "AI & Usage" pane as a person uses them: the real orvane against the
// real zvt, whose stand-in `claude` reports a second account signed in, beside a leftover slot
// folder; read and clicked through the accessibility tree.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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
using namespace std::chrono_literals;
using orvane::testing::countIs;
using orvane::testing::Driver;
using orvane::testing::GuiOptions;
using orvane::testing::GuiSession;
using orvane::testing::press;

const char* kClaude = R"(#!/bin/sh
dir="${CLAUDE_CONFIG_DIR:-$HOME/.claude}"
case "$1 $2" in
"auth status")
  if [ -f "$dir/signed" ]; then echo '{"loggedIn":true,"email":"a@x"}'; else echo '{"loggedIn":false}'; exit 1; fi ;;
esac
)";

std::string testName() { return std::string("orvane_gui_") + ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// The server on the session's home, beside a second account that is signed in and a leftover slot folder.
class Server : public orvane::testing::RealZvt {
 public:
  explicit Server(const zvt::testing::TempHome& home)
      : RealZvt(home, {{"claude", kClaude}}, {"ANTHROPIC_", "CLAUDE"}) {
    std::filesystem::create_directories(home.path() + "/.claude-2");
    EXPECT_TRUE(base::write_file_atomic(home.path() + "/.claude-2/signed", "", 0600));
    std::filesystem::create_directories(home.path() + "/.claude-3");  // a slot no account owns
    EXPECT_TRUE(base::write_file_atomic(home.state_dir() + "/engines.json",
                                        R"([{"id":"claude-2","kind":"claude","label":"","accountDir":"~/.claude-2"}])",
                                        0600));
  }
};

struct Texts {
  std::string lang, language;
  std::string section, main, notSignedIn, current, use, leftover, remove, unreachable, deleteEntry;
  std::string title, message, cancel;
  std::string more, moreEnd;  // the ⋮ menu button's name around the account's
};

const Texts kEnglish{"en_US.UTF-8",
                     "en",
                     "AI & Usage",
                     "Claude Main account",
                     "Not signed in",
                     "Current",
                     "Use",
                     "Leftover account folder",
                     "Remove",
                     "Can't reach the service — try again",
                     "Delete",
                     "Delete the account “Claude Main account”?",
                     "This only removes it from the list: the chats and memory on this computer stay, and your other "
                     "accounts keep working.",
                     "Cancel",
                     "More for ",
                     ""};
const Texts kChinese{"zh_CN.UTF-8",
                     "zh_CN:en",
                     "AI 与额度",
                     "Claude Main account",
                     "未登录",
                     "当前",
                     "设为当前",
                     "残留的账号目录",
                     "清理",
                     "连不上服务,稍后再试",
                     "删除",
                     "删除账号「Claude Main account」?",
                     "只是从列表里拿掉:这台电脑上的聊天记录和记忆都还在,别的账号照常用。",
                     "取消",
                     "",
                     " 的更多操作"};

void accountsFlow(const Texts& t) {
  GuiSession s(GuiOptions{.lang = t.lang, .language = t.language, .env = {}});
  ASSERT_EQ(s.error(), "");
  Server server(s.tempHome());
  ASSERT_TRUE(server.start()) << server.log();
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(d.wait("frame", t.lang.starts_with("zh") ? "电脑端管理" : "Orvane Service")) << s.appLog();
  // Tall enough that the accounts below the usage are on screen without scrolling.
  const unsigned long win = s.xMainWindow();
  ASSERT_NE(win, 0u);
  ASSERT_TRUE(s.xResize(win, 1100, 995));
  ASSERT_TRUE(d.click(t.section));

  // The rows as the server lists them.
  ASSERT_TRUE(d.wait("label", t.main, 60)) << d.tree();
  ASSERT_TRUE(d.wait("label", "claude-2", 30)) << d.tree();
  EXPECT_TRUE(d.wait("label", t.notSignedIn));
  EXPECT_TRUE(d.wait("label", t.current));
  EXPECT_TRUE(d.wait("label", "••@x"));
  EXPECT_EQ(d.count("push_button", t.use), 1) << d.tree();
  // The leftover folder: its line and clean-up button, and no menu.
  EXPECT_TRUE(d.wait("label", t.leftover));
  EXPECT_EQ(d.count("push_button", t.remove), 1);
  EXPECT_EQ(d.count("toggle_button", "claude-3") + d.count("push_button", "claude-3"), 0) << d.tree();
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + "_rows")));

  // The server gone: the change fails in the error section and the rows stay.
  server.stop();
  ASSERT_TRUE(press(d, "push_button", t.use));
  EXPECT_TRUE(d.wait("label", t.unreachable, 30)) << d.tree();
  {
    // Beside the accounts' controls, not under the platforms below them, and on screen.
    auto add = d.extents(t.lang.starts_with("zh") ? "添加账号" : "Add account"), err = d.extents(t.unreachable);
    ASSERT_TRUE(add && err) << d.tree();
    EXPECT_GT((*err)[1], (*add)[1]);
    EXPECT_LT((*err)[1] - (*add)[1], 80) << "the error is far below Add account";
    auto size = s.xWindowSize(win);
    ASSERT_TRUE(size);
    EXPECT_LT((*err)[1] + (*err)[3], size->second) << "the error is below the fold";
  }
  // (Labels alone could be the usage sections' above: the menu buttons are the rows' own.)
  EXPECT_GT(d.count("push_button", t.more + "claude-2" + t.moreEnd), 0);
  EXPECT_GT(d.count("push_button", t.more + t.main + t.moreEnd), 0);
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + "_unreachable")));

  // Back: "Use" makes claude-2 current, and the server agrees.
  ASSERT_TRUE(server.start()) << server.log();
  ASSERT_TRUE(press(d, "push_button", t.use));
  ASSERT_TRUE(countIs(d, "push_button", t.use, 0)) << d.tree();
  EXPECT_TRUE(countIs(d, "label", t.unreachable, 0));
  // The rows are rebuilt from the server's answer: wait for them rather than read them at once.
  EXPECT_TRUE(d.wait("label", t.current, 10)) << d.tree();
  EXPECT_TRUE(d.wait("push_button", t.more + "claude-2" + t.moreEnd, 10)) << d.tree();
  bool twoCurrent = false;
  for (const auto& a : server.accounts()) twoCurrent = twoCurrent || (a.id == "claude-2" && a.current);
  EXPECT_TRUE(twoCurrent);

  // The main account's menu: "Delete" asks first; Cancel keeps the row.
  // Clicked as a person clicks it (the menu button is named after its account); never twice on
  // the same point, where xdotool's synced move would wait for a motion that never comes.
  int nudge = 0;
  auto openMenu = [&] {
    auto box = d.ask("extents push_button " + Driver::encode(t.more + t.main + t.moreEnd));
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(box.c_str(), "ok %d %d %d %d", &x, &y, &w, &h), 4) << box;
    ASSERT_TRUE(s.xClick(x + w / 2 + nudge, y + h / 2 + nudge)) << box;
    nudge += 2;
  };
  openMenu();
  ASSERT_TRUE(d.wait("menu_item", t.deleteEntry, 10)) << d.tree();
  ASSERT_TRUE(press(d, "menu_item", t.deleteEntry));
  ASSERT_TRUE(d.wait("label", t.title, 10)) << d.tree();
  EXPECT_TRUE(d.wait("label", t.message, 5)) << d.tree();
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + "_confirm")));
  ASSERT_TRUE(press(d, "push_button", t.cancel)) << d.tree();
  ASSERT_TRUE(countIs(d, "label", t.title, 0)) << d.tree();
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(d.count("push_button", t.more + t.main + t.moreEnd), 0);
  bool mainListed = false;
  for (const auto& a : server.accounts()) mainListed = mainListed || a.id == "claude";
  EXPECT_TRUE(mainListed);

  // Escape closes it the same way.
  openMenu();
  ASSERT_TRUE(d.wait("menu_item", t.deleteEntry, 10)) << d.tree();
  ASSERT_TRUE(press(d, "menu_item", t.deleteEntry));
  ASSERT_TRUE(d.wait("label", t.message, 10)) << d.tree();
  {
    auto box = d.extents(t.message);  // the pointer over the dialog gives it the keys
    ASSERT_TRUE(box);
    ASSERT_TRUE(s.xClick((*box)[0] + 5, (*box)[1] + 5));
    base::ProcessSpec key;
    key.argv = {"xdotool", "key", "Escape"};
    key.env = s.environ();
    auto [ctx, cancel] = base::Context::Background().with_timeout(15s);
    auto out = base::run_process(ctx, key);
    cancel();
    ASSERT_TRUE(out && out->status.ok());
  }
  ASSERT_TRUE(countIs(d, "label", t.title, 0)) << d.tree();
  EXPECT_GT(d.count("push_button", t.more + t.main + t.moreEnd), 0);

  openMenu();
  ASSERT_TRUE(d.wait("menu_item", t.deleteEntry, 10)) << d.tree();
  ASSERT_TRUE(press(d, "menu_item", t.deleteEntry));
  ASSERT_TRUE(d.wait("label", t.title, 10)) << d.tree();
  ASSERT_TRUE(press(d, "push_button", t.deleteEntry));
  EXPECT_TRUE(countIs(d, "push_button", t.main, 0, 200)) << d.tree();
  EXPECT_TRUE(countIs(d, "label", t.title, 0));
  for (const auto& a : server.accounts()) EXPECT_NE(a.id, "claude");

  // The toolbar's eye shows the e-mail in full; its refresh reads the accounts again: the
  // leftover folder cleaned up behind the app's back goes from the list.
  const bool zh = t.lang.starts_with("zh");
  ASSERT_TRUE(press(d, "push_button", zh ? "显示完整的邮箱和地址" : "Show full emails and addresses")) << d.tree();
  EXPECT_TRUE(d.wait("label", "a@x", 10)) << d.tree();
  CtlRequest clean = CtlRequest::make("accountLogout");
  clean.payload = "claude-3";
  EXPECT_FALSE(firstError(decodeReply(CtlClient::request("call " + encode(clean), server.ctl(), 95), false), false));
  EXPECT_EQ(d.count("label", t.leftover), 1);  // nothing reloads by itself
  ASSERT_TRUE(press(d, "push_button", zh ? "刷新" : "Refresh"));
  EXPECT_TRUE(countIs(d, "label", t.leftover, 0, 200)) << d.tree();
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName())));
}

TEST(AIConfigGui, aiconfig_accounts) { accountsFlow(kEnglish); }
TEST(AIConfigGui, aiconfig_accounts_chinese) { accountsFlow(kChinese); }

}  // namespace
}  // namespace orvane
