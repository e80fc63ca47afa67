#include "server/window/computer/computer.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "fmt/format.h"
#include "server/executor/netroute.hpp"
#include "server/executor/pindir.hpp"
#include "server/executor/strict.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/lifecycle/replace.hpp"
#include "server/window/lifecycle/replacesession.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {

namespace {

// How long a confined terminal claude keeps its port forwarder: it must show up within
// the first wait and is watched at most for the bound.
constexpr auto kConfineAppear = std::chrono::minutes(2);
constexpr auto kConfineBound = std::chrono::hours(24);
constexpr auto kConfinePoll = std::chrono::seconds(2);

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

std::string quotedFiles(const TermPlan& p) { return shellQuote(p.settings); }

// "PID command line" of one process of the server's user, or "" when it is not one or has
// gone.
std::string procLine(pid_t pid) {
  const std::string dir = fmt::format("/proc/{}", pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return "";
  auto cmd = base::read_file(dir + "/cmdline");
  if (!cmd || cmd->empty()) return "";
  for (char& c : *cmd)
    if (c == '\0') c = ' ';
  return fmt::format("{} {}", pid, *cmd);
}

std::vector<pid_t> userPIDs() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && v > 0) out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return out;
}

std::string windowSession(const Window& w) {
  base::MutexLock l(w.mu);
  return w.claudeSession;
}

// Ends the confinement once no process of the terminal's claude uses its forwarder any
// more (or it never showed up, or the bound passed).
void watchConfinement(Manager& m, std::string sock, std::function<void()> release) {
  m.startTask([sock = std::move(sock), release = std::move(release)](const base::Context& ctx) {
    auto inUse = [&] {
      for (pid_t pid : userPIDs()) {
        auto cmd = base::read_file(fmt::format("/proc/{}/cmdline", pid));
        if (cmd && cmd->find(sock) != std::string::npos) return true;
      }
      return false;
    };
    const auto start = std::chrono::steady_clock::now();
    bool seen = false;
    while (ctx.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(kConfinePoll))) {
      const auto age = std::chrono::steady_clock::now() - start;
      if (inUse()) {
        seen = true;
      } else if (seen || age > kConfineAppear) {
        break;
      }
      if (age > kConfineBound) break;
    }
    release();
  });
}

}  // namespace

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string TermPlan::oneLine() const {
  std::string out;
  // The shell integration's claude function then runs claude as it is told.
  if (!set.empty()) out += "ORVANE_PICKED=1 ";
  for (const auto& [name, value] : set) out += name + "=" + shellQuote(value) + " ";
  return out + "claude --resume " + shellQuote(sess);
}

void TermPlan::discard() {
  for (auto* f : {&settings, &script}) {
    if (!f->empty()) ::unlink(f->c_str());
    f->clear();
  }
  if (release) std::exchange(release, nullptr)();
}

base::Result<TermPlan> terminalPlan(Manager& m, const std::string& engine, const std::string& dir,
                                    const std::string& sess) {
  executor::NetRoute route = executor::ResolveNetRoute(engine == "claude" ? "" : engine);
  if (route.Err) return base::Fail(*route.Err);
  base::Environ env = route.environ();
  TermPlan p;
  p.dir = dir;
  p.sess = sess;
  if (auto acct = m.accounts.accountDirFor(engine); !acct.empty()) p.set.emplace_back("CLAUDE_CONFIG_DIR", acct);
  if (!route.Mode.empty()) {
    for (auto v : executor::kProxyVars) p.unset.emplace_back(v);
    // Without a folder of its own the terminal's claude uses its default one.
    if (p.set.empty()) p.unset.emplace_back("CLAUDE_CONFIG_DIR");
  }
  if (auto bin = base::look_path("claude")) p.claude = *bin;
  if (route.Mode == "proxy") {
    p.settings = ZVT_TRY(route.claudeSettings("", env));
    for (const auto& [name, value] : env.entries()) {
      const bool listed = std::find(p.unset.begin(), p.unset.end(), name) != p.unset.end();
      if (listed || name == "ORVANE_RELAY" || name == "ORVANE_STRICT" || name == "ORVANE_AMBIENT") {
        p.set.emplace_back(name, value);
      }
    }
    if (!route.EnvFile.empty()) p.set.emplace_back("CLAUDE_ENV_FILE", route.EnvFile);
  }
  // A strict route confines the terminal's claude as it would the server's own; where that
  // cannot be done the hand-off is refused rather than run outside the route.
  if (!route.Strict.empty()) {
    auto fail = [&](base::Error e) {
      p.discard();
      return base::Fail(std::move(e));
    };
    if (!executor::StrictAvailable()) {
      return fail(base::Error(executor::ErrStrictUnavailable, std::string(executor::ErrStrictUnavailable.name)));
    }
    base::Environ child = env;
    for (const auto& [name, value] : p.set) child.set(name, value);
    auto c = executor::Confine(route.Strict, child, dir);
    if (!c) return fail(c.error());
    p.confine = std::move(c->prefix);
    p.release = std::move(c->release);
  }
  return p;
}

std::string terminalScript(const TermPlan& p) {
  std::string s = "#!/bin/sh\n";
  s += "rm -f \"$0\"\n";
  s += "cd " + shellQuote(p.dir) + " || exit 1\n";
  if (!p.unset.empty()) s += "unset " + base::join(p.unset, " ") + "\n";
  for (const auto& [name, value] : p.set) s += "export " + name + "=" + shellQuote(value) + "\n";
  if (!p.confine.empty()) {
    s += "gc=\"${GIT_CONFIG_COUNT:-0}\"\n";
    s += "case \"$gc\" in 0?*|*[!0-9]*) gc=0 ;; esac\n";
    s += "export \"GIT_CONFIG_KEY_$gc=http.proxy\" \"GIT_CONFIG_VALUE_$gc=$HTTPS_PROXY\" GIT_CONFIG_COUNT=\"$((gc + 1))\"\n";
  }
  if (!p.settings.empty()) {
    s += "( trap '' HUP INT TERM; sleep 30; rm -f " + quotedFiles(p) + " ) </dev/null >/dev/null 2>&1 &\n";
  }
  std::string cmd;
  for (const auto& w : p.confine) cmd += shellQuote(w) + " ";
  cmd += p.claude.empty() ? "claude" : shellQuote(p.claude);
  if (!p.settings.empty()) cmd += " --settings " + shellQuote(p.settings);
  cmd += " --resume " + shellQuote(p.sess);
  s += cmd + "\n";
  if (!p.settings.empty()) s += "rm -f " + quotedFiles(p) + "\n";
  return s;
}

base::Result<std::string> terminalResumeCmd(TermPlan& p) {
  if (!p.unset.empty() || !p.settings.empty() || !p.confine.empty()) {
    p.script = ZVT_TRY(executor::WritePrivateTemp("zvt-term-", ".sh", terminalScript(p)));
    return "/bin/sh " + shellQuote(p.script);
  }
  return "cd " + shellQuote(p.dir) + " && " + p.oneLine();
}

void OpenOnComputer(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId) {
  auto w = m.get(windowId);
  if (!w) return reply(protocol::ErrorK(reqId, windowId, "找不到窗口"));
  auto err = [&](std::string text) {
    protocol::Outbound f;
    f.type = "error";
    f.reqId = reqId;
    f.windowId = windowId;
    f.message = std::move(text);
    reply(f);
  };
  const std::string engine = w->engineOf();
  if (engine.starts_with("provider-")) {
    return reply(protocol::ErrorK(reqId, windowId, "这个窗口用的是第三方 AI 平台,不能在电脑终端里接着用"));
  }
  const std::string sess = windowSession(*w);
  if (sess.empty()) return reply(protocol::ErrorK(reqId, windowId, "这个会话还没开始(先在手机上发一条消息)"));
  // The id goes on claude's command line, where quoting guards only the shell: one that is
  // not a session id ("--dangerously-skip-permissions") would be read as an option.
  if (!isUUID(sess)) return reply(protocol::ErrorK(reqId, windowId, "会话 id 不合法"));
  if (baseKind(engine) != "claude") {
    return reply(protocol::ErrorK(reqId, windowId, "只有 Claude 的对话能在电脑终端里接着用"));
  }
  const std::string eng = effectiveEngine(m, *w);
  if (auto& hook = turnHooks().netBlockText) {
    if (auto block = hook(m, eng, w->localeOf()); !block.empty()) return err(block);
  }
  auto plan = terminalPlan(m, eng, w->Dir, sess);
  if (!plan) return reply(protocol::ErrorK(reqId, windowId, "打开电脑终端失败:%s", {plan.error().message()}));
  auto text = terminalResumeCmd(*plan);
  if (!text) {
    plan->discard();
    return err(text.error().message());
  }
  // What a person would type: the shell integration picks the account and route itself.
  const std::string byHand = "cd " + shellQuote(w->Dir) + " && claude --resume " + shellQuote(sess);
  if (auto st = launchTerminal(*text, plan->script.empty() ? *text : byHand); !st) {
    plan->discard();
    return reply(protocol::ErrorK(reqId, windowId, "打开电脑终端失败:%s", {st.error().message()}));
  }
  if (plan->release) {
    std::string sock;
    for (size_t i = 0; i + 1 < plan->confine.size(); ++i) {
      if (plan->confine[i] == executor::kConfineMode) sock = plan->confine[i + 1];
    }
    if (sock.empty()) {
      std::exchange(plan->release, nullptr)();
    } else {
      watchConfinement(m, sock, std::exchange(plan->release, nullptr));
    }
  }
}

void CheckSession(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId) {
  auto w = m.get(windowId);
  if (!w || foreignSessionPIDs(*w).empty()) return;
  protocol::Outbound f;
  f.type = "sessionElsewhere";
  f.reqId = reqId;
  f.windowId = windowId;
  reply(f);
}

void TakeoverSession(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
                     const std::string& clientId) {
  auto w = m.get(windowId);
  if (!w) return reply(protocol::ErrorK(reqId, windowId, "找不到窗口"));
  const std::string sess = windowSession(*w);
  // Only a real session id is matched: a short one would name unrelated processes.
  for (int pid : isUUID(sess) ? foreignSessionPIDs(*w) : std::vector<int>{}) {
    // Held by a descriptor, then checked again: only a process of the server's user whose
    // command line still resumes the session is signalled, never one that took its id since.
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pfd < 0) continue;
    auto still = parseForeignResumers(procLine(pid), sess);
    if (!still.empty() && ::syscall(SYS_pidfd_send_signal, pfd, SIGTERM, nullptr, 0) != 0) {
      base::logf("takeover: could not end process {}: {}", pid, std::strerror(errno));
    }
    ::close(pfd);
  }
  reply(protocol::ToastK(reqId, "已切换到手机"));
  OpenOptions opts;
  opts.clientId = clientId;
  OpenWindowWith(m, reply, windowId, opts);
}

}  // namespace zvt::window
