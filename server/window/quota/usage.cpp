#include "server/window/quota/usage.hpp"

#include <re2/re2.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/executor/helper.hpp"
#include "server/executor/multi.hpp"
#include "server/window/accounts/runtime/list.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/turn/runloop.hpp"

namespace zvt::window {

namespace {

using namespace std::chrono;

struct UsageState {
  std::mutex mu;
  struct Entry {
    std::string text;
    Time at{};
  };
  std::map<std::string, Entry> cache;   // guarded by mu
  std::set<std::string> inFlight;       // guarded by mu
  std::vector<protocol::EngineUsage> engines;  // guarded by mu
  std::function<std::vector<std::string>()> candidates;  // guarded by mu
  std::atomic<int64_t> runs{0};
};

UsageState& state(Manager& m) { return m.slot<UsageState>(); }

std::atomic<bool> noSessionPersistence{false};

int64_t unixOf(Time t) { return t == Time{} ? 0 : duration_cast<seconds>(t.time_since_epoch()).count(); }

protocol::Outbound usageFrame(const std::string& reqId, protocol::UsageInfo u) {
  protocol::Outbound f;
  f.type = "usageInfo";
  f.reqId = reqId;
  f.usage = std::move(u);
  return f;
}

}  // namespace

UsageSettings& usageSettings() {
  static UsageSettings s;
  return s;
}

base::Result<std::string> runUsage(const UsageRunner& run) {
  std::vector<std::string> args{"-p", "/usage", "--output-format", "text"};
  auto finish = [](base::Result<base::ProcessOutput> r) -> base::Result<std::string> {
    if (!r) return base::Fail(r.error());
    if (!r->status.ok())
      return base::Failf("exit status {}: {}", r->status.code, base::trim_space(r->err));
    return std::move(r->out);
  };
  if (noSessionPersistence.load()) return finish(run(args));
  auto with = args;
  with.push_back("--no-session-persistence");
  auto r = run(with);
  if (r && !r->status.ok() && (r->err + r->out).find("no-session-persistence") != std::string::npos) {
    noSessionPersistence.store(true);
    return finish(run(args));
  }
  return finish(std::move(r));
}

std::string fetchClaudeUsage(Manager& m, const std::string& account, const std::string& folder,
                             const std::string& token, std::optional<milliseconds> limit) {
  auto [ctx, cancel] = m.tasksContext().with_timeout(limit.value_or(usageSettings().fetchLimit));
  base::Environ extra;
  if (!token.empty()) extra.set("CLAUDE_CODE_OAUTH_TOKEN", token);
  auto out = runUsage([&](const std::vector<std::string>& args) -> base::Result<base::ProcessOutput> {
    auto h = executor::helperCmd(account, folder, "claude", args, extra);
    if (!h) return base::Fail(h.error());
    return h->run(ctx);
  });
  cancel();
  if (!out) return "";
  return std::string(base::trim_space(*out));
}

std::string refreshUsageTextFor(Manager& m, const std::string& account, std::optional<milliseconds> limit) {
  auto& s = state(m);
  const std::string folder = m.accounts.accountDirFor(account);
  {
    std::lock_guard l(s.mu);
    if (!s.inFlight.insert(account).second) return "";
  }
  struct Done {
    UsageState& s;
    const std::string& account;
    ~Done() {
      std::lock_guard l(s.mu);
      s.inFlight.erase(account);
    }
  } done{s, account};
  std::string text = fetchClaudeUsage(m, account, folder, m.accounts.accountToken(account), limit);
  if (text.empty()) return "";
  {
    std::lock_guard l(s.mu);
    s.cache[account] = {text, m.now()};
  }
  m.quota.noteUsageText(account, text);
  return text;
}

std::string refreshUsageText(Manager& m) { return refreshUsageTextFor(m, m.accounts.currentAccountID()); }

bool refreshOtherAccountsUsage(Manager& m) {
  const std::string current = m.accounts.currentAccountID();
  bool any = false;
  for (const auto& id : quotaAccounts(m))
    if (id != current && !refreshUsageTextFor(m, id).empty()) any = true;
  return any;
}

CachedUsage cachedUsageText(Manager& m) {
  auto& s = state(m);
  const std::string id = m.accounts.currentAccountID();
  std::lock_guard l(s.mu);
  auto it = s.cache.find(id);
  if (it == s.cache.end()) return {};
  const bool fresh = !it->second.text.empty() && m.now() - it->second.at < usageSettings().fresh;
  return {it->second.text, it->second.at, fresh};
}

void usageRefreshOnce(Manager& m) {
  std::string text = refreshUsageText(m);
  refreshEngineUsage(m);
  bool others = false;
  if (state(m).runs.fetch_add(1) % 3 == 0) others = refreshOtherAccountsUsage(m);
  if (!text.empty()) {
    m.broadcast(usageFrame("", usageInfo(m, text, m.now())));
  } else if (others) {
    auto c = cachedUsageText(m);
    m.broadcast(usageFrame("", usageInfo(m, c.text, c.at)));
  }
}

void usageRefreshLoop(Manager& m, const base::Context& ctx) {
  m.runDetached([&m] { usageRefreshOnce(m); });
  while (!ctx.done()) {
    if (!ctx.sleep_for(usageSettings().period)) break;
    usageRefreshOnce(m);
  }
}

void StartUsageRefresh(Manager& m) {
  m.startTask([&m](const base::Context& ctx) { usageRefreshLoop(m, ctx); });
}

std::pair<int64_t, int64_t> countProjectsSessions() {
  namespace fs = std::filesystem;
  const std::string home = base::home_dir();
  if (home.empty()) return {0, 0};
  std::error_code ec;
  fs::directory_iterator it(fs::path(home) / ".claude" / "projects", ec);
  if (ec) return {0, 0};
  int64_t projects = 0, sessions = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    projects++;
    fs::directory_iterator files(it->path(), dec);
    if (dec) continue;
    for (; files != fs::directory_iterator(); files.increment(dec)) {
      if (dec) break;
      if (files->path().filename().string().ends_with(".jsonl")) sessions++;
    }
  }
  return {projects, sessions};
}

std::string claudeVersion() {
  static std::once_flag once;
  static std::string text;
  std::call_once(once, [] {
    auto out = executor::runProgram({"claude", "--version"}, seconds(5));
    if (out && out->status.ok()) text = std::string(base::trim_space(out->out));
  });
  return text;
}

bool engineUsageStale(Manager& m) {
  auto* multi = dynamic_cast<executor::Multi*>(m.exec.get());
  if (multi == nullptr) return false;
  auto& s = state(m);
  std::lock_guard l(s.mu);
  return s.engines.empty() && multi->EngineList().size() > 1;
}

void refreshEngineUsage(Manager& m) {
  auto* multi = dynamic_cast<executor::Multi*>(m.exec.get());
  if (multi == nullptr) return;
  std::vector<protocol::EngineUsage> kept;
  for (const auto& e : multi->EngineList()) {
    if (e.name == "claude") continue;
    if (auto u = multi->UsageFor(m.baseCtx, e.name)) kept.push_back(std::move(*u));
  }
  auto& s = state(m);
  std::lock_guard l(s.mu);
  s.engines = std::move(kept);
}

std::vector<protocol::EngineUsage> engineUsageCache(Manager& m) {
  auto& s = state(m);
  std::lock_guard l(s.mu);
  return s.engines;
}

protocol::UsageInfo usageInfo(Manager& m, const std::string& text, Time at) {
  protocol::UsageInfo u;
  std::tie(u.projects, u.sessions) = countProjectsSessions();
  std::tie(u.sessionPct, u.sessionReset) = usageLine(text, "session");
  std::tie(u.weekPct, u.weekReset) = usageLine(text, "week (all models)");
  int64_t modelPct = 0;
  std::tie(u.weekModel, modelPct) = usageModelWeek(text);
  u.sonnetPct = modelPct;
  u.quotaAt = unixOf(at);
  u.quotaRaw = text;
  u.accounts = quotaAccountsInfo(m);
  u.claudeVersion = claudeVersion();
  protocol::EngineUsage c;
  c.name = "claude";
  c.label = "Claude Code";
  c.version = u.claudeVersion;
  c.available = !text.empty();
  c.sessionPct = u.sessionPct;
  c.sessionReset = u.sessionReset;
  c.sessionLabel = "Current session";
  c.weekPct = u.weekPct;
  c.weekReset = u.weekReset;
  c.weekLabel = "This week (all models)";
  c.modelName = u.weekModel;
  c.modelPct = modelPct;
  u.engines.push_back(std::move(c));
  for (auto& e : engineUsageCache(m)) u.engines.push_back(std::move(e));
  const TurnTotals t = turnTotals(m);
  u.turns = t.turns;
  u.costUsd = t.costUSD;
  u.durationMs = t.durationMs;
  u.browseRoot = m.browseRoot;
  u.settings = m.getSettings();
  return u;
}

protocol::Outbound usageInfoFrame(Manager& m, const std::string& text, Time at) {
  return usageFrame("", usageInfo(m, text, at));
}

void Usage(Manager& m, const ReplyFn& reply, const std::string& reqId) {
  CachedUsage c = cachedUsageText(m);
  reply(usageFrame(reqId, usageInfo(m, c.text, c.at)));
  if (c.fresh && !engineUsageStale(m)) return;
  m.runDetached([&m, c] {
    std::string text = c.text;
    Time at = c.at;
    if (!c.fresh) {
      if (std::string t = refreshUsageText(m); !t.empty()) {
        text = t;
        at = m.now();
      }
    }
    refreshEngineUsage(m);
    m.broadcast(usageFrame("", usageInfo(m, text, at)));
  });
}

void setQuotaCandidates(Manager& m, std::function<std::vector<std::string>()> fn) {
  auto& s = state(m);
  std::lock_guard l(s.mu);
  s.candidates = std::move(fn);
}

std::vector<std::string> quotaAccounts(Manager& m) {
  std::function<std::vector<std::string>()> fn;
  {
    auto& s = state(m);
    std::lock_guard l(s.mu);
    fn = s.candidates;
  }
  if (fn) return fn();
  std::vector<std::string> out;
  for (const auto& a : aiAccountList(m)) {
    if (a.kind != "claude" || !a.loggedIn || a.orphan || !isClaudeID(a.id)) continue;
    if (claudeAccountUsable(m, a.id)) out.push_back(a.id);
  }
  return out;
}

std::vector<protocol::AccountQuota> quotaAccountsInfo(Manager& m) {
  std::map<std::string, std::string> labels;
  std::string current;
  {
    std::lock_guard l(m.accounts.mu);
    for (const auto& i : m.accounts.instancesList)
      if ((i.Kind.empty() || i.Kind == "claude") && !i.ID.empty()) labels[i.ID] = i.Label;
    current = m.accounts.current.empty() ? "claude" : m.accounts.current;
  }
  std::vector<std::string> ids{"claude"};
  for (const auto& [id, _] : labels)
    if (id != "claude") ids.push_back(id);
  std::vector<protocol::AccountQuota> out;
  for (const auto& id : ids) {
    protocol::AccountQuota a;
    a.id = id;
    if (auto it = labels.find(id); it != labels.end()) a.label = it->second;
    a.current = id == current;
    Time newest{};
    for (const auto& line : m.quota.snapshot(id)) {
      a.lines.push_back({line.Kind, line.Model, line.Pct, line.ResetsAt, line.ResetText, line.Rejected});
      newest = std::max(newest, line.At);
    }
    a.at = unixOf(newest);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace zvt::window
