/*
 * Turns the service's phase, its last known status and the updater's state into one Overview
 * value, with texts in Chinese or English as the caller asks. Overview::of reads the supervisor
 * and the updater and passes plain values to make, which fills the header, notices, rows and
 * versions. The notices come from serviceNotices, whose second form takes the live objects
 * directly, so that other views get the same wording. Nothing is kept between calls: after a
 * change the caller builds a new value.
 */
#include "app/core/overview.hpp"

#include "app/core/l10n.hpp"
#include "app/core/serverlog.hpp"

namespace orvane {

// Any relay value other than "online" or "offline", an empty one included, reads as off.
std::string relayText(const DaemonStatus& s, bool zh) {
  if (s.relay == "online") return L10n::pick(zh, "在线 · 在外面也能连", "Online · reachable from anywhere");
  if (s.relay == "offline") return L10n::pick(zh, "断开 · 只有同一 Wi-Fi 下能连", "Offline · same Wi-Fi only");
  return L10n::pick(zh, "没开(只走局域网)", "Off (LAN only)");
}

// The push order is the display order. The blocks are independent, so several notices can appear
// together: an external service with an update ready gives takeOver, then installUpdate. The three
// optional strings share a type, so swapped arguments would still compile.
std::vector<Overview::Notice> serviceNotices(const Phase& phase, bool staleLaunchAgent, bool isStale,
                                             const std::optional<std::string>& bundledVersion,
                                             const std::optional<std::string>& readyVersion,
                                             const std::optional<std::string>& installError, bool zh) {
  using Action = Overview::Action;
  std::vector<Overview::Notice> out;
  if (phase.is(Phase::external)) {
    // The other platform's permission sentence has no counterpart here.
    out.push_back(
        {Action::takeOver,
         phase.launchAgent
             ? L10n::pick(zh, "现在这台电脑的服务是 `zvt up` 装的开机服务在跑。交给 Orvane 管理后,那个开机服务会被移除,改由 Orvane 在登录时启动。",
                          "The service is currently run by the login service installed with `zvt up`. Handing it to Orvane "
                          "removes that service; Orvane starts it at login instead.")
             : L10n::pick(zh, "现在这台电脑的服务是终端或 IDE 里启动的 zvt 在跑。",
                          "The service is currently run by a zvt started from a terminal or IDE."),
         L10n::pick(zh, "配对、窗口和聊天记录都不变,手机断开几秒后自动重连。",
                    "Pairing, windows and history stay; your phone reconnects after a few seconds."),
         L10n::pick(zh, "交给 Orvane 管理…", "Let Orvane Manage It…")});
  }
  // In the entries from here on, the empty string before the button label is the note, which means
  // no second line.
  if (staleLaunchAgent) {
    out.push_back({Action::removeLaunchAgent,
                         L10n::pick(zh, "发现以前 `zvt up` 装过的开机服务,下次开机会和 Orvane 抢着启动,建议移除。",
                                    "An old `zvt up` login service would compete with Orvane at the next login."),
                         "", L10n::pick(zh, "移除…", "Remove…")});
  }
  // The text names the bundled version, so an outdated service without a known one gives no
  // notice.
  if (isStale && bundledVersion) {
    out.push_back({Action::restart,
                         zh ? "正在跑的服务是旧版本,重启后换成 " + *bundledVersion + "。"
                            : "The running service is outdated; restart to switch to " + *bundledVersion + ".",
                         "", L10n::pick(zh, "重启服务", "Restart Service")});
  }
  // A failed install replaces the offer to install with one to check again, so the two never
  // appear together. An error without a ready version shows nothing here.
  if (readyVersion && installError) {
    out.push_back({Action::checkForUpdates,
                   zh ? "新版本 " + *readyVersion + " 没能安装:" + *installError + "。下次检查更新前不会再试。"
                      : "Version " + *readyVersion + " could not be installed: " + *installError +
                            ". It is not tried again before the next update check.",
                   "", L10n::pick(zh, "检查更新…", "Check for Updates…")});
  } else if (readyVersion) {
    out.push_back(
        {Action::installUpdate,
         zh ? "新版本 " + *readyVersion + " 已下载,电脑空闲时(没有设备连着、没有任务在跑)会自动安装。"
            : "Version " + *readyVersion + " is downloaded and installs automatically when this computer is idle.",
         "", L10n::pick(zh, "现在安装", "Install Now")});
  }
  return out;
}

// lastError is handed over just when installFailed holds; otherwise a different updater error
// would be shown as a failed install of the ready version.
std::vector<Overview::Notice> serviceNotices(const DaemonSupervisor& sup, const Updater& updater, bool zh) {
  return serviceNotices(sup.phase(), sup.staleLaunchAgent(), sup.isStale(), sup.bundledVersion(), updater.readyVersion,
                        updater.installFailed() ? updater.lastError : std::nullopt, zh);
}

// A reported address wins whatever the mode says. Without one, "direct" and "both" read as on, and
// anything else, an empty mode included, as off.
std::string directText(const DaemonStatus& s, bool zh) {
  if (!s.lanAddr.empty()) return s.lanAddr;
  // A server in direct or both mode listens even when it found no private address to name;
  // one that reports no mode is read as before.
  if (s.mode == "direct" || s.mode == "both") return L10n::pick(zh, "已开启 · 没找到局域网地址", "On · no LAN address found");
  return L10n::pick(zh, "未开启", "Off");
}

// Four parameters are optional strings: the bundled version, the last error, the ready version
// and, after the language, the install error. A mix-up compiles, so check the order at each call.
// lastError goes straight into the result, while installError just shapes the notices.
Overview Overview::make(const Phase& phase, const std::optional<DaemonStatus>& status, bool staleLaunchAgent,
                        bool isStale, const std::optional<std::string>& bundledVersion,
                        const std::optional<std::string>& lastError, const std::optional<std::string>& readyVersion,
                        bool zh, const std::optional<std::string>& installError) {
  Overview o;
  o.summary = StatusSummary::make(phase, status, zh);
  // Starting already offers restart and stop, and a failed service gets the same start button as a
  // stopped one. Phases not listed get no buttons; for an external service the takeOver notice
  // carries the action instead.
  switch (phase.kind) {
    case Phase::starting:
    case Phase::running: o.buttons = Buttons::restartStop; break;
    case Phase::stopping: o.buttons = Buttons::spinner; break;
    case Phase::stopped:
    case Phase::failed: o.buttons = Buttons::start; break;
    default: o.buttons = Buttons::none; break;
  }
  o.notices = serviceNotices(phase, staleLaunchAgent, isStale, bundledVersion, readyVersion, installError, zh);
  o.lastError = lastError;
  // Without a status the rows stay empty and noPhone stays false, so an unknown state is not
  // presented as "no phone connected".
  if (status) {
    o.connection = {
        {L10n::pick(zh, "中转", "Relay"), relayText(*status, zh)},
        {L10n::pick(zh, "局域网直连", "Direct LAN"), directText(*status, zh)},
        {L10n::pick(zh, "已连接的设备", "Connected devices"), std::to_string(status->clients)},
    };
    o.noPhone = status->clients == 0;
    o.windows = {{L10n::pick(zh, "窗口", "Windows"), std::to_string(status->windows)},
                 {L10n::pick(zh, "正在跑任务", "Working"), std::to_string(status->running)}};
  }
  // The running service's own version goes first: with 1.1 running and 1.2 bundled the row says
  // 1.1, and the restart notice names 1.2. The bundled version stands in without a status, and a
  // dash when neither is known.
  o.versions = {{"Orvane", appVersion() + " (" + appBuild() + ")"},
                {"zvt", status ? status->version : bundledVersion ? *bundledVersion : "—"}};
  return o;
}

// The supervisor's lastError and the updater's go to different parameters; the updater's passes
// under the same installFailed condition as in serviceNotices.
Overview Overview::of(const DaemonSupervisor& sup, const Updater& updater, bool zh) {
  return make(sup.phase(), sup.status(), sup.staleLaunchAgent(), sup.isStale(), sup.bundledVersion(), sup.lastError(),
              updater.readyVersion, zh, updater.installFailed() ? updater.lastError : std::nullopt);
}

}  // namespace orvane
