// Cloning a repository into a new window, and installing git.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "server/executor/netroute.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/git/run/gitrun.hpp"
#include "server/window/core/upkeep.hpp"
#include "server/window/core/winid.hpp"
#include "server/window/files/files.hpp"
#include "server/window/git/git.hpp"
#include "server/window/lifecycle/models.hpp"

namespace zvt::window {

namespace {

// These bound one git clone and one runInstallCmd call; the Apple steps below pass their own
// limits.
constexpr auto kCloneLimit = std::chrono::seconds(600);
constexpr auto kInstallLimit = std::chrono::seconds(300);

protocol::Outbound progressFrame(const std::string& reqId, const std::string& message, int64_t pct) {
  protocol::Outbound f;
  f.type = "cloneProgress";
  f.reqId = reqId;
  f.message = message;
  f.pct = pct;
  return f;
}

protocol::Outbound plainError(const std::string& reqId, const std::string& message) {
  protocol::Outbound f;
  f.type = "error";
  f.reqId = reqId;
  f.message = message;
  return f;
}

// Runs a command to its end with no input, killed at the limit.
base::Result<base::ProcessOutput> runFor(std::vector<std::string> argv, std::chrono::seconds limit) {
  base::ProcessSpec invocation;
  invocation.argv = std::move(argv);
  // A command that tries to ask something reads end of input instead of waiting for an answer
  // nobody can give.
  invocation.in = base::Stdio::Null;
  invocation.new_process_group = true;
  auto [ctx, cancel] = base::Context::Background().with_timeout(limit);
  auto out = base::run_process(ctx, invocation);
  cancel();
  return out;
}

bool quietOk(std::vector<std::string> argv, std::chrono::seconds limit) {
  // A command that could not be run and one that exited with an error both give false.
  auto out = runFor(std::move(argv), limit);
  return out && out->status.ok();
}

// Makes the clone's own folder at once, so a failing clone deletes only what it made.
base::Result<std::string> reserveFolder(const std::string& root, const std::string& name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string path = uniquePath(base::path_join(root, name));
    if (path.empty()) break;
    // mkdir decides who owns the name: it fails if another process made the folder after
    // uniquePath looked. That case picks a new name, up to 8 times; any other error ends the
    // search at once.
    if (::mkdir(path.c_str(), 0755) == 0) return path;
    if (errno != EEXIST) return base::Fail(base::sys_error("mkdir", errno));
  }
  return base::Failf("a folder with that name already exists on the computer.");
}

// Deletes by name relative to the opened parent folder. Failure is at most logged, because the
// caller already has the clone's own error to report.
void removeFolder(const std::string& path) {
  auto parent = base::open_dir_nofollow(base::dir_name(path));
  if (!parent) return;
  if (auto st = base::remove_tree_at(parent->get(), base::base_name(path), path); !st)
    base::logf("clone: could not remove {}: {}", path, st.error().message());
}

#ifdef __APPLE__
// While this file exists, softwareupdate includes the Command Line Tools in its list, so it has to
// be in place before the listing runs.
constexpr const char* kCLTMarker = "/tmp/.com.apple.dt.CommandLineTools.installondemand.in-progress";

base::Status installCLTHeadless() {
  // With -n sudo fails instead of asking for a password, so this shows early whether the later
  // install can run unattended.
  if (!quietOk({"sudo", "-n", "true"}, std::chrono::seconds(10))) return base::Failf("no passwordless sudo");
  int fd = ::open(kCLTMarker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) ::close(fd);
  // The destructor removes the marker on each return below, and it stays in place until the
  // installation has ended.
  struct Unmark {
    ~Unmark() { ::unlink(kCLTMarker); }
  } unmark;
  auto out = runFor({"softwareupdate", "-l"}, std::chrono::seconds(180));
  if (!out) return base::Fail(out.error());
  if (!out->status.ok()) return base::Failf("softwareupdate -l: exit status {}", out->status.code);
  std::string label;
  for (auto line : base::split(out->out + out->err, '\n')) {
    if (base::ascii_lower(line).find("command line tools") == std::string::npos) continue;
    if (size_t at = line.find("Label:"); at != std::string_view::npos) {
      label = std::string(base::trim_space(line.substr(at + 6)));
    } else {
      std::string_view l = line;
      while (!l.empty() && (l.front() == '*' || l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      label = std::string(base::trim_space(l));
    }
  }
  // Without a label there is nothing to name to the installer, so the attempt ends here and
  // installGit goes on to the graphical installer.
  if (label.empty()) return base::Failf("no Command Line Tools update offered");
  auto done = runFor({"sudo", "-n", "softwareupdate", "-i", label}, std::chrono::seconds(1200));
  if (!done) return base::Fail(done.error());
  if (!done->status.ok()) return base::Failf("{}", lastLine(done->out + done->err));
  return base::Ok();
}
#endif

// Waits up to 20 minutes for Apple's installer to make git available, then tells everyone.
void waitForGitThenAnnounce(Manager& m, const std::string& reqId, const ReplyFn& reply) {
  // The steady clock keeps the deadline right when the computer's wall clock is changed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1200);
  while (std::chrono::steady_clock::now() < until) {
    // A false result ends the wait without a reply. Running out of time is silent too.
    if (!m.baseCtx.sleep_for(std::chrono::seconds(10))) return;
    if (!gitAvailable()) continue;
    // The cache is cleared before the broadcast, so the device info is not built from what was
    // remembered while git was absent.
    invalidateGitCache();
    broadcastDeviceInfo(m);
    reply(progressFrame(reqId, "Git is ready — you can clone now.", 100));
    return;
  }
}

}  // namespace

std::string gitInstallAdvice() {
#ifdef __APPLE__
  return "Please run `brew install git` (or `xcode-select --install`) on the computer, then try again.";
#else
  return "Please run `sudo apt-get install git` on the computer, then try again.";
#endif
}

std::string repoNameFromURL(const std::string& address) {
  std::string s(base::trim_space(address));
  // The slash goes before the suffix, otherwise "app.git/" would keep its ".git". One trailing
  // slash is removed.
  if (s.ends_with("/")) s.pop_back();
  if (s.ends_with(".git")) s.resize(s.size() - 4);
  // The colon covers the short SSH form: "host:app.git" has no slash after the host and gives
  // "app".
  if (size_t at = s.find_last_of("/:"); at != std::string::npos) s = s.substr(at + 1);
  for (char& c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    // Other bytes become "-", so "my app" turns into "my-app". A non-ASCII letter gives one dash
    // for each of its bytes.
    if (!keep) c = '-';
  }
  // Cutting dashes and dots from both ends means the name can't be "..", a hidden folder or
  // something that looks like an option: "..-app-" becomes "app". If nothing else is left the
  // result is empty, which CloneRepo refuses.
  size_t b = s.find_first_not_of("-.");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of("-.");
  return s.substr(b, e - b + 1);
}

// Matches known phrases in lowercased output, and the first match wins. Output that matches none
// is reduced to its last line, taken from the original text so that its case is kept.
std::string friendlyGitError(const std::string& output) {
  const std::string low = base::ascii_lower(output);
  auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
#ifdef __APPLE__
  if (has("xcode-select") || has("invalid active developer path"))
    return "Git isn't actually installed on the computer (macOS ships a stub until the developer tools are set up). "
           "Please run `xcode-select --install` (or `brew install git`) on the computer, then try again.";
#endif
  if (has("could not resolve host")) return "the computer could not reach that host — check its network / the repository URL.";
  if (has("authentication failed") || has("could not read username"))
    return "authentication failed — for a private repository use an SSH URL with a key already set up on the computer, "
           "or a token URL.";
  // A local path that is not there: "fatal: repository '<path>' does not exist".
  if (has("repository not found") || has("does not appear to be a git repository") ||
      (has("fatal: repository '") && has("' does not exist")))
    return "repository not found — double-check the URL (and that it's public, or that the computer has access).";
  if (has("already exists and is not an empty directory")) return "a folder with that name already exists on the computer.";
  // Blank output has no last line to show, so this must come before the final return.
  if (base::trim_space(output).empty())
    return "git exited without any output — check that Git works on the computer (run `git --version` there). " +
           gitInstallAdvice();
  return lastLine(output);
}

base::Status runInstallCmd(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = runFor(std::move(argv), kInstallLimit);
  if (!out) return base::Fail(out.error());
  if (out->status.ok()) return base::Ok();
  // stderr is put after stdout, so its last line is the one reported when it has any. With both
  // empty the message is built from the exit status, such as "brew exited with status 1".
  std::string why = lastLine(out->out + "\n" + out->err);
  if (why.empty()) why = fmt::format("{} exited with status {}", program, out->status.code);
  return base::Fail(base::Error(why));
}

base::Status installGit() {
  // Where Homebrew is found its result is final; a failure there does not lead on to the other
  // ways.
  if (base::look_path("brew")) return runInstallCmd("brew", {"install", "git"});
#ifdef __APPLE__
  // The reason for a failed unattended install is dropped, since the graphical installer is the
  // next step.
  if (installCLTHeadless()) return base::Ok();
  base::ProcessSpec invocation;
  invocation.argv = {"xcode-select", "--install"};
  invocation.in = invocation.out = invocation.err = base::Stdio::Null;
  invocation.new_process_group = true;
  if (auto p = base::Process::start(invocation)) {
    // The installer may stay open for long, so a detached thread waits for the child and the
    // request is not held up. The shared pointer keeps the process object alive for that thread.
    std::thread([proc = std::make_shared<base::Process>(std::move(*p))] {
      (void)proc->wait(base::Context::Background());
    }).detach();
  }
  // Callers tell this case apart by the error's id: ensureGit asks the user to clone again later,
  // while InstallGit starts a background wait.
  return base::Fail(base::Error(ErrInstallerOpened, ErrInstallerOpened.name));
#else
  // Debian's package, only where sudo asks for no password: nothing may wait on a prompt.
  if (!quietOk({"sudo", "-n", "true"}, std::chrono::seconds(10))) return base::Failf("no passwordless sudo");
  // -y answers apt's confirmation in advance, which is needed because the command has no input to
  // read.
  return runInstallCmd("sudo", {"-n", "apt-get", "install", "-y", "git"});
#endif
}

// Blocks the request for as long as the installation takes. Progress frames may go out on either
// result, but the final answer is sent here only on false, so the caller must then just return.
bool ensureGit(Manager& m, const ReplyFn& reply, const std::string& reqId) {
  (void)m;
  if (gitAvailable()) return true;
  reply(progressFrame(reqId, "Installing Git…", 1));
  base::Status st = installGit();
  if (!st) {
    if (st.error().is(ErrInstallerOpened)) {
      reply(protocol::ErrorK(reqId, "",
                             "电脑上还没装 Git。刚在电脑上弹出了 macOS 安装窗口 —— 在那里点「安装」,装完再克隆一次。"));
    } else {
      reply(protocol::ErrorK(reqId, "", "电脑上没装 Git,自动安装也失败了:%s",
                             {st.error().message() + ". " + gitInstallAdvice()}));
    }
    return false;
  }
  // The installer's success is not taken as proof: git must also be found, or the user gets the
  // manual advice.
  if (gitAvailable()) return true;
  reply(plainError(reqId, gitInstallAdvice()));
  return false;
}

// Unlike ensureGit, this serves a request whose whole purpose is the installation, so it also
// refreshes the device info sent to clients, including after a failed attempt.
void InstallGit(Manager& m, const ReplyFn& reply, const std::string& reqId) {
  if (gitAvailable()) {
    invalidateGitCache();
    broadcastDeviceInfo(m);
    reply(progressFrame(reqId, "Git is already installed", 100));
    return;
  }
  reply(progressFrame(reqId, "Installing Git…", 5));
  // The installers download over the network, so a broken default proxy is reported before any of
  // them starts.
  if (executor::ResolveNetRoute("-default").Err) {
    reply(protocol::ErrorK(reqId, "", "默认的代理有问题,先到「设置 → 网络 → 代理」改好"));
    return;
  }
  base::Status st = installGit();
  invalidateGitCache();
  const bool now = st && gitAvailable();
  broadcastDeviceInfo(m);
  if (now) {
    reply(progressFrame(reqId, "Git installed", 100));
    return;
  }
  if (!st && st.error().is(ErrInstallerOpened)) {
    reply(progressFrame(
        reqId, "A macOS installer window just opened on the computer — click Install there. This will finish by itself.",
        30));
    // The wait can last 20 minutes, so it runs outside this request. reqId and reply are copied
    // for it, but the manager is held by reference and must outlive the task.
    m.runDetached([&m, reqId, reply] { waitForGitThenAnnounce(m, reqId, reply); });
    return;
  }
  // When the installer succeeded but git is still not found there is no error text, so the advice
  // is sent alone.
  reply(plainError(reqId, st ? gitInstallAdvice() : st.error().message() + ". " + gitInstallAdvice()));
}

// The checks run from cheap to costly: the fields, the id and the address are tested before git is
// installed, and the name before a folder is made. A refused request therefore leaves nothing on
// disk.
void CloneRepo(Manager& m, const CreateDeps& deps, const ReplyFn& reply, const std::string& reqId,
               const std::string& windowId, const std::string& address) {
  const std::string addr(base::trim_space(address));
  if (addr.empty()) return reply(protocol::ErrorK(reqId, "", "请输入 git 地址"));
  if (windowId.empty()) return reply(protocol::ErrorK(reqId, "", "缺少 windowId"));
  // The window is made only after the clone: a bad or taken id is refused before any folder is.
  if (!safeWindowId(windowId)) return reply(protocol::ErrorK(reqId, windowId, "窗口 id 不合法"));
  {
    // The lock covers just the lookup, because installing and cloning can take minutes. The id is
    // not reserved by this, so newWindowWith can still refuse it at the end.
    base::MutexLock l(m.mu);
    if (m.windows.contains(windowId)) return reply(protocol::ErrorK(reqId, windowId, "窗口已存在"));
  }
  if (!cloneAddressAllowed(addr)) return reply(protocol::ErrorK(reqId, "", "只能克隆网络上的仓库(https、ssh 或 git 地址)"));
  if (!ensureGit(m, reply, reqId)) return;
  const std::string name = repoNameFromURL(addr);
  if (name.empty()) return reply(protocol::ErrorK(reqId, "", "从这个地址里认不出仓库名"));
  auto target = reserveFolder(m.browseRoot, name);
  if (!target) return reply(protocol::ErrorK(reqId, "", "克隆失败:%s", {target.error().message()}));

  reply(progressFrame(reqId, "Connecting to repository", 3));
  int64_t last = -1;
  GitProgressFn progress = [&](const CloneProgress& p) {
    // Thins out the reports: after 10 percent, 11 is dropped and 12 is sent. Starting from -1, the
    // first one sent is 1 or more. A stage that counts from a lower number again stays silent
    // until it passes the last value sent.
    if (p.pct < last + 2) return;
    last = p.pct;
    reply(progressFrame(reqId, p.stage, p.pct));
  };
  GitRunOpts opts;
  opts.limit = kCloneLimit;
  // The clone also runs under the manager's base context, not just under its own time limit.
  opts.ctx = m.baseCtx;
  // The address and folder come after "--", so an address is never read as an option;
  // ext:: would run a command of the address's choosing, and file would copy a local
  // repository (a submodule's too) that the address check let through somehow.
  GitOutput g = runGitProgress(m.browseRoot, progress,
                               {"-c", "protocol.ext.allow=never", "-c", "protocol.file.allow=never", "clone",
                                "--progress", "--", addr, *target},
                               opts);
  if (!g.ok()) {
    // The folder was created by reserveFolder for this clone, so removing it with any partial
    // content touches no earlier folder of the user.
    removeFolder(*target);
    return reply(protocol::ErrorK(reqId, "", "克隆失败:%s", {friendlyGitError(g.out)}));
  }
  reply(progressFrame(reqId, "Opening project", 99));
  // On false this request ends without a cloneDone frame, so clients see that frame only after the
  // window exists.
  if (!newWindowWith(m, deps, reply, {windowId, *target, "", "", "", false})) return;
  protocol::Outbound done;
  done.type = "cloneDone";
  done.reqId = reqId;
  done.windowId = windowId;
  done.dir = *target;
  reply(done);
}

}  // namespace zvt::window
