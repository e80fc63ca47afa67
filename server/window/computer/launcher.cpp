// Opening a terminal window on the computer's desktop.
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "base/workers.hpp"
#include "server/window/computer/computer.hpp"

namespace zvt::window {

namespace {

// A function-local static is built on first use, so setTerminalLauncher may be called even while
// other globals are still being initialised.
std::mutex& launcherMu() {
  static std::mutex mu;
  return mu;
}

TerminalLauncher& launcher() {
  static TerminalLauncher fn;
  return fn;
}

// A variable that is set but empty counts as absent: DISPLAY="" with WAYLAND_DISPLAY="wayland-0"
// gives true, both empty gives false.
bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// The desktop's chosen terminal runs the text as one argument of /bin/sh, so nothing in
// it is parsed twice.
base::Status standardLauncher(const std::string& text, const std::string& byHand) {
  if (!hasDisplay()) {
    return base::Fail(base::Error("this computer has no desktop session to open a terminal on; run it in a terminal: " +
                                  byHand));
  }
  auto term = base::look_path("x-terminal-emulator");
  if (!term) {
    return base::Fail(base::Error("no x-terminal-emulator on this computer; run it in a terminal: " + byHand));
  }
  base::ProcessSpec invocation;
  invocation.argv = {*term, "-e", "/bin/sh", "-c", text};
  invocation.new_session = true;
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  auto proc = base::Process::start(invocation);
  if (!proc) return base::Fail(proc.error());
  // The worker takes ownership of the process and waits for it, so the ended child is reaped. The
  // caller gets Ok once the terminal has started and learns nothing of how it exits.
  base::go([p = std::move(*proc)]() mutable { (void)p.wait(base::Context::Background()); });
  return base::Ok();
}

}  // namespace

void setTerminalLauncher(TerminalLauncher fn) {
  std::lock_guard l(launcherMu());
  launcher() = std::move(fn);
}

base::Status launchTerminal(const std::string& text, const std::string& byHand) {
  TerminalLauncher fn;
  {
    // The function is copied under the lock and called after it, so a slow launcher holds up no
    // one and may itself call setTerminalLauncher. An empty one selects standardLauncher.
    std::lock_guard l(launcherMu());
    fn = launcher();
  }
  return fn ? fn(text, byHand) : standardLauncher(text, byHand);
}

}  // namespace zvt::window
