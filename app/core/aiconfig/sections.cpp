#include "app/core/aiconfig/sections.hpp"

#include "app/core/insights/formatters.hpp"
#include "app/core/l10n.hpp"

namespace orvane {

std::string AIConfigSectionsModel::accountsHeader() { return L10n::pick("AI 账号", "AI Accounts"); }

std::string AIConfigSectionsModel::accountsFooter() {
  return L10n::pick("新对话默认用「当前」账号。Claude 用授权码登录,Codex 用一次性设备码。",
                    "New chats use the current account. Claude signs in with an auth code; Codex uses a one-time "
                    "device code.");
}

std::string AIConfigSectionsModel::loadingText() { return L10n::pick("正在读取账号…", "Loading accounts…"); }

bool AIConfigSectionsModel::showsLoadingRow(const AIConfigStore& cfg) { return !cfg.loaded() && cfg.accounts().empty(); }

std::optional<std::string> AIConfigSectionsModel::errorText(const AIConfigStore& cfg) {
  if (!cfg.error() || cfg.error()->empty()) return std::nullopt;
  return cfg.error();
}

std::string AIConfigSectionsModel::menuButtonName(const AIAccount& a) {
  return L10n::isChinese() ? a.label + " 的更多操作" : "More for " + a.label;
}

std::string AIConfigSectionsModel::accountLine(const AIAccount& a, bool reveal) {
  if (a.isOrphan()) return L10n::pick("残留的账号目录", "Leftover account folder");
  if (!a.loggedIn) return L10n::pick("未登录", "Not signed in");
  if (a.email && !a.email->empty()) return reveal ? *a.email : Mask::email(*a.email);
  return L10n::pick("已登录", "Signed in");
}

AccountStatusControl AIConfigSectionsModel::statusControl(const AIAccount& a) {
  if (a.isOrphan()) return {AccountStatusControl::cleanUp, L10n::pick("清理", "Remove")};
  if (a.current) return {AccountStatusControl::currentBadge, L10n::pick("当前", "Current")};
  if (a.loggedIn) return {AccountStatusControl::use, L10n::pick("设为当前", "Use")};
  return {};
}

void AIConfigSectionsModel::pressStatus(AIConfigStore& cfg, const AIAccount& a) {
  switch (statusControl(a).kind) {
    case AccountStatusControl::cleanUp: cfg.logout(a.id); break;
    case AccountStatusControl::use: cfg.setCurrent(a.id); break;
    case AccountStatusControl::currentBadge:
    case AccountStatusControl::none: break;
  }
}

bool AIConfigSectionsModel::showsMenu(const AIAccount& a) { return !a.isOrphan() && !menuItems(a).empty(); }

std::vector<AccountMenuEntry> AIConfigSectionsModel::menuEntries(const AIAccount& a) {
  std::vector<AccountMenuEntry> out;
  if (!showsMenu(a)) return out;
  const auto items = menuItems(a);
  auto has = [&](AccountMenuItem i) {
    for (auto x : items)
      if (x == i) return true;
    return false;
  };
  if (has(AccountMenuItem::setCurrent))
    out.push_back({AccountMenuItem::setCurrent, L10n::pick("设为当前", "Set as current"), false, true});
  if (has(AccountMenuItem::signOut)) out.push_back({AccountMenuItem::signOut, L10n::pick("退出登录", "Sign out"), true, true});
  if (has(AccountMenuItem::remove))
    out.push_back({AccountMenuItem::remove,
                   a.id == "claude" ? L10n::pick("删除", "Delete") : L10n::pick("退出并移除", "Sign out & remove"), true,
                   true});
  if (has(AccountMenuItem::cannotRemove))
    out.push_back({AccountMenuItem::cannotRemove, L10n::pick("当前账号不能删除", "The current account can't be deleted"),
                   false, false});
  return out;
}

void AIConfigSectionsModel::choose(AIConfigStore& cfg, AIConfigUI& ui, const AIAccount& a, AccountMenuItem item) {
  switch (item) {
    case AccountMenuItem::setCurrent: cfg.setCurrent(a.id); break;
    case AccountMenuItem::signOut:
    case AccountMenuItem::remove: ui.confirmLogout = a; break;
    case AccountMenuItem::cannotRemove: break;
  }
}

AccountConfirmation AIConfigSectionsModel::confirmation(const AIAccount& a) {
  AccountConfirmation c;
  c.title = confirmTitle(a);
  c.message = confirmMessage(a);
  c.cancelText = L10n::pick("取消", "Cancel");
  if (a.id == "claude" && a.current) {
    c.confirmText = L10n::pick("退出登录", "Sign out");
    c.action = ConfirmAction::logout;
  } else if (a.id == "claude") {
    c.confirmText = L10n::pick("删除", "Delete");
    c.action = ConfirmAction::remove;
  } else {
    c.confirmText = L10n::pick("退出", "Sign out");
    c.action = ConfirmAction::remove;
  }
  return c;
}

void AIConfigSectionsModel::confirm(AIConfigStore& cfg, AIConfigUI& ui) {
  if (!ui.confirmLogout) return;
  const AIAccount a = *ui.confirmLogout;
  ui.confirmLogout.reset();
  if (confirmation(a).action == ConfirmAction::logout) cfg.logout(a.id);
  else cfg.remove(a.id);
}

}  // namespace orvane
