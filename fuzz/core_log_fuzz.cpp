// A proxy core's output, read by the node runtime in pieces as the pipe delivers it: at
// most 80 lines of at most 600 bytes are kept, an unfinished line never exceeds 4 KiB, and
// every explanation drawn from the lines is one of the fixed kinds with a detail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/egress/xray_pool.hpp"

using namespace zvt::egress;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ringLog log;
  // The first byte picks the size of the pieces the bytes arrive in.
  size_t piece = size > 0 ? (data[0] % 64) + 1 : 1;
  for (size_t at = 0; at < bytes.size(); at += piece) log.Write(bytes.substr(at, piece));
  auto lines = log.linesForTest();
  if (lines.size() > ringLog::kLines) std::abort();
  for (const auto& l : lines) {
    if (l.size() > ringLog::kLineMax || l.find('\n') != std::string::npos) std::abort();
    if (auto d = classifyXray(l); d && (d->Kind == nullptr || d->Detail.empty())) std::abort();
  }
  if (log.partForTest().size() > ringLog::kPartMax) std::abort();
  auto why = log.failure(Clock::time_point{});
  if (why && (why->Kind == nullptr || why->Detail.empty())) std::abort();
  auto last = log.lastFailure();
  if (last != "port in use" && last != "bad configuration" && last != "exited") std::abort();
  return 0;
}
