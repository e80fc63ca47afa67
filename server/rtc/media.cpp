#include "server/rtc/media.hpp"

#include <algorithm>
#include <vector>

namespace zvt::rtc {

struct media::state {
  std::string id;
  GstElement* pipe;
  GstElement* wb;
  std::shared_ptr<Desktop> desk;
  std::mutex& mu;
  std::vector<std::string> fedMids;  // sections a live track feeds; guarded by mu
};

media::media(std::string id, GstElement* pipe, GstElement* wb, std::shared_ptr<Desktop> desk, std::mutex& mu)
    : st_(new state{std::move(id), pipe, wb, std::move(desk), mu, {}}) {}

media::~media() = default;

base::Status media::startDesktop(const std::string&, StopFn&) {
  return base::Failf("desktop media tracks are not available on this build");
}

void media::afterRemote() {}

void media::rejectUnfedMedia(GstSDPMessage* answer) {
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
    rejected.push_back(smid);
  }
  if (rejected.empty()) return;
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
}

}  // namespace zvt::rtc
