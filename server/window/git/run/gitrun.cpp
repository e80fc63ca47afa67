#include "server/window/git/run/gitrun.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unordered_map>
#include <system_error>
#include <thread>

#include "base/strings.hpp"
#include "server/executor/netroute.hpp"

namespace zvt::window {

namespace {

using Clock = std::chrono::steady_clock;

// How long a gently ended git gets after SIGTERM, and how long anything holding its
// output open may keep it open after the group was killed.
constexpr auto kTermGrace = std::chrono::seconds(10);
constexpr auto kDrainAfterKill = std::chrono::seconds(2);
constexpr auto kCommitCacheFor = std::chrono::seconds(30);

// Splits standard error at CR and LF; empty pieces (the LF of a CRLF) are dropped.
class LineCutter {
 public:
  template <class Fn>
  void feed(std::string_view data, Fn&& line) {
    for (char c : data) {
      if (c == '\r' || c == '\n') {
        if (!buf_.empty()) line(buf_);
        buf_.clear();
      } else {
        buf_.push_back(c);
      }
    }
  }
  template <class Fn>
  void finish(Fn&& line) {
    if (!buf_.empty()) line(buf_);
    buf_.clear();
  }

 private:
  std::string buf_;
};

struct Stream {
  int fd = -1;
  bool lines = false;  // standard error of a progress run
};

// Waits for the child without a context: a refresh may still run while the process exits
// and its statics (the background context among them) are gone.
std::optional<base::ExitStatus> reap(base::Process& p) {
  const auto hardAt = Clock::now() + kTermGrace;
  bool hard = false;
  for (;;) {
    if (auto st = p.try_wait()) return st;
    if (!hard && Clock::now() >= hardAt) {
      p.kill_group(SIGKILL);
      hard = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

GitOutput runCapture(const std::string& dir, const std::vector<std::string>& args, const GitRunOpts& opts,
                     const GitProgressFn* progress, base::Environ env) {
  GitOutput res;
  env.set("GIT_TERMINAL_PROMPT", "0");

  base::ProcessSpec invocation;
  invocation.argv = {"git"};
  invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
  invocation.env = std::move(env);
  invocation.dir = dir;
  invocation.new_process_group = true;
  invocation.in = base::Stdio::Null;

  std::vector<Stream> streams;
  int shared[2] = {-1, -1};
  if (progress == nullptr) {
    // One pipe for both streams keeps git's own order of its lines.
    if (::pipe2(shared, O_CLOEXEC) != 0) {
      res.err = base::Error(fmt::format("pipe: {}", std::strerror(errno)));
      return res;
    }
    invocation.out = invocation.err = base::Stdio::Fd;
    invocation.out_fd = invocation.err_fd = shared[1];
  } else {
    invocation.out = invocation.err = base::Stdio::Pipe;
  }
  auto started = base::Process::start(invocation);
  if (shared[1] >= 0) ::close(shared[1]);
  if (!started) {
    if (shared[0] >= 0) ::close(shared[0]);
    res.err = started.error();
    return res;
  }
  base::Process& p = *started;
  if (progress == nullptr) {
    streams.push_back({shared[0], false});
  } else {
    streams.push_back({p.take_stdout(), false});
    streams.push_back({p.take_stderr(), true});
  }

  LineCutter cutter;
  auto onLine = [&](const std::string& line) {
    res.out += line;
    res.out += '\n';
    if (auto pr = parseCloneProgress(line)) (*progress)(*pr);
  };

  const auto deadline = Clock::now() + opts.limit;
  bool timedOut = false, canceled = false, termSent = false, killed = false;
  Clock::time_point killAt{}, giveUpAt{};
  char buf[16384];
  auto open = [&] {
    for (auto& s : streams)
      if (s.fd >= 0) return true;
    return false;
  };
  while (open()) {
    const auto now = Clock::now();
    if (!termSent && !killed && (now >= deadline || opts.ctx.done())) {
      (now >= deadline ? timedOut : canceled) = true;
      if (opts.gentle) {
        p.kill_group(SIGTERM);
        termSent = true;
        killAt = now + kTermGrace;
      } else {
        p.kill_group(SIGKILL);
        killed = true;
        giveUpAt = now + kDrainAfterKill;
      }
    }
    if (termSent && !killed && now >= killAt) {
      p.kill_group(SIGKILL);
      killed = true;
      giveUpAt = now + kDrainAfterKill;
    }
    if (killed && now >= giveUpAt) break;

    std::vector<pollfd> pfds;
    std::vector<Stream*> which;
    for (auto& s : streams) {
      if (s.fd < 0) continue;
      pfds.push_back({s.fd, POLLIN, 0});
      which.push_back(&s);
    }
    int rc = ::poll(pfds.data(), pfds.size(), 200);
    if (rc < 0 && errno != EINTR) break;
    for (size_t i = 0; rc > 0 && i < pfds.size(); ++i) {
      if (pfds[i].revents == 0) continue;
      Stream& s = *which[i];
      ssize_t n = ::read(s.fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ::close(s.fd);
        s.fd = -1;
        if (s.lines) cutter.finish(onLine);
        continue;
      }
      std::string_view chunk(buf, static_cast<size_t>(n));
      if (s.lines) cutter.feed(chunk, onLine);
      else res.out.append(chunk);
    }
  }
  for (auto& s : streams) {
    if (s.fd < 0) continue;
    ::close(s.fd);
    if (s.lines) cutter.finish(onLine);
  }
  if (!killed && (timedOut || canceled)) p.kill_group(SIGKILL);
  auto st = reap(p);
  if (timedOut) {
    res.err = base::Error(fmt::format("git timed out after {}s", opts.limit.count() / 1000));
  } else if (canceled) {
    res.err = opts.ctx.err();
  } else if (!st) {
    res.err = base::Error("git could not be waited for");
  } else if (!st->ok()) {
    res.err = st->signal != 0 ? base::Error(fmt::format("git ended by signal {}", st->signal))
                              : base::Error(fmt::format("exit status {}", st->code));
  }
  return res;
}

struct CommitEntry {
  int64_t value = 0;
  Clock::time_point filled{};
};

// A refresh waiting for a worker: everything it needs is taken when it is queued, so that
// one still running when the process exits touches none of the statics destroyed by then.
struct CommitRefresh {
  std::string dir;
  std::optional<base::Environ> env;  // none: the default route cannot be used
  GitRunOpts opts;
  std::vector<std::string> args;
};

struct CommitCache {
  std::mutex mu;
  // Looked up for every window of every window list: hashed, not ordered.
  std::unordered_map<std::string, CommitEntry> table;
  std::set<std::string> refreshing;
  std::deque<CommitRefresh> queue;
  int workers = 0;
};

// A first window list asks for every window's folder at once; a few workers take the
// refreshes in turn instead of a thread (and a git) each.
constexpr int kCommitWorkers = 4;

// Never destroyed: a refresh may still be running while the process exits.
CommitCache& commitCache() {
  static CommitCache* c = new CommitCache;
  return *c;
}

// Rises whenever a folder's cached answer changes.
std::atomic<uint64_t> commitGeneration{0};

// Stores a folder's answer; with c.mu held.
void storeCommitLocked(CommitCache& c, const std::string& dir, int64_t value) {
  auto [it, added] = c.table.try_emplace(dir, CommitEntry{value, Clock::now()});
  if (!added) {
    if (it->second.value != value) commitGeneration.fetch_add(1, std::memory_order_release);
    it->second = {value, Clock::now()};
  } else if (value != 0) {
    commitGeneration.fetch_add(1, std::memory_order_release);  // answered 0 before it was cached
  }
}

}  // namespace

base::Result<base::Environ> defaultEnviron() {
  executor::NetRoute r = executor::ResolveNetRoute("-default");
  if (r.Err) return base::Fail(*r.Err);
  return r.environ();
}

namespace {

// The route's refusal stands in for git's output, so the answer says why.
GitOutput refused(const base::Error& e) {
  GitOutput res;
  res.out = e.message();
  res.err = e;
  return res;
}

}  // namespace

GitOutput runGit(const std::string& dir, const std::vector<std::string>& args, const GitRunOpts& opts) {
  auto env = defaultEnviron();
  if (!env) return refused(env.error());
  return runCapture(dir, args, opts, nullptr, std::move(*env));
}

GitOutput runGitProgress(const std::string& dir, const GitProgressFn& progress, const std::vector<std::string>& args,
                         const GitRunOpts& opts) {
  auto env = defaultEnviron();
  if (!env) return refused(env.error());
  GitProgressFn none = [](const CloneProgress&) {};
  return runCapture(dir, args, opts, progress ? &progress : &none, std::move(*env));
}

std::optional<CloneProgress> parseCloneProgress(std::string_view line) {
  struct Stage {
    std::string_view label, stage;
    int base, span;
  };
  for (const Stage& s : {Stage{"Receiving objects:", "Downloading", 5, 80}, Stage{"Resolving deltas:", "Unpacking", 85, 13}}) {
    size_t at = line.find(s.label);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + s.label.size());
    size_t blanks = 0;
    while (blanks < rest.size() && (rest[blanks] == ' ' || rest[blanks] == '\t')) ++blanks;
    if (blanks == 0) continue;
    rest.remove_prefix(blanks);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits >= rest.size() || rest[digits] != '%') continue;
    int p = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + digits, p);
    if (ec != std::errc() || p > 100) continue;  // not a percent git prints; a large one would overflow
    (void)ptr;
    return CloneProgress{std::string(s.stage), s.base + p * s.span / 100};
  }
  return std::nullopt;
}

std::string lastLine(std::string_view text) {
  std::string_view t = base::trim_space(text);
  size_t nl = t.rfind('\n');
  if (nl != std::string_view::npos) t = t.substr(nl + 1);
  return std::string(base::trim_space(t));
}

namespace {

int64_t commitTime(const GitOutput& g) {
  if (!g.ok()) return 0;
  std::string_view t = base::trim_space(g.out);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return 0;
  return v;
}

const std::vector<std::string> kLastCommitArgs = {"log", "-1", "--format=%ct"};

bool present(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool outsideAnyRepository(const std::string& dir, const base::Environ& env) {
  // A repository named by the environment is found from anywhere.
  if (env.has("GIT_DIR") || env.has("GIT_WORK_TREE")) return false;
  if (dir.empty() || dir.front() != '/') return false;
  std::string at = dir;
  while (at.size() > 1 && at.back() == '/') at.pop_back();
  for (;;) {
    const std::string base = at == "/" ? "" : at;
    // A work tree (".git" folder, or file for linked work trees and submodules) or a bare repository.
    if (present(base + "/.git") || (present(base + "/HEAD") && present(base + "/objects"))) return false;
    if (base.empty()) return true;
    const size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

int64_t lastCommitUnix(const std::string& dir) { return commitTime(runGit(dir, kLastCommitArgs)); }

int64_t cachedLastCommitUnix(const std::string& dir) {
  if (dir.empty()) return 0;
  CommitCache& c = commitCache();
  int64_t value = 0;
  {
    std::lock_guard l(c.mu);
    bool stale = true;
    if (auto it = c.table.find(dir); it != c.table.end()) {
      value = it->second.value;
      stale = Clock::now() - it->second.filled >= kCommitCacheFor;
    }
    if (!stale || !c.refreshing.insert(dir).second) return value;
  }
  CommitRefresh job{dir, std::nullopt, GitRunOpts{}, kLastCommitArgs};
  if (auto env = defaultEnviron()) job.env = std::move(*env);
  if (job.env && outsideAnyRepository(dir, *job.env)) {
    // git would only fail here: no worker and no git for a folder outside every repository
    // (a new project folder, most often); the answer is looked at again when it goes stale.
    std::lock_guard l(c.mu);
    storeCommitLocked(c, dir, 0);
    c.refreshing.erase(dir);
    return 0;
  }
  std::lock_guard l(c.mu);
  c.queue.push_back(std::move(job));
  if (c.workers >= kCommitWorkers) return value;
  try {
    std::thread([&c] {
      std::unique_lock l(c.mu);
      while (!c.queue.empty()) {
        CommitRefresh r = std::move(c.queue.front());
        c.queue.pop_front();
        l.unlock();
        int64_t v = r.env ? commitTime(runCapture(r.dir, r.args, r.opts, nullptr, *r.env)) : 0;
        l.lock();
        storeCommitLocked(c, r.dir, v);
        c.refreshing.erase(r.dir);
      }
      --c.workers;
    }).detach();
    ++c.workers;
  } catch (const std::system_error&) {
    // No thread to spare: a worker still running takes the queue; with none, try again in 30 s.
    if (c.workers == 0) {
      for (auto& r : c.queue) {
        c.table[r.dir] = {c.table[r.dir].value, Clock::now()};
        c.refreshing.erase(r.dir);
      }
      c.queue.clear();
    }
  }
  return value;
}

uint64_t lastCommitGeneration() { return commitGeneration.load(std::memory_order_acquire); }

void noteLastCommitUnix(const std::string& dir, int64_t unix) {
  CommitCache& c = commitCache();
  std::lock_guard l(c.mu);
  storeCommitLocked(c, dir, unix);
}

bool cloneAddressAllowed(std::string_view address) {
  const std::string a = base::ascii_lower(base::trim_space(address));
  if (a.empty() || a.front() == '-' || a.find("::") != std::string::npos || !base::c_safe(a)) return false;
  if (size_t scheme = a.find("://"); scheme != std::string::npos) {
    const std::string_view s = std::string_view(a).substr(0, scheme);
    const bool known = s == "https" || s == "http" || s == "ssh" || s == "git" || s == "git+ssh" || s == "ssh+git";
    return known && a.size() > scheme + 3 && a[scheme + 3] != '/';
  }
  // user@host:path, where nothing before the colon is a slash (else git reads a local path).
  const size_t colon = a.find(':');
  const size_t at = a.find('@');
  if (colon == std::string::npos || at == std::string::npos || at == 0 || at + 1 >= colon) return false;
  return a.substr(0, colon).find('/') == std::string::npos;
}

}  // namespace zvt::window
