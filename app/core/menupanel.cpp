/*
 * Turns the state of the supervisor, login item and updater into the flat list of elements the
 * panel shows. make() fixes the order and asks notices(), serviceButtons() and versionLine() for
 * their parts. The result is a snapshot: later state changes do not reach it, so it has to be
 * built anew. Its rows hold callbacks that refer to the AppActions passed in, which must therefore
 * outlive the content.
 */
#include "app/core/menupanel.hpp"

#include "app/core/l10n.hpp"
#include "app/core/overview.hpp"
#include "app/core/serverlog.hpp"
#include "base/file.hpp"

namespace orvane {

namespace {

MenuElement element(MenuElement::Kind k) {
  MenuElement e;
  e.kind = k;
  return e;
}

MenuElement rowElement(MenuRowButton b) {
  MenuElement e = element(MenuElement::row);
  e.button = std::move(b);
  return e;
}

}  // namespace

// Each service notice becomes a card whose callback is chosen by the notice's action; an action
// without a case leaves the callback empty. The supervisor's last error comes last, as a card with
// neither button nor callback, so a caller must check before it calls one.
std::vector<NoticeCard> MenuContent::notices(const DaemonSupervisor& sup, const Updater& updater, AppActions& a,
                                             bool zh) {
  std::vector<NoticeCard> out;
  // The overview's notices, word for word; the second line joins the first.
  for (auto& n : serviceNotices(sup, updater, zh)) {
    std::function<void()> act;
    switch (n.action) {
      case Overview::Action::takeOver: act = [&a] { a.takeOver(); }; break;
      case Overview::Action::removeLaunchAgent: act = [&a] { a.removeLaunchAgent(); }; break;
      case Overview::Action::restart: act = [&a] { a.restart(); }; break;
      case Overview::Action::installUpdate: act = [&a] { a.installUpdate(); }; break;
      case Overview::Action::checkForUpdates: act = [&a] { a.checkForUpdatesNow(); }; break;
    }
    // Text "A." with note "B." gives "A. B."; without a note no trailing space is left.
    out.push_back({n.note.empty() ? n.text : n.text + " " + n.note, n.button, std::move(act)});
  }
  if (sup.lastError()) out.push_back({*sup.lastError(), {}, {}});
  return out;
}

// Starting already offers restart and stop, the same as running. Idle, a missing binary and an
// external service give no rows, so the toggle then follows the divider directly.
std::vector<MenuRowButton> MenuContent::serviceButtons(const Phase& phase, AppActions& a, bool zh) {
  switch (phase.kind) {
    case Phase::starting:
    case Phase::running:
      return {{L10n::pick(zh, "重启服务", "Restart Service"), "view-refresh-symbolic", [&a] { a.restart(); }},
              {L10n::pick(zh, "停止服务", "Stop Service"), "process-stop-symbolic", [&a] { a.stop(); }}};
    case Phase::stopping:
      // A callable that does nothing, not an empty function, so calling the disabled row's action
      // does not throw.
      return {{L10n::pick(zh, "正在停止…", "Stopping…"), "content-loading-symbolic", [] {}, false, false}};
    case Phase::stopped:
    case Phase::failed:
      return {{L10n::pick(zh, "启动服务", "Start Service"), "media-playback-start-symbolic", [&a] { a.startService(); }, true,
               false}};
    case Phase::idle:
    case Phase::missingBinary:
    case Phase::external:
      break;
  }
  return {};
}

// The version in the status wins over the bundled one; with neither, that part is dropped. Extra
// arguments bring in the last part: a state folder /home/u/x then adds " · dev: x".
std::string MenuContent::versionLine(const DaemonSupervisor& sup, const std::string& appVersion) {
  std::string line = "Orvane " + appVersion;
  if (sup.status() && !sup.status()->version.empty()) line += " · zvt " + sup.status()->version;
  else if (sup.bundledVersion()) line += " · zvt " + *sup.bundledVersion();
  if (!sup.config().extraArgs.empty()) line += " · dev: " + zvt::base::base_name(sup.config().stateDir);
  return line;
}

MenuContent MenuContent::make(const DaemonSupervisor& sup, const LoginItem& login, const Updater& updater,
                              AppActions& a, std::function<void(bool)> setLogin, bool zh) {
  MenuContent m;
  auto& el = m.elements;
  MenuElement header = element(MenuElement::header);
  header.summary = StatusSummary::make(sup.phase(), sup.status(), zh);
  el.push_back(std::move(header));
  for (auto& n : notices(sup, updater, a, zh)) {
    MenuElement e = element(MenuElement::noticeCard);
    e.notice = std::move(n);
    el.push_back(std::move(e));
  }
  el.push_back(element(MenuElement::divider));
  el.push_back(rowElement({L10n::pick(zh, "打开 Orvane", "Open Orvane"), "user-available-symbolic", [&a] { a.showChat(); }}));
  el.push_back(rowElement(
      {L10n::pick(zh, "电脑端管理…", "Manage Service…"), "preferences-system-symbolic", [&a] { a.showMain(std::nullopt); }}));
  el.push_back(rowElement({L10n::pick(zh, "配对新手机…", "Pair a Phone…"), "phone-symbolic",
                           [&a] { a.showMain(MainSection::pairing); }, !sup.phase().is(Phase::missingBinary)}));
  el.push_back(element(MenuElement::divider));
  for (auto& b : serviceButtons(sup.phase(), a, zh)) el.push_back(rowElement(std::move(b)));
  MenuElement toggle = element(MenuElement::toggle);
  toggle.button.title = L10n::pick(zh, "登录时自动启动", "Launch at Login");
  toggle.button.closesPanel = false;
  toggle.on = login.enabled;
  // The state is copied when the panel is built, so a click asks for the opposite of what was
  // shown: built as off, it calls setLogin(true), and a second click without a rebuild does the
  // same again. An empty setLogin is allowed and ignored.
  toggle.button.action = [setLogin, on = login.enabled] {
    if (setLogin) setLogin(!on);
  };
  el.push_back(std::move(toggle));
  if (login.error) {
    MenuElement e = element(MenuElement::errorText);
    e.text = std::string(L10n::pick(zh, "没能设置开机自启:", "Couldn't set Launch at Login: ")) + *login.error;
    el.push_back(std::move(e));
  }
  if (login.needsApproval) {
    MenuElement e = element(MenuElement::approvalText);
    e.text = L10n::pick(zh, "需要在「系统设置 → 通用 → 登录项」里允许 Orvane。",
                        "Allow Orvane in System Settings → General → Login Items.");
    el.push_back(std::move(e));
  }
  el.push_back(rowElement({L10n::pick(zh, "打开日志", "Open Log"), "text-x-generic-symbolic", [&a] { a.openLog(); }}));
  if (updater.enabled)
    el.push_back(rowElement(
        {L10n::pick(zh, "检查更新…", "Check for Updates…"), "software-update-available-symbolic", [&a] { a.checkForUpdatesNow(); }}));
  el.push_back(element(MenuElement::divider));
  el.push_back(rowElement({L10n::pick(zh, "退出 Orvane", "Quit Orvane"), "system-shutdown-symbolic", [&a] { a.quit(); }}));
  MenuElement version = element(MenuElement::versionLine);
  version.text = versionLine(sup, appVersion());
  el.push_back(std::move(version));
  return m;
}

// Idle, starting and stopping set neither flag, so the icon is then neither running nor dimmed.
MenuBarLabel MenuBarLabel::of(const Phase& p) {
  MenuBarLabel l;
  l.running = p.is(Phase::running) || p.is(Phase::external);
  l.dimmed = p.is(Phase::failed) || p.is(Phase::stopped) || p.is(Phase::missingBinary);
  return l;
}

}  // namespace orvane
