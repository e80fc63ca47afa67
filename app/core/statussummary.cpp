#include "app/core/statussummary.hpp"

#include <utility>

#include "app/core/l10n.hpp"

namespace orvane {

namespace {

using Tone = StatusSummary::Tone;

std::pair<Tone, std::string> connectivity(const DaemonStatus& s, bool zh) {
  if (!s.ready) return {Tone::busy, L10n::pick(zh, "正在连接…", "Connecting…")};
  // Exact and case-sensitive: the server sends these two words and nothing else.
  if (s.relay == "online") return {Tone::ok, L10n::pick(zh, "中转在线 · 在外面也能连", "Relay online · reachable from anywhere")};
  if (s.relay == "offline") return {Tone::warn, L10n::pick(zh, "中转断开 · 只有同一 Wi-Fi 下能连", "Relay offline · same Wi-Fi only")};
  return {Tone::ok, L10n::pick(zh, "局域网直连(没开中转)", "Direct LAN only (no relay)")};
}

std::vector<std::string> activity(const DaemonStatus& s, bool zh) {
  std::vector<std::string> out;
  if (s.clients < 1) {
    out.push_back(L10n::pick(zh, "还没有设备连接", "No device connected"));
  } else if (zh) {
    out.push_back(std::to_string(s.clients) + " 台设备已连接");
  } else {
    out.push_back(s.clients == 1 ? std::string("1 device connected") : std::to_string(s.clients) + " devices connected");
  }
  if (s.running > 0) {
    if (zh) {
      out.push_back(std::to_string(s.running) + " 个窗口正在跑任务");
    } else {
      out.push_back(s.running == 1 ? std::string("1 window is working") : std::to_string(s.running) + " windows are working");
    }
  }
  return out;
}

std::string ownerLine(const Phase& p, bool zh) {
  if (p.launchAgent) return L10n::pick(zh, "由 `zvt up` 安装的开机服务运行", "Run by the login service installed with `zvt up`");
  std::string line = L10n::pick(zh, "由终端或 IDE 里启动的 zvt 运行", "Run by a zvt started from a terminal or IDE");
  if (p.pid > 0) line += "(pid " + std::to_string(p.pid) + ")";
  return line;
}

}  // namespace

StatusSummary StatusSummary::make(const Phase& phase, const std::optional<DaemonStatus>& status, bool zh) {
  switch (phase.kind) {
    case Phase::idle: return {Tone::busy, L10n::pick(zh, "正在检查…", "Checking…"), {}};
    case Phase::starting: return {Tone::busy, L10n::pick(zh, "正在启动…", "Starting…"), {}};
    case Phase::stopping: return {Tone::busy, L10n::pick(zh, "正在停止…", "Stopping…"), {}};
    case Phase::stopped:
      return {Tone::idle, L10n::pick(zh, "已停止", "Stopped"), {L10n::pick(zh, "手机现在连不上这台电脑。", "Your phone can't reach this computer right now.")}};
    case Phase::missingBinary:
      return {Tone::error, L10n::pick(zh, "Orvane 安装不完整", "Orvane is incomplete"),
              {L10n::pick(zh, "找不到内置的 zvt,请重新下载安装。", "The bundled zvt is missing — please reinstall.")}};
    case Phase::failed: return {Tone::error, L10n::pick(zh, "服务启动失败", "The service failed to start"), {phase.message}};
    case Phase::running: {
      if (!status) {
        return {Tone::warn, L10n::pick(zh, "服务没有响应", "Service not responding"),
                {L10n::pick(zh, "进程还在,但没有回应。可以试试重启服务。", "The process is alive but not answering. Try restarting it.")}};
      }
      auto [tone, text] = connectivity(*status, zh);
      StatusSummary s{tone, L10n::pick(zh, "正在运行", "Running"), {text}};
      for (auto& l : activity(*status, zh)) s.lines.push_back(std::move(l));
      return s;
    }
    case Phase::external: {
      StatusSummary s{Tone::ok, L10n::pick(zh, "服务在运行", "Service is running"), {ownerLine(phase, zh)}};
      if (status) {
        auto [tone, text] = connectivity(*status, zh);
        s.tone = tone;
        s.lines.push_back(text);
        for (auto& l : activity(*status, zh)) s.lines.push_back(std::move(l));
      }
      return s;
    }
  }
  return {};
}

StatusSummary StatusSummary::make(const Phase& phase, const std::optional<DaemonStatus>& status) {
  return make(phase, status, L10n::isChinese());
}

const char* toneName(StatusSummary::Tone t) {
  switch (t) {
    case Tone::ok: return "ok";
    case Tone::busy: return "busy";
    case Tone::warn: return "warn";
    case Tone::error: return "error";
    case Tone::idle: return "idle";
  }
  return "?";
}

}  // namespace orvane
