// The panel opened from the status icon: its elements in order with texts, symbols, enabled
// rules and actions, built from the supervisor, the login item and the updater; the icon's
// flags and geometry. Toolkit-free: the desktop side only lays the elements out and draws.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/appactions.hpp"
#include "app/core/loginitem.hpp"
#include "app/core/statussummary.hpp"
#include "app/core/supervisor.hpp"
#include "app/core/updater.hpp"

namespace orvane {

struct NoticeCard {
  std::string text;
  std::string button;  // empty for the plain error text
  std::function<void()> action;
};

struct MenuRowButton {
  std::string title;
  std::string icon;  // a freedesktop symbolic icon name
  std::function<void()> action;
  bool enabled = true;
  // Every row closes the panel first except "Start Service" and the inert "Stopping…".
  bool closesPanel = true;
};

struct MenuElement {
  enum Kind { header, noticeCard, divider, row, toggle, errorText, approvalText, versionLine };
  Kind kind = divider;
  StatusSummary summary;  // header
  NoticeCard notice;      // notice (button empty: the plain red last-error text)
  MenuRowButton button;   // row; toggle: title and action(unused)
  bool on = false;        // toggle
  std::string text;       // errorText, approvalText, versionLine
};

struct MenuContent {
  std::vector<MenuElement> elements;

  // The panel for the current state. `setLogin` runs when the toggle changes.
  static MenuContent make(const DaemonSupervisor& sup, const LoginItem& login, const Updater& updater,
                          AppActions& actions, std::function<void(bool)> setLogin, bool chinese);
  // The parts, for the views and tests.
  static std::vector<NoticeCard> notices(const DaemonSupervisor& sup, const Updater& updater, AppActions& actions,
                                         bool chinese);
  static std::vector<MenuRowButton> serviceButtons(const Phase& phase, AppActions& actions, bool chinese);
  // "Orvane <ver> · zvt <ver> · dev: <state folder's name>".
  static std::string versionLine(const DaemonSupervisor& sup, const std::string& appVersion);
};

// The status item's two flags.
struct MenuBarLabel {
  bool running = false;  // running, external
  bool dimmed = false;   // failed, stopped, missingBinary
  static MenuBarLabel of(const Phase& phase);
  bool operator==(const MenuBarLabel&) const = default;
};

// The icon's drawing in 18 × 18 points, origin at the bottom left and y up.
struct MenuBarIcon {
  static constexpr double kSize = 18;
  struct Point {
    double x, y;
  };
  static constexpr double kCrossWidth = 3;
  static constexpr Point kCross[2][2] = {{{4.5, 16}, {13.5, 2}}, {{13.5, 16}, {4.5, 2}}};
  static constexpr Point kHole[4] = {{9, 14.4}, {14.4, 9}, {9, 3.6}, {3.6, 9}};
  static constexpr Point kFilled[4] = {{9, 12.6}, {12.6, 9}, {9, 5.4}, {5.4, 9}};
  static constexpr double kOutlineWidth = 1.3;
  static constexpr Point kOutline[4] = {{9, 12}, {12, 9}, {9, 6}, {6, 9}};
  static double alpha(bool dimmed) { return dimmed ? 0.4 : 1.0; }
};

}  // namespace orvane
