// The WebRTC side's readers of outside bytes: a STUN answer from the network, the SDP and
// candidate lines a client sends, and the client's RTCP.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/rtc/fake_desktop.hpp"
#include "server/rtc/feedback.hpp"
#include "server/rtc/netprobe.hpp"
#include "server/rtc/sdputil.hpp"

using namespace zvt::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto a = parseBindingAnswer(in, in.size() >= 20 ? in.substr(8, 12) : std::string_view()); a && (a->port < 0 || a->port > 65535)) std::abort();
  auto mids = sdpMids(in);
  for (size_t i = 0; i < mids.size(); ++i) {
    auto m = mlineOf(mids, mids[i], std::nullopt);
    if (!mids[i].empty() && (!m || mids[*m] != mids[i])) std::abort();
  }
  (void)candidateType(in);
  (void)offerPrefersH265(in);
  for (auto kind : {"video", "audio"})
    if (auto sec = findOfferSection(in, kind, "H264"); sec && (sec->payload < -1 || sec->twccExt < 0)) std::abort();
  zvt::rtc::test::FakeDesktop desk;
  applyRTCP(in, desk);
  for (double l : desk.losses)
    if (l < 0 || l >= 1) std::abort();
  (void)logSafe(in);
  boundNet b{"192.168.1.2"};
  (void)b.listenAddr("udp4", std::string(in));
  return 0;
}
