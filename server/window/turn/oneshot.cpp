/*
 * Screens model names and turns an engine's failure text into an error frame when the account or
 * key is the cause. accountFailure looks at the provider flag first and at Claude ids after that.
 * An empty result tells the caller to treat the failure as an ordinary one.
 */
#include "server/window/turn/oneshot.hpp"

#include "base/strings.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/accounts/state/accountstate.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {

bool modelNameOK(std::string_view name) {
  if (name.size() > 200 || name.starts_with("-")) return false;
  // Steps by whole code points, so a three-byte space such as U+3000 is judged as one character,
  // while the length limit above counts bytes.
  for (size_t i = 0; i < name.size();) {
    auto r = base::decode_rune(name, i);
    i += r.size;
    char32_t c = r.r;
    if (c < 0x20 || c == 0x7f || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
        c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || (c >= 0x80 && c < 0xA0))
      return false;
  }
  return true;
}

std::optional<protocol::Outbound> accountFailure(Manager& m, const std::string& locale, const std::string& engine,
                                                 bool provider, const std::string& failure) {
  // This branch always returns, so a provider's failure never reaches the Claude checks or drops a
  // cached sign-in.
  if (provider) {
    auto& explain = turnHooks().providerAuthMessage;
    if (!providerAuthFailure(failure) || !explain) return std::nullopt;
    protocol::Outbound f;
    f.type = "error";
    f.message = explain(m, engine, locale, failure);
    return f;
  }
  if (!isClaudeID(engine)) return std::nullopt;
  if (claudeLoginGone(failure)) {
    invalidateAccountEmail(m, engine);
    return protocol::ErrorK("", "",
                            "账号「%s」没有登录(已退出或过期)。到「AI 管理」重新登录它,或换一个已登录的账号再生成。",
                            {accountShortName(locale, engine)});
  }
  // Tested second: a text that matches both checks gets the sign-in message.
  if (claudeNeedsVerification(failure))
    return protocol::ErrorK("", "",
                            "账号「%s」要先完成身份验证才能继续用(Anthropic 的要求)。用浏览器登录 %s "
                            "上的这个账号、按提示验证完再回来生成。",
                            {accountShortName(locale, engine), accountSettings().chatSiteHost});
  return std::nullopt;
}

}  // namespace zvt::window
