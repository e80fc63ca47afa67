// The global settings of the Manager: config.json, the config frame, upload retention,
// ICE servers and the device description.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/core/device.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/core/settings.hpp"
#include "server/uploads/uploads.hpp"

namespace zvt::window {

namespace fs = std::filesystem;
using Lock = base::MutexLock;

// The counterpart of configSnapshotLocked: a setting handled in only one of the two does not
// survive a save and reload. Optional fields absent from c leave the current value alone, and the
// supervisor and compaction values are normalized or clamped before they are stored.
void Manager::applyConfig(const appConfig& c) {
  Lock l(mu);
  settings = c.settingsPath;
  mcpServers = c.mcpServers;
  hookRules = c.hooks;
  legacyProxy = {c.proxyUrl, c.proxyEnabled, c.proxyRev};
  accounts.setCurrent(c.currentAccount);
  accounts.setMainRemoved(c.mainAccountRemoved);
  uploadTTLHours = c.uploadTtlHours;
  wrapItems = c.wrapItems;
  if (c.wrapHistory_) wrapHist = *c.wrapHistory_;
  if (c.supervisor) supCfg = normalizeSupervisor(*c.supervisor);
  if (c.compactAtWan) compactAtWan = clampCompactAtWan(*c.compactAtWan);
  if (c.compactKeepWan) compactKeepWan = clampCompactKeepWan(*c.compactKeepWan);
  keepAwakeOff = c.keepAwakeOff;
  askToolsOff_ = c.askToolsOff;
  autoSwitch = c.autoSwitchAccount;
  autoRestore = c.autoRestoreModel;
  if (!c.autoRestoreTarget.empty()) restoreTarget = c.autoRestoreTarget;
  quota.restoreWarned(c.quotaWarned);
}

// The caller holds mu, so all fields come from one moment. A field left out here would reach
// saveConfig with its default value.
appConfig Manager::configSnapshotLocked() const {
  appConfig c;
  c.settingsPath = settings;
  c.mcpServers = mcpServers;
  c.hooks = hookRules;
  c.proxyUrl = legacyProxy.url;
  c.proxyEnabled = legacyProxy.enabled;
  c.proxyRev = legacyProxy.rev;
  std::tie(c.currentAccount, c.mainAccountRemoved) = accounts.recorded();
  c.uploadTtlHours = uploadTTLHours;
  c.compactAtWan = compactAtWan;
  c.compactKeepWan = compactKeepWan;
  c.keepAwakeOff = keepAwakeOff;
  c.askToolsOff = askToolsOff_;
  c.autoSwitchAccount = autoSwitch;
  c.autoRestoreModel = autoRestore;
  c.autoRestoreTarget = restoreTarget;
  c.quotaWarned = quota.warnedSnapshot();
  c.supervisor = supCfg;
  c.wrapItems = wrapItems;
  c.wrapHistory_ = wrapHist;
  return c;
}

// Takes mu itself, so callers must have released it. The snapshot and its number are taken under
// mu, but the disk write runs under configSaveMu_ alone, leaving the settings readable meanwhile.
// Without a config path there is nothing to save, which counts as success.
bool Manager::saveAppConfig() {
  if (configPath.empty()) return true;
  appConfig c;
  uint64_t seq;
  {
    Lock l(mu);
    c = configSnapshotLocked();
    seq = ++configSeq_;
  }
  Lock s(configSaveMu_);
  // Say snapshots 4 and 5 are taken and 5 is written first: 4 then finds configWritten_ at 5 and
  // stops. That is still a success, since 5 was taken later under mu and already includes what 4
  // held.
  if (seq < configWritten_) return true;  // a newer snapshot is already on disk
  if (auto saved = saveConfig(configPath, c); !saved) {
    base::logf("config.json: save failed: {}", saved.error().message());
    // configWritten_ stays as it was, and the flag stays set until a later save succeeds.
    configFailed_ = true;
    return false;
  }
  configWritten_ = seq;
  configFailed_ = false;
  return true;
}

std::string Manager::getSettings() const {
  Lock l(mu);
  return settings;
}

// A settings.local.json in the window's own folder replaces the global path; a directory of that
// name does not count.
std::string Manager::settingsForWindow(const Window& w) const {
  std::string local = base::path_join(base::path_join(w.Dir, ".claude"), "settings.local.json");
  struct stat st{};
  if (::stat(local.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return local;
  return getSettings();
}

bool Manager::KeepAwakeEnabled() const {
  Lock l(mu);
  return !keepAwakeOff;
}

bool Manager::AutoSwitchEnabled() const {
  Lock l(mu);
  return autoSwitch;
}

bool Manager::AutoRestoreModelEnabled() const {
  Lock l(mu);
  return autoRestore;
}

RestoreHooks& restoreHooks() {
  static RestoreHooks h;
  return h;
}

// Calls the hook without taking mu, so the hook can use the Manager's locking getters. With no
// hook installed the list is empty.
std::vector<protocol::RestoreTarget> Manager::restoreTargets() const {
  const auto& h = restoreHooks();
  return h.targets ? h.targets(*this) : std::vector<protocol::RestoreTarget>{};
}

protocol::SupervisorSettings Manager::supervisorSettings() const {
  Lock l(mu);
  return supCfg;
}

int64_t Manager::compactAtWanSetting() const {
  Lock l(mu);
  return compactAtWan;
}

std::optional<int64_t> Manager::compactKeepWanSetting() const {
  Lock l(mu);
  return compactKeepWan;
}

int64_t Manager::uploadTTL() const {
  Lock l(mu);
  return uploadTTLHours;
}

namespace {

// The member pointer selects prefix or suffix. Items that are off or have that part empty add no
// line: "a", "" and "b", all on, give "a\nb".
std::string joinOn(const std::vector<protocol::WrapItem>& items, std::string protocol::WrapItem::*part) {
  std::string out;
  for (const auto& it : items) {
    if (!it.on || (it.*part).empty()) continue;
    if (!out.empty()) out += '\n';
    out += it.*part;
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> joinWrapItems(const std::vector<protocol::WrapItem>& items) {
  return {joinOn(items, &protocol::WrapItem::prefix), joinOn(items, &protocol::WrapItem::suffix)};
}

std::pair<std::string, std::string> globalWrap(const Manager& m) {
  Lock l(m.mu);
  return joinWrapItems(m.wrapItems);
}

// w.mu is released before globalWrap takes m.mu, so the two are not held together here. An
// override with empty texts still wins and means no wrapping at all.
std::pair<std::string, std::string> effectiveWrap(const Manager& m, const Window& w) {
  {
    Lock l(w.mu);
    if (w.wrapOverride) return {w.wrapPrefix, w.wrapSuffix};
  }
  return globalWrap(m);
}

// Prefix "P", suffix "S" and prompt "x" give "P\n\nx\n\nS"; an empty part adds no blank lines
// either.
std::string wrappedPrompt(const Manager& m, const Window& w, std::string prompt) {
  auto [prefix, suffix] = effectiveWrap(m, w);
  if (!prefix.empty()) prompt = prefix + "\n\n" + prompt;
  if (!suffix.empty()) prompt += "\n\n" + suffix;
  return prompt;
}

protocol::Outbound Manager::configFrame(const std::string& reqId) const {
  protocol::Outbound f;
  f.type = "config";
  f.reqId = reqId;
  {
    // This block must end before the getters below run: they lock mu themselves, and it is not
    // recursive.
    Lock l(mu);
    f.path = settings;
    f.dir = browseRoot;
    f.uploadTtlHours = uploadTTLHours;
    f.wrapItems = wrapItems;
    f.supervisor = supCfg;
    f.compactAtWan = compactAtWan;
  }
  f.lanAddr = LanAddrFn ? LanAddrFn() : "";
  f.pubAddr = PubAddrFn ? PubAddrFn() : "";
  // Joined from the list already copied into the frame, not through globalWrap, so the texts match
  // the items sent with them even if the settings change in between.
  std::tie(f.globalWrapPrefix, f.globalWrapSuffix) = joinWrapItems(f.wrapItems);
  f.keepAwake = KeepAwakeEnabled();
  f.autoSwitch = AutoSwitchEnabled();
  f.autoRestoreModel = AutoRestoreModelEnabled();
  f.restoreTargets = restoreTargets();
  return f;
}

// Path and retention come from the caller, which read them under the same lock as its change, so
// the reply shows that request's result and not a later one's.
protocol::Outbound Manager::shortConfigFrame(const std::string& reqId, std::string path, int64_t ttl) const {
  protocol::Outbound f;
  f.type = "config";
  f.reqId = reqId;
  f.path = std::move(path);
  f.dir = browseRoot;
  f.uploadTtlHours = ttl;
  f.lanAddr = LanAddrFn ? LanAddrFn() : "";
  f.pubAddr = PubAddrFn ? PubAddrFn() : "";
  return f;
}

void Manager::SetConfig(const ReplyFn& reply, const std::string& reqId, const std::string& path) {
  // An empty path skips the checks and clears the setting.
  if (!path.empty()) {
    struct stat st{};
    // The path goes to the engine's command line; a NUL would name another file.
    if (!base::c_safe(path) || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      reply(protocol::ErrorK(reqId, "", "配置文件不存在或不是文件"));
      return;
    }
  }
  int64_t ttl;
  {
    Lock l(mu);
    settings = path;
    ttl = uploadTTLHours;
  }
  // A setting the disk did not take is not reported as set; the retrier saves it later.
  if (!saveAppConfig()) {
    reply(protocol::ErrorK(reqId, "", "设置没能保存到磁盘,稍后会自动重试"));
    return;
  }
  reply(shortConfigFrame(reqId, path, ttl));
}

void Manager::SetUploadTTL(const ReplyFn& reply, const std::string& reqId, int64_t hours) {
  hours = clampUploadTTL(hours);
  std::string path;
  {
    Lock l(mu);
    uploadTTLHours = hours;
    path = settings;
  }
  // The result is held back until the sweep has started: the new retention already applies in
  // memory, saved or not.
  const bool saved = saveAppConfig();
  {
    Lock l(sweepsMu_);
    // Counted before the thread exists, so a waiter on sweepsCv_ cannot see zero while a sweep is
    // about to start on this Manager.
    sweepsRunning_++;
  }
  std::thread([this] {
    sweepUploads();
    Lock l(sweepsMu_);
    // Notified with sweepsMu_ held, so a waiter cannot go on, and perhaps destroy the condition
    // variable, before this call is done.
    if (--sweepsRunning_ == 0) sweepsCv_.notify_all();
  }).detach();
  if (!saved) {
    reply(protocol::ErrorK(reqId, "", "设置没能保存到磁盘,稍后会自动重试"));
    return;
  }
  reply(shortConfigFrame(reqId, path, hours));
}

void Manager::sweepUploads() {
  int64_t ttl;
  // A set, so a folder shared by several windows is swept once. It is filled under mu, and the
  // file work then runs without the lock.
  std::set<std::string> dirs;
  {
    Lock l(mu);
    ttl = uploadTTLHours;
    for (const auto& [id, w] : windows)
      if (!w->Dir.empty()) dirs.insert(w->Dir);
  }
  const auto now = opts_.now();
  const auto cutoff = now - std::chrono::hours(ttl);
  // Partials go whatever the retention: they are never a finished file.
  const auto partCutoff = now - tuning::kPartialUploadAge;
  const uid_t me = ::geteuid();
  int removedCount = 0, partsRemoved = 0;
  auto older = [](const struct stat& st, Clock::time_point limit) {
    // A file exactly at the limit counts as old. With a retention of 48, that is one last modified
    // 48 hours ago or earlier.
    return Clock::from_time_t(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec) <= limit;
  };
  for (const auto& dir : dirs) {
    std::string folder = base::path_join(dir, "uploads");
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    // With retention 0 the cutoff equals now and every file would look old; the empty set keeps
    // finished uploads out, leaving only partials to remove.
    auto owned = ttl > 0 ? uploads::Owned(folder) : std::set<std::string>{};
    std::set<std::string> removed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      std::string name = entry.path().filename().string();
      const bool part = name.size() > uploads::kPartPrefix.size() && name.starts_with(uploads::kPartPrefix);
      // Other files in the folder are skipped: a finished file is a candidate only if
      // uploads::Owned names it.
      if (!part && !owned.count(name)) continue;
      struct stat st{};
      // lstat describes a link itself, not its target, so the regular-file test below rejects
      // links.
      if (::lstat(entry.path().c_str(), &st) != 0) continue;
      if (part) {
        // Only our own plain files: a link or another user's file is left where it is.
        if (!S_ISREG(st.st_mode) || st.st_uid != me || !older(st, partCutoff)) continue;
        if (::unlink(base::path_join(folder, name).c_str()) == 0) partsRemoved++;
        continue;
      }
      if (S_ISDIR(st.st_mode)) continue;
      if (!older(st, cutoff)) continue;
      if (::unlink(base::path_join(folder, name).c_str()) == 0) {
        // Only names really unlinked are passed to Forget; a file that could not be removed stays
        // owned and is tried again by the next sweep.
        removed.insert(name);
        removedCount++;
      }
    }
    if (!removed.empty()) uploads::Forget(folder, removed);
  }
  if (partsRemoved > 0)
    base::logf("uploads janitor: removed {} abandoned partial upload(s)", partsRemoved);
  if (removedCount > 0)
    base::logf("uploads janitor: removed {} file(s) older than {}h", removedCount, ttl);
}

void Manager::SetICEServers(std::vector<protocol::ICEServer> list) {
  {
    Lock l(mu);
    // Copied, because the list is moved into the frame below. The broadcast runs after mu is
    // released.
    iceServers = list;
  }
  protocol::Outbound f;
  f.type = "iceConfig";
  f.ice = std::move(list);
  broadcast(f);
}

std::vector<protocol::ICEServer> Manager::ICEServers() const {
  Lock l(mu);
  return iceServers;
}

std::pair<std::string, std::string> Manager::DeviceInfo() const { return {deviceHostName(), deviceOSName()}; }

}  // namespace zvt::window
