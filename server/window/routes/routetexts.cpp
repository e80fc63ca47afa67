/*
 * Decides what a user reads when an account's network route stops a turn, and hands those texts to
 * the turn runner. netBlockText is the check made before a request goes out: it resolves the route
 * first, and looks for a file that would override the proxy only when the route is a proxy. A
 * refusal from the route, there or from elsewhere in the turn, goes through netErrText, which
 * finds it by error identity in one table.
 */
#include "server/window/routes/routetexts.hpp"

#include <array>

#include "server/executor/codex.hpp"
#include "server/executor/netroute.hpp"
#include "server/i18n/translate.hpp"
#include "server/window/accounts/state/accountstate.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/routes/resolve.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {

namespace {

struct Refusal {
  const base::ErrorId* id;
  const char* key;
};

// The count in the type has to match the rows: a spare element would hold a null id, which
// netErrText dereferences. Each key is both the Chinese text and the key its translation is looked
// up by, so rewording one here also means changing its translation entry.
const std::array<Refusal, 7>& refusals() {
  static const std::array<Refusal, 7> rows = {{
      {&ErrProxyGone, "这个账号设的代理已经不在了。为了不漏,没有改走直连;到「设置 → 网络 → 代理」重新选一个。"},
      {&ErrProxyBookBroken, "代理设置的文件读不了。为了不漏,AI 先停着;到「设置 → 网络 → 代理」从头设置一次。"},
      {&ErrAccountUnknown, "这个对话用的账号已经不在了,不知道该走哪条线路,所以没有发出去。换一个账号再发。"},
      {&ErrHeldAccountUnavailable,
       "这个对话该用的账号现在用不了(读不出来,或者已经不在了),换成别的账号会走别的线路。为了不漏,没有发出去;换一个账号再发。"},
      {&executor::ErrStrictUnavailable,
       "这个账号开着严格模式,但这台电脑现在限不了网。为了不漏,没有发出去;要先关掉它的严格模式。"},
      {&executor::ErrCodexMCPUnknown,
       "这个 Codex 说不出它会起哪些 MCP 服务,它们会不走这个账号的代理。为了不漏,没有发出去;更新 Codex 再发。"},
      {&executor::ErrRouteChanged, "起这一轮的时候代理设置一直在变,没有发出去;再发一次。"},
  }};
  return rows;
}

}  // namespace

std::string netErrText(const std::string& locale, const base::Error& err) {
  for (const auto& r : refusals())
    if (err.is(*r.id)) return i18n::T(locale, r.key);
  return "";
}

std::pair<std::string, bool> netOverride(const Manager& m, const std::string& account) {
  const std::string platform = proxyBookOf(m).platformOf(account.empty() ? "claude" : account);
  if (platform == "codex")  // the main account has no folder of its own: the default home applies
    return {executor::CodexDotEnvProxy(m.accounts.accountDirFor(account)), true};
  if (platform == "claude" || platform.starts_with("provider-")) return {executor::ClaudeManagedProxy(), false};
  return {"", false};
}

std::string netBlockText(const Manager& m, const std::string& account, const std::string& locale) {
  routePick p = routes::pick(const_cast<Manager&>(m), account);
  if (p.err) return netErrText(locale, *p.err);
  // An override file matters only when there is a proxy to override, so other modes return before
  // any file is looked at.
  if (p.mode != "proxy") return "";
  auto [path, codex] = netOverride(m, account);
  if (path.empty()) return "";
  if (codex)
    return i18n::T(locale, "Codex 的 %s 里写了代理,会盖过这个账号的代理。为了不漏,没有发出去;删掉里面代理那几行再发。",
                   {path});
  return i18n::T(locale,
                 "这台电脑上 Claude Code 的管理设置(%s)里写了代理,会盖过这个账号的代理。为了不漏,没有发出去。", {path});
}

void installRouteHooks() {
  installBookHooks();
  auto& h = turnHooks();
  // The hook's second argument is called engine but is used as the account id.
  h.netBlockText = [](Manager& m, const std::string& engine, const std::string& locale) {
    return netBlockText(m, engine, locale);
  };
  h.netErrText = [](const std::string& locale, const base::Error& err) { return netErrText(locale, err); };
}

}  // namespace zvt::window
