#include "server/rtc/peer.hpp"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <gst/webrtc/nice/nice.h>
#include <nice/agent.h>

#include <atomic>
#include <thread>

#include "base/log.hpp"
#include "base/workers.hpp"
#include "server/rtc/filexfer.hpp"
#include "server/rtc/gst_channel.hpp"
#include "server/rtc/media.hpp"
#include "server/rtc/module.hpp"
#include "server/rtc/sdputil.hpp"

namespace zvt::rtc {

namespace {

void gstInit() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Runs one promise-based webrtcbin action and waits for its reply, which stays owned by the
// promise; the action runs on webrtcbin's own thread, never this one's.
struct promiseWait {
  GstPromise* p = gst_promise_new();
  ~promiseWait() { gst_promise_unref(p); }
  const GstStructure* wait() {
    if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return nullptr;
    return gst_promise_get_reply(p);
  }
};


std::string replyError(const GstStructure* r, const char* what) {
  if (r == nullptr) return "";
  if (!gst_structure_has_field(r, "error")) return "";
  GError* e = nullptr;
  gst_structure_get(r, "error", G_TYPE_ERROR, &e, nullptr);
  std::string m = std::string(what) + ": " + (e ? e->message : "failed");
  g_clear_error(&e);
  return m;
}

struct pendingCand {
  std::string line;
  std::string mid;
  std::optional<int64_t> index;
};

class Peer final : public SignalPeer, public std::enable_shared_from_this<Peer> {
 public:
  Peer(std::string id, SignalSender send, Resolvers res) : id_(std::move(id)), res_(std::move(res)), sendSig_(std::move(send)) {}
  ~Peer() override;

  base::Status init(const std::vector<protocol::ICEServer>& ice);
  base::Status HandleSignal(const protocol::RTCSignal& sig) override;
  bool EverConnected() override {
    std::lock_guard lk(mu_);
    return connected_;
  }
  base::Status Close() override;

  // Stack callbacks.
  void onCandidate(guint mline, const char* cand);
  void onDataChannel(GstWebRTCDataChannel* ch);
  void onState();

 private:
  base::Status handleOffer(const protocol::RTCSignal& sig);
  void addCandidate(const pendingCand& c);
  void reportPath();

  const std::string id_;
  GstElement* pipe_ = nullptr;
  GstElement* wb_ = nullptr;
  const Resolvers res_;
  const SignalSender sendSig_;
  std::unique_ptr<media> media_;

  std::mutex mu_;
  bool remoteSet_ = false;                  // guarded by mu_
  std::vector<pendingCand> pending_;        // guarded by mu_
  StopFn stopCap_;                          // guarded by mu_
  std::map<std::string, int> remoteCand_;   // guarded by mu_
  bool connected_ = false;                  // guarded by mu_
  std::vector<std::string> mids_;           // guarded by mu_
  std::vector<std::shared_ptr<transport::DataChannel>> channels_;  // kept for the peer's life; mu_
  std::vector<std::shared_ptr<InputChannel>> inputs_;               // told of the peer's end; mu_
};

using WeakPeer = std::weak_ptr<Peer>;
void dropWeak(gpointer ud, GClosure*) { delete static_cast<WeakPeer*>(ud); }
std::shared_ptr<Peer> peerOf(gpointer ud) { return static_cast<WeakPeer*>(ud)->lock(); }

void onIceCandidate(GstElement*, guint mline, gchar* cand, gpointer ud) {
  if (auto p = peerOf(ud)) p->onCandidate(mline, cand);
}
void onDataChannelCb(GstElement*, GstWebRTCDataChannel* ch, gpointer ud) {
  if (auto p = peerOf(ud)) p->onDataChannel(ch);
}
void onStateCb(GstElement*, GParamSpec*, gpointer ud) {
  if (auto p = peerOf(ud)) p->onState();
}

// The stack leaves loopback out; on a machine (or namespace) with nothing else, local peers
// could then never connect, so loopback is gathered on instead.
iceSettings loopbackWhenAlone(iceSettings s) {
  if (s.custom) return s;
  for (const auto& a : listInterfaces())
    if (a.up && !a.loopback) return s;
  return iceSettings{true, {"127.0.0.1"}, false};
}

void applySettings(GstElement* wb, iceSettings s) {
  s = loopbackWhenAlone(std::move(s));
  if (!s.custom) return;
  GObject* ice = nullptr;
  g_object_get(wb, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  NiceAgent* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
  if (agent != nullptr) {
    // Gathering uses only the addresses added here.
    for (const auto& a : s.localAddrs) {
      NiceAddress na;
      nice_address_init(&na);
      if (nice_address_set_from_string(&na, a.c_str())) nice_agent_add_local_address(agent, &na);
    }
    g_object_unref(agent);
  }
  g_object_unref(ice);
}

}  // namespace

base::Status Peer::init(const std::vector<protocol::ICEServer>& ice) {
  gstInit();
  pipe_ = gst_pipeline_new(nullptr);
  wb_ = gst_element_factory_make("webrtcbin", nullptr);
  if (pipe_ == nullptr || wb_ == nullptr) {
    if (wb_) gst_object_unref(wb_);
    wb_ = nullptr;
    return base::Failf("webrtcbin is not available");
  }
  gst_bin_add(GST_BIN(pipe_), wb_);
  g_object_set(wb_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  auto sice = toStackICE(ice);
  if (!sice.stun.empty()) g_object_set(wb_, "stun-server", sice.stun.c_str(), nullptr);
  for (const auto& t : sice.turn) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(wb_, "add-turn-server", t.c_str(), &ok);
  }
  applySettings(wb_, peerTuning().settings ? peerTuning().settings() : settingEngine());

  media_ = std::make_unique<media>(id_, pipe_, wb_, res_.Desktop, mu_);
  media_->installEstimator();
  auto weak = [this] { return new WeakPeer(weak_from_this()); };
  g_signal_connect_data(wb_, "on-ice-candidate", G_CALLBACK(onIceCandidate), weak(), dropWeak, GConnectFlags(0));
  g_signal_connect_data(wb_, "on-data-channel", G_CALLBACK(onDataChannelCb), weak(), dropWeak, GConnectFlags(0));
  g_signal_connect_data(wb_, "notify::connection-state", G_CALLBACK(onStateCb), weak(), dropWeak, GConnectFlags(0));
  if (gst_element_set_state(pipe_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return base::Failf("webrtcbin does not start");
  return base::Ok();
}

Peer::~Peer() {
  // A peer let go without Close still gives its capture back.
  StopFn stop;
  std::vector<std::shared_ptr<InputChannel>> inputs;
  {
    std::lock_guard lk(mu_);
    stop = std::move(stopCap_);
    inputs.swap(inputs_);
  }
  if (stop) stop();
  for (auto& in : inputs) res_.Desktop->OnInputClose(in);
  media_.reset();
  if (pipe_ == nullptr) return;
  // The last holder may be one of the stack's own threads, which must not tear it down.
  base::go([pipe = pipe_] {
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(pipe);
  });
}

void Peer::onCandidate(guint mline, const char* cand) {
  if (cand == nullptr || *cand == '\0') return;  // end of gathering: nothing is sent
  protocol::RTCSignal s;
  s.session = id_;
  s.kind = "candidate";
  s.candidate = cand;
  {
    std::lock_guard lk(mu_);
    if (mline < mids_.size()) s.sdpMid = mids_[mline];
  }
  s.sdpMLineIndex = mline;
  sendSig_(s);
}

void Peer::onDataChannel(GstWebRTCDataChannel* ch) {
  auto dc = std::make_shared<gstChannel>(ch);
  {
    std::lock_guard lk(mu_);
    channels_.push_back(dc);
  }
  std::string label = dc->Label();
  // Closing from the stack's own thread could wait on that thread; it is done aside.
  auto closeAside = [dc] { base::go([dc] { (void)dc->Close(); }); };
  if (label == "ctrl") {
    if (res_.Control) res_.Control(dc);
    else closeAside();
  } else if (label == "input") {
    if (!res_.Desktop) return closeAside();
    auto desk = res_.Desktop;
    static std::atomic<uint64_t> lastInput{0};
    std::weak_ptr<gstChannel> wdc = dc;
    auto in = std::make_shared<InputChannel>();
    in->peer = id_;
    in->id = ++lastInput;
    in->locale = res_.Locale;
    in->send = [wdc](std::string_view m) -> base::Status {
      auto d = wdc.lock();
      if (!d) return base::Failf("data channel closed");
      return d->SendText(m);
    };
    in->close = [wdc] {
      if (auto d = wdc.lock()) base::go([d] { (void)d->Close(); });
    };
    dc->OnMessage([desk, in](std::string data, bool) { desk->HandleInput(in, data); });
    // Keys and buttons this channel holds down are let go when it closes.
    dc->OnClose([desk, in] { desk->OnInputClose(in); });
    {
      std::lock_guard lk(mu_);
      inputs_.push_back(in);
    }
    // The open event may fire while the state is read below: the channel opens once.
    auto once = std::make_shared<std::once_flag>();
    auto opened = [desk, in, once] { std::call_once(*once, [&] { desk->OnInputOpen(in); }); };
    dc->OnOpen(opened);
    if (dc->ReadyState() == transport::DataChannel::State::kOpen) opened();
  } else {
    ServeFileChannel(dc, id_, res_);
  }
}

void Peer::onState() {
  GstWebRTCPeerConnectionState st{};
  g_object_get(wb_, "connection-state", &st, nullptr);
  auto self = shared_from_this();
  if (st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    {
      std::lock_guard lk(mu_);
      connected_ = true;
    }
    // Asking the stack for its statistics waits on the stack, so not on its thread.
    base::go([self] { self->reportPath(); });
  } else if (st == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || st == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    base::go([self] { (void)self->Close(); });
  }
}

void Peer::reportPath() {
  // The selected pair, by way of the SCTP transport's DTLS and ICE transports.
  std::string lt, rt;
  GObject *sctp = nullptr, *dtls = nullptr, *icet = nullptr, *ice = nullptr;
  g_object_get(wb_, "sctp-transport", &sctp, "ice-agent", &ice, nullptr);
  if (sctp) g_object_get(sctp, "transport", &dtls, nullptr);
  if (dtls) g_object_get(dtls, "transport", &icet, nullptr);
  if (icet && ice && GST_IS_WEBRTC_NICE_TRANSPORT(icet)) {
    auto* stream = GST_WEBRTC_NICE_TRANSPORT(icet)->stream;
    GstWebRTCICECandidateStats *l = nullptr, *r = nullptr;
    if (stream && gst_webrtc_ice_get_selected_pair(GST_WEBRTC_ICE(ice), GST_WEBRTC_ICE_STREAM(stream), &l, &r)) {
      if (l && r && l->type && r->type) lt = l->type, rt = r->type;
    }
    if (l) gst_webrtc_ice_candidate_stats_free(l);
    if (r) gst_webrtc_ice_candidate_stats_free(r);
  }
  for (GObject* o : {sctp, dtls, icet, ice})
    if (o) g_object_unref(o);
  if (lt.empty() || rt.empty()) return;
  std::string path = (lt == "relay" || rt == "relay") ? "TURN" : "direct";
  std::string summary;
  bool holds;
  {
    std::lock_guard lk(mu_);
    summary = candidateSummary(remoteCand_);
    holds = static_cast<bool>(stopCap_);
  }
  base::logf("rtc: p2p connected session={} path={} (local={} remote={}) phone offered: {}", logSafe(id_), path, lt,
             rt, summary);
  if (res_.Desktop && holds) {
    if (path == "TURN") {
      base::logf("rtc: desktop session={} is on the TURN relay, not peer-to-peer — it stays there until this session ends",
                 logSafe(id_));
      res_.Desktop->OnPath("relay");
    } else {
      res_.Desktop->OnPath("direct");
    }
  }
}

base::Status Peer::HandleSignal(const protocol::RTCSignal& sig) {
  if (sig.kind == "offer") return handleOffer(sig);
  if (sig.kind == "candidate") {
    pendingCand c{sig.candidate, sig.sdpMid, sig.sdpMLineIndex};
    {
      std::lock_guard lk(mu_);
      if (!remoteSet_) {
        pending_.push_back(std::move(c));
        return base::Ok();
      }
      remoteCand_[candidateType(c.line)]++;
    }
    addCandidate(c);
    return base::Ok();
  }
  if (sig.kind == "bye") return Close();
  return base::Ok();
}

void Peer::addCandidate(const pendingCand& c) {
  std::vector<std::string> mids;
  {
    std::lock_guard lk(mu_);
    mids = mids_;
  }
  // webrtcbin places a candidate by its m-line; one given only by media id is found through
  // the offer, and one with neither belongs to the bundle's first section.
  unsigned mline = mlineOf(mids, c.mid, c.index).value_or(0);
  g_signal_emit_by_name(wb_, "add-ice-candidate", mline, c.line.c_str());
}

base::Status Peer::handleOffer(const protocol::RTCSignal& sig) {
  bool desktopOffer = res_.Desktop && sig.sdp.find("m=video") != std::string::npos;
  bool deskFailed = false;
  if (desktopOffer) {
    bool holds;
    {
      std::lock_guard lk(mu_);
      holds = static_cast<bool>(stopCap_);
    }
    if (!holds) {
      auto st = media_->startDesktop(sig.sdp, stopCap_);
      if (!st) {
        base::logf("rtc: desktop start session={}: {}", logSafe(id_), st.error().message());
        deskFailed = true;
      }
    }
  }

  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(sig.sdp.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr)
    return base::Failf("set remote description: unparsable offer");
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  {
    std::lock_guard lk(mu_);
    mids_ = sdpMids(sig.sdp);
  }
  {
    promiseWait pw;
    g_signal_emit_by_name(wb_, "set-remote-description", offer, pw.p);
    auto e = replyError(pw.wait(), "set remote description");
    gst_webrtc_session_description_free(offer);
    if (!e.empty()) return base::Failf("{}", e);
  }

  GstWebRTCSessionDescription* answer = nullptr;
  {
    promiseWait pw;
    g_signal_emit_by_name(wb_, "create-answer", nullptr, pw.p);
    const GstStructure* r = pw.wait();
    if (auto e = replyError(r, "create answer"); !e.empty()) return base::Failf("{}", e);
    if (r == nullptr || !gst_structure_get(r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr) ||
        answer == nullptr)
      return base::Failf("create answer: no answer");
  }
  // The stack keeps its own answer whole (it cannot lose the first section of its bundle);
  // the client is told the unfed sections are refused, and nothing is ever sent on them.
  GstSDPMessage* wire = answer->sdp;
  if (deskFailed) {
    gst_sdp_message_copy(answer->sdp, &wire);
    (void)media_->rejectUnfedMedia(wire);
  }
  {
    promiseWait pw;
    g_signal_emit_by_name(wb_, "set-local-description", answer, pw.p);
    auto e = replyError(pw.wait(), "set local description");
    if (!e.empty()) {
      if (wire != answer->sdp) gst_sdp_message_free(wire);
      gst_webrtc_session_description_free(answer);
      return base::Failf("{}", e);
    }
  }
  media_->afterAnswer();
  gchar* text = gst_sdp_message_as_text(wire);
  std::string answerSDP = text ? text : "";
  g_free(text);
  if (wire != answer->sdp) gst_sdp_message_free(wire);
  gst_webrtc_session_description_free(answer);

  std::vector<pendingCand> queued;
  {
    std::lock_guard lk(mu_);
    remoteSet_ = true;
    queued.swap(pending_);
  }
  for (const auto& c : queued) addCandidate(c);

  protocol::RTCSignal a;
  a.session = id_;
  a.kind = "answer";
  a.sdp = std::move(answerSDP);
  sendSig_(a);
  return base::Ok();
}

base::Status Peer::Close() {
  StopFn stop;
  std::vector<std::shared_ptr<InputChannel>> inputs;
  {
    std::lock_guard lk(mu_);
    stop = std::move(stopCap_);
    stopCap_ = nullptr;
    inputs.swap(inputs_);
  }
  if (stop) stop();
  // A bye or a lost connection may close no channel on the way: the desktop hears of it here.
  for (auto& in : inputs) res_.Desktop->OnInputClose(in);
  if (media_) media_->shutdown();
  if (pipe_ != nullptr && gst_element_set_state(pipe_, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    return base::Failf("close peer connection");
  return base::Ok();
}

namespace {

base::Result<std::shared_ptr<SignalPeer>> newPeer(const std::string& id, const std::vector<protocol::ICEServer>& ice,
                                                  SignalSender sendSig, Resolvers res) {
  auto p = std::make_shared<Peer>(id, std::move(sendSig), std::move(res));
  if (auto st = p->init(ice); !st) {
    (void)p->Close();
    return base::Fail(st.error().wrap("new peer"));
  }
  return std::shared_ptr<SignalPeer>(p);
}

}  // namespace

}  // namespace zvt::rtc

extern "C" const zvt::rtc::ModuleEntry* zvt_webrtc_module() {
  static const zvt::rtc::ModuleEntry e{zvt::rtc::kModuleAbi, sizeof(zvt::rtc::ModuleEntry), &zvt::rtc::newPeer};
  return &e;
}
