// The small pieces of SDP and ICE text the peer works with, apart from the stack.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/records.hpp"

namespace zvt::rtc {

// Whether a text has the shape of a session description: lines of "<letter>=<value>", the
// first "v=0", and at least one media section. An offer that is not one is refused before
// a peer is made for it.
bool looksLikeSDP(std::string_view sdp);
// The a=mid of every m-line, in order ("" for a section without one).
std::vector<std::string> sdpMids(std::string_view sdp);
// The m-line index a candidate belongs to: its own index when given, else its media id's.
std::optional<unsigned> mlineOf(const std::vector<std::string>& mids, const std::string& sdpMid,
                                std::optional<int64_t> sdpMLineIndex);
// The candidate's type ("host", "srflx", ...), or "?".
std::string candidateType(std::string_view line);
// "host=2 srflx=1", or "(none)".
std::string candidateSummary(const std::map<std::string, int>& counts);
// The first video payload type of the offer is mapped to H.265.
bool offerPrefersH265(std::string_view sdp);

// What a sending track needs of the offer's first section of one kind.
struct offerSection {
  std::string mid;
  int payload = -1;                // the first payload type of the codec, or -1
  int twccExt = 0;                 // the transport-wide sequence number extension's id, or 0
};
inline constexpr std::string_view kTWCCURI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// `kind` is "video" or "audio", `codec` an encoding name ("H264"), matched ignoring case;
// for H.264 a payload type with packetization-mode=1 is preferred. Empty without a section.
std::optional<offerSection> findOfferSection(std::string_view sdp, std::string_view kind, std::string_view codec);

// The stack's form of ICE servers: at most one STUN address and any number of TURN addresses
// with their credentials.
struct stackICE {
  std::string stun;               // "stun://host:port"
  std::vector<std::string> turn;  // "turn://user:pass@host:port?transport=udp"
};
stackICE toStackICE(const std::vector<protocol::ICEServer>& servers);

// A text safe for a log line: quoted, and cut to `max` bytes first.
std::string logSafe(std::string_view s, size_t max = 64);

}  // namespace zvt::rtc
