#include "app/core/settingsfacts.hpp"

namespace orvane::SettingsFacts {

std::string keepAwakeNow(const std::string& awake, bool chinese) {
  if (awake == "always")
    return chinese ? "\n现在:有窗口在回复,保持唤醒中。" : "\nNow: a window is replying — staying awake.";
  if (awake == "ac")
    return chinese ? "\n现在:只剩后台任务,接着电源时保持唤醒。"
                   : "\nNow: only background tasks left — staying awake on AC power.";
  return "";
}

bool showsKeepAwake(const std::optional<DaemonStatus>& status) { return status && status->keepAwake.has_value(); }

std::string keepAwakeCaption(const DaemonStatus& status, bool chinese) {
  const std::string text =
      chinese ? "有窗口在回复时,电脑不会因为闲置而睡眠;只剩后台任务在跑时,仅在接电源时保持唤醒。屏幕照常熄灭;合上盖子仍会睡眠。"
              : "While a window is replying, this computer won't sleep from being idle. With only background tasks "
                "left, it stays awake only on AC power. The display still turns off, and closing the lid still sleeps.";
  return text + keepAwakeNow(status.keepAwake.value_or(false) ? status.awake : "", chinese);
}

std::string serverVersion(const std::optional<DaemonStatus>& status, const std::optional<std::string>& bundled) {
  if (status) return status->version;
  if (bundled) return *bundled;
  return "—";
}

std::string tildePath(const std::string& path, const std::string& home) {
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (h.empty() || h == "/") return path;
  if (path == h) return "~";
  if (path.starts_with(h + "/")) return "~" + path.substr(h.size());
  return path;
}

std::optional<Link> makerLink(const std::string& host) {
  if (host.empty() || host.front() == '.' || host.front() == '-' || host.back() == '.') return std::nullopt;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return std::nullopt;
  }
  return Link{host, "https://" + host + "/"};
}

}  // namespace orvane::SettingsFacts
