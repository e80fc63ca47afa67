// Fixed byte strings shared by the server and every client: the key-derivation labels and
// the confirmation marker of the sealed handshake.
#pragma once

#include <string_view>

namespace zvt::transport {

inline constexpr std::string_view kLabelS2C = "zvt-s2c-key";  // server-to-client key
inline constexpr std::string_view kLabelC2S = "zvt-c2s-key";  // client-to-server key
inline constexpr std::string_view kMarker = "zvt-sealed";     // both directions
inline constexpr std::string_view kMediaSaltLabel = "zvt-media-salt-v01";
inline constexpr std::string_view kMediaInfoLabel = "zvt-media-key-v01";
inline constexpr std::string_view kPingIDLabel = "zvt-ping-v1:";

static_assert(kLabelS2C.size() == 11 && kLabelC2S.size() == 11 && kMarker.size() == 10);

}  // namespace zvt::transport
