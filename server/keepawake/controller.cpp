#include "server/keepawake/controller.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace zvt::keepawake {

std::string String(Demand d) {
  switch (d) {
    case Demand::AC: return "ac";
    case Demand::Always: return "always";
    default: return "";
  }
}

Controller::Controller(std::shared_ptr<Inhibitor> inh, bool enabled, Options opts)
    : inh_(std::move(inh)), opts_(std::move(opts)), enabled_(enabled) {
  if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
  if (!opts_.logf) opts_.logf = [](const std::string& line) { base::log_line(line); };
}

void Controller::SetEnabled(bool on) {
  std::lock_guard l(mu_);
  enabled_ = on;
  if (!on) releaseLocked("开关已关闭");
}

bool Controller::Enabled() const {
  std::lock_guard l(mu_);
  return enabled_;
}

Demand Controller::Held() const {
  std::lock_guard l(mu_);
  return held_;
}

void Controller::Close() {
  std::lock_guard l(mu_);
  releaseLocked("服务退出");
  closed_ = true;
}

void Controller::releaseLocked(const std::string& reason) {
  if (!inh_ || held_ == Demand::None) return;
  inh_->Release();
  held_ = Demand::None;
  opts_.logf(fmt::format("keep-awake: 恢复正常睡眠({})", reason));
}

void Controller::Update(Demand d) {
  std::lock_guard l(mu_);
  if (closed_ || !inh_) return;
  const auto now = opts_.now();
  for (int level = 1; level <= static_cast<int>(d) && level <= 2; ++level) lastAt_[level] = now;
  Demand eff = Demand::None;
  for (int level = 2; level >= 1; --level) {
    const auto at = lastAt_[level];
    if (at != std::chrono::system_clock::time_point{} && now - at < opts_.linger) {
      eff = static_cast<Demand>(level);
      break;
    }
  }
  if (!enabled_) eff = Demand::None;
  if (eff == Demand::None) {
    releaseLocked("没有任务在跑了");
    return;
  }
  // Held again at every tick, so a holder that died is replaced within one tick.
  if (auto st = inh_->Hold(eff); !st) {
    if (st.error().message() != lastErr_) {
      lastErr_ = st.error().message();
      opts_.logf(fmt::format("keep-awake: 申请不睡眠失败({} 档),5 秒后重试:{}", String(eff), lastErr_));
    }
    inh_->Release();
    held_ = Demand::None;
    return;
  }
  lastErr_.clear();
  if (eff != held_) {
    opts_.logf(fmt::format("keep-awake: 有任务在跑,电脑暂不睡眠({})",
                           eff == Demand::AC ? "只剩后台任务:仅在接电源时" : "有窗口在回复"));
    held_ = eff;
  }
}

}  // namespace zvt::keepawake
