// Putting a phone's text on the computer's clipboard through the desktop's own programs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "fmt/format.h"
#include "server/window/files/files.hpp"

namespace zvt::window {

namespace {

// Counted in bytes, not characters; a text of exactly this size is still accepted.
constexpr size_t kClipMax = 4194304;  // 4 MiB
// One budget per program, shared by writing the text and waiting for the exit, so trying three
// programs can take about fifteen seconds.
constexpr auto kClipWait = std::chrono::seconds(5);

struct ClipProgram {
  std::string name;
  std::vector<std::string> argv;
};

// In order of preference: wl-copy leads when a Wayland display is named, and the X11 programs
// follow as fallbacks.
std::vector<ClipProgram> clipPrograms() {
  std::vector<ClipProgram> out;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') out.push_back({"wl-copy", {"wl-copy"}});
  out.push_back({"xclip", {"xclip", "-selection", "clipboard"}});
  out.push_back({"xsel", {"xsel", "--clipboard", "--input"}});
  return out;
}

// Feeds `text` to the program and waits for it; false when it could not take the text in
// time (`timedOut` then set).
bool runClip(const ClipProgram& p, const std::string& text, bool& timedOut) {
  auto bin = base::look_path(p.argv[0]);
  // Not installed: timedOut stays false, and the caller moves on to the next program.
  if (!bin) return false;
  base::ProcessSpec invocation;
  invocation.argv = p.argv;
  invocation.argv[0] = *bin;
  base::Environ env = base::Environ::current();
  env.set("LANG", "en_US.UTF-8");
  env.set("LC_ALL", "en_US.UTF-8");
  invocation.env = env;
  invocation.in = base::Stdio::Pipe;
  // The selection owner these programs leave behind keeps any pipe open for as long as it
  // holds the selection, so nothing of theirs is read.
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  // Lets a kill reach children the program has forked, not just the program itself.
  invocation.new_process_group = true;
  auto proc = base::Process::start(invocation);
  if (!proc) return false;
  const auto deadline = std::chrono::steady_clock::now() + kClipWait;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at zero because a negative timeout would make poll wait forever.
    return std::max<int64_t>(0, ms.count());
  };
  const int in = proc->stdin_fd();
  // poll promises some room, not enough for the whole rest; a blocking write could then overrun
  // the deadline.
  base::set_nonblocking(in);
  size_t sent = 0;
  bool writeOk = true;
  while (sent < text.size()) {
    pollfd pfd{in, POLLOUT, 0};
    int r = ::poll(&pfd, 1, int(left()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timedOut = r == 0;
      writeOk = false;
      break;
    }
    // A program that exits early yields an error here instead of a SIGPIPE that would end the
    // server.
    ssize_t w = base::write_no_sigpipe(in, text.data() + sent, text.size() - sent);
    if (w < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      writeOk = false;
      break;
    }
    sent += size_t(w);
  }
  // End of input tells the program the text is complete, so this must come before the wait.
  proc->close_stdin();
  if (timedOut) {
    proc->kill_group(SIGKILL);
    (void)proc->wait(base::Context::Background());
    return false;
  }
  // If writing took two seconds, three are left for the exit.
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::milliseconds(left()));
  auto st = proc->wait(ctx);
  cancel();
  if (!st) {
    timedOut = true;
    proc->kill_group(SIGKILL);
    (void)proc->wait(base::Context::Background());
    return false;
  }
  // A clean exit does not count if part of the text was never written.
  return writeOk && st->ok();
}

}  // namespace

base::Status CopyToComputer(const std::string& text) {
  // Trimming serves this test alone; the text is copied with its outer spaces intact.
  if (base::trim_space(text).empty()) return base::Fail(base::Error("没有可复制的内容"));
  if (text.size() > kClipMax) {
    return base::Fail(base::Error(fmt::format("内容太大({} KB),超过 {} KB 上限", text.size() / 1024, kClipMax / 1024)));
  }
  std::vector<std::string> failed;
  for (const auto& p : clipPrograms()) {
    bool timedOut = false;
    if (runClip(p, text, timedOut)) return base::Ok();
    // Collected for the final message, for example "xclip(超时)、xsel".
    failed.push_back(timedOut ? p.name + "(超时)" : p.name);
  }
  return base::Fail(base::Error(fmt::format("写入剪贴板失败({})", base::join(failed, "、"))));
}

}  // namespace zvt::window
