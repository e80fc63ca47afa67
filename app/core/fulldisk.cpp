/*
 * Works out whether protected files are readable and turns that into the guide's phases and the
 * texts shown to the user. takeReading probes the paths in this process, sums the results up with
 * status, and asks a child process about the blocked ones. The resulting Reading then drives
 * phaseFor, tickReads, phaseTitle and rowText, which keep no state of their own. On this platform
 * probePaths is empty, so readPlatform reports notNeeded without opening a file or starting a
 * child.
 */
#include "app/core/fulldisk.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/context.hpp"
#include "base/process.hpp"

namespace orvane::FullDiskAccess {

namespace base = zvt::base;

Status status(const std::vector<Probe>& probes) {
  auto any = [&](Probe p) { return std::find(probes.begin(), probes.end(), p) != probes.end(); };
  if (any(Probe::readable)) return Status::granted;
  if (any(Probe::blocked)) return Status::denied;
  return Status::unknown;
}

Probe probe(const std::string& path) {
  // Only opened, never read: a FIFO or a device does not block an O_NONBLOCK open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return Probe::readable;
  }
  switch (errno) {
    // Only EPERM counts as blocked. Ordinary permission bits give EACCES, which falls to other and
    // so leads to unknown, not denied.
    case EPERM: return Probe::blocked;
    case ENOENT:
    case ENOTDIR: return Probe::missing;
    default: return Probe::other;
  }
}

std::optional<bool> childCanRead(const std::string& path, double timeout) {
  base::ProcessSpec invocation;
  invocation.program = "/bin/dd";
  // The arguments go to the program as a list, so a path with spaces needs no quoting, and the
  // "if=" prefix keeps a leading dash from reading as an option.
  invocation.argv = {"dd", "if=" + path, "of=/dev/null", "bs=1", "count=1"};
  base::Environ env;
  env.set("LC_ALL", "C");
  invocation.env = env;
  invocation.in = invocation.out = invocation.err = base::Stdio::Null;
  // With a group of its own, the child can be killed by group below without hitting the app.
  invocation.new_process_group = true;
  auto started = base::Process::start(invocation);
  if (!started) return std::nullopt;
  base::Process child = std::move(started).value();
  auto [ctx, cancel] = base::Context::Background().with_timeout(
      std::chrono::duration_cast<base::Context::Clock::duration>(std::chrono::duration<double>(timeout)));
  auto st = child.wait(ctx);
  cancel();
  if (!st) {
    // A file that blocks the child (a FIFO without a writer): end it and reap it.
    child.kill_group(SIGKILL);
    (void)child.wait(base::Context::Background());
    return std::nullopt;
  }
  // An exit with an error means the file could not be read, which is a real "no", unlike the empty
  // result above.
  return st.value().ok();
}

std::vector<std::string> probePaths(const std::string& /*home*/) { return {}; }

Reading takeReading(const std::vector<std::string>& paths, const ProbeFn& probeFn, const ChildFn& childFn) {
  if (paths.empty()) return Reading{Status::notNeeded, false};
  std::vector<Probe> probes;
  // Filled in the order of the paths, because the loop below pairs the two by index.
  for (const auto& p : paths) probes.push_back(probeFn(p));
  const Status st = status(probes);
  if (st == Status::granted) return Reading{Status::granted, false};
  for (size_t i = 0; i < paths.size(); ++i) {
    // Missing files and other errors say nothing about the switch, so no child is spent on them.
    // With probes {missing, blocked}, only the second path is tried: a child that reads it gives
    // granted with a relaunch needed, while a failure or timeout leaves denied.
    if (probes[i] != Probe::blocked) continue;
    // The switch is on when a new process can read what this one cannot.
    if (childFn(paths[i]) == std::optional<bool>(true)) return Reading{Status::granted, true};
  }
  return Reading{st, false};
}

Reading readPlatform(const std::string& home) {
  return takeReading(probePaths(home), [](const std::string& p) { return probe(p); },
                     [](const std::string& p) { return childCanRead(p); });
}

Phase phaseFor(const Reading& reading, bool openedSettings) {
  switch (reading.status) {
    case Status::granted: return reading.needsRelaunch ? Phase::needsRelaunch : Phase::done;
    case Status::notNeeded: return Phase::done;
    case Status::denied:
    case Status::unknown: break;
  }
  // Denied and unknown are treated alike; only whether the user has opened the settings separates
  // the two phases.
  return openedSettings ? Phase::waiting : Phase::intro;
}

bool tickReads(const Reading& reading, bool openedSettings) {
  // Stops as soon as access is granted, even if a relaunch is still due, since reading again would
  // not change what this process holds.
  return openedSettings && (reading.status == Status::denied || reading.status == Status::unknown);
}

namespace {
const char* kNotNeededZh = "Linux 上不需要文件访问授权";
const char* kNotNeededEn = "No file-access permission is needed on Linux";
}  // namespace

std::string phaseTitle(Phase phase, const Reading& reading, bool chinese) {
  auto pick = [chinese](const char* zh, const char* en) { return std::string(chinese ? zh : en); };
  switch (phase) {
    case Phase::intro:
    case Phase::waiting: return pick("一次授权,以后不再反复弹窗", "One permission, no more repeated prompts");
    case Phase::needsRelaunch: return pick("开关已经打开,还差一步", "The switch is on — one step left");
    // Leaves the switch because a finished guide has two headings, chosen by the reading.
    case Phase::done: break;
  }
  if (reading.status == Status::notNeeded) return pick(kNotNeededZh, kNotNeededEn);
  return pick("完全磁盘访问权限已打开", "Full Disk Access is on");
}

RowText rowText(const Reading& reading, bool chinese) {
  auto pick = [chinese](const char* zh, const char* en) { return std::string(chinese ? zh : en); };
  const std::string how = pick("怎么打开…", "How to Turn It On…");
  switch (reading.status) {
    case Status::notNeeded: return {pick(kNotNeededZh, kNotNeededEn), "", RowText::Button::none, ""};
    case Status::denied:
      return {pick("完全磁盘访问权限没有打开", "Full Disk Access is off"),
              pick("AI 读写「桌面」「文稿」「其他 App 的数据」这些位置时,macOS 会一类一类地弹窗问你。打开一次,以后就不再问。",
                   "When the AI reads or writes Desktop, Documents, other apps' data and so on, macOS asks about each "
                   "one separately. Turn this on once and it stops asking."),
              RowText::Button::showGuide, how};
    case Status::unknown:
      return {pick("完全磁盘访问权限", "Full Disk Access"),
              pick("这台电脑上看不出有没有打开。", "Can't tell whether it is on for this Mac."), RowText::Button::showGuide,
              how};
    case Status::granted: break;
  }
  // Only granted gets this far; the flag tells access that waits for a relaunch from access
  // already in effect.
  if (reading.needsRelaunch)
    return {pick("完全磁盘访问权限已打开,重新打开 Orvane 后生效", "Full Disk Access is on — relaunch Orvane to finish"),
            pick("开关已经开了;正在进行的对话要等 Orvane 重新打开才认。",
                 "The switch is on; conversations that are already running pick it up after Orvane relaunches."),
            RowText::Button::relaunch, pick("重新打开 Orvane", "Relaunch Orvane")};
  return {pick("完全磁盘访问权限已打开", "Full Disk Access is on"),
          pick("AI 读写这台电脑上的文件时,系统不会再一类一类地弹窗。",
               "macOS no longer asks category by category when the AI reads and writes files on this Mac."),
          RowText::Button::none, ""};
}

std::optional<std::string> busyNote(int64_t running, bool chinese) {
  // Zero and negative counts both mean there is nothing to warn about.
  if (running < 1) return std::nullopt;
  const std::string n = std::to_string(running);
  if (chinese) return "现在有 " + n + " 个对话正在跑任务,重新打开 Orvane 会中断它们。可以等它们跑完再来。";
  // English needs the verb and both pronouns to agree: 1 gives "conversation is", "it" and "it
  // finishes", while 2 gives "conversations are", "them" and "they finish".
  const bool one = running == 1;
  return n + (one ? " conversation is" : " conversations are") + " working right now, and relaunching Orvane interrupts " +
         (one ? "it" : "them") + ". You can come back once " + (one ? "it finishes" : "they finish") + ".";
}

}  // namespace orvane::FullDiskAccess
