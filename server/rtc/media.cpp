#include "server/rtc/media.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/workers.hpp"
#include "fmt/format.h"
#include "server/rtc/bwe.hpp"
#include "server/rtc/feedback.hpp"
#include "server/rtc/peer.hpp"
#include "server/rtc/sdputil.hpp"

namespace zvt::rtc {

namespace {

// A track the program writes whole encoded frames or packets to; the payloader behind it
// cuts them into RTP. Writing is safe from any thread.
struct sampleTrack {
  sampleTrack(GstElement* s, bool paced) : src(GST_ELEMENT(gst_object_ref(s))), paced(paced) {}
  ~sampleTrack() { gst_object_unref(src); }
  void write(std::string_view data, std::chrono::nanoseconds d) {
    GstBuffer* b = gst_buffer_new_memdup(data.data(), data.size());
    GST_BUFFER_DURATION(b) = GstClockTime(d.count());
    if (paced) stamp(b, d);
    (void)gst_app_src_push_buffer(GST_APP_SRC(src), b);  // a closed connection refuses it; nothing to do
  }
  // Audio packets follow each other by their durations, so the RTP timestamps step by the
  // samples each holds, not by when the capture thread got to push them. A stream more than
  // 200 ms off the clock (a pause in the sound, a new capture) starts again from now.
  void stamp(GstBuffer* b, std::chrono::nanoseconds d) {
    GstClock* clock = gst_element_get_clock(src);
    if (clock == nullptr) return;
    const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(src);
    gst_object_unref(clock);
    constexpr GstClockTime kSlack = 200 * GST_MSECOND;
    std::lock_guard lk(mu);
    if (!GST_CLOCK_TIME_IS_VALID(next) || now > next + kSlack || next > now + kSlack) next = now;
    GST_BUFFER_PTS(b) = next;
    next += GstClockTime(d.count());
  }
  GstElement* src;
  const bool paced;
  std::mutex mu;
  GstClockTime next = GST_CLOCK_TIME_NONE;  // guarded by mu
};

struct trackCodec {
  const char* kind;       // "video" or "audio"
  const char* srcCaps;    // what the backend writes
  const char* payloader;
  const char* encoding;   // the RTP encoding name
  int clockRate;
  const char* streamId;
};

const trackCodec kH264{"video", "video/x-h264,stream-format=byte-stream,alignment=au", "rtph264pay", "H264", 90000,
                      "quorrel-screen"};
const trackCodec kH265{"video", "video/x-h265,stream-format=byte-stream,alignment=au", "rtph265pay", "H265", 90000,
                      "quorrel-screen"};
const trackCodec kOpus{"audio", "audio/x-opus,rate=48000,channels=2,channel-mapping-family=0", "rtpopuspay", "OPUS",
                      48000, "quorrel-audio"};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The transport-wide feedback the sending session turns into an upstream event, as packets
// for the estimator.
std::vector<twccPacket> twccPackets(const GstStructure* s) {
  std::vector<twccPacket> out;
  const GValue* v = gst_structure_get_value(s, "packets");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (v == nullptr || !G_VALUE_HOLDS(v, g_value_array_get_type())) return out;
  auto* arr = static_cast<GValueArray*>(g_value_get_boxed(v));
  for (guint i = 0; arr != nullptr && i < arr->n_values; ++i) {
    const GValue* e = g_value_array_get_nth(arr, i);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!GST_VALUE_HOLDS_STRUCTURE(e)) continue;
    const GstStructure* p = gst_value_get_structure(e);
    guint64 local = 0, remote = GST_CLOCK_TIME_NONE;
    guint size = 0;
    gboolean lost = FALSE;
    if (!gst_structure_get_uint64(p, "local-ts", &local) || !GST_CLOCK_TIME_IS_VALID(local)) continue;
    gst_structure_get_uint64(p, "remote-ts", &remote);
    gst_structure_get_uint(p, "size", &size);
    gst_structure_get_boolean(p, "lost", &lost);
    twccPacket t{int64_t(local), std::nullopt, size};
    if (!lost && GST_CLOCK_TIME_IS_VALID(remote)) t.arrivedNs = int64_t(remote);
    out.push_back(t);
  }
  return out;
}

int64_t monoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct media::state {
  const std::string id;
  GstElement* const pipe;
  GstElement* const wb;
  const std::shared_ptr<Desktop> desk;
  std::mutex& mu;
  std::vector<std::string> fedMids;        // sections a live track feeds; guarded by mu
  std::shared_ptr<sendEstimator> bwe;      // guarded by mu
  std::shared_ptr<rtcpQueue> rtcp;         // the key-frame watcher's input; guarded by mu
  // Only the signalling side (one offer at a time) touches these.
  std::shared_ptr<sampleTrack> video, audio;
  std::string videoMid, audioMid;
  std::set<guint> hooked;  // RTP sessions whose RTCP is read
};

media::media(std::string id, GstElement* pipe, GstElement* wb, std::shared_ptr<Desktop> desk, std::mutex& mu)
    : st_(new state{std::move(id), pipe, wb, std::move(desk), mu, {}, {}, {}, {}, {}, {}, {}, {}}) {}

media::~media() { shutdown(); }

namespace {

template <class T>
void dropBox(gpointer ud, GClosure*) {
  delete static_cast<T*>(ud);
}

}  // namespace

void media::installEstimator() {
  using box = std::weak_ptr<state>;
  auto onAux = +[](GstElement*, GstWebRTCDTLSTransport*, gpointer ud) -> GstElement* {
    auto st = static_cast<box*>(ud)->lock();
    if (!st) return nullptr;
    auto& t = peerTuning();
    auto est = std::make_shared<sendEstimator>(t.bweStart, t.bweMin, t.bweMax);
    {
      std::lock_guard lk(st->mu);
      st->bwe = est;
    }
    // Packets pass straight through; the session's feedback comes back up through it.
    GstElement* el = gst_element_factory_make("identity", nullptr);
    if (el == nullptr) return nullptr;
    GstPad* src = gst_element_get_static_pad(el, "src");
    gst_pad_add_probe(
        src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        +[](GstPad*, GstPadProbeInfo* info, gpointer ud) -> GstPadProbeReturn {
          GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
          const GstStructure* s = GST_EVENT_TYPE(ev) == GST_EVENT_CUSTOM_UPSTREAM ? gst_event_get_structure(ev) : nullptr;
          if (s != nullptr && gst_structure_has_name(s, "RTPTWCCPackets"))
            (*static_cast<std::shared_ptr<sendEstimator>*>(ud))->OnFeedback(twccPackets(s), monoNs());
          return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<sendEstimator>(est), +[](gpointer p) { delete static_cast<std::shared_ptr<sendEstimator>*>(p); });
    gst_object_unref(src);
    return el;
  };
  g_signal_connect_data(st_->wb, "request-aux-sender", G_CALLBACK(onAux), new box(st_), dropBox<box>, GConnectFlags(0));
}

namespace {

base::Result<std::shared_ptr<sampleTrack>> addTrack(GstElement* pipe, GstElement* wb, const trackCodec& codec,
                                                    const offerSection& sec) {
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make(codec.payloader, nullptr);
  if (src == nullptr || pay == nullptr) {
    if (src) gst_object_unref(src);
    if (pay) gst_object_unref(pay);
    return base::Failf("{} track: {} is not available", codec.kind, codec.payloader);
  }
  GstCaps* caps = gst_caps_from_string(codec.srcCaps);
  // Never blocks a capture thread: when the path stalls, the oldest frames give way.
  const bool paced = std::string_view(codec.kind) == "audio";
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", !paced, "caps", caps, "max-bytes",
               guint64(8 << 20), "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
  gst_caps_unref(caps);
  g_object_set(pay, "pt", guint(sec.payload), "mtu", guint(1200), nullptr);
  if (std::string_view(codec.kind) == "video") g_object_set(pay, "config-interval", -1, "aggregate-mode", 1, nullptr);
  std::string rtp = fmt::format("application/x-rtp,media={},encoding-name={},payload={},clock-rate={}", codec.kind,
                                codec.encoding, sec.payload, codec.clockRate);
  if (sec.twccExt > 0) {
    if (GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(std::string(kTWCCURI).c_str())) {
      gst_rtp_header_extension_set_id(ext, guint(sec.twccExt));
      g_signal_emit_by_name(pay, "add-extension", ext);
      gst_object_unref(ext);
      rtp += fmt::format(",extmap-{}=(string){}", sec.twccExt, kTWCCURI);
    }
  }
  gst_bin_add_many(GST_BIN(pipe), src, pay, nullptr);
  auto track = std::make_shared<sampleTrack>(src, paced);
  auto undo = [&] {
    gst_element_set_state(src, GST_STATE_NULL);
    gst_element_set_state(pay, GST_STATE_NULL);
    gst_bin_remove_many(GST_BIN(pipe), src, pay, nullptr);
  };
  if (!gst_element_link(src, pay)) {
    undo();
    return base::Failf("{} track: link", codec.kind);
  }
  GstCaps* prefs = gst_caps_from_string(rtp.c_str());
  GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(wb), "sink_%u");
  GstPad* sink = templ ? gst_element_request_pad(wb, templ, nullptr, prefs) : nullptr;
  if (sink == nullptr) {
    gst_caps_unref(prefs);
    undo();
    return base::Failf("add {} track: the connection refuses it", codec.kind);
  }
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid")) g_object_set(sink, "msid", codec.streamId, nullptr);
  // The answer carries what the transceiver prefers, header extensions included.
  GstWebRTCRTPTransceiver* tr = nullptr;
  g_object_get(sink, "transceiver", &tr, nullptr);
  if (tr != nullptr) {
    g_object_set(tr, "codec-preferences", prefs, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    gst_object_unref(tr);
  }
  gst_caps_unref(prefs);
  GstPad* out = gst_element_get_static_pad(pay, "src");
  GstPadLinkReturn linked = gst_pad_link(out, sink);
  gst_object_unref(out);
  gst_object_unref(sink);
  if (linked != GST_PAD_LINK_OK) {
    undo();
    return base::Failf("add {} track: link ({})", codec.kind, int(linked));
  }
  gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(src);
  return track;
}

}  // namespace

base::Status media::startDesktop(const std::string& sdp, StopFn& stopCap) {
  auto& st = *st_;
  auto codecs = st.desk->Codecs();
  bool h265 = offerPrefersH265(sdp) &&
              std::any_of(codecs.begin(), codecs.end(), [](const std::string& c) { return iequals(c, "h265"); });
  bool audio = sdp.find("m=audio") != std::string::npos;
  st.desk->Prepare(h265 ? "h265" : "h264", audio);

  // A track made by an earlier, failed start is used again: its section is already taken.
  if (!st.video) {
    const trackCodec& codec = h265 ? kH265 : kH264;
    auto sec = findOfferSection(sdp, "video", codec.encoding);
    if (!sec || sec->payload < 0) return base::Failf("add video track: the offer has no {} video", codec.encoding);
    auto t = addTrack(st.pipe, st.wb, codec, *sec);
    if (!t) return base::Fail(t.error());
    st.video = *t;
    st.videoMid = sec->mid;
    auto q = std::make_shared<rtcpQueue>();
    {
      std::lock_guard lk(st.mu);
      st.rtcp = q;
    }
    // The key-frame watcher: requests and loss reports reach the backend off the stack's threads.
    if (!base::try_go([q, desk = st.desk] {
          while (auto p = q->pop()) applyRTCP(*p, *desk);
        }))
      return base::Failf("no thread for the stream's key-frame watcher");
  }
  if (audio && !st.audio) {
    // Without audio the stream goes on: nothing is reported.
    if (auto sec = findOfferSection(sdp, "audio", "OPUS"); sec && sec->payload >= 0) {
      if (auto t = addTrack(st.pipe, st.wb, kOpus, *sec)) {
        st.audio = *t;
        st.audioMid = sec->mid;
      }
    }
  }
  auto audioTrack = audio ? st.audio : nullptr;
  auto setFed = [&](bool videoFed) {
    std::lock_guard lk(st.mu);
    st.fedMids.clear();
    if (videoFed) st.fedMids.push_back(st.videoMid);
    if (audioTrack) st.fedMids.push_back(st.audioMid);
  };

  auto stop = st.desk->StartCapture(st.id, [v = st.video](std::string_view d, std::chrono::nanoseconds n) { v->write(d, n); });
  if (!stop) {
    setFed(false);  // the dead video section is refused in the answer
    return base::Fail(stop.error());
  }
  setFed(true);
  if (audioTrack) st.desk->StartAudio([audioTrack](std::string_view d, std::chrono::nanoseconds n) { audioTrack->write(d, n); });

  auto sig = std::make_shared<stopSignal>();
  {
    std::lock_guard lk(st.mu);
    stopCap = [sig, s = *stop] {
      sig->raise();
      if (s) s();
    };
  }
  std::weak_ptr<state> weak = st_;
  auto target = [weak]() -> std::optional<int64_t> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    std::shared_ptr<sendEstimator> e;
    {
      std::lock_guard lk(s->mu);
      e = s->bwe;
    }
    if (!e) return std::nullopt;
    return e->TargetBitrate();
  };
  if (!base::try_go([sig, target, desk = st.desk] { watchBandwidth(sig, target, desk, peerTuning().bandwidthEvery); }))
    return base::Failf("no thread for the stream's bandwidth watch");
  return base::Ok();
}

void media::afterAnswer() {
  auto& st = *st_;
  {
    std::lock_guard lk(st.mu);
    if (!st.rtcp) return;
  }
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(st.wb), "rtpbin");
  if (rtpbin == nullptr) return;
  using box = std::weak_ptr<state>;
  auto onRTCP = +[](GObject*, GstBuffer* buf, gpointer ud) {
    auto s = static_cast<box*>(ud)->lock();
    if (!s) return;
    std::shared_ptr<rtcpQueue> q;
    {
      std::lock_guard lk(s->mu);
      q = s->rtcp;
    }
    GstMapInfo m;
    if (!q || !gst_buffer_map(buf, &m, GST_MAP_READ)) return;
    q->push(std::string(reinterpret_cast<const char*>(m.data), m.size));
    gst_buffer_unmap(buf, &m);
  };
  // With one bundle every section shares a session; without, each has its own.
  for (guint id = 0; id < 16; ++id) {
    if (st.hooked.contains(id)) continue;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
    if (session == nullptr) continue;
    g_signal_connect_data(session, "on-receiving-rtcp", G_CALLBACK(onRTCP), new box(st_), dropBox<box>,
                          GConnectFlags(0));
    st.hooked.insert(id);
    g_object_unref(session);
  }
  gst_object_unref(rtpbin);
}

void media::shutdown() {
  std::shared_ptr<rtcpQueue> q;
  {
    std::lock_guard lk(st_->mu);
    q = std::move(st_->rtcp);
    st_->rtcp = nullptr;
  }
  if (q) q->close();
}

std::vector<std::string> media::rejectUnfedMedia(GstSDPMessage* answer) {
  std::vector<std::string> fed;
  {
    std::lock_guard lk(st_->mu);
    fed = st_->fedMids;
  }
  std::vector<std::string> rejected;
  for (guint i = 0; i < gst_sdp_message_medias_len(answer); ++i) {
    auto* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, i));
    std::string kind = gst_sdp_media_get_media(m) ? gst_sdp_media_get_media(m) : "";
    if (kind != "audio" && kind != "video") continue;
    const char* mid = gst_sdp_media_get_attribute_val(m, "mid");
    std::string smid = mid ? mid : "";
    if (std::find(fed.begin(), fed.end(), smid) != fed.end()) continue;
    gst_sdp_media_set_port_info(m, 0, 1);
    // A refused section sends nothing: no direction but inactive, no sources.
    for (guint a = gst_sdp_media_attributes_len(m); a-- > 0;) {
      std::string key = gst_sdp_media_get_attribute(m, a)->key;
      if (key == "sendonly" || key == "sendrecv" || key == "recvonly" || key == "inactive" || key == "ssrc" ||
          key == "ssrc-group" || key == "msid")
        gst_sdp_media_remove_attribute(m, a);
    }
    gst_sdp_media_add_attribute(m, "inactive", "");
    rejected.push_back(smid);
  }
  if (rejected.empty()) return rejected;
  // A rejected section leaves the bundle group.
  for (guint i = 0; i < gst_sdp_message_attributes_len(answer); ++i) {
    const GstSDPAttribute* a = gst_sdp_message_get_attribute(answer, i);
    if (a->key == nullptr || std::string(a->key) != "group" || a->value == nullptr) continue;
    std::string v = a->value;
    if (!v.starts_with("BUNDLE")) continue;
    std::string out = "BUNDLE";
    size_t pos = 6;
    while (pos < v.size()) {
      while (pos < v.size() && v[pos] == ' ') ++pos;
      size_t end = v.find(' ', pos);
      if (end == std::string::npos) end = v.size();
      std::string mid = v.substr(pos, end - pos);
      if (!mid.empty() && std::find(rejected.begin(), rejected.end(), mid) == rejected.end()) out += " " + mid;
      pos = end;
    }
    GstSDPAttribute na;
    gst_sdp_attribute_set(&na, "group", out.c_str());
    gst_sdp_message_replace_attribute(answer, i, &na);
  }
  return rejected;
}

}  // namespace zvt::rtc
