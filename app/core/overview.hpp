// What the main window's overview shows, as data: the header, the notices in their order,
// the connection and window counts and the versions. The desktop side only lays it out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/daemonstatus.hpp"
#include "app/core/statussummary.hpp"
#include "app/core/supervisor.hpp"
#include "app/core/updater.hpp"

namespace orvane {

struct Overview {
  // The header's buttons for the phase.
  enum class Buttons { none, restartStop, spinner, start };
  enum class Action { takeOver, removeLaunchAgent, restart, installUpdate, checkForUpdates };

  struct Notice {
    Action action;
    std::string text;
    std::string note;  // a second, smaller line; empty when none
    std::string button;
    bool operator==(const Notice&) const = default;
  };
  struct Row {
    std::string label;
    std::string value;
    bool operator==(const Row&) const = default;
  };

  StatusSummary summary;
  Buttons buttons = Buttons::none;
  std::vector<Notice> notices;           // in order
  std::optional<std::string> lastError;
  std::vector<Row> connection;           // empty without a status
  bool noPhone = false;                  // the "Pair a Phone…" row under the connection
  std::vector<Row> windows;              // empty without a status
  std::vector<Row> versions;

  static Overview make(const Phase& phase, const std::optional<DaemonStatus>& status, bool staleLaunchAgent,
                       bool isStale, const std::optional<std::string>& bundledVersion,
                       const std::optional<std::string>& lastError, const std::optional<std::string>& readyVersion,
                       bool chinese, const std::optional<std::string>& installError = std::nullopt);
  static Overview of(const DaemonSupervisor& sup, const Updater& updater, bool chinese);
  bool operator==(const Overview&) const = default;
};

// The notices of the overview and of the panel, in their order: the one copy of their texts.
// `installError` is the failure of installing `readyVersion`, when it failed.
std::vector<Overview::Notice> serviceNotices(const Phase& phase, bool staleLaunchAgent, bool isStale,
                                             const std::optional<std::string>& bundledVersion,
                                             const std::optional<std::string>& readyVersion,
                                             const std::optional<std::string>& installError, bool chinese);
std::vector<Overview::Notice> serviceNotices(const DaemonSupervisor& sup, const Updater& updater, bool chinese);

// The direct row's text: where the phone reaches this computer on the LAN, when known.
std::string directText(const DaemonStatus& status, bool chinese);

// The relay row's text.
std::string relayText(const DaemonStatus& status, bool chinese);

// The labels and fixed texts the pane shows around the data.
struct OverviewTexts {
  static std::string restart(bool zh) { return zh ? "重启" : "Restart"; }
  static std::string stop(bool zh) { return zh ? "停止" : "Stop"; }
  static std::string startService(bool zh) { return zh ? "启动服务" : "Start Service"; }
  static std::string connection(bool zh) { return zh ? "连接" : "Connection"; }
  static std::string windows(bool zh) { return zh ? "窗口" : "Windows"; }
  static std::string version(bool zh) { return zh ? "版本" : "Version"; }
  static std::string noPhone(bool zh) { return zh ? "还没有手机连上来。" : "No phone is connected yet."; }
  static std::string pairPhone(bool zh) { return zh ? "配对新手机…" : "Pair a Phone…"; }
};

}  // namespace orvane
