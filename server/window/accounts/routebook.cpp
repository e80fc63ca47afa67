#include "server/window/accounts/routebook.hpp"

namespace zvt::window {

RouteBook& routeBook() {
  static RouteBook book;
  return book;
}

RoutePick pickOfAny(Manager& m, const std::string& account) {
  auto& b = routeBook();
  return b.pickOfAny ? b.pickOfAny(m, account) : RoutePick{};
}

RouteBook::Upstream upstreamFor(Manager& m, const std::string& id) {
  auto& b = routeBook();
  return b.upstreamFor ? b.upstreamFor(m, id) : RouteBook::Upstream{};
}

void accountJoined(Manager& m, const std::vector<std::string>& ids) {
  if (auto& f = routeBook().accountJoined) f(m, ids);
}
void dropAccountRoute(Manager& m, const std::string& account) {
  if (auto& f = routeBook().dropAccountRoute) f(m, account);
}
void syncAccountKindsLocked(Manager& m) {
  if (auto& f = routeBook().syncAccountKindsLocked) f(m);
}
void writeCurrentAccountDirFile(Manager& m) {
  if (auto& f = routeBook().writeCurrentAccountDirFile) f(m);
}
void closeLoginWindow(Manager& m, const std::string& account) {
  if (auto& f = routeBook().closeLoginWindow) f(m, account);
}

}  // namespace zvt::window
