// File transfer over a data channel: "get" downloads in 16 KiB binary chunks between a "head"
// and a "done"; "put", binary pieces and "eof" upload into a folder's uploads/.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/rtc/peer.hpp"

namespace zvt::rtc {

inline constexpr size_t kChunk = 16384;
inline constexpr int64_t kMaxDownload = int64_t{1} << 30;
inline constexpr int64_t kMaxUpload = int64_t{512} << 20;
inline constexpr uint64_t kLowMark = 256 * 1024;
inline constexpr uint64_t kHighMark = 1024 * 1024;

struct XferTuning {
  std::chrono::milliseconds drainWait{10'000};
};
XferTuning& xferTuning();

// Installs the channel's handlers; the channel serves transfers until it closes.
void ServeFileChannel(std::shared_ptr<transport::DataChannel> dc, const std::string& peerId, const Resolvers& res);

// The media type a download announces.
std::string mimeOf(std::string_view path);

}  // namespace zvt::rtc
