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
    case EPERM: return Probe::blocked;
    case ENOENT:
    case ENOTDIR: return Probe::missing;
    default: return Probe::other;
  }
}

std::optional<bool> childCanRead(const std::string& path, double timeout) {
  base::ProcessSpec spec;
  spec.program = "/bin/dd";
  spec.argv = {"dd", "if=" + path, "of=/dev/null", "bs=1", "count=1"};
  base::Environ env;
  env.set("LC_ALL", "C");
  spec.env = env;
  spec.in = spec.out = spec.err = base::Stdio::Null;
  spec.new_process_group = true;
  auto started = base::Process::start(spec);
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
  return st.value().ok();
}

std::vector<std::string> probePaths(const std::string& /*home*/) { return {}; }

Reading takeReading(const std::vector<std::string>& paths, const ProbeFn& probeFn, const ChildFn& childFn) {
  if (paths.empty()) return Reading{Status::notNeeded, false};
  std::vector<Probe> probes;
  for (const auto& p : paths) probes.push_back(probeFn(p));
  const Status st = status(probes);
  if (st == Status::granted) return Reading{Status::granted, false};
  for (size_t i = 0; i < paths.size(); ++i) {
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
  return openedSettings ? Phase::waiting : Phase::intro;
}

bool tickReads(const Reading& reading, bool openedSettings) {
  return openedSettings && (reading.status == Status::denied || reading.status == Status::unknown);
}

std::optional<std::string> busyNote(int64_t running, bool chinese) {
  if (running < 1) return std::nullopt;
  const std::string n = std::to_string(running);
  if (chinese) return "现在有 " + n + " 个对话正在跑任务,重新打开 Orvane 会中断它们。可以等它们跑完再来。";
  const bool one = running == 1;
  return n + (one ? " conversation is" : " conversations are") + " working right now, and relaunching Orvane interrupts " +
         (one ? "it" : "them") + ". You can come back once " + (one ? "it finishes" : "they finish") + ".";
}

}  // namespace orvane::FullDiskAccess
