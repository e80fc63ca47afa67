// The services start-up hands the window Manager and wires to each other: groups, the account
// and provider runtimes, feature hooks, watches and updates, addresses, control calls, rows,
// sessions, WebRTC peers and the work that runs while serving.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/memory.hpp"
#include "base/log.hpp"
#include "server/desktop/backend.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/multi.hpp"
#include "server/group/window/host.hpp"
#include "server/keepawake/window/demand.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/providers/sessions.hpp"
#include "server/providers/window/gates.hpp"
#include "server/push/window/decisions.hpp"
#include "server/rtc/module.hpp"
#include "server/rtc/netprobe.hpp"
#include "server/security/secrets.hpp"
#include "server/session/dispatch_files.hpp"
#include "server/session/manager_host.hpp"
#include "server/session/rows_accounts.hpp"
#include "server/session/rows_approval.hpp"
#include "server/session/rows_devtools.hpp"
#include "server/session/rows_git.hpp"
#include "server/session/rows_groups.hpp"
#include "server/session/rows_memory.hpp"
#include "server/session/rows_providers.hpp"
#include "server/session/rows_quota.hpp"
#include "server/session/rows_cloud.hpp"
#include "server/session/rows_proxyimport.hpp"
#include "server/session/rows_supervisor.hpp"
#include "server/session/rows_remotes.hpp"
#include "server/session/rows_vm.hpp"
#include "server/window/vm/usevm.hpp"
#include "zvt/main.hpp"
#include "zvt/vmpaths.hpp"
#include "server/session/rows_replyedit.hpp"
#include "server/session/rows_restore.hpp"
#include "server/session/rows_sessions.hpp"
#include "server/session/rows_signin.hpp"
#include "server/session/rows_skills.hpp"
#include "server/session/rows_stop.hpp"
#include "server/session/rows_turn.hpp"
#include "server/session/rows_update.hpp"
#include "server/session/rows_upkeep.hpp"
#include "server/session/rows_routes.hpp"
#include "server/session/rows_windows.hpp"
#include "server/session/rows_workspace.hpp"
#include "server/session/rtc.hpp"
#include "server/session/session.hpp"
#include "server/transport/dc_channel.hpp"
#include "server/transport/relay.hpp"
#include "server/window/accounts/runtime/list.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/accounts/loginwindow.hpp"
#include "server/window/accounts/signin.hpp"
#include "server/window/accounts/state/accountstate.hpp"
#include "server/window/accounts/switching.hpp"
#include "server/window/accounts/turnhooks.hpp"
#include "server/window/approval/approval.hpp"
#include "server/window/core/cursorstore.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/core/remotes.hpp"
#include "server/uploads/uploads.hpp"
#include "server/window/fallback/fallback.hpp"
#include "server/window/fallback/restore.hpp"
#include "server/window/files/files.hpp"
#include "server/window/lead/app.hpp"
#include "server/window/lead/lead.hpp"
#include "server/window/lifecycle/models.hpp"
#include "server/window/lifecycle/replacesession.hpp"
#include "server/window/memory/memlib.hpp"
#include "server/window/quota/quota.hpp"
#include "server/window/quota/usage.hpp"
#include "server/window/routes/leakcheck.hpp"
#include "server/window/routes/proxybook.hpp"
#include "server/window/record/sessionlist.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/record/wrapscan.hpp"
#include "server/window/mcp/mcp.hpp"
#include "server/window/routes/resolve.hpp"
#include "server/window/routes/routetexts.hpp"
#include "server/window/sessionwatch/sessionwatch.hpp"
#include "server/window/turn/bgpoll.hpp"
#include "server/window/checklist/supervisor.hpp"
#include "server/window/turn/resume.hpp"
#include "server/window/turn/workdone.hpp"
#include "server/window/update/autoupdate.hpp"
#include "server/window/update/selfupdate.hpp"
#include "server/window/update/updateidle.hpp"
#include "zvt/ctlsock.hpp"
#include "zvt/daemon_internal.hpp"
#include "zvt/localcall.hpp"
#include "zvt/streamwire.hpp"
#include "base/workers.hpp"

namespace zvt::cli {

window::FileHooks transcriptHooks(window::Manager& m) {
  window::FileHooks h;
  h.resolveInTransferDir = [&m](const std::string& p) { return window::resolveInTransferDir(m, p); };
  h.resolveInMemLib = [&m](const std::string& p) { return window::resolveInMemLib(m, p); };
  h.codexRoots = [&m] {
    std::vector<std::string> folders;
    for (auto& r : window::codexRoots(m)) folders.push_back(std::move(r.folder));
    return folders;
  };
  return h;
}

namespace {

std::string listen_port(const std::string& addr) {
  bool ok = false;
  auto [host, port] = split_addr(addr, &ok);
  return ok ? port : addr;
}

// The desktop backend's start-up permission reading, for the status record.
class DeskReading {
 public:
  void set(std::optional<desktop::Backend::PermissionReading> r) {
    std::lock_guard lk(mu_);
    read_ = std::move(r);
  }
  std::optional<desktop::Backend::PermissionReading> get() {
    std::lock_guard lk(mu_);
    return read_;
  }

 private:
  std::mutex mu_;
  std::optional<desktop::Backend::PermissionReading> read_;
};

DeskReading& deskReading() {
  static auto* r = new DeskReading();
  return *r;
}

}  // namespace

void releaseFreedMemorySoon() { base::release_freed_memory_soon(); }

std::unique_ptr<window::Manager> newWiredManager(const Config& cfg, const DaemonEngines& engines,
                                                 const base::Context& serving, const UpdateChoice& update_choice,
                                                 const std::string& state_dir) {
  const auto& multi = engines.multi;
  const auto& claude_builder = engines.claude_builder;
  const auto& accounts = engines.accounts;
  const auto& kind_builders = engines.kind_builders;
  const auto& provider_builder = engines.provider_builder;
  const auto& provider_list = engines.provider_list;

  // The window Manager; the proxy book is read with it, and the engines ask it for their
  // routes before any other runtime is handed over.
  window::installRouteHooks();
  auto mgr = window::NewManager(multi, cfg.SettingsPath, cfg.BrowseRoot, cfg.StatePath, serving);
  window::routes::UseNetRoutes(*mgr);
  window::routes::leakHooks().usage = [](const window::routes::leakUsageRunner& run) { return window::runUsage(run); };
  window::routes::leakHooks().loginBrowser = [] { return window::findLoginBrowser().has_value(); };
  window::routes::discoveredMCPHook() = [](window::Manager& m) {
    std::vector<std::string> urls;
    for (const auto& s : window::mcpDiscovered(m)) urls.push_back(s.url);
    return urls;
  };
  // Group chats: groups.json beside windows.json.
  window::StartGroups(*mgr);
  // The lead tool table and the MCP hooks of every turn.
  window::InstallLeadTools(*mgr);
  // A replaced window's ledger is read for wraps before it goes to the trash.
  window::replaceHooks().learnWrapsFromLedger = window::learnWrapsFromLedger;
  window::StartWrapHistoryScan(*mgr);
  window::SetInUseCheck(window::InUse::kGroupWork, [m = mgr.get()] {
    group::Manager* g = window::groupManager(*m);
    return g != nullptr && g->Busy() > 0;
  });
  window::SetInUseCheck(window::InUse::kRemotes,
                        [m = mgr.get()] { return window::remotesInUse(*m, std::chrono::system_clock::now()) > 0; });
  window::SetInUseCheck(window::InUse::kLocalTerminal, [m = mgr.get()] {
    return m->localTerms && m->localTerms->InUse(std::chrono::system_clock::now()) > 0;
  });
  // The built-in virtual machine, once the route resolver is wired.
  {
    const VMBundle b = vmBundlePaths(OwnExecutable());
    window::UseVM(*mgr, vmGuestArgs(cfg), b.helper, b.guestServer, b.guestManifest, b.downloadBases);
  }
  // The lead's tools see the proxy page's entries (never their passwords).
  window::setAppProxySource(*mgr, [m = mgr.get()] {
    std::vector<protocol::ProxyEntry> out;
    auto& b = window::proxyBookOf(*m);
    base::MutexLock l(b.mu);
    for (const auto& e : b.data.proxies) {
      protocol::ProxyEntry w;
      w.id = e.id, w.name = e.name, w.scheme = e.scheme, w.host = e.host, w.port = e.port;
      if (e.isNode()) w.node = e.node.Label();
      out.push_back(std::move(w));
    }
    return out;
  });
  window::SetInUseCheck(window::InUse::kVMCreating, [m = mgr.get()] {
    auto v = window::VM(*m);
    return v && v->Creating();
  });
  window::awakeGroupsBusy() = [](window::Manager& m) {
    group::Manager* g = window::groupManager(m);
    return g != nullptr && g->Busy() > 0;
  };
  // The account runtime: the accounts of engines.json and how a new one becomes an engine.
  const window::EngineBuilder engine_builder = [claude_builder, kind_builders](const window::EngineInstance& a) {
    const std::string kind = a.Kind.empty() ? "claude" : a.Kind;
    const std::string dir = window::ExpandHome(a.AccountDir);
    if (kind == "claude") return window::BuiltEngine{claude_builder(a.ID, a.Bin, dir, a.Token), executor::ClaudeCaps(), true};
    auto it = kind_builders.find(kind);
    if (it == kind_builders.end()) return window::BuiltEngine{};
    auto exec = it->second.build(a);
    if (!exec) return window::BuiltEngine{};
    if (kind == "codex" && !dir.empty())
      if (auto st = window::EnsureCodexSharedSessions(dir, window::CanonicalCodexSessions()); !st)
        base::logf("codex {}: shared sessions link: {}", a.ID, st.error().message());
    return window::BuiltEngine{exec, it->second.caps, true};
  };
  window::SetAccountRuntime(*mgr, accounts, engine_builder, window::multiRegistry(multi));
  // The provider runtime: every loaded provider (skipped ones too) and how a new or changed
  // one becomes an engine.
  window::SetProviderRuntime(
      *mgr, provider_list,
      [provider_builder](const providers::Instance& p) {
        auto e = provider_builder(p);
        return window::BuiltEngine{e.engine, e.caps, e.ok && e.engine != nullptr};
      },
      window::multiRegistry(multi));
  window::setSessionEngineLookup(
      [m = mgr.get()](const std::string& id) { return m->slot<providers::ProviderSessions>().engineOf(id); });
  window::installAccountHooks();
  window::installProviderHooks();
  window::installSignInHooks();
  window::installWorkHooks();
  window::installPushHooks(*mgr);
  window::installFallbackHooks();
  window::installQuotaHooks();
  window::quotaHooks().setCurrentAccount = window::SetCurrentAccount;
  window::installBgPollHooks();
  window::installSupervisorHooks(*mgr);
  mgr->startTask([m = mgr.get()](const base::Context& ctx) { window::checklistJanitor(*m, ctx); });
  window::StartSessionWatch(*mgr);
  window::StartModelWatch(*mgr);
  {
    window::AutoUpdate au;
    au.Channel = update_choice.channel;
    au.Why = update_choice.reason;
    au.StateDir = state_dir;
    au.Blocked = [m = mgr.get()](window::SysTime now) { return window::UpdateBlockedBy(*m, now); };
    au.Spawn = window::SpawnSelfUpdate;
    au.Announce = [m = mgr.get()](const std::string& v) { window::AnnounceAutoUpdate(*m, v); };
    window::StartAutoUpdate(serving, std::move(au));
  }
  setStreamManager(mgr.get());
  return mgr;
}

void setServedAddresses(const Config& cfg, window::Manager& mgr) {
  {
    const std::string port = listen_port(cfg.Addr);
    char* end = nullptr;
    const long n = std::strtol(port.c_str(), &end, 10);
    if (!port.empty() && end && *end == 0 && n > 0 && n <= 65535) mgr.shareTable->SetOwnPorts({static_cast<int>(n)});
  }
  // The web page can be shared when the server serves it.
  if (!cfg.WebRoot.empty()) {
    const std::string port = listen_port(cfg.Addr);
    char* end = nullptr;
    const long n = std::strtol(port.c_str(), &end, 10);
    if (!port.empty() && end && *end == 0 && n > 0 && n <= 65535) mgr.shareTable->SetWebSharePort(static_cast<int>(n));
  }

  // Address functions for the pairing and the clients.
  if (cfg.Mode == "direct" || cfg.Mode == "both") {
    const std::string port = listen_port(cfg.Addr);
    mgr.LanAddrFn = [port] {
      std::string ip = security::PrimaryIP();
      return ip.empty() ? std::string() : ip + ":" + port;
    };
    mgr.PubAddrFn = [port] {
      auto ip = publicIPCell().load();
      return ip->empty() ? std::string() : *ip + ":" + port;
    };
  }
}

std::shared_ptr<LocalPort> serveControlCalls(Config& cfg, window::Manager& mgr,
                                             std::shared_ptr<transport::Relay> relay_leg) {
  // The desktop app's calls and overview first: status reports ready once it is set.
  OverviewSources overview;
  overview.providers = [m = &mgr] { return window::providerInfos(*m); };
  overview.accountList = [m = &mgr] { return window::aiAccountList(*m); };
  overview.sshHosts = [m = &mgr] { return window::PhoneSSHHostsAt(*m); };
  overview.usage = [m = &mgr] {
    auto c = window::cachedUsageText(*m);
    return window::usageInfo(*m, c.text, c.at);
  };
  auto local = std::make_shared<LocalPort>(mgr, overview);
  // Through a weak pointer, so the hook can stay set after the port has gone.
  window::overviewAccountsHook() = [weak = std::weak_ptr<LocalPort>(local)](window::Manager&) {
    if (auto l = weak.lock()) l->invalidateOverviewAccounts();
  };
  setCtlCall([local](const protocol::Inbound& in) { return local->LocalCall(in); });
  setCtlOverview([local] { return local->Overview(); });
  setCtlStatus([&cfg, m = &mgr, relay_leg](daemonStatus& s) {
    s.mode = cfg.Mode;
    if (cfg.Mode == "direct" || cfg.Mode == "both") {
      s.addr = cfg.Addr;
      if (m->LanAddrFn) s.lanAddr = m->LanAddrFn();
    }
    if (relay_leg) s.relay = relay_leg->Online() ? "online" : "offline";
    auto counts = m->StatusCounts();
    s.clients = counts.subscribers;
    s.windows = counts.windows;
    s.running = counts.running;
    s.bgWindows = m->BgWindows();
    s.updateBlockedBy = window::UpdateBlockedBy(*m, std::chrono::system_clock::now());
    s.updateIdle = s.updateBlockedBy.empty();
    s.keepAwake = m->KeepAwakeEnabled();
    s.awake = window::AwakeState(*m);
    if (auto read = deskReading().get()) {
      s.screenRecording = read->screenRecording;
      s.accessibility = read->accessibility;
    }
  });
  return local;
}

void registerRows(window::Manager& mgr) {
  session::registerWindowRows(&mgr);
  session::registerApprovalRows(&mgr);
  window::installApprovalHooks();
  session::registerTurnRows(&mgr);
  session::registerStopRows(&mgr);
  session::registerReplyEditRows(&mgr);
  session::registerAccountRows(&mgr);
  session::registerQuotaRows(&mgr);
  session::registerSupervisorRows(&mgr);
  session::registerSignInRows(&mgr);
  session::registerProviderRows(&mgr);
  session::registerUpdateRows(&mgr);
  session::registerSessionRows(&mgr);
  session::registerGroupRows(&mgr);
  session::registerUpkeepRows(&mgr);
  session::registerRouteRows(&mgr);
  session::registerRestoreRows(&mgr);
  session::registerWorkspaceRows(&mgr);
  session::registerGitRows(&mgr);
  session::registerMemoryRows(&mgr);
  session::registerSkillRows(&mgr);
  session::registerDevToolRows(&mgr);
  session::registerRemoteRows(&mgr);
  session::registerVMRows(&mgr);
  session::registerCloudRows(&mgr);
  session::registerProxyImportRows(&mgr);
  session::registerFileRows(std::make_shared<window::Files>(mgr.browseRoot, transcriptHooks(mgr)));
}

transport::Handler sessionHandler(session::ManagerHost& host) {
  // Started, so that a connection that reads without waiting holds no thread between its
  // requests.
  return transport::Handler::Started(
      [&host](const base::Context& ctx, std::shared_ptr<transport::Conn> conn, std::function<void()> done) {
        auto s = session::New(std::move(conn), host);
        s->Start(ctx, [done = std::move(done)] {
          releaseFreedMemorySoon();
          if (done) done();
        });
      });
}

void installRTCHooks(window::Manager& mgr, const base::Context& serving, const std::string& key,
                     const std::shared_ptr<dcSessions>& dcs, const transport::Handler& handler) {
  session::RTCHooks hooks;
  auto files = std::make_shared<window::Files>(mgr.browseRoot, transcriptHooks(mgr));
  hooks.Read = [files](const std::string& p) { return files->ResolveMediaRead(p); };
  hooks.Write = [files](const std::string& p) { return files->ResolveWrite(p); };
  hooks.NoteUpload = [](const std::string& dir, const std::string& name) { uploads::Note(dir, name); };
  if (!key.empty()) {
    hooks.Control = [dcs, serving, key, &handler](std::shared_ptr<transport::DataChannel> dc) {
      if (!dcs->enter()) return (void)dc->Close();
      if (!base::try_go([dcs, serving, key, &handler, dc] {
            transport::ServeDataChannel(serving, dc, key, handler);
            dcs->leave();
          })) {
        dcs->leave();  // no thread to be had: this channel is refused
        (void)dc->Close();
      }
    };
  }
  // The one remote-desktop backend, for every peer; an update waits while it streams.
  // Made once per process and never torn down: peers may still hold it while the process ends.
  static auto* deskCell = new std::shared_ptr<desktop::Backend>(desktop::NewDesktopBackend());
  std::shared_ptr<desktop::Backend> desk = *deskCell;
  hooks.Desktop = desk;
  window::SetUpdateBlocker(mgr, [desk] {
    return desk->Streaming() ? std::string(desktop::kUpdateBlockerText) : std::string();
  });
  // Read once beside the start-up line, so the app shows what the log says.
  deskReading().set(desk->ReadPermissions());
  // The summary carries the network advisory; without capture here it is still worth a line.
  if (auto summary = desk->PermissionSummary(); !summary.empty()) base::log_line(summary);
  else if (auto adv = rtc::NetAdvisory(); !adv.empty()) base::logf("rtc: {}", adv);
  // The WebRTC module this process will load on its first offer is the one beside it now.
  rtc::OpenModule();
  session::SetRTCHooks(std::move(hooks));
}

void startBackgroundWork(window::Manager& mgr, const base::Context& root) {
  // Queues saved at the last stop run again now that the engines and rows are ready.
  window::ResumeRestoredQueue(mgr);
  // Keep-awake and the read-cursor saver.
  window::StartKeepAwake(mgr);
  window::StartUsageRefresh(mgr);
  window::StartModelRestore(mgr, root);
  window::StartCursorSaver(mgr);
}

}  // namespace zvt::cli
