/*
 * Keeps the cached model lists of the engines fresh and builds the device information frame sent
 * to clients. Reads are answered from the cache at once; a stale cache starts a background refresh
 * whose result reaches clients as a new broadcast. Refreshes come from three sides: age, a
 * client's request, and a watcher that notices a changed engine executable. All of them pass
 * through refreshModelsFor and scanOnce, which keeps two scans of one engine from running
 * together. The cache, its times and the fingerprints are guarded by m.mu, which is not held while
 * an engine is asked.
 */
#include "server/window/lifecycle/models.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "fmt/format.h"
#include "server/protocol/frames.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/core/upkeep.hpp"
#include "server/window/core/vm.hpp"
#include "server/window/lifecycle/engineswitch.hpp"

namespace zvt::window {

namespace {

using Lock = base::MutexLock;
constexpr auto kModelsMaxAge = std::chrono::seconds(600);

bool providerEngine(const std::string& name) { return name.starts_with("provider-"); }

void detached(Manager& m, std::function<void()> fn) { m.runDetached(std::move(fn)); }

// Asking an engine for its models may launch it (a whole agent session for some), so at
// most one full refresh and one scan per engine run at a time: a caller that finds an
// engine's scan under way waits for it and shares its result instead of launching again.
struct ModelRefresh {
  // Covers the age-driven full refresh only; requested and watcher refreshes are held back per
  // engine through the scanning set.
  std::atomic<bool> inFlight{false};
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> scanning;  // engines being asked now
};

// Scans the engine and stores a non-empty list, or waits for the scan already under way
// (whose list is in the cache when this returns).
void scanOnce(Manager& m, Multi& multi, const std::string& name, Time t) {
  auto& r = m.slot<ModelRefresh>();
  {
    std::unique_lock l(r.mu);
    if (r.scanning.contains(name)) {
      // The predicate guards against spurious wakes and against wakes meant for another engine,
      // since one condition variable serves them all.
      r.cv.wait(l, [&] { return !r.scanning.contains(name); });
      return;
    }
    r.scanning.insert(name);
  }
  auto models = multi.ModelsFor(m.baseCtx, name);
  // Stored before the joiners wake, so they read this scan's list and not the one before it.
  if (!models.empty()) {
    // An empty answer is not stored, so a failed scan leaves the previous list and its time in
    // place.
    Lock l(m.mu);
    if (!m.engineModelsCache) m.engineModelsCache.emplace();
    (*m.engineModelsCache)[name] = std::move(models);
    m.engineModelsSeen[name] = t;
  }
  {
    std::lock_guard l(r.mu);
    // Done even when the scan found nothing; a name left in the set would keep later callers
    // waiting forever.
    r.scanning.erase(name);
  }
  r.cv.notify_all();
}

}  // namespace

std::vector<protocol::EngineInfo> cachedEngines(Manager& m) {
  auto* multi = dynamic_cast<Multi*>(m.exec.get());
  if (!multi) return {};
  std::vector<protocol::EngineInfo> out;
  for (auto& e : multi->EngineList()) {
    // Provider engines are left out because the device frame lists them in a field of their own.
    if (providerEngine(e.name) || staleAccountEngine(m, e.name)) continue;
    out.push_back(std::move(e));
  }
  {
    Lock l(m.mu);
    for (auto& e : out) {
      if (m.engineModelsCache) {
        auto it = m.engineModelsCache->find(e.name);
        // Where the cache has no list, the models that came with the engine list stay.
        if (it != m.engineModelsCache->end() && !it->second.empty()) e.models = it->second;
      }
      if (auto it = m.engineModelsSeen.find(e.name); it != m.engineModelsSeen.end())
        e.modelsAt = std::chrono::duration_cast<std::chrono::seconds>(it->second.time_since_epoch()).count();
    }
  }
  return out;
}

// The list is taken before any refresh starts, so the caller never waits for a scan and may get
// old models. The refresh broadcasts the new ones when it ends.
std::vector<protocol::EngineInfo> Engines(Manager& m) {
  auto out = cachedEngines(m);
  if (engineModelsStale(m)) RefreshEngineModelsNow(m);
  return out;
}

bool engineModelsStale(const Manager& m) {
  auto* multi = dynamic_cast<Multi*>(m.exec.get());
  if (!multi || multi->EngineList().empty()) return false;
  Lock l(m.mu);
  // The comparison is strict: a cache exactly 600 seconds old still counts as fresh, one of 601
  // seconds does not.
  return !m.engineModelsCache || m.now() - m.engineModelsAt > kModelsMaxAge;
}

void RefreshEngineModelsNow(Manager& m) {
  if (!dynamic_cast<Multi*>(m.exec.get())) return;
  auto& refresh = m.slot<ModelRefresh>();
  // exchange returns the earlier value, so of several callers arriving together one gets false and
  // starts the refresh, and the rest leave.
  if (refresh.inFlight.exchange(true)) return;
  detached(m, [&m, &refresh] {
    refreshModelsFor(m, "");
    refresh.inFlight = false;
  });
}

// Drops a short alias when the list also has a full id of the same family. With "opus",
// "claude-opus-4" and "gpt", the first pass collects "opus" from "claude-opus-4", and the second
// keeps "claude-opus-4" and "gpt". Efforts are left empty in the result.
std::vector<protocol::ModelChoice> restoreChoicesFrom(const std::vector<protocol::ModelChoice>& list) {
  std::set<std::string> families;
  for (const auto& mc : list) {
    if (!mc.id.starts_with("claude-")) continue;
    std::string rest = mc.id.substr(7);
    // For an id with no further dash, find gives npos and the whole rest becomes the family.
    families.insert(rest.substr(0, rest.find('-')));
  }
  std::vector<protocol::ModelChoice> out;
  for (const auto& mc : list) {
    if (!mc.id.starts_with("claude-") && families.contains(mc.id)) continue;
    out.push_back({.id = mc.id, .name = mc.name, .efforts = {}});
  }
  return out;
}

std::string restoreChoiceKey(const Manager& m) {
  std::string key;
  for (const auto& mc : restoreChoicesFrom(cachedModels(m, "claude"))) {
    key += mc.id;
    // The separators keep different lists from producing one key: id "ab" with name "c" would
    // otherwise look like id "a" with name "bc".
    key += '\0';
    key += mc.name;
    key += '\n';
  }
  return key;
}

// An empty name refreshes all engines except providers. The counts come from the cache after the
// scan, so an engine that failed to answer reports its earlier list's size, or 0 if it never had
// one. It blocks while engines answer, so call it without m.mu.
std::map<std::string, int> refreshModelsFor(Manager& m, const std::string& name) {
  std::map<std::string, int> result;
  auto* multi = dynamic_cast<Multi*>(m.exec.get());
  if (!multi) return result;
  Time t = m.now();
  // Taken before the scans so that the config frame goes out only if the restore choices really
  // changed.
  std::string keyBefore = restoreChoiceKey(m);
  for (const auto& e : multi->EngineList()) {
    if (!name.empty() && e.name != name) continue;
    if (providerEngine(e.name)) continue;
    // The engine's executable may take seconds to answer: no lock held here.
    scanOnce(m, *multi, e.name, t);
    std::string fp = multi->BinFingerprintFor(e.name);
    Lock l(m.mu);
    if (!m.engineModelsCache) m.engineModelsCache.emplace();
    auto& cache = *m.engineModelsCache;
    if (!fp.empty()) m.engineBinFP[e.name] = fp;
    auto it = cache.find(e.name);
    result[e.name] = it == cache.end() ? 0 : int(it->second.size());
  }
  {
    Lock l(m.mu);
    if (!m.engineModelsCache) m.engineModelsCache.emplace();
    // The time must be set before the broadcast: building that frame goes through Engines, which
    // would see a stale cache and start another refresh.
    m.engineModelsAt = t;
  }
  broadcastDeviceInfo(m);
  if (restoreChoiceKey(m) != keyBefore) m.broadcast(m.configFrame(""));
  return result;
}

void RefreshModels(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& engine) {
  detached(m, [&m, reply, reqId, engine] {
    auto counts = refreshModelsFor(m, engine);
    // Empty means nothing was there to scan: no multi-engine executor, or no non-provider engine
    // with that name. Engines that were scanned but have no models appear with a count of 0 and
    // are handled below.
    if (counts.empty()) {
      reply(protocol::ToastK(reqId, "没有可扫描的引擎"));
      return;
    }
    std::vector<std::string> parts;  // the map keeps the names sorted
    int sum = 0;
    for (const auto& [n, c] : counts) {
      parts.push_back(fmt::format("{} {}", n, c));
      sum += c;
    }
    if (sum == 0) {
      reply(protocol::ToastK(reqId, "没扫到模型(CLI 可能未安装或未登录)"));
      return;
    }
    reply(protocol::ToastK(reqId, "已重新扫描:%s", {base::join(parts, " \u00b7 ")}));
  });
}

namespace {

// Shared by both frame builders; the caller's choice of engine list decides whether building the
// frame may start a refresh.
protocol::Outbound deviceInfoWith(Manager& m, std::vector<protocol::EngineInfo> engines) {
  auto [host, os] = m.DeviceInfo();
  protocol::Outbound f;
  f.type = "deviceInfo";
  f.host = host;
  f.os = os;
  auto [own, more] = splitEngines(std::move(engines));
  f.engines = std::move(own);
  f.moreEngines = std::move(more);
  f.providerEngines = providerEngines(m);
  auto update = ServerUpdateInfo();
  f.serverVersion = update.current;
  f.latestVersion = update.latest;
  f.updateAvailable = update.available;
  f.gitMissing = !GitInstalled();
  f.features = protocol::feature_words(VMSupported(m));
  return f;
}

}  // namespace

// May start a background refresh through Engines; the cached variant below just reads what is
// there.
protocol::Outbound deviceInfoFrame(Manager& m) { return deviceInfoWith(m, Engines(m)); }

protocol::Outbound cachedDeviceInfoFrame(Manager& m) { return deviceInfoWith(m, cachedEngines(m)); }

void broadcastDeviceInfo(Manager& m) { m.broadcast(deviceInfoFrame(m)); }

// Returns a copy, so the caller can use the list after the lock is gone while a scan replaces the
// cached one.
std::vector<protocol::ModelChoice> cachedModels(const Manager& m, const std::string& engine) {
  base::MutexLock l(m.mu);
  if (!m.engineModelsCache) return {};
  auto it = m.engineModelsCache->find(engine);
  return it == m.engineModelsCache->end() ? std::vector<protocol::ModelChoice>{} : it->second;
}

void StartModelWatch(Manager& m) {
  auto* reg = dynamic_cast<Multi*>(m.exec.get());
  if (!reg) return;
  Manager* self = &m;
  m.startTask([self, reg](const base::Context& ctx) {
    // Sleeping comes first, so the first check happens one interval after the start, and the loop
    // ends when sleep_for returns false.
    while (ctx.sleep_for(self->options().modelBinWatchEvery)) {
      for (const auto& info : reg->EngineList()) {
        const std::string& name = info.name;
        std::string fp = reg->BinFingerprintFor(name);
        // Without a fingerprint the last known one is kept, so an executable that disappears and
        // returns changed is still noticed.
        if (fp.empty()) continue;
        bool changed;
        {
          base::MutexLock l(self->mu);
          auto& seen = self->engineBinFP[name];
          // The first fingerprint seen is just a baseline. Going from nothing to "A" starts no
          // scan; going from "A" to "B" does.
          changed = !seen.empty() && seen != fp;
          seen = fp;
        }
        // Runs after the lock is released, because refreshModelsFor takes m.mu itself and may wait
        // long for the engine.
        if (changed) {
          base::logf("models: {} CLI changed on disk, re-scanning", name);
          refreshModelsFor(*self, name);
        }
      }
    }
  });
}

}  // namespace zvt::window
