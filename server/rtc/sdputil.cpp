#include "server/rtc/sdputil.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/strings.hpp"
#include "fmt/format.h"

namespace zvt::rtc {

namespace {

std::vector<std::string_view> lines(std::string_view sdp) {
  std::vector<std::string_view> out = base::split(sdp, '\n');
  for (auto& l : out) l = base::trim_space(l);
  return out;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string escapeUserInfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

bool looksLikeSDP(std::string_view sdp) {
  bool first = true, media = false;
  for (size_t at = 0; at < sdp.size();) {
    size_t nl = sdp.find('\n', at);
    std::string_view line = sdp.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? sdp.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // Every line is "<letter>=<value>", the first "v=0".
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return false;
    if (first && line != "v=0") return false;
    first = false;
    media |= line[0] == 'm';
  }
  return media;
}

std::vector<std::string> sdpMids(std::string_view sdp) {
  std::vector<std::string> mids;
  for (auto l : lines(sdp)) {
    if (l.starts_with("m=")) mids.emplace_back();
    else if (l.starts_with("a=mid:") && !mids.empty() && mids.back().empty()) mids.back() = std::string(l.substr(6));
  }
  return mids;
}

std::optional<unsigned> mlineOf(const std::vector<std::string>& mids, const std::string& sdpMid,
                                std::optional<int64_t> idx) {
  if (idx) {
    if (*idx < 0 || *idx > 65535) return std::nullopt;
    return static_cast<unsigned>(*idx);
  }
  if (sdpMid.empty()) return std::nullopt;
  auto it = std::find(mids.begin(), mids.end(), sdpMid);
  if (it == mids.end()) return std::nullopt;
  return static_cast<unsigned>(it - mids.begin());
}

std::string candidateType(std::string_view line) {
  auto f = fields(line);
  if (f.size() < 8) return "?";
  for (size_t i = 0; i + 1 < f.size(); ++i)
    if (f[i] == "typ") return std::string(f[i + 1]);
  return "?";
}

std::string candidateSummary(const std::map<std::string, int>& counts) {
  if (counts.empty()) return "(none)";
  std::vector<std::string> parts;
  for (const auto& [t, n] : counts) parts.push_back(fmt::format("{}={}", t, n));
  return base::join(parts, " ");
}

bool offerPrefersH265(std::string_view sdp) {
  auto ls = lines(sdp);
  std::string pt;
  for (auto l : ls) {
    if (!l.starts_with("m=video ")) continue;
    auto f = fields(l);
    if (f.size() > 3) pt = std::string(f[3]);
    break;
  }
  if (pt.empty()) return false;
  std::string prefix = "a=rtpmap:" + pt + " ";
  for (auto l : ls) {
    if (!l.starts_with(prefix)) continue;
    std::string rest(l.substr(prefix.size()));
    for (auto& c : rest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return rest.size() >= 5 && rest.starts_with("H265/");
  }
  return false;
}

namespace {

// A decimal number no larger than `max`, or -1.
int smallNumber(std::string_view s, int max) {
  if (s.empty() || s.size() > 3 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  int n = std::atoi(std::string(s).c_str());
  return n <= max ? n : -1;
}

}  // namespace

std::optional<offerSection> findOfferSection(std::string_view sdp, std::string_view kind, std::string_view codec) {
  auto upper = [](std::string_view v) {
    std::string o(v);
    for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return o;
  };
  std::string want = upper(codec) + "/";
  std::optional<offerSection> out;
  std::vector<std::string> order;          // the section's payload types, as the m-line lists them
  std::map<std::string, bool> ofCodec;     // payload type -> maps to the codec
  std::map<std::string, bool> singleNAL;   // payload type -> packetization-mode=0 (or none given)
  bool in = false;
  for (auto l : lines(sdp)) {
    if (l.starts_with("m=")) {
      if (in) break;
      auto f = fields(l.substr(2));
      in = !out && !f.empty() && f[0] == kind;
      if (in) {
        out.emplace();
        for (size_t i = 3; i < f.size(); ++i) order.emplace_back(f[i]);
      }
      continue;
    }
    if (!in) continue;
    if (l.starts_with("a=mid:")) {
      out->mid = std::string(l.substr(6));
    } else if (l.starts_with("a=rtpmap:")) {
      auto f = fields(l.substr(9));
      if (f.size() >= 2) ofCodec[std::string(f[0])] = upper(f[1]).starts_with(want);
    } else if (l.starts_with("a=fmtp:")) {
      auto f = fields(l.substr(7));
      if (f.size() >= 2) singleNAL[std::string(f[0])] = f[1].find("packetization-mode=1") == std::string_view::npos;
    } else if (l.starts_with("a=extmap:")) {
      auto f = fields(l.substr(9));
      if (f.size() >= 2 && f[1] == kTWCCURI) {
        // One-byte header extensions have ids 1 to 14.
        int id = smallNumber(f[0].substr(0, f[0].find('/')), 14);
        out->twccExt = id > 0 ? id : 0;
      }
    }
  }
  if (!out) return out;
  bool h264 = upper(codec) == "H264";
  for (int pass = 0; pass < 2 && out->payload < 0; ++pass)
    for (const auto& pt : order) {
      if (!ofCodec[pt]) continue;
      auto nal = singleNAL.find(pt);
      if (pass == 0 && h264 && (nal == singleNAL.end() || nal->second)) continue;
      out->payload = smallNumber(pt, 127);
      break;
    }
  return out;
}

stackICE toStackICE(const std::vector<protocol::ICEServer>& servers) {
  stackICE out;
  for (const auto& s : servers) {
    if (!s.urls) continue;
    bool cred = !s.credential.empty();
    for (const auto& u : *s.urls) {
      if (u.starts_with("stun:")) {
        if (out.stun.empty()) out.stun = "stun://" + u.substr(5);
      } else if (u.starts_with("turn:") || u.starts_with("turns:")) {
        size_t c = u.find(':');
        std::string scheme = u.substr(0, c), rest = u.substr(c + 1);
        std::string user = cred ? escapeUserInfo(s.username) + ":" + escapeUserInfo(s.credential) + "@" : "";
        out.turn.push_back(scheme + "://" + user + rest);
      }
    }
  }
  return out;
}

std::string logSafe(std::string_view s, size_t max) {
  if (s.size() > max) s = s.substr(0, max);
  return base::quote(s);
}

}  // namespace zvt::rtc
