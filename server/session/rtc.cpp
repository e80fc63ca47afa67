/*
 * Routes a client's WebRTC signals to peers kept per session and keyed by the signal session id.
 * An offer with an unknown id creates a peer, later signals find it in the map, and "bye" or the
 * end of the session removes it. Desktop offers also choose between STUN alone and the full server
 * list, depending on how the last desktop attempt went. The process-wide hooks, factory and table
 * of desktop holders are shared by all sessions, and only the holder table has a lock of its own.
 */
#include "server/session/rtc.hpp"

#include "base/log.hpp"
#include "server/protocol/frames.hpp"
#include "server/rtc/sdputil.hpp"
#include "server/session/session.hpp"

namespace zvt::session {

using protocol::RTCSignal;
using rtc::logSafe;

namespace {

constexpr std::string_view kTooManyPeers = "这个连接上的 WebRTC 会话太多了，请关闭一些后再试";

RTCHooks& hooksCell() {
  // Never freed on purpose: no destructor runs at exit, so a session still ending then can go on
  // using it. The holder table and the factory below are kept the same way.
  static RTCHooks* h = new RTCHooks();
  return *h;
}

// Which client started the desktop peer of each signal session id, so that a late "bye" on
// another connection ends a capture only for the client that holds it.
struct holders {
  std::mutex mu;
  std::map<std::string, std::string> byId;  // guarded by mu
};
holders& desktopHolders() {
  static holders* h = new holders();
  return *h;
}

// A bare scheme does not count: "stun:" is refused, "stun:host" accepted. The comparison is
// case-sensitive.
bool hasScheme(const std::string& u, std::initializer_list<std::string_view> schemes) {
  for (auto s : schemes)
    if (u.starts_with(s) && u.size() > s.size()) return true;
  return false;
}

// Filters address by address and drops a server left with none. With only "stun:" allowed, a
// server listing "stun:a" and "turn:b" keeps "stun:a", and one listing only "turn:b" disappears.
std::vector<protocol::ICEServer> keepURLs(const std::vector<protocol::ICEServer>& list,
                                          std::initializer_list<std::string_view> schemes, bool keepCreds) {
  std::vector<protocol::ICEServer> out;
  for (const auto& s : list) {
    if (!s.urls) continue;
    std::vector<std::string> urls;
    for (const auto& u : *s.urls)
      if (hasScheme(u, schemes)) urls.push_back(u);
    if (urls.empty()) continue;
    protocol::ICEServer k;
    k.urls = std::move(urls);
    if (keepCreds) {
      k.username = s.username;
      k.credential = s.credential;
    }
    out.push_back(std::move(k));
  }
  return out;
}

}  // namespace

void SetRTCHooks(RTCHooks h) { hooksCell() = std::move(h); }
const RTCHooks& rtcHooks() { return hooksCell(); }

// Returned by reference so that a test can assign another factory.
PeerFactory& rtcPeerFactory() {
  static PeerFactory* f = new PeerFactory(rtc::NewPeer);
  return *f;
}

std::vector<protocol::ICEServer> stunOnly(const std::vector<protocol::ICEServer>& list) {
  return keepURLs(list, {"stun:"}, false);
}

std::vector<protocol::ICEServer> clientICE(const std::vector<protocol::ICEServer>& list) {
  return keepURLs(list, {"stun:", "turn:", "turns:"}, true);
}

// Finds or creates the peer under the lock, then hands it the signal with the lock released. A
// signal for an unknown peer that is not an offer creates nothing; at most, a "bye" releases a
// desktop capture begun on another connection.
void Session::handleRTCSignal(const ReplyFn& reply, const std::optional<RTCSignal>& signal) {
  if (!signal || signal->session.empty()) return;
  const RTCSignal& sig = *signal;
  // Not a description at all: no peer is made or kept for it.
  if (sig.kind == "offer" && !rtc::looksLikeSDP(sig.sdp)) {
    base::logf("rtc: offer of session {} refused: not a session description", logSafe(sig.session));
    return;
  }
  // The state is made on the first usable signal, so closeRTC finds a null pointer in a session
  // that never used WebRTC.
  std::call_once(rtcOnce, [this] { rtc_ = std::make_shared<rtcState>(); });
  const auto& hooks = rtcHooks();
  // For log lines only; the maps are keyed by the id exactly as the client sent it.
  std::string sid = logSafe(sig.session);

  std::shared_ptr<rtc::SignalPeer> peer;
  {
    // Held from the lookup until the new peer is stored, so two offers with the same id cannot
    // both create one and the count cannot pass the limit.
    std::unique_lock lk(rtc_->mu);
    auto it = rtc_->peers.find(sig.session);
    if (it != rtc_->peers.end()) peer = it->second;
    if (!peer && sig.kind != "offer") {
      lk.unlock();
      if (sig.kind == "bye" && hooks.Desktop) {
        // Only the client that started that capture may end it from here.
        bool same = false;
        {
          auto& h = desktopHolders();
          std::lock_guard hl(h.mu);
          auto hit = h.byId.find(sig.session);
          // An empty client id matches nobody, even where the capture was recorded under an empty
          // id.
          same = hit != h.byId.end() && !clientID.empty() && hit->second == clientID;
        }
        if (same && hooks.Desktop->ReleaseIfOwner(sig.session))
          base::logf("rtc: released desktop capture for stale session {} (bye arrived on another connection)", sid);
      }
      return;
    }
    if (!peer) {
      // Applies to new ids only: with 8 peers a ninth is refused, while a renewed offer for an
      // existing peer still goes through.
      if (rtc_->peers.size() >= kMaxPeers) {
        lk.unlock();
        base::logf("rtc: new peer {}: refused, the session already has {} peers", sid, kMaxPeers);
        reply(protocol::ErrorK("", "", std::string(kTooManyPeers)));
        return;
      }
      // The server's own list wins; the client's is used, filtered, only when that is empty.
      auto ice = mgr.ICEServers();
      if (ice.empty()) ice = clientICE(sig.ice);
      bool desktop = hooks.Desktop && sig.sdp.find("m=video") != std::string::npos;
      if (desktop && !ice.empty()) {
        // Alternates by outcome: the first attempt gets STUN only, the next one gets TURN too if
        // that never connected, and once an attempt has connected the following one starts with
        // STUN only again.
        if (!rtc_->lastDesktop || rtc_->lastDesktop->EverConnected()) {
          auto stun = stunOnly(ice);
          if (!stun.empty()) {
            ice = std::move(stun);
            base::logf(
                "rtc: desktop session={} — hole-punch round: withholding TURN on this side too, so connecting here "
                "proves a real peer-to-peer path",
                sid);
          } else {
            base::logf("rtc: desktop session={} — no STUN URL configured, keeping TURN for this round", sid);
          }
        } else {
          base::logf("rtc: desktop session={} — relay-fallback round: the previous attempt never connected, offering TURN",
                     sid);
        }
      }
      rtc::Resolvers res{hooks.Read, hooks.Write, hooks.Control, hooks.Desktop, hooks.NoteUpload, localeOf()};
      // Holds its own copy of `reply`, since the peer may send signals long after this call has
      // returned.
      rtc::SignalSender send = [reply](const RTCSignal& s) {
        protocol::Outbound f;
        f.type = "rtcSignal";
        f.rtc = s;
        reply(f);
      };
      auto made = rtcPeerFactory()(sig.session, ice, send, res);
      if (!made) {
        lk.unlock();
        base::logf("rtc: new peer {}: {}", sid, made.error().message());
        // The client hears why its offer goes unanswered (the module missing or refused).
        reply(protocol::ErrorK(sig.session, "", made.error().message()));
        return;
      }
      peer = *made;
      rtc_->peers[sig.session] = peer;
      if (desktop) {
        rtc_->lastDesktop = peer;
        auto& h = desktopHolders();
        std::lock_guard hl(h.mu);
        // Written while the session's lock is still held, so the order is session lock first, then
        // holder lock. The "bye" path above takes the holder lock only after releasing the
        // session's.
        h.byId[sig.session] = clientID;
      }
    }
  }

  // A signal the peer cannot handle is only logged, and the peer stays in the map.
  if (auto st = peer->HandleSignal(sig); !st)
    base::logf("rtc signal {}/{}: {}", sid, logSafe(sig.kind, 16), st.error().message());
  // Removed only after the peer has seen the "bye". `lastDesktop` may still point to it, which
  // lets the next desktop offer ask whether it ever connected.
  if (sig.kind == "bye") {
    std::lock_guard lk(rtc_->mu);
    rtc_->peers.erase(sig.session);
  }
}

void Session::closeRTC() {
  if (!rtc_) return;
  std::map<std::string, std::shared_ptr<rtc::SignalPeer>> peers;
  {
    std::lock_guard lk(rtc_->mu);
    // Swapping empties the shared map in one step, so each peer is closed from the local copy.
    peers.swap(rtc_->peers);
  }
  // Closed outside the lock: a peer's close stops its capture and waits on the stack.
  for (auto& [id, p] : peers) (void)p->Close();
}

}  // namespace zvt::session
