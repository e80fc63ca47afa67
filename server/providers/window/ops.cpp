/*
 * Keeps the list of AI providers: lists, adds, updates and removes them, and counts their usage.
 * The three changes work alike: under the provider state's lock they check the request, save a
 * changed copy of the list, and only then swap it into memory and adjust the engine registry.
 * Replies and broadcasts follow after the lock is released, through providersChanged on success.
 * The file also realigns windows whose model a provider no longer offers, and words and masks
 * provider errors for display.
 */
#include "server/providers/window/ops.hpp"

#include <chrono>

#include <boost/url/parse.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/i18n/translate.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/accounts.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/window/accounts/runtime/routebook.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/providers/sessions.hpp"
#include "server/window/lifecycle/models.hpp"

namespace zvt::window {

namespace {

constexpr std::string_view kAuthToken = "ANTHROPIC_AUTH_TOKEN";
constexpr std::string_view kAPIKey = "ANTHROPIC_API_KEY";

std::string trimmed(std::string_view s) { return std::string(base::trim_space(s)); }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One refusal of an operation, sent once the providers lock is released.
struct Refusal {
  // The key is the Chinese text itself, with placeholders such as %d that args fill in order.
  std::string key;
  i18n::Args args;
};

// Returns nothing when the address is accepted and writes out only then, so a refused address
// leaves the caller's field as it was.
std::optional<Refusal> checkBaseURL(const std::string& given, std::string& out) {
  auto v = providers::ValidateBaseURL(given);
  if (v) {
    out = *v;
    return std::nullopt;
  }
  if (v.error().is(providers::ErrBaseURLNotASCII))
    return Refusal{"接口地址的域名请用 ASCII 写法(中文等域名先转成 xn-- 开头的形式)", {}};
  return Refusal{"接口地址无效:要 https:// 开头的完整地址(本机自测可以用 http://127.0.0.1 或 http://localhost)", {}};
}

// The comparison is exact, so callers trim first. They also deal with a blank value themselves:
// adding falls back to the token variable, updating keeps the saved one.
std::optional<Refusal> checkAuthEnv(const std::string& given) {
  if (given == kAuthToken || given == kAPIKey) return std::nullopt;
  return Refusal{"鉴权方式只能是 ANTHROPIC_AUTH_TOKEN 或 ANTHROPIC_API_KEY", {}};
}

const Refusal kBadKey{"请填写有效的 API Key(不能为空,也不能含空格或换行)", {}};
const Refusal kBadModel{"模型名无效", {}};
const Refusal kGone{"这个 AI 平台不存在(可能已被删除)", {}};
const Refusal kBusy{"有窗口正在用这个 AI 平台跑任务,等这一轮结束再操作", {}};
const Refusal kBuildFailed{"AI 平台初始化失败(这个预设在当前版本里不可用)", {}};

Refusal tooMany() { return {"AI 平台最多添加 %d 个", {static_cast<int64_t>(kMaxProviders)}}; }
Refusal saveFailed(const base::Error& e) { return {"保存 AI 平台失败:%s", {e.message()}}; }

void refuse(const ReplyFn& reply, const std::string& reqId, const Refusal& r) {
  reply(protocol::ErrorK(reqId, "", r.key, r.args));
}

// Only the second part of the pair blocks a change; windows that appear in the first part alone do
// not.
bool runningOn(Manager& m, const std::string& id) { return !pinnedWindowIDs(m, id).second.empty(); }

}  // namespace

// Returns a reference to the one stored function, so assigning to it replaces the check for the
// whole process. Callers need two pairs of parentheses: one to get the function, one to run it.
std::function<bool()>& providerCLICheck() {
  static std::function<bool()> fn = [] { return engineCLIInstalled("claude"); };
  return fn;
}

// An empty result means the refusal has already been sent, so callers just return. The instance
// comes back without id, label or creation time; AddProviderVia fills those in under the lock, and
// a connection test does without them.
std::optional<providers::Instance> providerFromSpec(const ReplyFn& reply, const std::string& reqId,
                                                    const std::optional<protocol::ProviderSpec>& given) {
  auto fail = [&](const Refusal& r) {
    refuse(reply, reqId, r);
    return std::nullopt;
  };
  if (!given) return fail({"缺少 AI 平台参数", {}});
  const providers::Preset* preset = providers::FindPreset(trimmed(given->preset));
  if (!preset) return fail({"未知的 AI 平台预设:%s", {given->preset}});
  auto key = providers::CleanKey(given->apiKey);
  if (!key) return fail(kBadKey);
  providers::Instance inst;
  inst.preset = std::string(preset->id);
  inst.apiKey = *key;
  inst.direct = given->direct;
  if (preset->custom) {
    if (auto bad = checkBaseURL(given->baseUrl, inst.baseUrl)) return fail(*bad);
    inst.authEnv = trimmed(given->authEnv);
    if (inst.authEnv.empty()) inst.authEnv = kAuthToken;
    if (auto bad = checkAuthEnv(inst.authEnv)) return fail(*bad);
  } else {
    // For a built-in preset the address and auth variable come from the preset, and whatever the
    // client gave for them is ignored.
    inst.baseUrl = std::string(preset->baseUrl);
    inst.authEnv = std::string(preset->authEnv);
  }
  if (std::string model = trimmed(given->model); !model.empty()) {
    auto clean = providers::CleanModel(model);
    if (!clean) return fail(kBadModel);
    // The preset's default is never stored, so the instance follows later changes of it.
    if (preset->custom || *clean != preset->model) inst.model = *clean;
  }
  return inst;
}

std::string defaultProviderLabel(const std::string& baseUrl, const std::string& locale, const providers::Preset& p) {
  if (p.custom) {
    auto u = boost::urls::parse_uri(baseUrl);
    if (u && u->has_authority() && !u->host().empty()) return std::string(u->host());
  }
  std::string l = base::ascii_lower(locale);
  return std::string(l.empty() || l.starts_with("zh") ? p.nameZh : p.nameEn);
}

// selfId leaves the provider's own label out of the comparison, so saving it under its present
// name adds no number; a new provider passes an empty id.
std::string uniqueProviderLabel(const std::string& label, const std::vector<providers::Instance>& list,
                                const std::string& selfId) {
  std::set<std::string> taken;
  for (const auto& p : list)
    if (p.id != selfId) taken.insert(p.label);
  if (!taken.contains(label)) return label;
  // Numbering starts at 2: with "A" and "A 2" taken, the result is "A 3". The loop ends because
  // the set of taken labels is finite.
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{} {}", label, n);
    if (!taken.contains(candidate)) return candidate;
  }
}

protocol::Outbound providersFrame(const Manager& m, const std::string& reqId) {
  protocol::Outbound f;
  f.type = "providers";
  f.reqId = reqId;
  f.providers = providerInfos(m);
  for (const auto& p : providers::Presets()) f.providerPresets.push_back(p.Wire());
  return f;
}

void ListProviders(Manager& m, const ReplyFn& reply, const std::string& reqId) { reply(providersFrame(m, reqId)); }

// The requester gets a frame with its request id, so it can match the answer; the broadcast copy
// carries an empty id. Call this without the provider lock, as the three operations do.
void providersChanged(Manager& m, const ReplyFn& reply, const std::string& reqId) {
  reply(providersFrame(m, reqId));
  m.broadcast(providersFrame(m, ""));
  broadcastDeviceInfo(m);
}

void AddProviderVia(Manager& m, const ReplyFn& reply, const std::string& reqId,
                    const std::optional<protocol::ProviderSpec>& given, const std::string& locale,
                    const std::optional<protocol::ProxyRoute>& route) {
  auto inst = providerFromSpec(reply, reqId, given);
  if (!inst) return;
  if (!providerCLICheck()()) {
    refuse(reply, reqId, {"电脑上还没装 Claude Code(AI 平台要靠它来执行),先在「AI 管理」里安装", {}});
    return;
  }
  // providerFromSpec took inst->preset from a preset it had found and refused a missing spec, so
  // both preset and given can be dereferenced from here on.
  const providers::Preset* preset = providers::FindPreset(inst->preset);
  std::string label = providers::CleanLabel(given->label);
  if (label.empty()) label = defaultProviderLabel(inst->baseUrl, locale, *preset);

  std::optional<Refusal> refusal;
  std::optional<protocol::Outbound> routeError;
  bool routesChanged = false;
  {
    auto& st = providerState(m);
    // The count, the choice of id and label, the save and the swap share one lock. Were it
    // released in between, two additions could pick the same id or pass the limit together.
    base::MutexLock l(st.mu);
    if (st.list.size() >= kMaxProviders) {
      refusal = tooMany();
    } else {
      // An id once used is never handed out again while anything still names it.
      std::set<std::string> taken = referencedProviderIDs(m);
      // Taken ids come from four places: references still held, retired ids in the store, the
      // current list, and engines enabled in a Multi executor. With another kind of executor the
      // cast gives null and the last check is skipped.
      for (auto& id : providers::Retired(m.storePath)) taken.insert(std::move(id));
      for (const auto& p : st.list) taken.insert(p.id);
      auto* multi = dynamic_cast<Multi*>(m.exec.get());
      auto id = providers::NextID(inst->preset, [&](const std::string& id) {
        return taken.contains(id) || (multi && multi->Enabled(id));
      });
      if (!id) {
        refusal = tooMany();
      } else {
        inst->id = *id;
        inst->label = uniqueProviderLabel(label, st.list, "");
        inst->createdAt = unixNow();
      }
    }
    // The engine is built before a route or the list is stored, so a failed build leaves nothing
    // to undo. Without a build function, built stays empty and nothing is registered.
    BuiltEngine built;
    if (!refusal && st.build) {
      built = st.build(*inst);
      if (!built.ok) refusal = kBuildFailed;
    }
    // The route is stored before the provider, so the provider does not become usable without the
    // route chosen for it. The price is that a failed save has to drop the route again.
    if (!refusal) {
      if (auto err = presetAccountRoute(m, inst->id, routeChoiceOf(route))) {
        // Without a chosen route an unreadable proxy file only means the default applies.
        if (route || !err->is(ErrRouteFileUnreadable)) routeError = proxyErrFrame(reqId, *err);
      }
    }
    if (!refusal && !routeError) {
      // The change is made on a copy, so after a failed save the list in memory still matches what
      // it held before.
      std::vector<providers::Instance> next = st.list;
      next.push_back(*inst);
      if (auto saved = providers::Save(m.storePath, next); !saved) {
        routesChanged = dropRoute(m, inst->id);
        refusal = saveFailed(saved.error());
      } else {
        st.list = std::move(next);
        if (st.registry && built.exec) st.registry->Register(inst->id, built.exec, built.caps, inst->label);
      }
    }
  }
  if (routeError) return reply(*routeError);
  if (refusal) {
    refuse(reply, reqId, *refusal);
    // Clients hear of the route change only when the rollback really dropped one.
    if (routesChanged) proxyRoutesBroadcast(m);
    return;
  }
  base::logf("AI provider {} added (preset {})", inst->id, inst->preset);
  providersChanged(m, reply, reqId);
}

// Blank fields keep their saved values, so a client can change one setting without sending the key
// again. The first failed check decides the refusal; later ones are guarded by !refusal so as not
// to overwrite it.
void UpdateProvider(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id,
                    const std::optional<protocol::ProviderSpec>& given) {
  if (!given) return refuse(reply, reqId, {"缺少 AI 平台参数", {}});
  std::optional<Refusal> refusal;
  // Declared outside the locked block because the windows are realigned from it after the lock is
  // released.
  providers::Instance changed;
  {
    auto& st = providerState(m);
    base::MutexLock l(st.mu);
    auto it = std::find_if(st.list.begin(), st.list.end(), [&](const providers::Instance& p) { return p.id == id; });
    auto fail = [&](Refusal r) { refusal = std::move(r); };
    if (it == st.list.end()) {
      fail(kGone);
    } else if (runningOn(m, id)) {
      // Registering the changed engine ends the old one's processes, which would cut off a turn in
      // progress.
      fail(kBusy);
    } else {
      changed = *it;
      const providers::Preset* preset = providers::FindPreset(changed.preset);
      if (std::string label = providers::CleanLabel(given->label); !label.empty())
        changed.label = uniqueProviderLabel(label, st.list, id);
      if (std::string key = trimmed(given->apiKey); !key.empty()) {
        if (auto clean = providers::CleanKey(key))
          changed.apiKey = *clean;
        else
          fail(kBadKey);
      }
      // Only a custom provider has an address and auth variable of its own.
      if (!refusal && preset && preset->custom) {
        if (std::string url = trimmed(given->baseUrl); !url.empty())
          if (auto bad = checkBaseURL(url, changed.baseUrl)) fail(*bad);
        if (std::string env = trimmed(given->authEnv); !refusal && !env.empty()) {
          if (auto bad = checkAuthEnv(env))
            fail(*bad);
          else
            changed.authEnv = env;
        }
      }
      // Giving a built-in preset's own default model clears the stored one, and the provider then
      // follows the preset again.
      if (std::string model = trimmed(given->model); !refusal && !model.empty()) {
        if (auto clean = providers::CleanModel(model))
          changed.model = preset && !preset->custom && *clean == preset->model ? "" : *clean;
        else
          fail(kBadModel);
      }
      if (given->direct) changed.direct = given->direct;
      BuiltEngine built;
      if (!refusal && st.build) {
        built = st.build(changed);
        if (!built.ok) fail(kBuildFailed);
      }
      if (!refusal) {
        std::vector<providers::Instance> next = st.list;
        // The iterator still points into st.list, which is untouched up to here, so its offset
        // finds the same entry in the copy.
        next[static_cast<size_t>(it - st.list.begin())] = changed;
        if (auto saved = providers::Save(m.storePath, next); !saved) {
          fail(saveFailed(saved.error()));
        } else {
          st.list = std::move(next);
          // Replacing the executor ends the old one's processes for its windows.
          if (st.registry && built.exec) st.registry->Register(id, built.exec, built.caps, changed.label);
        }
      }
    }
  }
  if (refusal) return refuse(reply, reqId, *refusal);
  base::logf("AI provider {} updated", id);
  // Windows are realigned only after the change is saved and the provider lock released, since
  // this step takes the manager's and windows' locks. Windows are persisted and broadcast only if
  // one of them changed.
  if (auto r = changed.Resolve(); r && realignProviderWindows(m, id, *r)) {
    (void)m.persist();
    m.broadcastWindows();
  }
  providersChanged(m, reply, reqId);
}

void RemoveProvider(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id) {
  std::optional<Refusal> refusal;
  {
    auto& st = providerState(m);
    base::MutexLock l(st.mu);
    auto it = std::find_if(st.list.begin(), st.list.end(), [&](const providers::Instance& p) { return p.id == id; });
    if (it == st.list.end()) {
      refusal = kGone;
    } else if (runningOn(m, id)) {
      refusal = kBusy;
    } else {
      std::vector<providers::Instance> next;
      for (const auto& p : st.list)
        if (p.id != id) next.push_back(p);
      // The save retires the id, so no new provider inherits its windows or sessions.
      if (auto saved = providers::Save(m.storePath, next); !saved) {
        // A failed save leaves the list, the engine and the route in place, so the provider goes
        // on working as before.
        refusal = saveFailed(saved.error());
      } else {
        st.list = std::move(next);
        if (st.registry) st.registry->Unregister(id);
      }
    }
  }
  if (refusal) return refuse(reply, reqId, *refusal);
  // The route goes last, once the provider is out of both the list and the registry.
  dropAccountRoute(m, id);
  base::logf("AI provider {} removed", id);
  providersChanged(m, reply, reqId);
}

// A window keeps its model if it is the provider's current one or still among those offered. With
// models a and b and b as the default, a window on a stays, while one on c moves to b.
bool realignProviderWindows(Manager& m, const std::string& id, const providers::Resolved& r) {
  // The matching windows are collected under the locks, manager first and then window, and changed
  // after both are released. The shared pointers keep them alive in between.
  std::vector<std::shared_ptr<Window>> on;
  {
    base::MutexLock l(m.mu);
    for (const auto& [wid, w] : m.windows) {
      base::MutexLock wl(w->mu);
      if (w->engine == id) on.push_back(w);
    }
  }
  bool changed = false;
  for (const auto& w : on) {
    auto o = w->opts();
    if (o.model == r.model) continue;
    bool offered = false;
    for (const auto& c : r.models) offered |= c.id == o.model;
    if (offered) continue;
    // Verbosity and permission mode carry over; the second option is cleared along with the old
    // model.
    w->setOpts(r.model, "", o.verbosity, o.permMode);
    changed = true;
  }
  return changed;
}

void addProviderUsage(Manager& m, const std::string& id, int64_t in, int64_t out) {
  auto& st = providerState(m);
  base::MutexLock l(st.mu);
  auto it = std::find_if(st.list.begin(), st.list.end(), [&](const providers::Instance& p) { return p.id == id; });
  // The provider may have been removed since its turn began; its usage is then dropped.
  if (it == st.list.end()) return;
  std::vector<providers::Instance> next = st.list;
  auto& p = next[static_cast<size_t>(it - st.list.begin())];
  p.totalIn += in;
  p.totalOut += out;
  p.turns += 1;
  // Unlike the operations above, memory is updated before the file. A failed save is logged,
  // except when there is no store path and so no file to write.
  st.list = std::move(next);
  // The totals in memory keep the turn even when the file cannot take it.
  if (auto saved = providers::Save(m.storePath, st.list); !saved && !m.storePath.empty())
    base::logf("providers.json: save usage failed: {}", saved.error().message());
}

// Puts a fixed explanation first and the engine's own complaint on a second line. "claude reported
// error: invalid x-api-key" followed by the key becomes "invalid x-api-key ••••" below the
// explanation.
std::string providerAuthMessage(const std::string& locale, const std::string& error, const std::string& key) {
  std::string base = i18n::T(locale, "AI 平台拒绝了这个 Key(可能无效或已过期),请到「AI 平台」里更新 Key");
  std::string_view rest = error;
  constexpr std::string_view kPrefix = "claude reported error:";
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  // The engine's complaint may quote the key it was given.
  std::string detail = trimmed(providers::MaskKey(base::trim_space(rest), key));
  std::string low = base::ascii_lower(detail);
  // Hints about logging in do not help someone whose provider works by key, so such a complaint is
  // left out, as is an empty one.
  if (detail.empty() || low.find("/login") != std::string::npos || low.find("not logged in") != std::string::npos)
    return base;
  if (base::rune_count(detail) > 200) detail = std::string(base::truncate_runes(detail, 200)) + "…";
  return base + "\n" + detail;
}

// Hides only the key of the engine named. Text from an engine that is not a provider, or from one
// no longer in the list, comes back unchanged.
std::string maskProviderKey(const Manager& m, const std::string& engine, const std::string& text) {
  if (!providers::isProviderEngine(engine)) return text;
  for (const auto& p : providerList(m))
    if (p.id == engine) return providers::MaskKey(text, p.apiKey);
  return text;
}

}  // namespace zvt::window
