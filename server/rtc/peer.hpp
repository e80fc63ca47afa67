// One WebRTC peer connection of one client session. The client offers, the server answers;
// a `ctrl` data channel carries the sealed protocol, `input` and the video and audio tracks
// serve the remote desktop, and every other channel moves files.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/protocol/records.hpp"
#include "server/rtc/desktop.hpp"
#include "server/rtc/netprobe.hpp"
#include "server/transport/datachannel.hpp"

namespace zvt::rtc {

using PathResolver = std::function<base::Result<std::string>(const std::string&)>;

struct Resolvers {
  PathResolver Read;   // a path a client may download; may be empty
  PathResolver Write;  // a folder a client may upload into; may be empty
  std::function<void(std::shared_ptr<transport::DataChannel>)> Control;  // takes `ctrl`; may be empty
  std::shared_ptr<rtc::Desktop> Desktop;                                 // may be empty
  // Records a stored upload in its folder's ledger; may be empty.
  std::function<void(const std::string& folder, const std::string& name)> NoteUpload;
  std::string Locale;  // the client's, for the texts its channels are sent
};

using SignalSender = std::function<void(const protocol::RTCSignal&)>;

// What a session holds of a peer.
class SignalPeer {
 public:
  virtual ~SignalPeer() = default;
  virtual base::Status HandleSignal(const protocol::RTCSignal& sig) = 0;
  virtual bool EverConnected() = 0;
  virtual base::Status Close() = 0;
};

struct PeerTuning {
  // The send-side estimator: start, floor and ceiling in bits per second.
  int64_t bweStart = 12'000'000;
  int64_t bweMin = 1'000'000;
  int64_t bweMax = 60'000'000;
  std::chrono::milliseconds bandwidthEvery{1000};
  // Tests give the ICE settings here instead of inspecting the machine.
  std::function<iceSettings()> settings;
};
PeerTuning& peerTuning();

base::Result<std::shared_ptr<SignalPeer>> NewPeer(const std::string& id, const std::vector<protocol::ICEServer>& ice,
                                                  SignalSender sendSig, Resolvers res);

}  // namespace zvt::rtc
