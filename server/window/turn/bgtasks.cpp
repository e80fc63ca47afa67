#include "server/window/turn/bgtasks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/safe_path.hpp"
#include "server/executor/executor.hpp"
#include "server/i18n/translate.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {

namespace {
using Lock = base::MutexLock;
using protocol::BgTask;
}  // namespace

void setBgTasksLive(Window& w, std::vector<BgTask> list) {
  Time now = Window::clock()();
  Lock l(w.mu);
  w.bgTasks = static_cast<int64_t>(list.size());
  w.bgSetAt = list.empty() ? Time{} : now;
  w.bgTaskList = std::move(list);
  w.bgLive = true;
}

void setBgTasks(Window& w, int64_t count, std::vector<BgTask> list) {
  Time now = Window::clock()();
  Lock l(w.mu);
  w.bgTasks = count;
  w.bgTaskList = std::move(list);
  w.bgSetAt = count > 0 ? now : Time{};
}

bool expireIdleBgTasksIfDue(Window& w) {
  Time now = Window::clock()();
  Lock l(w.mu);
  if (w.bgPolling || w.bgLive) return false;
  if (w.bgTasks <= 0 || w.state == "running") return false;
  if (w.bgSetAt == Time{} || now - w.bgSetAt <= tuning::kBgTasksStale) return false;
  w.bgTasks = 0;
  w.bgTaskList.clear();
  w.bgSetAt = Time{};
  return true;
}

std::vector<BgTask> bgSeed(const Window& w) {
  Lock l(w.mu);
  return w.bgTaskList;
}

std::pair<std::vector<BgTask>, bool> bgSeedForTurn(const Window& w) {
  Lock l(w.mu);
  return {w.bgTaskList, w.bgLive};
}

LiveBg liveBg(const Window& w) {
  Lock l(w.mu);
  return {w.bgTasks, w.bgTaskList, w.bgLive};
}

std::string readFileTail(const std::string& path, int64_t limit) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  int64_t size = st.st_size;
  int64_t from = size > limit ? size - limit : 0;
  std::string out(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(from) + static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::optional<int64_t> lineTimestamp(std::string_view text, size_t pos) {
  if (pos > text.size()) return std::nullopt;
  size_t begin = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  size_t end = text.find('\n', pos);
  std::string_view line = text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
  constexpr std::string_view key = "\"timestamp\":\"";
  size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  size_t q = rest.find('"');
  if (q == std::string_view::npos) return std::nullopt;
  int64_t ms = parseTsMs(rest.substr(0, q));
  if (ms == 0) return std::nullopt;
  return ms;
}

bool taskEndedSince(std::string_view text, std::string_view taskId, int64_t startMs) {
  std::string marker = "<task-id>" + std::string(taskId) + "</task-id>";
  for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    if (startMs <= 0) return true;
    auto ts = lineTimestamp(text, at);
    if (!ts) return true;
    // One second of tolerance: the engine stamps its lines, the driver its first sight.
    if (*ts >= startMs - 1000) return true;
  }
  return false;
}

std::vector<BgTask> pruneFinishedBgTasks(const std::vector<BgTask>& list, std::string_view text) {
  std::vector<BgTask> kept;
  for (const auto& t : list)
    if (t.id.empty() || !taskEndedSince(text, t.id, t.startMs)) kept.push_back(t);
  return kept;
}

std::string bgClockMs(int64_t ms) {
  int64_t s = ms < 0 ? 0 : ms / 1000;
  if (s < 3600) return std::to_string(s / 60) + ":" + (s % 60 < 10 ? "0" : "") + std::to_string(s % 60);
  auto two = [](int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  return std::to_string(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60);
}

bool replaceBgTasksIf(Window& w, int64_t readCount, const std::vector<BgTask>& read, std::vector<BgTask> kept) {
  Time now = Window::clock()();
  Lock l(w.mu);
  if (w.bgTasks != readCount || w.bgTaskList != read) return false;
  w.bgTasks = static_cast<int64_t>(kept.size());
  w.bgSetAt = kept.empty() ? Time{} : now;
  w.bgTaskList = std::move(kept);
  return true;
}

bool reconcileBgTasks(Manager& m, Window& w) {
  auto [seenCount, seed, live] = liveBg(w);
  if (seed.empty()) return false;
  std::string path = windowSessionPath(m, w);
  if (path.empty()) return false;
  std::string tail = readFileTail(path, kBgReconcileTail);
  if (tail.empty()) return false;
  auto kept = pruneFinishedBgTasks(seed, tail);
  if (kept.size() == seed.size()) return false;
  // A live report or a turn's result may have replaced the list while the file was read;
  // that newer list wins.
  if (!replaceBgTasksIf(w, seenCount, seed, kept)) return false;
  const std::string locale = w.localeOf();
  const int64_t now = nowMs();
  for (const auto& t : seed) {
    bool stays = std::any_of(kept.begin(), kept.end(), [&](const BgTask& k) { return k.id == t.id; });
    if (stays) continue;
    protocol::Event ev;
    ev.kind = "status";
    const std::string& name = t.name.empty() ? t.id : t.name;
    // Without a start time there is no duration to tell.
    ev.text = t.startMs > 0 ? i18n::T(locale, "✅ 后台任务完成:%s · 用时 %s(从会话文件核对,完成时刻略有滞后)",
                                      {name, bgClockMs(now - t.startMs)})
                            : i18n::T(locale, "✅ 后台任务完成:%s(从会话文件核对,完成时刻略有滞后)", {name});
    addEventWith(w, std::move(ev));
  }
  return true;
}

void StopBgTask(Manager& m, const ReplyFn& reply, const std::string& windowId, const std::string& taskId) {
  auto* stopper = dynamic_cast<executor::BgTaskStopper*>(m.exec.get());
  if (stopper == nullptr || taskId.empty()) return;
  if (auto st = stopper->StopBgTask(windowId, taskId); !st)
    reply(protocol::ErrorK("", windowId, "停不了这个后台任务:它所在的 Claude 进程已经不在了"));
}

}  // namespace zvt::window
