#include "server/window/accounts/state/accountstate.hpp"

#include "base/file.hpp"

namespace zvt::window {

std::string ExpandHome(const std::string& path) {
  const std::string h = base::home_dir();
  if (h.empty()) return path;
  if (path == "~") return h;
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) return base::path_join(h, path.substr(2));
  return path;
}

bool isClaudeID(std::string_view id) { return id == "claude" || id.starts_with("claude-"); }

std::string AccountState::getCurrent() const {
  std::lock_guard l(mu);
  return current;
}

void AccountState::setCurrent(std::string id) {
  std::lock_guard l(mu);
  current = std::move(id);
}

void AccountState::setMainRemoved(bool removed) {
  std::lock_guard l(mu);
  mainRemoved = removed;
}

bool AccountState::isMainRemoved() const {
  std::lock_guard l(mu);
  return mainRemoved;
}

std::pair<std::string, bool> AccountState::recorded() const {
  std::lock_guard l(mu);
  return {current, mainRemoved};
}

bool AccountState::mainHiddenLocked() const { return mainRemoved && !current.empty() && current != "claude"; }

bool AccountState::mainHidden() const {
  std::lock_guard l(mu);
  return mainHiddenLocked();
}

std::string AccountState::currentAccountID() const {
  std::lock_guard l(mu);
  return current.empty() ? "claude" : current;
}

std::string AccountState::currentClaudeID() const {
  std::string id = currentAccountID();
  return isClaudeID(id) ? id : "claude";
}

bool AccountState::isRegistered(const std::string& id) const {
  std::lock_guard l(mu);
  for (const auto& i : instancesList)
    if (i.ID == id) return true;
  return false;
}

std::string AccountState::accountDirFor(const std::string& id) const {
  if (id.empty() || id == "claude") return {};
  std::string dir;
  {
    std::lock_guard l(mu);
    for (const auto& i : instancesList)
      if (i.ID == id) {
        dir = i.AccountDir;
        break;
      }
  }
  return dir.empty() ? dir : ExpandHome(dir);
}

std::string AccountState::accountKind(const std::string& id) const {
  std::lock_guard l(mu);
  for (const auto& i : instancesList)
    if (i.ID == id) return i.Kind.empty() ? "claude" : i.Kind;
  return "claude";
}

std::string AccountState::accountToken(const std::string& id) const {
  std::lock_guard l(mu);
  for (const auto& i : instancesList)
    if (i.ID == id) return i.Token;
  return {};
}

void AccountState::setInstances(std::vector<EngineInstance> list) {
  std::lock_guard l(mu);
  instancesList = std::move(list);
}

std::vector<EngineInstance> AccountState::instances() const {
  std::lock_guard l(mu);
  return instancesList;
}

bool AccountState::beginSlotDelete(const std::string& slot) {
  std::lock_guard l(mu);
  return deletingSlots.insert(slot).second;
}

void AccountState::endSlotDelete(const std::string& slot) {
  std::lock_guard l(mu);
  deletingSlots.erase(slot);
}

}  // namespace zvt::window
