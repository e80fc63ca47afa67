#include "server/window/core/compactat.hpp"

#include <cstdint>
#include <cstdlib>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/window/core/config.hpp"
#include "server/window/core/window.hpp"

namespace zvt::window {

void SetCompactAt(Manager& m, const ReplyFn& reply, const std::string& reqId, int64_t wan) {
  {
    base::MutexLock l(m.mu);
    m.compactAtWan = clampCompactAtWan(wan);
  }
  m.saveAppConfig();
  if (reply) reply(m.configFrame(reqId));
  m.broadcast(m.configFrame(""));
}

void SetWindowCompactAt(Manager& m, const std::string& windowId, bool enabled, int64_t wan) {
  auto w = m.get(windowId);
  if (!w) return;
  w->setCompactAt(enabled ? std::optional<int64_t>(clampCompactAtWan(wan)) : std::nullopt);
  m.persist();
  m.broadcastWindows();
}

int64_t compactWindowFor(const Manager& m, const Window& w) {
  int64_t wan = clampCompactAtWan(w.compactAtOf().value_or(m.compactAtWanSetting()));
  return wan == 0 ? 0 : wan * 10000 + 33000;
}

bool compactKeepOffByEnv() {
  const char* v = std::getenv("ZVT_COMPACT_KEEP");
  if (v == nullptr) return false;
  std::string s = base::ascii_lower(base::trim_space(v));
  return s == "0" || s == "no" || s == "off" || s == "false";
}

executor::CompactKeep compactKeepFor(const Manager& m, const Window& w) {
  if (m.storePath.empty() || compactKeepOffByEnv()) return {};
  int64_t keep = m.compactKeepWanSetting().value_or(kKeepWanDefault);
  int64_t at = m.compactAtWanSetting();
  if (keep <= 0) return {};
  if (auto own = w.compactAtOf()) at = *own;
  executor::CompactKeep out;
  out.Tokens = at > 0 && at * 2500 < keep * 10000 ? at * 2500 : keep * 10000;
  out.Dir = keepDirOf(m, w.ID);
  return out;
}

std::string keepDirName(std::string_view windowId) {
  std::string out;
  bool mapped = windowId.empty();
  for (size_t i = 0; i < windowId.size();) {
    auto [r, size] = base::decode_rune(windowId, i);
    bool keep = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_';
    out += keep ? static_cast<char>(r) : '_';
    mapped = mapped || !keep;
    i += size;
  }
  if (!mapped) return out;
  // Ids that differ only in mapped characters must not share a folder: the id's own hash
  // goes after a "." that a name needing no mapping never holds.
  uint64_t h = 14695981039346656037ULL;  // FNV-1a
  for (unsigned char c : windowId) h = (h ^ c) * 1099511628211ULL;
  std::string tag(16, '0');
  for (size_t i = tag.size(); i-- > 0; h >>= 4) tag[i] = "0123456789abcdef"[h & 15];
  return (out.empty() ? "_" : out) + "." + tag;
}

std::string keepDirOf(const Manager& m, std::string_view windowId) {
  if (m.storePath.empty()) return {};
  return base::path_join(base::path_join(base::dir_name(m.storePath), "compactkeep"), keepDirName(windowId));
}

}  // namespace zvt::window
