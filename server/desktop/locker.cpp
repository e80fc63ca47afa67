/*
 * Locks the screen by running loginctl and, only if that fails, xdg-screensaver, each as a child
 * process whose failure is logged before the next is tried.
 */
#include "server/desktop/locker.hpp"

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace zvt::desktop {

namespace {

class sessionLocker : public Locker {
 public:
  explicit sessionLocker(std::chrono::milliseconds wait) : wait_(wait) {}
  // Nothing that merely blanks the display counts: a screen left unlocked is a failure.
  base::Status Lock() override {
    if (run({"loginctl", "lock-session"}) || run({"xdg-screensaver", "lock"})) return base::Ok();
    return base::Failf("desktop: 锁屏失败(loginctl / xdg-screensaver 都不可用)");
  }

 private:
  // Needs a program and at least one argument, because the log lines read argv[1]. They read the
  // spec's copy, as the parameter has been moved from.
  bool run(std::vector<std::string> argv) {
    base::ProcessSpec invocation;
    invocation.argv = std::move(argv);
    invocation.in = base::Stdio::Null;
    invocation.new_process_group = true;
    auto [ctx, cancel] = base::Context::Background().with_timeout(wait_);
    auto out = base::run_process(ctx, invocation);
    cancel();
    if (!out) {
      base::logf("desktop: {} {} failed: {}", invocation.argv[0], invocation.argv[1], out.error().message());
      return false;
    }
    if (!out->status.ok()) {
      base::logf("desktop: {} {} exited with {}", invocation.argv[0], invocation.argv[1], out->status.code);
      return false;
    }
    return true;
  }
  // Applies to each tool separately, so Lock() can block for about twice this: 10 seconds with the
  // default of 5.
  std::chrono::milliseconds wait_;
};

}  // namespace

std::shared_ptr<Locker> NewSessionLocker(std::chrono::milliseconds wait) { return std::make_shared<sessionLocker>(wait); }

}  // namespace zvt::desktop
