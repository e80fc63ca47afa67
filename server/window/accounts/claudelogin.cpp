// Claude sign-in: `claude auth login` on a terminal prints an address, the user pastes the
// code back, and `claude auth status` tells when the account is signed in.
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "server/executor/helper.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/accounts.hpp"
#include "server/window/accounts/runtime/list.hpp"
#include "server/window/accounts/runtime/replies.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/accounts/loginwindow.hpp"
#include "server/window/accounts/signin.hpp"
#include "server/window/lifecycle/models.hpp"

namespace zvt::window {

using namespace accounts_internal;

namespace {

// A Claude sign-in whose command still runs and whose address is known: for a re-sign-in
// the account's own, for an add one that is for a new slot.
std::shared_ptr<pendingLogin> waitingClaudeLogin(Manager& m, const std::string& accountId) {
  std::lock_guard l(m.accounts.mu);
  for (const auto& [id, base] : m.accounts.pending) {
    auto p = std::dynamic_pointer_cast<pendingLogin>(base);
    if (!p || p->kind != "claude" || p->finished.load() || p->url.empty()) continue;
    if (!accountId.empty()) {
      if (p->id == accountId) return p;
      continue;
    }
    bool registered = std::any_of(m.accounts.instancesList.begin(), m.accounts.instancesList.end(),
                                  [&](const EngineInstance& a) { return a.ID == p->id; });
    if (p->id != "claude" && !registered) return p;
  }
  return nullptr;
}

struct Relogin {
  std::string id, dir, label;
  bool found = false;
};

Relogin existingAccountForRelogin(Manager& m, const std::string& accountId) {
  std::lock_guard l(m.accounts.mu);
  if (accountId == "claude") {
    Relogin r{"claude", "", "Claude Main account", true};
    for (const auto& a : m.accounts.instancesList)
      if (a.ID == "claude" && !a.Label.empty()) r.label = a.Label;
    return r;
  }
  for (const auto& a : m.accounts.instancesList)
    if (a.ID == accountId) return {a.ID, ExpandHome(a.AccountDir), a.Label, true};
  return {};
}

// Ends a pending Claude sign-in that was never completed: its command ended by itself, or
// the user left it for as long as a device code lives. Either way it gives its slot back.
void watchClaudeLogin(Manager& m, const std::shared_ptr<pendingLogin>& login) {
  signInTask(m, [&m, login](const base::Context& ctx) {
    auto until = std::chrono::steady_clock::now() + signInSettings().deviceWait;
    while (!login->finished.load() && std::chrono::steady_clock::now() < until)
      if (!ctx.sleep_for(std::chrono::milliseconds(200))) break;
    bool mine = false;
    {
      std::lock_guard l(m.accounts.mu);
      auto it = m.accounts.pending.find(login->id);
      if (it != m.accounts.pending.end() && it->second == login) {
        m.accounts.pending.erase(it);
        mine = true;
      }
    }
    if (!mine) return;
    login->kill();
    closeLoginWindowOf(m, login->id);
    proxyRoutesBroadcast(m);
  });
}

}  // namespace

void startClaudeLogin(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& accountId,
                      const std::optional<RouteChoice>& route) {
  const bool add = accountId.empty();
  bool dropped = add && dropPendingOnOtherRoute(m, "claude", route);
  if (!dropped) {
    if (auto p = waitingClaudeLogin(m, accountId)) return reply(loginURLFrame(m, reqId, p->id, p->url, ""));
  }
  if (!engineCLIInstalled("claude"))
    return fail(reply, reqId, "电脑上还没装 Claude Code,先在「AI 管理」里安装,装好再登录");
  std::string id, dir, label;
  if (add) {
    SlotChoice s = allocateAccountID(m, "claude");
    id = s.id, dir = s.dir, label = s.label;
  } else {
    Relogin r = existingAccountForRelogin(m, accountId);
    if (!r.found) return fail(reply, reqId, "这个账号已经不存在了");
    id = r.id, dir = r.dir, label = r.label;
  }
  if (id.empty()) return fail(reply, reqId, "账号位已满");
  auto release = joinAccount(m, id);
  Release releaseAtEnd{release};
  RouteChoice chosen = route && route->mode != "inherit" ? *route : RouteChoice{};
  if (add) {
    if (auto err = presetAccountRoute(m, id, chosen)) return reply(proxyErrFrame(reqId, *err));
  }
  if (!dir.empty()) {
    if (auto st = EnsureSharedMemory(dir, canonicalClaudeProjects()); !st)
      base::logf("claude {}: shared memory link failed: {}", id, st.error().message());
    if (auto st = EnsureSharedSkills(dir, canonicalClaudeSkills()); !st)
      base::logf("claude {}: shared skills link failed: {}", id, st.error().message());
  }
  auto helper = executor::helperCmd(id, dir, "claude", {"auth", "login"});
  if (!helper) return reply(loginBlocked(reqId, helper.error()));
  auto term = startLoginPTY(loginCommand(helper->plan), 60, 400);
  if (!term) {
    helper->done();
    return fail(reply, reqId, "启动登录失败:%s", {term.error().message()});
  }
  auto login = std::make_shared<pendingLogin>();
  login->id = id, login->kind = "claude", login->dir = dir, login->label = label;
  login->cmdline = helper->display;
  login->route = chosen;
  login->term = std::move(*term);
  std::function<void()> done = helper->done;
  startReader(m, login, [done] { done(); });

  const auto& s = signInSettings();
  std::string url;
  for (int poll = 0; poll < s.addressPolls; ++poll) {
    url = findOAuthURL(stripCSIText(login->output()));
    if (!url.empty() || login->ended()) break;
    // The command may wait for a key press before it prints the address.
    if (poll == 15 || poll == 35) (void)login->term->Write("\r");
    std::this_thread::sleep_for(s.addressPollEvery);
  }
  if (url.empty()) {
    dumpLoginFailure(m.storePath, "account-login-nourl.log", *login);
    login->kill();
    return reply(loginNoURLFrame(reqId, *login));
  }
  login->url = url;
  {
    std::lock_guard l(m.accounts.mu);
    m.accounts.pending[id] = login;
  }
  watchClaudeLogin(m, login);
  proxyRoutesBroadcast(m);
  reply(loginURLFrame(m, reqId, id, url, ""));
}

void submitClaudeCode(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& accountId,
                      const std::string& text) {
  std::shared_ptr<pendingLogin> login;
  bool otherKind = false;
  {
    std::lock_guard l(m.accounts.mu);
    auto it = m.accounts.pending.find(accountId);
    if (it != m.accounts.pending.end()) {
      login = std::dynamic_pointer_cast<pendingLogin>(it->second);
      // A device sign-in (codex) takes no code: it is left running, never judged as Claude's.
      otherKind = login && login->kind != "claude";
      if (otherKind) login.reset();
      else m.accounts.pending.erase(it);
    }
  }
  if (otherKind) return fail(reply, reqId, "这个登录不用填验证码,在浏览器里完成就行");
  if (!login) return fail(reply, reqId, "登录会话已过期,请重新开始");
  closeLoginWindowOf(m, accountId);
  // Every outcome ends the sign-in; the reader reaps the process. A refused code cannot be
  // tried again: the command that holds the authorization has reported its error, so the
  // message says to start over rather than to paste again.
  struct End {
    std::shared_ptr<pendingLogin> p;
    ~End() { p->kill(); }
  } end{login};

  // Nothing but the code reaches the terminal: no control bytes that could interrupt the
  // command or move its cursor.
  std::string code;
  for (char c : sanitizeAuthCode(text))
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) code += c;
  login->submitted = code;
  if (auto w = login->term ? login->term->Write(code + "\r") : base::Result<size_t>(0); !w)
    return fail(reply, reqId, "提交验证码失败:%s", {w.error().message()});

  const auto& s = signInSettings();
  bool signedIn = false;
  for (int poll = 0; poll < s.submitPolls; ++poll) {
    if (stripCSIText(login->output()).find("OAuth error") != std::string::npos) break;
    // Seen before the status is asked, so a command that signed in and then ended counts.
    const bool over = login->ended();
    if (claudeAuthEmail(login->id, login->dir, "").loggedIn) {
      signedIn = true;
      break;
    }
    // The command has ended and the folder is still signed out: the code was refused.
    if (over) break;
    if (poll == 4) (void)login->term->Write("\r");
    std::this_thread::sleep_for(s.submitPollEvery);
  }
  if (!signedIn) {
    dumpLoginFailure(m.storePath, "account-login-fail.log", *login);
    return fail(reply, reqId,
                "验证码被拒绝(多半是没复制全,或已过期),这次登录已结束。请重新开始登录:在新的授权页点「复制代码」按钮整段复制,不要手动选中文字,再粘贴。");
  }

  EngineInstance rec;
  rec.ID = login->id;
  rec.Kind = login->kind;
  rec.Label = login->label;
  rec.AccountDir = shortHome(login->dir);
  bool appended = true;
  EngineBuilder build;
  std::shared_ptr<EngineRegistry> registry;
  {
    std::lock_guard l(m.accounts.mu);
    for (auto& a : m.accounts.instancesList) {
      if (a.ID == rec.ID) {
        a = rec;
        appended = false;
      }
    }
    if (appended) m.accounts.instancesList.push_back(rec);
    syncAccountKindsLocked(m);
    build = m.accounts.build;
    registry = m.accounts.registry;
    if (auto st = SaveEngineInstances(m.storePath, m.accounts.instancesList); !st)
      base::logf("account {}: persist engines.json failed: {}", rec.ID, st.error().message());
  }
  accountJoined(m, {rec.ID});
  if (build && registry) {
    BuiltEngine e = build(rec);
    if (e.ok) registry->Register(rec.ID, e.exec, e.caps, rec.Label);
  }
  if (appended) broadcastDeviceInfo(m);
  invalidateAccountEmail(m, rec.ID);
  closeLoginWindowOf(m, rec.ID);
  m.broadcast(aiAccountsMsg(m, ""));
  proxyRoutesBroadcast(m);
  reply(aiAccountsMsg(m, reqId));
}

}  // namespace zvt::window
