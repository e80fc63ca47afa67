// The window Manager: the server's one registry of windows, the fan-out of frames to
// every client session, the read cursors and the global settings of config.json.
//
// Lock rules: the main lock `mu` guards memory only. A window's lock may be taken while
// it is held, never the other way round. Files are written and subscribers called after
// it is released, except the first "windows" frame of a new subscriber, which is sent
// under it so that no broadcast can come between the list and the registration.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/mutex.hpp"
#include "server/localterm/manager.hpp"
#include "server/keepawake/controller.hpp"
#include "server/protocol/outbound.hpp"
#include "server/protocol/shared_frame.hpp"
#include "server/push/notifier.hpp"
#include "server/security/credentials.hpp"
#include "server/window/core/config.hpp"
#include "server/window/core/engine.hpp"
#include "server/window/core/services.hpp"
#include "server/window/shares/share.hpp"
#include "server/window/core/store.hpp"
#include "server/window/core/tuning.hpp"
#include "server/window/core/window.hpp"

namespace zvt::window {

// A subscriber's send function. It must only queue the frame: it is called on the
// broadcasting task, once under the main lock, and must never block or call the Manager.
using SendFn = std::function<void(const protocol::Outbound&)>;
// The same for a subscriber that takes the broadcast frame shared with the others.
using SharedSendFn = std::function<void(const protocol::FramePtr&)>;
// Sends one frame to the client that asked.
using ReplyFn = std::function<void(const protocol::Outbound&)>;

// Knobs tests may change; the defaults are the package settings.
struct ManagerOptions {
  // How often a save of windows.json or config.json that failed is tried again.
  std::chrono::milliseconds saveRetryEvery{5'000};
  // How long persistSoon gathers changes into one save of windows.json.
  std::chrono::milliseconds saveCoalesce{50};
  std::chrono::milliseconds uploadJanitorEvery = tuning::kUploadJanitor;
  std::chrono::milliseconds checklistJanitorFirst = tuning::kChecklistJanitorFirst;
  std::chrono::milliseconds checklistJanitorEvery = tuning::kChecklistJanitor;
  std::chrono::milliseconds modelBinWatchEvery = tuning::kModelBinWatch;
  std::chrono::milliseconds sessionWatchEvery = tuning::kSessionWatch;
  std::function<Time()> now = [] { return Clock::now(); };
  std::chrono::milliseconds keepAwakeEvery = tuning::kKeepAwakeTick;
  std::chrono::milliseconds cursorSaveEvery = tuning::kCursorSaver;
  // Keep-awake's inhibitor; none: the system's.
  std::shared_ptr<keepawake::Inhibitor> inhibitor;
  // Runs a scheduled push after its delay; none: a timer thread per push.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> pushAfter;
  // Where saved remotes keep their secrets; none: the Secret Service.
  std::shared_ptr<security::CredentialStore> credentials;
  // Where the cloud key pairs keep their secrets; none: the Secret Service.
  std::shared_ptr<security::CredentialStore> cloudCredentials;
  // The time between a power follower's polls (the first comes after a quarter of it).
  std::chrono::milliseconds cloudFollowEvery = tuning::kCloudFollow;
};

struct Subscription {
  std::function<void()> unsubscribe;
  std::function<void(const std::string&)> setClientName;
};

struct StatusCount {
  int64_t subscribers = 0, windows = 0, running = 0;
};

class Manager {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Never fails. storePath may be empty: then nothing is read or written.
  friend std::unique_ptr<Manager> NewManager(std::shared_ptr<Executor> exec, std::string settingsPath,
                                             std::string browseRoot, std::string storePath,
                                             base::Context ctx, ManagerOptions opts);

  // --- lookups and summaries ---
  std::shared_ptr<Window> get(const std::string& id) const;
  std::vector<protocol::WindowInfo> snapshot() const;
  StatusCount StatusCounts() const;
  int64_t BgWindows() const;

  // --- persistence ---
  // Saves windows.json; false (logged) when the file could not be written.
  bool persist();
  // Saves windows.json shortly, in one save with the changes that follow within the
  // coalescing window: for changes that no reply promises are on disk. A later persist()
  // writes them at once, and the Manager's end saves what is still waiting.
  void persistSoon();
  // Saves windows.json in the coalesced save and returns once a save holding every change
  // made before the call has been written (false, logged, when it could not be).
  bool persistCoalesced();
  std::shared_ptr<Window> windowFromPersisted(const persistedWindow& rec) const;

  // --- fan-out ---
  Subscription Subscribe(SendFn send);
  Subscription Subscribe(SharedSendFn send);
  // Every subscriber gets the one shared copy of the frame.
  void broadcast(const protocol::Outbound& frame);
  void broadcast(protocol::Outbound&& frame);
  void broadcast(const protocol::FramePtr& frame);
  void ListWindows(const ReplyFn& reply) const;
  void Ack(const std::string& clientId, const std::string& windowId, int64_t upto);
  int64_t Cursor(const std::string& clientId, const std::string& windowId) const;
  void NoteWindowLocale(const std::string& windowId, const std::string& locale);
  bool clientOnline(const std::string& clientId) const;
  // Whether cursors rose since the cursor saver last cleared the flag.
  bool cursorsDirty() const;
  // The window-list frame.
  protocol::Outbound windowsFrame() const;
  // The same list shared by every client, its text joined from each window's kept entry.
  protocol::FramePtr windowsShared() const;
  // Sends the window list to every subscriber, once a list holding every change made before
  // the call has gone out. Changes made at the same time share one list: whoever builds it
  // builds it once for all of them, after all of their changes.
  void broadcastWindows();

  // --- global settings ---
  // Saves config.json; false (logged) when the file could not be written.
  bool saveAppConfig();
  std::string getSettings() const;
  std::string settingsForWindow(const Window& w) const;
  protocol::Outbound configFrame(const std::string& reqId) const;
  void SetConfig(const ReplyFn& reply, const std::string& reqId, const std::string& path);
  void SetUploadTTL(const ReplyFn& reply, const std::string& reqId, int64_t hours);
  void sweepUploads();
  void SetICEServers(std::vector<protocol::ICEServer> list);
  std::vector<protocol::ICEServer> ICEServers() const;
  std::pair<std::string, std::string> DeviceInfo() const;
  bool KeepAwakeEnabled() const;
  bool AutoSwitchEnabled() const;
  bool AutoRestoreModelEnabled() const;
  std::vector<protocol::RestoreTarget> restoreTargets() const;

  // Settings read by other subsystems, under the main lock.
  protocol::SupervisorSettings supervisorSettings() const;
  int64_t compactAtWanSetting() const;
  std::optional<int64_t> compactKeepWanSetting() const;
  int64_t uploadTTL() const;

  // --- set once at construction ---
  const std::shared_ptr<Executor> exec;
  const std::string browseRoot;
  std::function<std::string()> LanAddrFn, PubAddrFn;  // set by start-up before clients connect
  const std::string storePath;
  const std::string configPath;
  const base::Context baseCtx;

  AccountState accounts;
  QuotaBook quota;
  std::unique_ptr<keepawake::Controller> awake;
  std::unique_ptr<push::Notifier> pushN;
  std::unique_ptr<Shares> shareTable;
  SendFn localTermSink;  // the frame sink handed to the local terminals
  // The local terminals, beside windows.json (nothing saved without a store path); set once.
  std::shared_ptr<localterm::Manager> localTerms;
  void initLocalTerms(const std::string& storePath);
  std::atomic<bool> queueResumed{false};  // the restored queues were resumed (once per Manager)

  // --- guarded by mu ---
  mutable base::Mutex mu;
  std::string settings GUARDED_BY(mu);
  std::vector<protocol::MCPServerInfo> mcpServers GUARDED_BY(mu);
  std::vector<protocol::HookRule> hookRules GUARDED_BY(mu);
  LegacyProxy legacyProxy GUARDED_BY(mu);
  int64_t uploadTTLHours GUARDED_BY(mu) = 0;
  int64_t compactAtWan GUARDED_BY(mu) = 10;
  bool keepAwakeOff GUARDED_BY(mu) = false;
  bool askToolsOff_ GUARDED_BY(mu) = false;
  std::optional<int64_t> compactKeepWan GUARDED_BY(mu);
  bool autoSwitch GUARDED_BY(mu) = false;
  bool autoRestore GUARDED_BY(mu) = false;
  std::map<std::string, std::string> restoreTarget GUARDED_BY(mu);
  protocol::SupervisorSettings supCfg GUARDED_BY(mu);
  std::vector<protocol::WrapItem> wrapItems GUARDED_BY(mu);
  std::optional<wrapHistory> wrapHist GUARDED_BY(mu);
  std::vector<protocol::ICEServer> iceServers GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<Window>> windows GUARDED_BY(mu);
  std::vector<std::string> order GUARDED_BY(mu);  // newest first
  // Shared so that a broadcast copies pointers, not the functions and their captures.
  std::map<int64_t, std::shared_ptr<const SharedSendFn>> subs GUARDED_BY(mu);
  std::map<int64_t, std::string> clientOf GUARDED_BY(mu);
  std::map<std::string, std::map<std::string, int64_t>> cursor GUARDED_BY(mu);
  bool cursorDirty GUARDED_BY(mu) = false;
  int64_t nextSub GUARDED_BY(mu) = 0;
  std::map<std::string, std::string> engineBinFP GUARDED_BY(mu);
  // Engine model lists: the last non-empty list per engine, when each was stored, and
  // when the last refresh of any kind ran. The cache is absent until the first refresh.
  std::optional<std::map<std::string, std::vector<protocol::ModelChoice>>> engineModelsCache GUARDED_BY(mu);
  std::map<std::string, Time> engineModelsSeen GUARDED_BY(mu);
  Time engineModelsAt GUARDED_BY(mu){};

  // The state a feature keeps on the Manager, made on first use (slots.hpp).
  template <class T>
  T& slot() const {
    return slots_.template get<T>(const_cast<Manager&>(*this));
  }

  // The Manager's clock (ManagerOptions::now).
  Time now() const;
  // Runs fn on a thread of its own; the destructor waits for it to end. False (fn dropped)
  // when no thread could be started for it: a request's caller refuses that request.
  bool runDetached(std::function<void()> fn);
  // Counts a task that waits on the shared timers instead of a thread as runDetached counts
  // its thread, until the returned function is called (once).
  std::function<void()> holdDetached();
  // The context of the Manager's tasks: it ends as soon as the Manager is being destroyed,
  // before the destructor waits for runDetached threads.
  base::Context tasksContext() const { return *tasksCtx_; }
  // Runs a periodic task of a feature until the Manager is destroyed; its context ends first.
  void startTask(std::function<void(const base::Context&)> fn);
  const ManagerOptions& options() const;

 private:
  Manager(std::shared_ptr<Executor> exec, std::string browseRoot, std::string storePath, base::Context ctx,
          ManagerOptions opts);

  std::vector<protocol::WindowInfo> snapshotLocked() const REQUIRES(mu);
  std::vector<std::shared_ptr<const listEntry>> listedLocked() const REQUIRES(mu);
  void applyConfig(const appConfig& cfg);
  appConfig configSnapshotLocked() const REQUIRES(mu);
  protocol::Outbound shortConfigFrame(const std::string& reqId, std::string path, int64_t ttl) const;
  void uploadJanitor(const base::Context& ctx);
  void checklistJanitor(const base::Context& ctx);

  ManagerOptions opts_;
  std::optional<base::Context> tasksCtx_;
  base::CancelFunc stopTasks_;
  std::vector<std::jthread> tasks_;
  // One-off sweeps started by SetUploadTTL; the destructor waits for them.
  base::Mutex sweepsMu_;
  std::condition_variable sweepsCv_;
  int sweepsRunning_ GUARDED_BY(sweepsMu_) = 0;

  // Saves from several tasks are grouped: each change takes a number under the main lock; the
  // one save that may write (persistMu_, taken before the main lock) snapshots everything up
  // to then, and callers whose number it covered return without writing again.
  base::Mutex persistMu_;
  uint64_t persistSeq_ GUARDED_BY(mu) = 0;
  uint64_t persistWritten_ GUARDED_BY(persistMu_) = 0;
  // A save failed and has not succeeded since; the retrier tries again.
  std::atomic<bool> persistFailed_{false};
  std::atomic<bool> configFailed_{false};
  void saveRetrier(const base::Context& ctx);
  void soonSaver(const base::Context& ctx);
  base::Mutex soonMu_;
  std::condition_variable_any soonCv_;
  bool soonPending_ GUARDED_BY(soonMu_) = false;
  // The newest change number on disk, for the callers of persistCoalesced.
  uint64_t savedUpTo_ GUARDED_BY(soonMu_) = 0;
  bool persistUpTo(uint64_t want);
  // The records the last successful save wrote, in list order: a window list goes out only
  // once what it shows is on disk (a list sent for one client's change would otherwise show
  // another's change a kill can still lose).
  std::vector<PersistedTextPtr> savedTexts_ GUARDED_BY(mu);
  bool savedOnce_ GUARDED_BY(mu) = false;
  // Window::anyChanges() as of the records on disk (or last found there).
  mutable uint64_t savedChanges_ GUARDED_BY(mu) = 0;
  bool onDiskLocked() const REQUIRES(mu);
  // Runs `build` under the main lock once the records are on disk (saving first when they are
  // not; after three tries, or a failed save left to the retrier, as they are).
  void withSavedList(const std::function<void()>& build) const;
  // Window lists are grouped as saves are: each caller takes a number, and the one building
  // a list (listMu_) covers every number taken before it started.
  base::Mutex listMu_;
  std::atomic<uint64_t> listWanted_{0};
  uint64_t listSent_ GUARDED_BY(listMu_) = 0;
  base::Mutex configSaveMu_;
  uint64_t configSeq_ GUARDED_BY(mu) = 0;
  uint64_t configWritten_ GUARDED_BY(configSaveMu_) = 0;

  // Declared last, so feature state goes before the fields it may still refer to.
  mutable Slots<Manager> slots_;
};

std::unique_ptr<Manager> NewManager(std::shared_ptr<Executor> exec, std::string settingsPath,
                                    std::string browseRoot, std::string storePath, base::Context ctx,
                                    ManagerOptions opts = {});

// The engine's capability record when the executor offers one.
std::optional<protocol::Capabilities> capsFor(const Executor* exec, const std::string& engine);

}  // namespace zvt::window
