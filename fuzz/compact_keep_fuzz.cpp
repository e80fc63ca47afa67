// The claude transcript as the compaction keep reads it for its excerpt: the first byte sets
// the part size, the budget and the tail read (a small tail starts mid-file), the rest is the
// transcript file. The excerpt keeps to its part count and size, every part is valid UTF-8
// and starts with the part head, and the scan of a cut file never reads its first line.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/window/memory/compactkeep.hpp"

using namespace zvt;
using namespace zvt::window;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    char tmpl[] = "/tmp/zvt-compact-keep-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl) + "/transcript.jsonl";
  }();
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Written in place, without the sync of an atomic write: the reader only needs the bytes.
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
  }

  // Line by line as the scan takes them, and the scan of the whole file and of its tail.
  keepScan lines;
  for (std::string_view line : base::split(text, '\n')) keepFromLine(line, lines);
  const uint64_t tail = (sel & 3) == 0 ? uint64_t{1} << 24 : uint64_t{sel} * 3;
  keepScan scan = scanKeep(path, tail);
  if (scan.cut != (text.size() > tail)) std::abort();
  if (!scan.cut && (scan.items.size() != lines.items.size() || scan.compactTimes != lines.compactTimes)) std::abort();
  for (const auto& it : scan.items)
    if (it.text.empty() || !base::valid_utf8(it.text) || (it.kind != 'U' && it.kind != 'A' && it.kind != '.'))
      std::abort();

  const int64_t partSize = (sel & 4) ? kKeepPartUnits : 1200;
  const int64_t maxParts = (sel & 8) ? 2 : kKeepMaxParts;
  const int64_t budget = (sel & 16) ? 40 : 60000;
  const auto zone = fixedKeepZone((sel & 32) ? -(9 * 3600 + 1800) : 8 * 3600);
  auto parts = BuildCompactKeep(path, budget, partSize, maxParts, zone);
  if (static_cast<int64_t>(parts.size()) > maxParts) std::abort();
  for (const auto& p : parts)
    if (!p.starts_with(kKeepHeadPrefix) || !base::valid_utf8(p) || keepUnits(p) > partSize) std::abort();
  return 0;
}
