#include "server/window/turn/stallwatch.hpp"

#include "server/i18n/translate.hpp"

namespace zvt::window {

bool turnTasks::note(const executor::AgentEvent& e) {
  if (e.Command && e.Background) return false;
  base::MutexLock l(mu);
  auto& set = e.Command ? cmds : agents;
  if (e.Status == "running") {
    set.insert(e.ID);
  } else {
    set.erase(e.ID);
  }
  return !e.Command;
}

std::pair<int, int> turnTasks::running() const {
  base::MutexLock l(mu);
  return {static_cast<int>(agents.size()), static_cast<int>(cmds.size())};
}

std::string stallLine(const std::string& locale, int64_t minutes, int agents, int commands) {
  if (agents > 0)
    return i18n::T(locale,
                   "\n⏳ 子代理已经跑了 %d 分钟还没汇报。它的输出**不进正文**(混进来会把主回答从中间打断),"
                   "所以这里看着是静默的 —— 进度看输入框上方的「子任务」面板,要中止用停止按钮。\n",
                   {minutes});
  if (commands > 0)
    return i18n::T(locale,
                   "\n⏳ 已经 %d 分钟没有新输出:有一条命令还在跑,它跑完之前这里不会有新内容,不是卡住。要中止用停止按钮。\n",
                   {minutes});
  return i18n::T(locale,
                 "\n⚠️ 已核实:%d 分钟没有新输出,会话文件也没在写。可能卡住了,也可能在跑一条很长的命令 —— "
                 "可以在 App 里停掉重发。\n",
                 {minutes});
}

StallWatch::StallWatch(const std::atomic<int64_t>& lastOutputNs, std::chrono::milliseconds threshold,
                       std::chrono::milliseconds first, std::chrono::milliseconds step, int count,
                       std::function<StallVerdict(std::chrono::nanoseconds)> probe,
                       std::function<void(std::chrono::nanoseconds)> emit,
                       std::function<std::chrono::system_clock::time_point()> now)
    : lastOutputNs_(lastOutputNs),
      threshold_(threshold),
      first_(first),
      step_(step),
      count_(count),
      probe_(std::move(probe)),
      emit_(std::move(emit)),
      now_(std::move(now)) {}

void StallWatch::look() {
  auto at = (now_ ? now_() : std::chrono::system_clock::now()).time_since_epoch();
  auto silence = std::chrono::nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(at).count() -
                                          lastOutputNs_.load());
  if (silence < threshold_) {
    given_ = 0;
    return;
  }
  if (probe_(silence) != StallVerdict::kStalled) return;
  if (given_ < count_ && silence >= first_ + step_ * given_) {
    emit_(silence);
    ++given_;
  }
}

}  // namespace zvt::window
