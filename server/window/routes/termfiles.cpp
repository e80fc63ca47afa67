// The route files a terminal's `claude` reads (beside config.json): the current Claude
// account's folder and its route, or a hold mark while the route is broken or changing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "server/window/routes/resolve.hpp"

namespace zvt::window::routes {

namespace {

// One lock for the whole process, made at first use. It keeps two writers from mixing the files of
// different routes.
base::Mutex& termMu() {
  static base::Mutex mu;
  return mu;
}

// json and sb are built from net, so net must stay declared before them: members are initialised
// in the order of declaration.
struct termPaths {
  std::string dir, net, json, sb;
  explicit termPaths(const std::string& folder)
      : dir(base::path_join(folder, "current-account-dir")),
        net(base::path_join(folder, "current-account-net")),
        json(net + ".json"),
        sb(net + ".sb") {}
};

std::string lastElement(const std::string& p) {
  auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

bool exists(const std::string& p) {
  struct stat st {};
  // lstat doesn't follow links, so a dangling link counts as existing.
  return ::lstat(p.c_str(), &st) == 0;
}

// True means the old route can't be used any more: it is marked as held, or there was no net file
// and the new route is off, which leaves nothing to hold.
bool holdCurrentAccountNet(const termPaths& f, const executor::NetRoute& r) {
  if (exists(f.net) || r.Err || !r.Mode.empty()) return writeNetLine(f.net, "hold\n");
  return true;
}

void writeCurrentAccountNet(const termPaths& f, const executor::NetRoute& r) {
  if (r.Err || r.Mode == "direct") {
    // The net file changes first, so it no longer names the other two when they are removed.
    writeNetLine(f.net, r.Err ? "hold\n" : "direct\n");
    ::unlink(f.json.c_str());
    ::unlink(f.sb.c_str());
    return;
  }
  if (r.Mode != "proxy") {
    for (const auto* p : {&f.net, &f.json, &f.sb}) ::unlink(p->c_str());
    return;
  }
  // The settings and the profile are written before the net file that names them. If either fails,
  // the terminal gets a hold mark instead of a route with a part missing.
  bool failed = false;
  std::string settingsLine, profileLine;
  auto made = r.claudeSettings("", r.environ());
  if (made) {
    if (moveFile0600(*made, f.json)) settingsLine = f.json;
    else failed = true;
  } else {
    failed = true;
  }
  if (failed || r.Strict.empty()) {
    ::unlink(f.sb.c_str());
  } else if (writeFileMode(f.sb, r.Strict, 0600)) {
    profileLine = f.sb;
  } else {
    failed = true;
  }
  if (failed) {
    writeNetLine(f.net, "hold\n");
    return;
  }
  // Five lines told apart by position, so an empty value still takes its line: without a strict
  // profile the third is blank.
  writeNetLine(f.net, r.ProxyURL + "\n" + settingsLine + "\n" + profileLine + "\n" + r.EnvFile + "\n" + r.Ambient + "\n");
}

void switchTerminalLocked(Manager& m, const std::string& folder) REQUIRES(termMu()) {
  const termPaths f(folder);
  const std::string account = m.accounts.currentClaudeID();
  const std::string dir = m.accounts.accountDirFor(account);
  const executor::NetRoute route = netRoute(m, account);
  auto had = base::read_placed(f.dir, base::kStateFileMax, base::Links::Refuse);
  // A folder file that is missing or unreadable counts as a change. With the same folder there is
  // no hold, and just the route is rewritten.
  if (!had || *had != dir) {
    // The old route is held until the new one is written, so a terminal never pairs the
    // new folder with the old route.
    if (!holdCurrentAccountNet(f, route)) {
      base::logf("the desktop terminal's account was not switched: its proxy files cannot be written");
      return;
    }
    // On failure the hold mark stays, so the old folder isn't used with the new route.
    if (!writeFileMode(f.dir, dir, 0644)) {
      base::logf("the desktop terminal's account was not switched: {} cannot be written", "current-account-dir");
      return;
    }
  }
  writeCurrentAccountNet(f, route);
}

void writeTerminalFiles(Manager& m) {
  if (m.configPath.empty()) return;
  const std::string folder = base::dir_name(m.configPath);
  base::MutexLock l(termMu());
  switchTerminalLocked(m, folder);
}

}  // namespace

bool holdInPlace(const std::string& path) {
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO without a reader from blocking the
  // open. Nothing is truncated yet, as the file type is checked below.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // The mark overwrites the start before the rest is cut off, so the file is at no moment empty.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::pwrite(fd, "hold\n", 5, 0) == 5 && ::ftruncate(fd, 5) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

bool writeNetLine(const std::string& path, const std::string& text) {
  if (writeFileMode(path, text, 0600)) return true;
  if (!holdInPlace(path)) {
    base::logf("{} cannot be written - the desktop terminal may be using an outdated proxy setting", lastElement(path));
    return false;
  }
  // What the file now holds is the hold mark, so the call succeeded only if that was the text
  // asked for.
  return text == "hold\n";
}

void writeCurrentAccountDirFile(Manager& m) { writeTerminalFiles(m); }
void writeCurrentAccountNetFile(Manager& m) { writeTerminalFiles(m); }

void refreshTerminalRules(Manager& m, const base::Context& ctx, std::chrono::steady_clock::duration every) {
  if (m.configPath.empty()) return;
  const std::string sb = termPaths(base::dir_name(m.configPath)).sb;
  auto& b = proxyBookOf(m);
  while (ctx.sleep_for(every) && !m.baseCtx.done()) {
    const std::string account = m.accounts.currentClaudeID();
    bool strict;
    {
      // The lock covers the lookup alone and is released before any file is written.
      base::MutexLock l(b.mu);
      auto it = b.data.strict.find(account);
      strict = it != b.data.strict.end() && it->second;
    }
    // The profile follows the ports surveyed now, so it is rebuilt while in use.
    if (strict || exists(sb)) writeCurrentAccountNetFile(m);
  }
}

}  // namespace zvt::window::routes
