#include "server/window/accounts/runtime/runtime.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/i18n/translate.hpp"
#include "server/window/accounts/runtime/accounts.hpp"
#include "server/window/accounts/runtime/routebook.hpp"

namespace zvt::window {

namespace {

class MultiRegistry : public EngineRegistry {
 public:
  explicit MultiRegistry(std::shared_ptr<Multi> m) : m_(std::move(m)) {}
  bool Enabled(const std::string& name) const override { return m_->Enabled(name); }
  void Register(const std::string& name, std::shared_ptr<executor::Executor> exec, executor::Capabilities caps,
                const std::string& label) override {
    m_->Register(name, std::move(exec), std::move(caps), label);
  }
  void Unregister(const std::string& name) override { m_->Unregister(name); }

 private:
  std::shared_ptr<Multi> m_;
};

}  // namespace

AccountSettings& accountSettings() {
  static AccountSettings s = [] {
    AccountSettings a;
    if (const char* r = std::getenv("npm_config_registry"); r != nullptr) a.npmRegistry = r;
    return a;
  }();
  return s;
}

std::shared_ptr<EngineRegistry> multiRegistry(std::shared_ptr<Multi> multi) {
  return std::make_shared<MultiRegistry>(std::move(multi));
}

bool claudeAccountUsable(Manager& m, const std::string& id) {
  if (auto* multi = dynamic_cast<Multi*>(m.exec.get()); multi != nullptr && !multi->Enabled(id)) return false;
  if (id == "claude") return !m.accounts.mainHidden();
  return m.accounts.isRegistered(id);
}

std::string fallback(Manager& m, const std::string& wanted, const std::string& alternative) {
  if (wanted == alternative || alternative.starts_with("held:")) return alternative;
  RoutePick want = pickOfAny(m, wanted);
  RoutePick alt = pickOfAny(m, alternative);
  if (alt.err) return alternative;
  if (!want.err && want.mode != "proxy") return alternative;
  if (!want.err && alt.mode == "proxy" && want.upstream == alt.upstream && (!want.strict || alt.strict))
    return alternative;
  return "held:" + wanted;
}

std::string resolveEngine(Manager& m, const std::string& setting) {
  auto current = [&] {
    std::string id = m.accounts.currentAccountID();
    if (!isClaudeID(id)) return std::string("claude");
    if (claudeAccountUsable(m, id)) return id;
    return fallback(m, id, "claude");
  };
  if (setting.empty()) return current();
  if (!isClaudeID(setting)) return setting;
  if (claudeAccountUsable(m, setting)) return setting;
  return fallback(m, setting, current());
}

bool slotShapedName(const std::string& name) {
  auto dash = name.find('-');
  if (dash == std::string::npos || dash + 1 == name.size()) return false;
  return isKnownEngineKind(std::string_view(name).substr(0, dash));
}

bool staleAccountEngine(const Manager& m, const std::string& name) {
  return slotShapedName(name) && !m.accounts.isRegistered(name);
}

std::pair<std::vector<std::string>, std::vector<std::string>> pinnedWindowIDs(Manager& m, const std::string& engine) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  if (engine.empty()) return out;
  base::MutexLock l(m.mu);
  for (const auto& [id, w] : m.windows) {
    base::MutexLock wl(w->mu);
    if (w->engine != engine) continue;
    (w->state == "running" ? out.second : out.first).push_back(id);
  }
  return out;
}

bool claudeLoginGone(const std::string& output) {
  std::string low = base::ascii_lower(output);
  for (const char* s : {"not logged in", "please run /login", "oauth session expired", "oauth token has expired"})
    if (low.find(s) != std::string::npos) return true;
  return false;
}

bool claudeNeedsVerification(const std::string& output) {
  return base::ascii_lower(output).find("identity verification is required") != std::string::npos;
}

std::string accountShortName(const std::string& locale, const std::string& id) {
  if (id.empty() || id == "claude") return i18n::T(locale, "Claude 主账号");
  if (id.starts_with("claude-")) return "Claude-" + id.substr(7);
  return id;
}

std::string accountLoginMessage(const std::string& locale, const std::string& id, bool pinned) {
  const char* key = pinned ? "这个窗口固定用账号「%s」,它没有登录(已退出或过期)。到「AI 管理」重新登录它;或点右上角 ⋯ →「切换引擎」→ Claude,改成跟随当前账号。"
                           : "当前账号「%s」没有登录(已退出或过期)。到「AI 管理」重新登录它,或切换到别的已登录账号。";
  return i18n::T(locale, key, {accountShortName(locale, id)});
}

std::string accountVerifyMessage(const std::string& locale, const std::string& id, bool pinned) {
  // The host is a setting, so it goes in as an argument and the key stays one sentence.
  const char* key = pinned ? "这个窗口固定用账号「%s」,Anthropic 要求这个账号先完成身份验证才能继续用。用浏览器登录 %s 上的这个账号、按提示验证完再回来发;或点右上角 ⋯ 换成别的账号。"
                           : "当前账号「%s」要先完成身份验证才能继续用(Anthropic 的要求)。用浏览器登录 %s 上的这个账号、按提示验证完再回来发;或到「AI 管理」把别的账号设为当前。";
  return i18n::T(locale, key, {accountShortName(locale, id), accountSettings().chatSiteHost});
}

AccountUsageHooks& accountUsageHooks() {
  static auto* h = new AccountUsageHooks();
  return *h;
}

std::function<void(Manager&)>& overviewAccountsHook() {
  static std::function<void(Manager&)> fn;
  return fn;
}

void invalidateAccountEmail(Manager& m, const std::string& id) {
  {
    std::lock_guard l(m.accounts.mu);
    m.accounts.emailByID.erase(id);
  }
  if (auto& f = overviewAccountsHook()) f(m);
}

void syncEngineSkills(Manager& m) {
  const std::string pool = canonicalClaudeSkills();
  if (pool.empty()) return;
  for (const auto& i : m.accounts.instances()) {
    std::string kind = i.Kind.empty() ? "claude" : i.Kind;
    if (kind == "codex") {
      std::string home = engineHomeDir("codex", i.AccountDir);
      if (home.empty()) continue;
      if (auto s = LinkSkillsPerItem(base::path_join(home, "skills"), pool); !s)
        base::logf("account {}: codex skills link failed: {}", i.ID, s.error().message());
    } else if (kind == "claude" && !i.AccountDir.empty()) {
      if (auto s = EnsureSharedSkills(ExpandHome(i.AccountDir), pool); !s)
        base::logf("account {}: shared skills link failed: {}", i.ID, s.error().message());
    }
  }
  std::string home = base::home_dir();
  if (home.empty()) return;
  std::string codex = base::path_join(home, ".codex");
  if (struct stat st{}; ::stat(base::path_join(codex, "auth.json").c_str(), &st) != 0) return;
  if (auto s = LinkSkillsPerItem(base::path_join(codex, "skills"), pool); !s)
    base::logf("codex(default): skills link failed: {}", s.error().message());
}

void SetAccountRuntime(Manager& m, std::vector<EngineInstance> instances, EngineBuilder build,
                       std::shared_ptr<EngineRegistry> registry) {
  std::vector<std::string> ids;
  for (const auto& i : instances) ids.push_back(i.ID);
  {
    std::lock_guard l(m.accounts.mu);
    m.accounts.instancesList = std::move(instances);
    syncAccountKindsLocked(m);
    m.accounts.build = std::move(build);
    m.accounts.registry = std::move(registry);
  }
  accountJoined(m, ids);
  writeCurrentAccountDirFile(m);
  syncEngineSkills(m);
  const std::string pool = canonicalClaudeProjects();
  for (const auto& i : m.accounts.instances()) {
    std::string dir = ExpandHome(i.AccountDir);
    if (dir.empty() || !(i.Kind.empty() || i.Kind == "claude")) continue;
    if (auto s = EnsureSharedMemory(dir, pool); !s)
      base::logf("account {}: backfill shared memory failed: {}", i.ID, s.error().message());
  }
}

}  // namespace zvt::window
