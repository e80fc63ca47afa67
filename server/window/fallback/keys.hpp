// Message keys of the fallback notices.
#pragma once

#include <string_view>

namespace zvt::window::fbkeys {

inline constexpr std::string_view kFailed = "⚠️ 还没能切回 %s:有后台任务在跑,不能重启它所在的进程。等它们结束后会再试。";
inline constexpr std::string_view kPaused = "⏸ %s 的安全措施又把这段对话转给了 %s。切回之后连着两次这样,自动切回先暂停 1 小时。";
inline constexpr std::string_view kRerouted = "🛡 %s 的安全措施把这一次请求从 %s 改给了 %s 回答(类别:%s)。下一轮照常用 %s。";
inline constexpr std::string_view kRestored = "↩️ 已切回 %s。";
inline constexpr std::string_view kRestoredTarget = "↪️ 已按设置切到 %s。";
inline constexpr std::string_view kAutoBack = "🛡 %s 的安全措施把这段对话转给了 %s(类别:%s)。稍后会自动切回 %s。";
inline constexpr std::string_view kAutoTarget = "🛡 %s 的安全措施把这段对话转给了 %s(类别:%s)。稍后会按设置切到 %s。";
inline constexpr std::string_view kManualBack = "🛡 %s 的安全措施把这段对话转给了 %s(类别:%s)。之后都由 %s 回复,可以在手机上手动切回。";
inline constexpr std::string_view kManualTarget = "🛡 %s 的安全措施把这段对话转给了 %s(类别:%s)。之后都由 %s 回复,可以在手机上手动切到 %s。";
inline constexpr std::string_view kUnstated = "未说明";
inline constexpr std::string_view kBio = "生物";
inline constexpr std::string_view kCyber = "网络安全";

}  // namespace zvt::window::fbkeys
