// What the AI pane's accounts and error sections show, and what their controls do, as plain
// logic over the store; the desktop side only draws it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/aiconfig/providers.hpp"
#include "app/core/aiconfig/records.hpp"
#include "app/core/aiconfig/store.hpp"

namespace orvane {

// The pane's presentation state: the account whose sign-out or removal awaits confirmation
// (a copy of the row as it was when its menu was used).
struct AIConfigUI {
  std::optional<AIAccount> confirmLogout;
  // The AI platform sheet to show.
  std::optional<ProviderSheet> sheet;
};

struct AccountStatusControl {
  enum Kind { none, cleanUp, currentBadge, use };
  Kind kind = none;
  std::string text;
};

struct AccountMenuEntry {
  AccountMenuItem item;
  std::string text;
  bool destructive = false;
  bool enabled = true;
};

// What a confirmed dialog calls on the store.
enum class ConfirmAction { logout, remove };

struct AccountConfirmation {
  std::string title;
  std::string message;
  std::string confirmText;  // the first, destructive button
  std::string cancelText;
  ConfirmAction action = ConfirmAction::remove;
};

struct AIConfigSectionsModel {
  static std::string accountsHeader();
  static std::string accountsFooter();
  static std::string loadingText();
  // While nothing has been read and no account is known.
  static bool showsLoadingRow(const AIConfigStore& cfg);
  // The error section's text, while the store holds a non-empty one.
  static std::optional<std::string> errorText(const AIConfigStore& cfg);

  // The second line of an account row; `reveal` shows the e-mail unmasked.
  static std::string accountLine(const AIAccount& a, bool reveal);
  // The accessible name of the row's ⋮ menu button, apart from the row's own (the label).
  static std::string menuButtonName(const AIAccount& a);
  static AccountStatusControl statusControl(const AIAccount& a);
  // The status control's press: clean-up signs the leftover folder out, "Use" makes it current.
  static void pressStatus(AIConfigStore& cfg, const AIAccount& a);

  static bool showsMenu(const AIAccount& a);
  // In their fixed order, whatever the order of menuItems.
  static std::vector<AccountMenuEntry> menuEntries(const AIAccount& a);
  // A menu entry chosen: "set as current" calls the store, sign-out and removal only ask.
  static void choose(AIConfigStore& cfg, AIConfigUI& ui, const AIAccount& a, AccountMenuItem item);

  static AccountConfirmation confirmation(const AIAccount& a);
  // The first button pressed: the store is called with the held copy; the dialog closes.
  static void confirm(AIConfigStore& cfg, AIConfigUI& ui);
  // Cancel, Escape or closing: nothing is sent.
  static void dismiss(AIConfigUI& ui) { ui.confirmLogout.reset(); }
};

}  // namespace orvane
