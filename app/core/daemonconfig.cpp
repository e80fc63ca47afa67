/*
 * Works out which server program, arguments and state folder apply, and finds out which process
 * holds that server's lock or runs as its systemd unit. Configuration flows one way: environment
 * or settings text is split, its -state paths are made absolute, and the state folder is derived
 * from the result. The lock functions read the kernel's lock table and never lock the file
 * themselves. Lookups that may block have loop variants that run them in the background and hand
 * the answer to a callback.
 */
#include "app/core/daemonconfig.hpp"

#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>

#include "app/core/files.hpp"
#include "app/core/mainloop.hpp"
#include "app/core/runprocess.hpp"
#include "app/core/settings.hpp"
#include "base/file.hpp"
#include "base/strings.hpp"

namespace orvane {

namespace base = zvt::base;

namespace {

// Only "~" and "~/..." are expanded; a form such as "~name/x" comes back unchanged.
std::string expandTilde(const std::string& p, const std::string& home) {
  if (p == "~") return home;
  if (p.starts_with("~/")) return base::path_join(home, p.substr(2));
  return p;
}

// A decimal signed 32-bit number with an optional sign; nothing else around it.
std::optional<int32_t> parseInt32(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so one plus is dropped here: "+12" gives 12.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole text: "12x" stops at the x and is refused, and 2147483648 is
  // out of range.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whether process `pid` has the file of `want` open.
bool holdsOpen(const std::string& pid, const struct stat& want) {
  const std::string dir = "/proc/" + pid + "/fd";
  DIR* d = ::opendir(dir.c_str());
  // A process that has ended, or whose descriptors this user may not list, counts as not holding
  // the file.
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st{};
    // stat follows the descriptor's link to the open file itself, so device and inode are compared
    // rather than path names, and a renamed file still matches.
    if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

Bundle Bundle::running() {
  const std::string program = runningProgram();
  // An unknown program gives an empty folder, which webDist answers with nothing.
  if (program.empty()) return {};
  return {base::dir_name(program)};
}

std::string Bundle::zvtPath() const { return base::path_join(dir, "zvt"); }

std::optional<std::string> Bundle::webDist() const {
  if (dir.empty()) return std::nullopt;
  for (const char* rel : {"../share/orvane/web", "web"}) {
    std::string d = base::path_join(dir, rel);
    if (isFile(d + "/index.html")) return d;
  }
  return std::nullopt;
}

base::Status DaemonConfig::validInstanceName(const std::string& name) {
  // Checked in the server's order, so the message is the one the server would give.
  if (name.size() > 32) return base::Failf("-instance {}: name is too long (max 32 characters)", base::quote(name));
  // The ranges are plain ASCII and do not depend on the locale, so each byte of a character such
  // as "é" is refused.
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) {
      return base::Failf("-instance {}: use letters, digits, - and _ only (it becomes a directory name)",
                         base::quote(name));
    }
  }
  // An empty name passes both checks above, so it needs its own.
  if (name.empty()) return base::Failf("-instance: name must not be empty");
  return base::Ok();
}

// Arguments are tried from left to right, so the earliest wins whichever spelling it has:
// "-instance=a --instance=b" gives "a". The word after a bare flag is taken even if it starts with
// a dash. A bare flag at the very end has no value and is passed over, while "-instance=" gives an
// empty string, not nothing.
std::optional<std::string> DaemonConfig::flagValue(const std::string& name, const std::vector<std::string>& args) {
  const std::string one = "-" + name, two = "--" + name;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    if (a == one && more) return args[i + 1];
    if (a.starts_with(one + "=")) return a.substr(one.size() + 1);
    if (a == two && more) return args[i + 1];
    if (a.starts_with(two + "=")) return a.substr(two.size() + 1);
  }
  return std::nullopt;
}

std::vector<std::string> DaemonConfig::splitArgs(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    if (ch == ' ' || ch == '\n' || ch == '\t') {
      // Runs of separators add no empty arguments. The clear is needed because a moved-from string
      // has no promised content.
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

namespace {
// With home /home/u, both "~/s/a.json" and "s/a.json" become /home/u/s/a.json. An absolute path is
// unchanged, so applying this again to resolved arguments does no harm.
std::string statePath(const std::string& value, const std::string& home) {
  std::string file = expandTilde(value, home);
  // The server runs in the home folder, so a relative path is read from there.
  if (!file.starts_with("/")) file = base::path_join(home, file);
  return file;
}
}  // namespace

std::vector<std::string> DaemonConfig::resolvedArgs(std::vector<std::string> args, const std::string& home) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string& a = args[i];
    for (const char* flag : {"-state", "--state"}) {
      const std::string f = flag;
      if (a == f && i + 1 < args.size()) {
        // An empty value stays empty, because stateDirFor treats it as no -state at all; made
        // absolute, it would point at the home folder.
        if (!args[i + 1].empty()) args[i + 1] = statePath(args[i + 1], home);
        // Steps over the value, so that a value which looks like a flag is not rewritten as one.
        ++i;
        break;
      }
      if (a.starts_with(f + "=") && a.size() > f.size() + 1) {
        a = f + "=" + statePath(a.substr(f.size() + 1), home);
        break;
      }
    }
  }
  return args;
}

base::Result<std::string> DaemonConfig::stateDirFor(const std::vector<std::string>& args, const std::string& home) {
  auto instance = flagValue("instance", args);
  // The server refuses to start with such a name even beside -state: no folder of it.
  if (instance && !instance->empty()) ZVT_TRYV(validInstanceName(*instance));
  // -state names a file and the folder is its parent: /a/b.json gives /a, even when a valid
  // -instance is also present.
  if (auto state = flagValue("state", args); state && !state->empty()) {
    return base::dir_name(statePath(*state, home));
  }
  if (instance && !instance->empty()) return base::path_join(home, ".kiln-gate-" + *instance);
  return base::path_join(home, ".kiln-gate");
}

DaemonConfig DaemonConfig::current(const Bundle& bundle, const Settings& settings, const std::string& home,
                                   const Getenv& getenv) {
  DaemonConfig c;
  std::string args;
  // Only an unset variable falls back to the setting; one that is set but empty means no extra
  // arguments.
  if (const char* v = getenv("ORVANE_DEV_ARGS")) args = v;
  else args = settings.text(Settings::kDevArgs).value_or("");
  // Resolved before the state folder is derived, so the server is given the same path that the app
  // watches.
  c.extraArgs = resolvedArgs(splitArgs(args), home);

  std::string zvt;
  if (const char* v = getenv("ORVANE_ZVT_PATH")) zvt = v;
  else zvt = settings.text(Settings::kZvtPath).value_or("");
  // Empty text from either source selects the program beside the app.
  c.zvtURL = zvt.empty() ? bundle.zvtPath() : expandTilde(zvt, home);

  c.webDist = bundle.webDist();
  // On failure stateDir stays empty, and the socket, lock and log paths built from it are then
  // empty too.
  if (auto dir = stateDirFor(c.extraArgs, home)) c.stateDir = *dir;
  else c.argsError = dir.error().message();
  c.home = home;
  return c;
}

DaemonConfig DaemonConfig::current(const Bundle& bundle, const Settings& settings, const std::string& home) {
  return current(bundle, settings, home, [](const char* name) -> const char* { return std::getenv(name); });
}

std::string DaemonConfig::instance() const {
  auto v = flagValue("instance", extraArgs);
  // A refused name gives the same empty result as no name, so unitName then yields the plain unit;
  // argsError is what tells the two apart.
  if (!v || v->empty() || !validInstanceName(*v)) return "";
  return *v;
}

std::string DaemonConfig::unitName() const {
  std::string n = instance();
  return n.empty() ? "zvt.service" : "zvt-" + n + ".service";
}

std::string DaemonConfig::launchAgentPlist() const { return home + "/.config/systemd/user/" + unitName(); }

namespace {

// The pids the kernel's lock table names as holding an exclusive flock on the opened file.
std::vector<std::string> lockHolders(const struct stat& st) {
  // The kernel's table of locks tells who holds it; taking it to find out would make a
  // server starting at that instant fail.
  auto table = base::read_placed("/proc/locks", base::kStateFileMax);
  // Without a readable table no holder is known, and callers see the lock as not held.
  if (!table) return {};
  // The table writes the device as two hexadecimal numbers of at least two digits and the inode in
  // decimal: device 8:2 with inode 1234 is "08:02:1234".
  const std::string want = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  // The leading colon keeps inode 234 from matching an entry that ends in 1234.
  const std::string inode = fmt::format(":{}", st.st_ino);
  std::vector<std::string> held;
  std::vector<std::string> maybe;  // holders of a lock on this inode number on another device
  for (auto line : base::split(*table, '\n')) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:02:1234 0 EOF"; waiters carry "->" and do not hold it.
    std::vector<std::string_view> f;
    // Columns are padded with several spaces, so empty pieces are dropped to keep the field
    // positions fixed.
    for (auto w : base::split(line, ' ')) {
      if (!w.empty()) f.push_back(w);
    }
    // In the sample line field 1 is the lock kind, 3 the mode, 4 the pid and 5 the file. Other
    // kinds of lock and shared flocks are passed over.
    if (f.size() < 6 || f[1] == "->" || f[1] != "FLOCK" || f[3] != "WRITE") continue;
    if (f[5] == want) held.emplace_back(f[4]);
    else if (f[5].ends_with(inode)) maybe.emplace_back(f[4]);
  }
  // Some file systems (btrfs subvolumes) show stat a device other than the one the lock
  // table names: such a holder counts when one of its open files is this very file.
  if (held.empty()) {
    for (const auto& m : maybe) {
      if (holdsOpen(m, st)) held.push_back(m);
    }
  }
  return held;
}

}  // namespace

std::optional<int32_t> InstanceLock::holder(const std::string& lockPath) {
  auto opened = base::open_placed(lockPath);
  if (!opened) return std::nullopt;
  struct stat st{};
  // The file's identity and the pid text below come from one descriptor, so both belong to the
  // same file even if the path is replaced meanwhile.
  if (::fstat(opened->fd.get(), &st) != 0) return std::nullopt;
  if (lockHolders(st).empty()) return std::nullopt;
  char buf[32];
  ssize_t n = ::pread(opened->fd.get(), buf, sizeof buf, 0);
  // Past this point the lock is known to be held, so an empty or unreadable file gives 0, not
  // nothing, which would mean free.
  if (n <= 0) return 0;
  std::string text = base::to_valid_utf8(std::string_view(buf, static_cast<size_t>(n)));
  return parseInt32(base::trim_space(text)).value_or(0);
}

bool InstanceLock::heldBy(const std::string& lockPath, int32_t pid) {
  // This also refuses the 0 that holder returns for an unknown pid.
  if (pid <= 0) return false;
  auto opened = base::open_placed(lockPath);
  if (!opened) return false;
  struct stat st{};
  if (::fstat(opened->fd.get(), &st) != 0) return false;
  const std::string want = std::to_string(pid);
  // The pid comes from the kernel's table and not from the file's text, which a process that has
  // since ended may have left.
  for (const auto& h : lockHolders(st)) {
    if (h == want) return true;
  }
  return false;
}

std::optional<int32_t> parseLaunchdPid(const std::string& text) {
  for (auto line : base::split(text, '\n')) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    if (!l.starts_with("MainPID=")) continue;
    auto pid = parseInt32(l.substr(8));
    // A MainPID line without a proper number is skipped and the search goes on, while a zero ends
    // it.
    if (!pid) continue;
    if (*pid <= 0) return std::nullopt;  // the unit runs nothing
    return pid;
  }
  return std::nullopt;
}

std::optional<int32_t> launchdPid(const std::string& unit) {
  auto systemctl = base::look_path("systemctl");
  if (!systemctl) return std::nullopt;
  auto r = runProcess(*systemctl, {"--user", "show", "--property=MainPID", unit}, base::Environ::current(), 5);
  // Output counts only after a normal exit with status 0; a failed start, a signal or an error
  // status all give nothing.
  if (!r || r->signaled || r->status != 0) return std::nullopt;
  return parseLaunchdPid(base::to_valid_utf8(r->out));
}

bool isLaunchAgentProcess(const DaemonConfig& config, pid_t pid) {
  if (pid <= 0) return false;
  const std::string unitFile = config.launchAgentPlist();
  // Without an installed unit file the answer is no, and systemctl is not run at all.
  if (!isFile(unitFile)) return false;
  auto main = launchdPid(base::base_name(unitFile));
  return main && *main == pid;
}

void isLaunchAgentProcess(MainLoop& loop, const DaemonConfig& config, pid_t pid, std::function<void(bool)> then) {
  // Here the callback runs at once, before this function returns, so callers must be ready for it
  // by then.
  if (pid <= 0) return then(false);
  // The config is captured by value, because the lookup may outlast the caller's object.
  background(loop, [config, pid] { return isLaunchAgentProcess(config, pid); }, std::move(then));
}

void waitForLockRelease(MainLoop& loop, const std::string& lockPath, double seconds, std::function<void(bool)> then) {
  const auto deadline = loop.now() + secondsAsDuration(seconds);
  // The stored function captures the pointer that owns it. This cycle keeps the polling alive
  // between rounds, so each way out must clear the function. The loop is held by reference and has
  // to outlive the wait.
  auto step = std::make_shared<std::function<void()>>();
  *step = [&loop, lockPath, deadline, then = std::move(then), step]() {
    background(
        loop, [lockPath] { return !InstanceLock::holder(lockPath).has_value(); },
        [&loop, deadline, then, step](bool free) {
          // The lock is looked at before the deadline, so even 0 seconds gets one look, and a
          // release noticed late still reports true.
          if (free) {
            auto done = then;
            *step = nullptr;  // ends the cycle that keeps this closure alive
            return done(true);
          }
          loop.after(std::chrono::milliseconds(100), [&loop, deadline, then, step] {
            // Checked only after the 100 ms pause, so the answer false can come later than the
            // deadline by a pause and a lookup.
            if (loop.now() >= deadline) {
              auto done = then;
              *step = nullptr;
              return done(false);
            }
            (*step)();
          });
        });
  };
  (*step)();
}

}  // namespace orvane
