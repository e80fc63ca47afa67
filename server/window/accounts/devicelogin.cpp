// Device-code sign-ins (codex, grok, copilot) and API-key accounts of the ACP engines.
#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/executor/acp.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/helper.hpp"
#include "server/executor/netroute.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/accounts.hpp"
#include "server/window/accounts/runtime/install.hpp"
#include "server/window/accounts/runtime/list.hpp"
#include "server/window/accounts/runtime/replies.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/accounts/loginwindow.hpp"
#include "server/window/accounts/signin.hpp"
#include "server/window/accounts/switching.hpp"
#include "server/window/lifecycle/models.hpp"

namespace zvt::window {

using namespace accounts_internal;

namespace {

// Waits for a device sign-in's command to end (the user confirmed the code, or gave up),
// at most as long as a code lives, then takes it out of the pending table.
void waitDeviceLogin(Manager& m, const std::shared_ptr<pendingLogin>& login, std::function<void()> settled) {
  signInTask(m, [&m, login, settled = std::move(settled)](const base::Context& ctx) {
    const int checks = static_cast<int>(signInSettings().deviceWait.count());
    for (int i = 0; i < checks && !login->finished.load(); ++i)
      if (!ctx.sleep_for(std::chrono::seconds(1))) break;
    login->kill();
    login->waitExit();
    {
      std::lock_guard l(m.accounts.mu);
      auto it = m.accounts.pending.find(login->id);
      if (it != m.accounts.pending.end() && it->second == login) m.accounts.pending.erase(it);
    }
    // A Manager that goes registers nothing more.
    if (ctx.done()) return;
    invalidateAccountEmail(m, login->id);
    closeLoginWindowOf(m, login->id);
    settled();
  });
}

std::shared_ptr<pendingLogin> reusable(Manager& m, const std::function<bool(const pendingLogin&)>& match) {
  std::lock_guard l(m.accounts.mu);
  for (const auto& [id, base] : m.accounts.pending) {
    auto p = std::dynamic_pointer_cast<pendingLogin>(base);
    if (p && match(*p) && !p->finished.load() && !p->url.empty()) return p;
  }
  return nullptr;
}

std::shared_ptr<pendingLogin> newLogin(std::string id, std::string kind, std::string dir, std::string label,
                                       const std::optional<RouteChoice>& route) {
  auto p = std::make_shared<pendingLogin>();
  p->id = std::move(id), p->kind = std::move(kind), p->dir = std::move(dir), p->label = std::move(label);
  if (route && route->mode != "inherit") p->route = *route;
  return p;
}

}  // namespace

void startCodexDeviceAuth(Manager& m, const ReplyFn& reply, const std::string& reqId,
                          const std::optional<RouteChoice>& route) {
  if (auto p = reusable(m, [](const pendingLogin& l) { return l.kind == "codex"; }))
    return reply(loginURLFrame(m, reqId, p->id, p->url, p->code));
  std::string id = "codex", dir, label = "Codex";
  if (codexAuthStatus("codex", "").second) {
    SlotChoice s = allocateAccountID(m, "codex");
    if (s.id.empty()) return fail(reply, reqId, "Codex 账号位已满");
    id = s.id, dir = s.dir, label = "Codex " + s.id.substr(6);
    // A folder already there is a leftover slot: the user cleans it up first.
    if (::mkdir(dir.c_str(), 0755) != 0) {
      return fail(reply, reqId,
                  "这个位置被上次没删干净的目录占着。回到「AI 管理」最下面的「残留账号槽」,点那一行的「清理」,然后再添加账号。 (%s)",
                  {base::ErrnoError("mkdir " + dir, errno).message()});
    }
    if (auto st = EnsureCodexSharedSessions(dir, CanonicalCodexSessions()); !st)
      base::logf("codex {}: shared sessions link failed: {}", id, st.error().message());
  }
  auto release = joinAccount(m, id);
  Release releaseAtEnd{release};
  const bool inherit = !route || route->mode.empty() || route->mode == "inherit";
  if (!(id == "codex" && inherit)) {
    if (auto err = presetAccountRoute(m, id, inherit ? RouteChoice{} : *route)) return reply(proxyErrFrame(reqId, *err));
  }
  auto helper = executor::helperCmd(id, dir, "codex", {"login", "--device-auth"});
  if (!helper) return reply(loginBlocked(reqId, helper.error()));
  auto term = startLoginPTY(loginCommand(helper->plan), 40, 200);
  if (!term) return fail(reply, reqId, "启动登录失败:%s", {term.error().message()});
  auto login = newLogin(id, "codex", dir, label, route);
  login->term = std::move(*term);
  startReader(m, login);

  const auto& s = signInSettings();
  std::string url, code;
  for (int poll = 0; poll < s.addressPolls; ++poll) {
    std::string text = stripCSIText(login->output());
    if (url.empty()) url = findHTTPS(text, {});
    if (code.empty()) code = findDeviceCode(text);
    if ((!url.empty() && !code.empty()) || login->ended()) break;
    std::this_thread::sleep_for(s.addressPollEvery);
  }
  if (url.empty() || code.empty()) {
    dumpLoginFailure(m.storePath, "account-login-nocode.log", *login);
    login->kill();
    return fail(reply, reqId, "没拿到设备码,请重试");
  }
  login->url = url, login->code = code;
  {
    std::lock_guard l(m.accounts.mu);
    m.accounts.pending[id] = login;
  }
  proxyRoutesBroadcast(m);
  reply(loginURLFrame(m, reqId, id, url, code));
  waitDeviceLogin(m, login, [&m, login] {
    auto release = joinAccount(m, login->id);
    if (!login->dir.empty() && codexAuthStatus(login->id, login->dir).second)
      registerEngineInstance(m, login->id, "codex", login->dir, login->label);
    syncEngineSkills(m);
    m.broadcast(aiAccountsMsg(m, ""));
    release();
    if (accountUsageHooks().refreshEngineUsage) accountUsageHooks().refreshEngineUsage(m);
    invalidateAccountEmail(m, login->id);
    m.broadcast(aiAccountsMsg(m, ""));
  });
}

void startACPDeviceAuth(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& kind,
                        const std::optional<RouteChoice>& route) {
  const executor::ACPSpec* acp = executor::LookupACP(kind);
  if (acp == nullptr) return fail(reply, reqId, "这个引擎请用 API Key 登录");
  std::vector<std::string> args;
  if (kind == "grok") args = {"login", "--device-auth"};
  else if (kind == "copilot") args = {"login", "--device-code"};
  else
    return fail(reply, reqId,
                "%s 的订阅登录要在这台电脑上做:打开终端运行「%s」,照它的提示登录,登录好以后回到这里就能用。",
                {std::string(acp->Label), std::string(acp->LoginCmd)});
  if (auto p = reusable(m, [&](const pendingLogin& l) { return l.id == kind; }))
    return reply(loginURLFrame(m, reqId, kind, p->url, p->code));
  auto release = joinAccount(m, kind);
  Release releaseAtEnd{release};
  if (route && !route->mode.empty() && route->mode != "inherit") {
    if (auto err = presetAccountRoute(m, kind, *route)) return reply(proxyErrFrame(reqId, *err));
  }
  auto helper = executor::helperCmd(kind, "", std::string(acp->Bin), args);
  if (!helper) return reply(loginBlocked(reqId, helper.error()));
  std::vector<std::string> env;
  for (auto e : acp->Env) env.emplace_back(e);
  if (kind == "copilot") {
    std::string mode = executor::ResolveNetRoute(kind).Mode;
    if (mode == "proxy" || mode == "direct") env.emplace_back("COPILOT_SYSTEM_PROXY=0");
  }
  auto term = startLoginPTY(loginCommand(helper->plan, env), 40, 200);
  if (!term) return fail(reply, reqId, "启动登录失败:%s", {term.error().message()});
  auto login = newLogin(kind, kind, "", std::string(acp->Label), route);
  login->cmdline = helper->display;
  login->term = std::move(*term);
  startReader(m, login);

  const auto& s = signInSettings();
  std::pair<std::string, std::string> found;
  for (int poll = 0; poll < s.addressPolls; ++poll) {
    found = acpDeviceCode(login->output(), kind);
    if (!found.first.empty() && !found.second.empty()) {
      // The code may still be arriving: read both again once the output has settled.
      std::this_thread::sleep_for(s.deviceSettle);
      found = acpDeviceCode(login->output(), kind);
      break;
    }
    if (login->ended()) break;
    std::this_thread::sleep_for(s.addressPollEvery);
  }
  if (found.first.empty() || found.second.empty()) {
    dumpLoginFailure(m.storePath, "account-login-nocode.log", *login);
    login->kill();
    return fail(reply, reqId, "没拿到设备码,请重试");
  }
  login->url = found.first, login->code = found.second;
  {
    std::lock_guard l(m.accounts.mu);
    m.accounts.pending[kind] = login;
  }
  proxyRoutesBroadcast(m);
  reply(loginURLFrame(m, reqId, kind, login->url, login->code));
  waitDeviceLogin(m, login, [&m, kind] {
    if (registerKindEngine(m, kind)) broadcastDeviceInfo(m);
    m.broadcast(aiAccountsMsg(m, ""));
  });
}

void acpKeyLogin(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& kind,
                 const std::string& keyIn) {
  const std::string key(base::trim_space(keyIn));
  if (key.empty()) return fail(reply, reqId, "API Key 不能为空");
  bool odd = key.size() > 4096;
  for (unsigned char c : key) odd = odd || c <= 0x20 || c == 0x7f;
  if (odd) return fail(reply, reqId, "这不像一个 API Key(里面有空格或换行),检查一下再贴");
  const std::string root = m.storePath.empty() ? "" : base::path_join(base::dir_name(m.storePath), "accounts");
  if (root.empty()) return fail(reply, reqId, "准备账号目录失败");

  std::lock_guard keyLock(m.accounts.keyLogin);
  for (const auto& a : m.accounts.instances()) {
    if (a.Kind != kind || a.AccountDir.empty()) continue;
    if (executor::ReadACPKey(ExpandHome(a.AccountDir)) == key) return reply(aiAccountsMsg(m, reqId));
  }
  SlotChoice slot = allocateAccountID(m, kind);
  if (slot.id.empty()) return fail(reply, reqId, "账号位已满");
  const std::string dir = base::path_join(root, slot.id);
  if (!base::make_dirs(root, 0700) || (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ||
      ::chmod(dir.c_str(), 0700) != 0)
    return fail(reply, reqId, "准备账号目录失败");
  // Through a temporary file of this folder only, created 0600 before the key goes in.
  if (auto st = base::write_file_atomic(base::path_join(dir, "orvane-key"), key + "\n", 0600); !st)
    return fail(reply, reqId, "写入失败:%s", {st.error().message()});
  const executor::ACPSpec* acp = executor::LookupACP(kind);
  std::string label = std::string(acp != nullptr ? acp->Label : kind) + " " + slot.id.substr(kind.size() + 1);
  registerEngineInstance(m, slot.id, kind, dir, label);
  invalidateAccountEmail(m, slot.id);
  announce(m, reply, reqId, true);
}

}  // namespace zvt::window
