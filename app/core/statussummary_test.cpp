#include "app/core/statussummary.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/statusfixture.hpp"

namespace orvane {
namespace {

using Tone = StatusSummary::Tone;
using testing::st;

// Every phase, with and without a status, in both languages: tone and lines agree across
// languages, only the texts differ.
TEST(StatusSummary, Table) {
  struct Row {
    Phase phase;
    std::optional<DaemonStatus> status;
    Tone tone;
    std::string titleEn, titleZh;
    std::vector<std::string> en, zh;
  };
  const std::vector<Row> rows = {
      {Phase::of(Phase::idle), st(true, "", 3, 2), Tone::busy, "Checking…", "正在检查…", {}, {}},
      {Phase::of(Phase::starting), std::nullopt, Tone::busy, "Starting…", "正在启动…", {}, {}},
      {Phase::of(Phase::stopping), st(true, "online", 1, 1), Tone::busy, "Stopping…", "正在停止…", {}, {}},
      {Phase::of(Phase::stopped), std::nullopt, Tone::idle, "Stopped", "已停止",
       {"Your phone can't reach this computer right now."}, {"手机现在连不上这台电脑。"}},
      {Phase::of(Phase::missingBinary), std::nullopt, Tone::error, "Orvane is incomplete", "Orvane 安装不完整",
       {"The bundled zvt is missing — please reinstall."}, {"找不到内置的 zvt,请重新下载安装。"}},
      {Phase::makeFailed(""), std::nullopt, Tone::error, "The service failed to start", "服务启动失败", {""}, {""}},
      {Phase::makeFailed("fatal: boom"), st(true, "", 0, 0), Tone::error, "The service failed to start",
       "服务启动失败", {"fatal: boom"}, {"fatal: boom"}},
      {Phase::of(Phase::running), std::nullopt, Tone::warn, "Service not responding", "服务没有响应",
       {"The process is alive but not answering. Try restarting it."}, {"进程还在,但没有回应。可以试试重启服务。"}},
      {Phase::of(Phase::running), st(true, "", 0, 0), Tone::ok, "Running", "正在运行",
       {"Direct LAN only (no relay)", "No device connected"}, {"局域网直连(没开中转)", "还没有设备连接"}},
      {Phase::of(Phase::running), st(true, "Online", 1, 0), Tone::ok, "Running", "正在运行",
       {"Direct LAN only (no relay)", "1 device connected"}, {"局域网直连(没开中转)", "1 台设备已连接"}},
      {Phase::of(Phase::running), st(true, "online", 2, 1), Tone::ok, "Running", "正在运行",
       {"Relay online · reachable from anywhere", "2 devices connected", "1 window is working"},
       {"中转在线 · 在外面也能连", "2 台设备已连接", "1 个窗口正在跑任务"}},
      {Phase::of(Phase::running), st(true, "offline", -1, 3), Tone::warn, "Running", "正在运行",
       {"Relay offline · same Wi-Fi only", "No device connected", "3 windows are working"},
       {"中转断开 · 只有同一 Wi-Fi 下能连", "还没有设备连接", "3 个窗口正在跑任务"}},
      {Phase::of(Phase::running), st(false, "online", 0, -1), Tone::busy, "Running", "正在运行",
       {"Connecting…", "No device connected"}, {"正在连接…", "还没有设备连接"}},
      {Phase::makeExternal(4242, false), std::nullopt, Tone::ok, "Service is running", "服务在运行",
       {"Run by a zvt started from a terminal or IDE(pid 4242)"}, {"由终端或 IDE 里启动的 zvt 运行(pid 4242)"}},
      {Phase::makeExternal(0, false), std::nullopt, Tone::ok, "Service is running", "服务在运行",
       {"Run by a zvt started from a terminal or IDE"}, {"由终端或 IDE 里启动的 zvt 运行"}},
      {Phase::makeExternal(99, true), st(false, "offline", 1234, 0), Tone::busy, "Service is running", "服务在运行",
       {"Run by the login service installed with `zvt up`", "Connecting…", "1234 devices connected"},
       {"由 `zvt up` 安装的开机服务运行", "正在连接…", "1234 台设备已连接"}},
      {Phase::makeExternal(5, false), st(true, "offline", 0, 2), Tone::warn, "Service is running", "服务在运行",
       {"Run by a zvt started from a terminal or IDE(pid 5)", "Relay offline · same Wi-Fi only", "No device connected",
        "2 windows are working"},
       {"由终端或 IDE 里启动的 zvt 运行(pid 5)", "中转断开 · 只有同一 Wi-Fi 下能连", "还没有设备连接", "2 个窗口正在跑任务"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.phase.text());
    EXPECT_EQ(StatusSummary::make(r.phase, r.status, false), (StatusSummary{r.tone, r.titleEn, r.en}));
    EXPECT_EQ(StatusSummary::make(r.phase, r.status, true), (StatusSummary{r.tone, r.titleZh, r.zh}));
  }
}

}  // namespace
}  // namespace orvane
