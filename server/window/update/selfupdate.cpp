/*
 * Runs the program's update command as a detached child, or hands the request to the managing app.
 * Start-up stores the executable and state folder under one lock; later calls copy them out.
 * UpdateServer picks the route: with ZVT_APP_MANAGED set to 1 it raises the updateRequested flag,
 * otherwise it resolves the executable and calls spawnDetachedUpdate, as SpawnSelfUpdate does
 * without a client.
 */
#include "server/window/update/selfupdate.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/workers.hpp"
#include "server/protocol/frames.hpp"

namespace zvt::window {

namespace {

struct Paths {
  std::mutex mu;
  std::string exe, stateDir;
};
Paths& paths() {
  static Paths p;
  return p;
}

// The own executable with links resolved (the unresolved path when that fails); empty when unknown.
std::string ownExecutable() {
  std::string exe;
  {
    // Copied under the lock, which is released before realpath touches the file system.
    std::lock_guard l(paths().mu);
    exe = paths().exe;
  }
  if (exe.empty()) return "";
  char buf[PATH_MAX];
  if (::realpath(exe.c_str(), buf)) return buf;
  return exe;
}

}  // namespace

void setSelfUpdatePaths(std::string executable, std::string stateDir) {
  std::lock_guard l(paths().mu);
  paths().exe = std::move(executable);
  paths().stateDir = std::move(stateDir);
}

std::string selfUpdateLog() {
  std::lock_guard l(paths().mu);
  if (paths().stateDir.empty()) return "";
  return base::path_join(paths().stateDir, "zvt-selfupdate.log");
}

std::atomic<bool>& updateRequested() {
  static std::atomic<bool> flag{false};
  return flag;
}

base::Status spawnDetachedUpdate(const std::string& executable) {
  const std::string log = selfUpdateLog();
  if (log.empty()) return base::Fail(base::Error("no state folder for the update log"));
  // O_NOFOLLOW makes the open fail when the log's last path component is a link. The mode applies
  // just to a newly created file, so the fchmod below covers one that already exists.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + log, errno));
  (void)::fchmod(fd, 0600);
  base::ProcessSpec plan;
  plan.argv = {executable, "update"};
  // Nobody is at hand to vouch for an install script without a configured digest.
  base::Environ env = base::Environ::current();
  env.set("ZVT_UPDATE_UNATTENDED", "1");
  plan.env = env;
  plan.in = base::Stdio::Null;
  plan.out = base::Stdio::Fd;
  plan.err = base::Stdio::Fd;
  plan.out_fd = fd;
  plan.err_fd = fd;
  // Signals sent to the server's own process group do not reach the update.
  plan.new_process_group = true;
  // The parent's descriptor is closed before the result is checked, so a failed start does not
  // leak it.
  auto child = base::Process::start(plan);
  ::close(fd);
  if (!child) return base::Fail(child.error());
  // Waiting in a worker lets the caller return at once and still reaps the child.
  base::go([p = std::move(*child)]() mutable { (void)p.wait(base::Context::Background()); });
  return base::Ok();
}

base::Status SpawnSelfUpdate() {
  std::string exe = ownExecutable();
  if (exe.empty()) return base::Fail(base::Error("cannot locate the zvt executable"));
  return spawnDetachedUpdate(exe);
}

void AnnounceAutoUpdate(Manager& m, const std::string& version) {
  m.broadcast(protocol::ToastK("", "电脑端正在自动更新到 %s,几秒后会自动重连", {version}));
}

void UpdateServer(Manager&, const ReplyFn& reply, const std::string& reqId) {
  const char* am = std::getenv("ZVT_APP_MANAGED");
  if (am && std::string_view(am) == "1") {
    updateRequested().store(true);
    reply(protocol::ToastK(reqId, "已通知电脑上的 Orvane 检查更新,更新完会自动重连"));
    return;
  }
  std::string exe = ownExecutable();
  if (exe.empty()) {
    reply(protocol::ErrorK(reqId, "", "找不到 zvt 可执行文件,请在电脑上手动运行 zvt update"));
    return;
  }
  // Success means just that the child started; how the update ends is seen in the log.
  if (auto st = spawnDetachedUpdate(exe); !st) {
    reply(protocol::ErrorK(reqId, "", "启动更新失败:%s(请在电脑上运行 zvt update)", {st.error().message()}));
    return;
  }
  reply(protocol::ToastK(reqId, "已开始更新,完成后会自动重连;若几分钟后仍未恢复,请在电脑上运行 zvt update"));
}

}  // namespace zvt::window
