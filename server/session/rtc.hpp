// A session's WebRTC signalling: one peer per signal session id the client chooses, the ICE
// servers each new peer gets, and the peers' end with "bye" or with the session.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/protocol/records.hpp"
#include "server/rtc/peer.hpp"

namespace zvt::session {

// Set once at start-up, before serving, and read by every session.
struct RTCHooks {
  // Serves one opened `ctrl` channel as a sealed connection; empty without a pairing key.
  std::function<void(std::shared_ptr<transport::DataChannel>)> Control;
  std::shared_ptr<rtc::Desktop> Desktop;
  rtc::PathResolver Read;
  rtc::PathResolver Write;
  std::function<void(const std::string& folder, const std::string& name)> NoteUpload;
};
void SetRTCHooks(RTCHooks h);
const RTCHooks& rtcHooks();

// Makes the peers; tests replace it.
using PeerFactory = std::function<base::Result<std::shared_ptr<rtc::SignalPeer>>(
    const std::string& id, const std::vector<protocol::ICEServer>& ice, rtc::SignalSender send, rtc::Resolvers res)>;
PeerFactory& rtcPeerFactory();

inline constexpr size_t kMaxPeers = 8;

struct rtcState {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<rtc::SignalPeer>> peers;  // guarded by mu
  std::shared_ptr<rtc::SignalPeer> lastDesktop;                   // guarded by mu
};

// The STUN-only list of a hole-punch round: servers with a "stun:" address, keeping only those.
std::vector<protocol::ICEServer> stunOnly(const std::vector<protocol::ICEServer>& list);
// A client's own list keeps only STUN and TURN addresses.
std::vector<protocol::ICEServer> clientICE(const std::vector<protocol::ICEServer>& list);

}  // namespace zvt::session
