// Pairing and the transport: the pairing secrets, the transport of the configured mode, and
// shares and pushes through the relay.
#include <atomic>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "server/push/notifier.hpp"
#include "server/security/secrets.hpp"
#include "server/transport/both.hpp"
#include "server/transport/direct.hpp"
#include "server/transport/relay.hpp"
#include "server/window/approval/approval.hpp"
#include "server/window/core/manager.hpp"
#include "server/uploads/uploads.hpp"
#include "server/window/files/files.hpp"
#include "zvt/daemon_internal.hpp"
#include "zvt/pairing.hpp"
#include "zvt/pincode.hpp"
#include "zvt/version.hpp"

namespace zvt::cli {

// Stop comes before join: the thread sits in Serve until its context is cancelled. A std::thread
// destroyed while still joinable would end the process. Without a dedicated share relay both steps
// are skipped.
TransportExtras::~TransportExtras() {
  if (stopShareRelay) stopShareRelay();
  if (shareTask.joinable()) shareTask.join();
}

namespace {

// Shares go through one relay: it asks the Manager for the local port behind a share and
// reports what became of each; the Manager publishes and withdraws through it.
void wireShares(const std::shared_ptr<transport::Relay>& r, window::Manager& m) {
  // The callbacks below keep this raw pointer, so the Manager must outlive the relay.
  window::Shares* table = m.shareTable.get();
  r->ShareLookup = [table](const std::string& id) {
    auto t = table->ShareLocalPort(id);
    return transport::ShareTarget{t.port, t.scopeWin, t.found};
  };
  r->OnShared = [table](const std::string& id, const std::string& url) { table->OnShareOpened(id, url); };
  r->OnShareErr = [table](const std::string& id, const std::string& msg) { table->OnShareFailed(id, msg); };
  r->OnControlUp = [table] { table->RepushShares(); };
  // The table gets only a weak pointer, so it does not keep the relay alive. Once the relay is
  // gone, publishing and withdrawing fail with kRelayNotConnected.
  std::weak_ptr<transport::Relay> weak = r;
  table->SetShareTransport(
      [weak](const std::string& id, int64_t ttl) -> base::Status {
        auto relay = weak.lock();
        if (!relay) return base::Fail(base::Error(std::string(transport::kRelayNotConnected)));
        return relay->SendShare(id, ttl);
      },
      [weak](const std::string& id) -> base::Status {
        auto relay = weak.lock();
        if (!relay) return base::Fail(base::Error(std::string(transport::kRelayNotConnected)));
        return relay->SendUnshare(id);
      });
}

// Sends the notifier's requests through the relay and passes each outcome back by its id. Without
// a notifier nothing is wired. Only the pairing relay comes here, so direct mode and the dedicated
// share relay carry no pushes.
void wirePush(const std::shared_ptr<transport::Relay>& r, window::Manager& m) {
  push::Notifier* n = m.pushN.get();
  if (!n) return;
  r->OnPushed = [n](const std::string& id, const std::string& status, const std::string& msg) {
    n->Result(id, status, msg);
  };
  std::weak_ptr<transport::Relay> weak = r;
  n->SetSender([weak](const push::Request& q) -> base::Status {
    auto relay = weak.lock();
    if (!relay) return base::Fail(base::Error(std::string(transport::kRelayNotConnected)));
    return relay->SendPush(q.ID, q.Token, q.Sandbox, q.Kind, q.Lang, q.Window, q.Server, q.Collapse);
  });
}

}  // namespace

// Builds the transport for c.Mode and leaves the parts the caller needs later in extras, which
// must not be null. An error can still leave a leg or a running share thread there; the destructor
// of extras ends that thread. Run preparePairing first, since it fills in the Room and RoomToken
// copied here.
base::Result<std::shared_ptr<transport::Transport>> newTransport(const base::Context& ctx, const Config& c,
                                                                 window::Manager& m, const std::string& key,
                                                                 TransportExtras* extras) {
  // A dedicated relay for public links only, on a room of its own made fresh each start.
  if (!c.ShareRelay.empty()) {
    auto sr = std::make_shared<transport::Relay>();
    sr->URL = c.ShareRelay;
    sr->Room = "share-" + base::random_hex(8);
    sr->RoomToken = base::random_hex(16);
    sr->SharesOnly = true;
    // Wired before the thread starts, so Serve never runs with the callbacks half set.
    wireShares(sr, m);
    // A context of its own lets the share relay be stopped alone, while cancelling ctx should end
    // it as well.
    auto [sctx, stop] = ctx.with_cancel();
    extras->shareRelay = sr;
    extras->stopShareRelay = stop;
    extras->shareTask = std::thread([sr, sctx] { (void)sr->Serve(sctx, transport::shareOnlyHandler()); });
    base::logf("public sharing: shares via dedicated relay {} (pairing stays on {})", c.ShareRelay, c.RelayURL);
  }
  // With a dedicated share relay, the pairing relay must not be wired for shares too, or the table
  // would be handed a second transport.
  const bool ownShareRelay = extras->shareRelay != nullptr;

  auto files = std::make_shared<window::Files>(m.browseRoot, transcriptHooks(m));
  // Both builders capture by reference and are called only inside this function. The callbacks
  // they install live longer: they hold files by shared pointer but refer to m directly, so the
  // Manager must outlive the transport.
  auto direct = [&] {
    auto d = std::make_shared<transport::Direct>();
    d->Addr = c.Addr;
    d->Path = c.Path;
    d->WebRoot = c.WebRoot;
    d->Token = key;
    d->EncKey = key;
    d->PingID = pingID(c.Room);
    d->NoteUpload = [](const std::string& dir, const std::string& name) { uploads::Note(dir, name); };
    d->ResolveRead = [files](const std::string& p) { return files->ResolveMediaRead(p); };
    d->ResolveWrite = [files](const std::string& p) { return files->ResolveWrite(p); };
    d->ResolveApproval = [&m](const std::string& id, const std::string& behavior) {
      window::ResolveApproval(m, id, behavior, false, "");
    };
    extras->directLeg = d;
    return d;
  };
  auto relay = [&] {
    auto r = std::make_shared<transport::Relay>();
    r->URL = c.RelayURL;
    r->Room = c.Room;
    r->RoomToken = c.RoomToken;
    r->EncKey = key;
    r->OnICE = [&m](const std::vector<protocol::ICEServer>& list) { m.SetICEServers(list); };
    // Stores a new string instead of changing the old one, so a reader on another thread keeps a
    // whole value.
    r->OnPublicIP = [](const std::string& ip) { publicIPCell().store(std::make_shared<const std::string>(ip)); };
    if (!ownShareRelay) wireShares(r, m);
    wirePush(r, m);
    extras->relayLeg = r;
    return r;
  };
  if (c.Mode == "relay") {
    auto r = relay();
    // A relay that fails its check is reported here, before anything is served on it.
    ZVT_TRYV(r->Check());
    return std::shared_ptr<transport::Transport>(r);
  }
  if (c.Mode == "direct") return std::shared_ptr<transport::Transport>(direct());
  if (c.Mode == "both") {
    auto d = direct();
    auto r = relay();
    // The check covers the whole mode: if it fails, the direct leg is not served on its own
    // either.
    ZVT_TRYV(r->Check());
    return std::shared_ptr<transport::Transport>(std::make_shared<transport::Both>(d, r));
  }
  return base::Failf("unknown mode {} (want direct|relay|both)", base::quote(c.Mode));
}

// Starts with an empty string, not a null pointer, so readers may dereference at once and take
// empty as "not known yet".
std::atomic<std::shared_ptr<const std::string>>& publicIPCell() {
  static std::atomic<std::shared_ptr<const std::string>> cell{std::make_shared<const std::string>()};
  return cell;
}

// Returns the pairing key and writes a missing room id and room token into cfg. In insecure mode,
// or with an unknown mode, the key is empty and nothing is printed; installRTCHooks then sets no
// Control hook.
base::Result<std::string> preparePairing(Config& cfg, const std::string& state_dir, const base::Context& serving) {
  std::string key;
  if (!cfg.Insecure && (cfg.Mode == "direct" || cfg.Mode == "relay" || cfg.Mode == "both")) {
    auto k = security::ensureSecret(state_dir, "token", 24);
    if (!k) return base::Fail(k.error().wrap("key"));
    key = *k;
    if (cfg.Mode == "relay" || cfg.Mode == "both") {
      // A room id or token given in the configuration wins; the state folder's secret is used only
      // when it is empty. Direct mode skips both.
      if (cfg.Room.empty()) {
        auto r = security::ensureSecret(state_dir, "roomid", 18);
        if (!r) return base::Fail(r.error().wrap("room id"));
        cfg.Room = *r;
      }
      if (cfg.RoomToken.empty()) {
        auto r = security::ensureSecret(state_dir, "roomtoken", 18);
        if (!r) return base::Fail(r.error().wrap("room token"));
        cfg.RoomToken = *r;
      }
    }
    printStartupPairing(cfg, Version(), key, cfg.Room, cfg.RoomToken, SystemAddresses(), std::cout, std::cerr);
    if (cfg.Mode == "relay" || cfg.Mode == "both") {
      // Only the resolved address is wanted here, so anything written to this stream is dropped.
      std::ostringstream quiet;
      RelayAddress ra = resolveRelayAdvertise(cfg, SystemAddresses(), quiet);
      startPinLoop(serving, cfg, relayPairingString(cfg, ra, key, cfg.Room, cfg.RoomToken, security::PrimaryIP()));
    }
  }
  return key;
}

}  // namespace zvt::cli
