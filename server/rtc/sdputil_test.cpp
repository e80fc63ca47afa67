#include "server/rtc/sdputil.hpp"

#include <gtest/gtest.h>

namespace zvt::rtc {
namespace {

TEST(SDP, MidsAndLineIndices) {
  std::string sdp = "v=0\r\nm=audio 9 UDP 0\r\na=mid:a0\r\nm=video 9 UDP 96\r\na=mid:v1\r\nm=application 9 x\r\n";
  auto mids = sdpMids(sdp);
  EXPECT_EQ(mids, (std::vector<std::string>{"a0", "v1", ""}));
  EXPECT_EQ(mlineOf(mids, "v1", std::nullopt), 1u);
  EXPECT_EQ(mlineOf(mids, "v1", 0), 0u);  // an index of 0 is an index
  EXPECT_EQ(mlineOf(mids, "", std::nullopt), std::nullopt);
  EXPECT_EQ(mlineOf(mids, "zz", std::nullopt), std::nullopt);
}

TEST(SDP, CandidateTypesAndSummary) {
  EXPECT_EQ(candidateType("candidate:1 1 UDP 2130706431 127.0.0.1 5000 typ host"), "host");
  EXPECT_EQ(candidateType("candidate:1 1 UDP 1 1.2.3.4 5 typ srflx raddr 0.0.0.0 rport 0"), "srflx");
  EXPECT_EQ(candidateType("candidate:1 1 UDP 1 1.2.3.4 typ"), "?");
  EXPECT_EQ(candidateType("candidate:1 1 UDP 1 1.2.3.4 5 host x"), "?");
  EXPECT_EQ(candidateSummary({}), "(none)");
  EXPECT_EQ(candidateSummary({{"srflx", 1}, {"host", 2}}), "host=2 srflx=1");
}

TEST(SDP, OfferPrefersH265) {
  struct Case {
    std::string sdp;
    bool want;
  } cases[] = {
      {"m=video 9 UDP/TLS/RTP/SAVPF 98 96\na=rtpmap:96 H264/90000\na=rtpmap:98 h265/90000\n", true},
      {"m=video 9 UDP/TLS/RTP/SAVPF 96 98\na=rtpmap:96 H264/90000\na=rtpmap:98 H265/90000\n", false},
      {"m=video 9 UDP/TLS/RTP/SAVPF\na=rtpmap:98 H265/90000\n", false},
      {"m=audio 9 UDP 98\na=rtpmap:98 H265/90000\n", false},
      {"m=video 9 UDP 98\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(offerPrefersH265(c.sdp), c.want) << c.sdp;
}

TEST(ICE, StackFormKeepsCredentialsOnlyWhenSet) {
  std::vector<protocol::ICEServer> list(3);
  list[0].urls = std::vector<std::string>{"stun:127.0.0.1:3478", "stun:127.0.0.2:3478"};
  list[1].urls = std::vector<std::string>{"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"};
  list[1].username = "u@x";
  list[1].credential = "p:w";
  list[2].urls = std::vector<std::string>{"turn:127.0.0.3:3478"};
  list[2].username = "nobody";
  auto s = toStackICE(list);
  EXPECT_EQ(s.stun, "stun://127.0.0.1:3478");
  EXPECT_EQ(s.turn, (std::vector<std::string>{"turn://u%40x:p%3Aw@127.0.0.1:3478?transport=udp",
                                              "turns://u%40x:p%3Aw@127.0.0.1:5349", "turn://127.0.0.3:3478"}));
}

TEST(SDP, TheSectionATrackTakes) {
  std::string sdp =
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=rtpmap:111 opus/48000/2\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99\r\na=mid:v\r\n"
      "a=extmap:5 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 h264/90000\r\na=fmtp:97 packetization-mode=0\r\n"
      "a=rtpmap:98 H264/90000\r\na=fmtp:98 profile-level-id=42e01f;packetization-mode=1\r\n"
      "a=rtpmap:99 H265/90000\r\nm=video 9 UDP/TLS/RTP/SAVPF 100\r\na=mid:v2\r\na=rtpmap:100 H265/90000\r\n";
  auto v = findOfferSection(sdp, "video", "H264");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->mid, "v");
  EXPECT_EQ(v->payload, 98) << "packetization-mode=1 is preferred";
  EXPECT_EQ(v->twccExt, 5);
  // Only the first video section counts.
  EXPECT_EQ(findOfferSection(sdp, "video", "h265")->payload, 99);
  auto a = findOfferSection(sdp, "audio", "OPUS");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->payload, 111);
  EXPECT_EQ(a->twccExt, 0);
  EXPECT_EQ(findOfferSection(sdp, "audio", "G722")->payload, -1);
  EXPECT_FALSE(findOfferSection("v=0\r\nm=application 9 x\r\n", "video", "H264"));
  // Client numbers out of range are not taken.
  auto bad = findOfferSection("m=video 9 X 300 -1\r\na=rtpmap:300 H264/90000\r\na=rtpmap:-1 H264/90000\r\n"
                              "a=extmap:15 " + std::string(kTWCCURI) + "\r\n", "video", "H264");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->payload, -1);
  EXPECT_EQ(bad->twccExt, 0);
  // Single-NAL H.264 is still taken when it is all there is.
  EXPECT_EQ(findOfferSection("m=video 9 X 97\r\na=rtpmap:97 H264/90000\r\n", "video", "H264")->payload, 97);
}

TEST(Log, ClientTextIsQuotedAndCut) {
  EXPECT_EQ(logSafe("s1"), "\"s1\"");
  EXPECT_EQ(logSafe("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(logSafe(std::string(100, 'x')).size(), 66u);
}

}  // namespace
}  // namespace zvt::rtc
