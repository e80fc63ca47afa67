// What a session sent, by frame type and by window, for the log line at its end.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/session/session.hpp"

namespace zvt::session {

using protocol::Outbound;

size_t queuedFootprint(const Outbound& f) {
  // A queued frame's texts are held twice: in the record and in the JSON its share keeps
  // once a writer encoded it.
  size_t texts = f.data.size() + f.message.size() + f.text.size();
  // Only the fixed part of each WindowInfo is added below; text its fields may hold elsewhere
  // isn't counted.
  size_t n = sizeof(Outbound);
  for (const auto& e : f.events) {
    n += sizeof(e);
    texts += e.kind.size() + e.text.size();
  }
  n += f.windows.size() * sizeof(protocol::WindowInfo);
  return n + 2 * texts;
}

int64_t estimateSize(const Outbound& f) {
  // 100 bytes of data and one event with 4 bytes of kind and 20 of text give 64 + 100 + 64 + 24 =
  // 252.
  int64_t n = 64 + static_cast<int64_t>(f.data.size());
  for (const auto& e : f.events) n += 64 + static_cast<int64_t>(e.kind.size() + e.text.size());
  return n;
}

std::string humanBytes(int64_t n) {
  // Units switch before rounding, so 1536 gives "2KB" and 1048575 gives "1024KB", not "1.0MB".
  if (n < 1024) return fmt::format("{}B", n);
  if (n < 1048576) return fmt::format("{:.0f}KB", static_cast<double>(n) / 1024);
  return fmt::format("{:.1f}MB", static_cast<double>(n) / 1048576);
}

void sessionAcct::note(const Outbound& f, size_t jsonSize) {
  // The estimate ignores message and text, so a frame with neither events nor data is counted by
  // its encoded length instead.
  int64_t size = (f.events.empty() && f.data.empty()) ? static_cast<int64_t>(jsonSize) : estimateSize(f);
  // One lock spans both maps, so summary never sees a history frame counted by type but not yet by
  // window.
  std::lock_guard lk(mu_);
  auto& t = byType_[f.type];
  t.frames++;
  t.bytes += size;
  if (f.type == "history") {
    auto& w = byWindow_[f.windowId];
    w.frames++;
    w.bytes += size;
  }
}

namespace {

std::string entries(const std::map<std::string, frameAcct>& m, size_t max, size_t cut) {
  std::vector<std::pair<std::string, frameAcct>> v(m.begin(), m.end());
  // Largest byte total first; equal totals fall back to the name, which keeps the order fixed.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    if (a.second.bytes != b.second.bytes) return a.second.bytes > b.second.bytes;
    return a.first < b.first;
  });
  std::vector<std::string> parts;
  for (size_t i = 0; i < v.size() && i < max; ++i) {
    // A cut of 0 keeps the whole name. Shortening comes after counting, so windows sharing a
    // prefix stay separate entries.
    std::string name = cut ? v[i].first.substr(0, cut) : v[i].first;
    parts.push_back(fmt::format("{} {}×{}", name, v[i].second.frames, humanBytes(v[i].second.bytes)));
  }
  if (v.size() > max) parts.push_back(fmt::format("+{} more", v.size() - max));
  return base::join(parts, ", ");
}

}  // namespace

std::string sessionAcct::summary() const {
  std::lock_guard lk(mu_);
  // note fills byType_ on every call, so when it is empty byWindow_ is too.
  if (byType_.empty()) return "";
  std::string s = entries(byType_, 8, 0);
  if (!byWindow_.empty()) s += "; history by window: " + entries(byWindow_, 6, 8);
  return s;
}

}  // namespace zvt::session
