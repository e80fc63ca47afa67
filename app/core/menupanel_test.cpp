/*
 * Checks the panel's content without a toolkit: service rows by phase, icon flags, and the element
 * list with its callbacks. Recorder stands in for the app and notes each call by name, so a test
 * runs an action and compares the list. layout() flattens the elements to short strings, which
 * lets one comparison cover order, titles and on or off states. The last test changes one
 * updater's fields step by step, so its later checks depend on the earlier ones.
 */
#include "app/core/menupanel.hpp"

#include <gtest/gtest.h>

#include "app/core/manualloop.hpp"
#include "app/core/overview.hpp"
#include "app/core/serverlog.hpp"

namespace orvane {
namespace {

struct Recorder : AppActions {
  std::vector<std::string> calls;
  void showMain(std::optional<MainSection> s) override {
    // Only the pairing section is told apart; another section reads as "other", and no section has
    // no parentheses at all.
    calls.push_back(s ? "showMain(" + std::string(s == MainSection::pairing ? "pairing" : "other") + ")" : "showMain");
  }
  void showChat() override { calls.push_back("showChat"); }
  void showFileAccess() override { calls.push_back("showFileAccess"); }
  void openLog() override { calls.push_back("openLog"); }
  void startService() override { calls.push_back("startService"); }
  void stop() override { calls.push_back("stop"); }
  void restart() override { calls.push_back("restart"); }
  void takeOver() override { calls.push_back("takeOver"); }
  void removeLaunchAgent() override { calls.push_back("removeLaunchAgent"); }
  void installUpdate() override { calls.push_back("installUpdate"); }
  void relaunch() override { calls.push_back("relaunch"); }
  void checkForUpdatesNow() override { calls.push_back("checkForUpdatesNow"); }
  void quit() override { calls.push_back("quit"); }
};

// The service rows by phase: titles, what they do, whether they work and close the panel.
TEST(MenuContent, ServiceRowsByPhase) {
  struct Case {
    Phase phase;
    // The call part is empty when the action recorded nothing. "Start Service:startService:1:0" is
    // a row that works but leaves the panel open.
    std::vector<std::string> rows;  // "title:call:enabled:closes"
  } cases[] = {
      {Phase::of(Phase::running), {"Restart Service:restart:1:1", "Stop Service:stop:1:1"}},
      {Phase::of(Phase::starting), {"Restart Service:restart:1:1", "Stop Service:stop:1:1"}},
      {Phase::of(Phase::stopping), {"Stopping…::0:0"}},
      {Phase::of(Phase::stopped), {"Start Service:startService:1:0"}},
      {Phase::makeFailed("boom"), {"Start Service:startService:1:0"}},
      {Phase::of(Phase::idle), {}},
      {Phase::of(Phase::missingBinary), {}},
      {Phase::makeExternal(42, true), {}},
  };
  for (const auto& c : cases) {
    Recorder a;
    std::vector<std::string> got;
    for (const auto& r : MenuContent::serviceButtons(c.phase, a, false)) {
      // One recorder serves all rows of a phase, and only calls[0] is read: without clearing,
      // "Stop Service" would show the "restart" left by the row before.
      a.calls.clear();
      r.action();
      got.push_back(r.title + ":" + (a.calls.empty() ? "" : a.calls[0]) + ":" + (r.enabled ? "1" : "0") + ":" +
                    (r.closesPanel ? "1" : "0"));
    }
    EXPECT_EQ(got, c.rows) << c.phase.text();
  }
  Recorder a;
  EXPECT_EQ(MenuContent::serviceButtons(Phase::of(Phase::stopping), a, true)[0].title, "正在停止…");
}

// A failure with an empty message is still dimmed: the flags depend on the kind of phase and not
// on its text.
TEST(MenuContent, LabelFlags) {
  struct Case {
    Phase phase;
    MenuBarLabel label;
  } cases[] = {
      {Phase::of(Phase::running), {true, false}},  {Phase::makeExternal(1, false), {true, false}},
      {Phase::makeFailed(""), {false, true}},      {Phase::of(Phase::stopped), {false, true}},
      {Phase::of(Phase::missingBinary), {false, true}}, {Phase::of(Phase::idle), {false, false}},
      {Phase::of(Phase::starting), {false, false}}, {Phase::of(Phase::stopping), {false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(MenuBarLabel::of(c.phase), c.label) << c.phase.text();
}

std::vector<std::string> layout(const MenuContent& m) {
  std::vector<std::string> out;
  for (const auto& e : m.elements) {
    switch (e.kind) {
      case MenuElement::header: out.push_back("header " + e.summary.title); break;
      case MenuElement::noticeCard: out.push_back("notice " + e.notice.button); break;
      case MenuElement::divider: out.push_back("divider"); break;
      case MenuElement::row: out.push_back(std::string(e.button.enabled ? "row " : "row(off) ") + e.button.title); break;
      case MenuElement::toggle: out.push_back(std::string("toggle ") + (e.on ? "on " : "off ") + e.button.title); break;
      case MenuElement::errorText: out.push_back("error " + e.text); break;
      case MenuElement::approvalText: out.push_back("approval"); break;
      case MenuElement::versionLine: out.push_back("version " + e.text); break;
    }
  }
  return out;
}

// Before the first check: the elements in order, no service row, no update row; a login
// error under the toggle; the version line with the developer state folder's name.
TEST(MenuContent, LayoutBeforeTheFirstCheck) {
  testing::ManualLoop loop;
  DaemonConfig config;
  config.stateDir = "/home/u/.kiln-gate-dev2";
  config.extraArgs = {"-instance", "dev2"};
  DaemonSupervisor sup(loop, config);
  LoginItem login("/nonexistent/autostart", "/usr/bin/orvane");
  // Set by hand, with no set() or refresh() call, so the error row appears while the toggle still
  // shows off.
  login.error = "Permission denied";
  Updater updater;
  Recorder a;
  const MenuContent m = MenuContent::make(sup, login, updater, a, {}, false);
  const std::vector<std::string> want = {
      "header Checking…",
      "divider",
      "row Open Orvane",
      "row Manage Service…",
      "row Pair a Phone…",
      "divider",
      "toggle off Launch at Login",
      "error Couldn't set Launch at Login: Permission denied",
      "row Open Log",
      "divider",
      "row Quit Orvane",
      "version Orvane " + appVersion() + " · dev: .kiln-gate-dev2",
  };
  EXPECT_EQ(layout(m), want);
  // The rows' actions.
  std::vector<std::string> calls;
  // Only plain rows are run. The toggle is left out, and make() got an empty setLogin here.
  for (const auto& e : m.elements)
    if (e.kind == MenuElement::row) e.button.action();
  EXPECT_EQ(a.calls, (std::vector<std::string>{"showChat", "showMain", "showMain(pairing)", "openLog", "quit"}));
  // Element 7 is the error row in both languages, as the language changes the texts and not the
  // order.
  EXPECT_EQ(layout(MenuContent::make(sup, login, updater, a, {}, true))[7], "error 没能设置开机自启:Permission denied");

  // A downloaded update adds its notice; a started updater its row.
  updater.readyVersion = "9.9.9";
  updater.enabled = true;
  auto l = layout(MenuContent::make(sup, login, updater, a, {}, false));
  // Notices sit right after the header, so the card takes index 1 from the divider and the rest
  // moves down; the update row is therefore searched for and not indexed.
  EXPECT_EQ(l[1], "notice Install Now");
  EXPECT_NE(std::find(l.begin(), l.end(), "row Check for Updates…"), l.end());
  auto notices = MenuContent::notices(sup, updater, a, false);
  // One entry also means that the supervisor adds no notice or error of its own here; the indexing
  // below relies on it.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "Version 9.9.9 is downloaded and installs automatically when this computer is idle.");

  // A failed install: the overview's words, and a check in place of the install.
  updater.failedVersion = "9.9.9";
  updater.lastError = "unpack: boom";
  notices = MenuContent::notices(sup, updater, a, false);
  ASSERT_EQ(notices.size(), 1u);
  // Comparing with serviceNotices() shows that the panel adds no wording of its own; the literal
  // below then pins the text.
  const auto shared = serviceNotices(sup, updater, false);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(notices[0].text, shared[0].text);
  EXPECT_EQ(notices[0].text, "Version 9.9.9 could not be installed: unpack: boom. It is not tried again before the "
                             "next update check.");
  EXPECT_EQ(notices[0].button, "Check for Updates…");
  a.calls.clear();
  notices[0].action();
  EXPECT_EQ(a.calls, (std::vector<std::string>{"checkForUpdatesNow"}));
  // A newer download clears the failure.
  updater.readyVersion = "9.9.10";
  // The failed version is still 9.9.9, so a ready version that differs from it brings the install
  // offer back.
  EXPECT_EQ(MenuContent::notices(sup, updater, a, false)[0].button, "Install Now");
}

}  // namespace
}  // namespace orvane
