// The pool of cores: one process a node (and bind address), started on demand, trimmed to
// its size, stopped when idle; the pids it launched are kept on disk so that the next run
// ends what a crashed one left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/statefile.hpp"
#include "base/workers.hpp"
#include "server/egress/xray_pool.hpp"

namespace zvt::egress {

using base::Error;
using base::Result;
using base::Status;

namespace {

// Read and written at one bound.
constexpr size_t kPidsFileMax = size_t{1} << 20;

// Keeps the id ErrNodeStart, by which nodeErrDetail() recognizes it, and puts the reason into the
// message for logs and callers.
Error startErr(std::string_view why) {
  return Error(ErrNodeStart, fmt::format("{}: {}", ErrNodeStart.name, why));
}

}  // namespace

// ---- Signal ----

void Signal::fire() {
  std::lock_guard lk(mu_);
  fired_ = true;
  cv_.notify_all();
}
bool Signal::fired() {
  std::lock_guard lk(mu_);
  return fired_;
}
bool Signal::wait(const base::Context& ctx) {
  // The callback takes mu_ before it notifies, so a cancellation cannot fall between the waiter's
  // check and its sleep and be lost. It is registered before this function locks mu_, which the
  // callback needs for itself.
  auto cb = ctx.on_done([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return fired_ || ctx.done(); });
  // A signal that fired counts even when the context has ended as well.
  return fired_;
}
bool Signal::wait_until(Clock::time_point until) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, until, [&] { return fired_; });
}

// ---- the pool ----

xrayPool::xrayPool(xrayOptions o, xrayAssets assets, std::vector<std::string> sources, std::string key)
    : o_(std::move(o)),
      assets_(std::move(assets)),
      sources_(std::move(sources)),
      key_(std::move(key)),
      via_([this] {
        // Reads o_, which therefore has to be declared before via_ in the class. Unless via brings
        // its own clock, both run on the pool's.
        viaOptions v = o_.via;
        if (!v.now) v.now = o_.now;
        return v;
      }()) {}

xrayPool::~xrayPool() {
  // The janitor thread holds its own reference to wake_, so this mutex and condition outlive the
  // pool and the thread can still read `gone`.
  std::lock_guard lk(wake_->mu);
  wake_->gone = true;
  wake_->cv.notify_all();
}

std::string xrayPool::home() {
  std::lock_guard lk(mu_);
  return home_;
}

size_t xrayPool::procCount() {
  std::lock_guard lk(mu_);
  return procs_.size();
}

std::vector<pid_t> xrayPool::pidsForTest() {
  std::lock_guard lk(mu_);
  return {pids_.begin(), pids_.end()};
}

// ---- processes ----

void xrayProc::kill() {
  std::lock_guard lk(kill_mu);
  pid_t p = pid.load();
  // Once the child is reaped its pid may belong to another process, so `exited` is checked under
  // kill_mu, the lock the waiter thread in start() sets it under. The negative pid reaches the
  // whole group, helpers included.
  if (p <= 0 || exited) return;
  ::kill(-p, SIGKILL);
  ::kill(p, SIGKILL);
}

void xrayProc::stop() {
  stopping.store(true);
  kill();
}

std::vector<std::string> xrayEnv(const base::Environ& env) {
  std::vector<std::string> out;
  // The child gets these variables and no others; a proxy setting such as HTTP_PROXY in the
  // server's environment does not reach it.
  for (const char* name : {"PATH", "SystemRoot", "windir", "TEMP", "TMP", "TMPDIR"})
    if (auto v = env.get(name)) out.push_back(fmt::format("{}={}", name, *v));
  return out;
}

std::string nodeKey(const Node& n) {
  std::string j = node_json(n);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(j.data(), j.size(), d, &len, EVP_sha256(), nullptr);
  std::string out;
  // 12 bytes of the SHA-256 make a key of 24 hex digits. A changed value in the node's JSON gives
  // a new key, and so a new process.
  for (int i = 0; i < 12; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// Needs mu_ held. The set is kept even without a home; with one, the whole file is rewritten at
// each change, as in [412,977].
void xrayPool::notePidLocked(pid_t pid, bool add) {
  if (add) pids_.insert(pid);
  else pids_.erase(pid);
  if (home_.empty()) return;
  // The folder is made here, never the state folder above it.
  std::string dir = base::path_join(home_, "xray");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  std::string out;
  base::JsonWriter w(out);
  w.begin_array();
  for (pid_t p : pids_) w.int64(p);
  w.end_array();
  (void)base::write_file_atomic(base::path_join(dir, "pids.json"), out, 0600, kPidsFileMax);
}

void xrayPool::notePid(pid_t pid, bool add) {
  std::lock_guard lk(mu_);
  notePidLocked(pid, add);
}

void xrayPool::reapLeftovers() {
  std::string home;
  {
    std::lock_guard lk(mu_);
    home = home_;
  }
  auto a = asset();
  if (home.empty()) return;
  // Without a pin the children ran a packaged core. Its path is shared with whatever else
  // runs it (a user's own v2ray service), so a reused pid counts only with our arguments.
  std::vector<std::string> exes{"/usr/bin/xray", "/usr/bin/v2ray"};
  std::vector<std::vector<std::string>> args{coreArgs(xrayCore{.family = coreFamily::xray}),
                                             coreArgs(xrayCore{.family = coreFamily::v2ray})};
  if (a) {
    // With a pin the executable lies under our own home, so its path is enough and no arguments
    // are compared.
    exes = {binFile(home, *a)};
    args.clear();
  }
  std::string file = base::path_join(home, "xray/pids.json");
  auto text = base::read_placed(file, kPidsFileMax, base::Links::Refuse);
  if (!text) return;
  std::vector<int64_t> pids;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (!ec && v.is_array()) {
    for (const auto& e : v.as_array()) {
      // One entry that is not an integer discredits the file: the whole list is dropped and
      // nothing is killed.
      if (!e.is_int64()) {
        pids.clear();
        break;
      }
      pids.push_back(e.as_int64());
    }
  }
  // Pids of 0 and below would address process groups, and 1 is init, so these are passed over. The
  // rest must still be running one of our executables, as the number may have been reused.
  for (int64_t p : pids)
    for (const auto& exe : exes)
      if (p > 1 && p <= INT32_MAX && isNodeProc(static_cast<pid_t>(p), exe, args)) {
        killNodePid(static_cast<pid_t>(p));
        break;
      }
  // Done last, because until here the file is the one record of the old run. Removing pid 0
  // changes nothing in the set; the call is made for its rewriting of the file.
  std::lock_guard lk(mu_);
  // What this run has launched already stays listed; normally that is nothing.
  notePidLocked(0, false);
}

void xrayPool::SetNodeHome(const std::string& dir) {
  {
    std::lock_guard lk(mu_);
    home_ = dir;
  }
  reapLeftovers();
}

// Needs mu_ held. Drops the least recently used process that has no open connection and is not
// `keep`. With a limit of 3 and A (busy, used at 10), B (idle, 30), C (idle, 20) and the new D, C
// goes although A is older. If all others are busy, the pool stays above its limit.
void xrayPool::trimLocked(const std::string& keep) {
  while (procs_.size() > o_.max_procs) {
    auto victim = procs_.end();
    for (auto it = procs_.begin(); it != procs_.end(); ++it) {
      if (it->first == keep || it->second->active.load() > 0) continue;
      if (victim == procs_.end() || it->second->last.load() < victim->second->last.load()) victim = it;
    }
    if (victim == procs_.end()) return;
    ProcPtr p = victim->second;
    procs_.erase(victim);
    base::go([p] { p->stop(); });
  }
}

void xrayPool::startJanitorLocked() {
  if (janitor_) return;
  janitor_ = true;
  // The thread holds the pool weakly, so it does not keep an abandoned pool alive.
  base::go([weak = weak_from_this(), wake = wake_, every = o_.janitor_every] {
    for (;;) {
      {
        std::unique_lock lk(wake->mu);
        int kicks = wake->kicks;
        // Wakes early when the pool is destroyed, or when StopNodes() kicks it so that it finds
        // the pool empty and ends.
        wake->cv.wait_for(lk, every, [&] { return wake->gone || wake->kicks != kicks; });
        if (wake->gone) return;
      }
      // wake->mu is released by now. `self` may turn out to be the last owner, and the destructor
      // it then runs locks that same mutex.
      auto self = weak.lock();
      if (!self || !self->janitorTick()) return;
    }
  });
}

// One round of the janitor; false once the pool is empty and the janitor ends.
bool xrayPool::janitorTick() {
  std::lock_guard lk(mu_);
  int64_t t = now().time_since_epoch().count();
  int64_t idle = std::chrono::duration_cast<std::chrono::nanoseconds>(o_.idle).count();
  for (auto it = procs_.begin(); it != procs_.end();) {
    ProcPtr p = it->second;
    // A process still starting is left alone, however long it takes; start() has its own limit for
    // that.
    if (p->ready.fired() && p->active.load() == 0 && t - p->last.load() > idle) {
      it = procs_.erase(it);
      base::go([p] { p->stop(); });
    } else {
      ++it;
    }
  }
  if (!procs_.empty()) return true;
  // Cleared under the same mu_ under which ensure() inserts. Either this round sees the new
  // process, or the insert finds janitor_ false and starts another janitor.
  janitor_ = false;
  return false;
}

void xrayPool::start(ProcPtr p, xrayCore core) {
  const std::string& exe = core.path;
  // Fires `ready` on every way out, after err, failed and socks are written. ensure() reads them
  // only once `ready` has fired, and would wait until its context ended if a return skipped this.
  struct Ready {
    xrayProc* p;
    ~Ready() { p->ready.fire(); }
  } ready{p.get()};
  auto fail = [&](Error e) {
    p->err = std::move(e);
    p->failed = true;
  };

  // Binding to port 0 lets the kernel pick a free port, whose number is handed to the core after
  // the socket is closed. If the core then finds it taken, it fails and ensure() tries again with
  // a new one.
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      int e = errno;
      if (fd >= 0) ::close(fd);
      fail(startErr(base::ErrnoError("listen 127.0.0.1:0", e).message()));
      // Without a child there is no waiter thread to fire `done`, and StopNodes() would wait for
      // it until its limit.
      p->done.fire();
      return;
    }
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  std::string user = base::random_hex(8), pass = base::random_hex(16);
  p->socks = Upstream{"socks5", "127.0.0.1", port, user, pass, {}};

  int out[2];
  // Close-on-exec keeps other children from inheriting the write end, which would hold back the
  // end of file the reader waits for.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    fail(startErr(base::ErrnoError("pipe", errno).message()));
    p->done.fire();
    return;
  }
  base::ProcessSpec invocation;
  invocation.program = exe;
  invocation.argv = {exe};
  for (auto& a : coreArgs(core)) invocation.argv.push_back(a);
  invocation.env = base::Environ::from_list(xrayEnv());
  invocation.dir = base::dir_name(exe);
  // Makes the child's pid its group id too, which kill() and listenerOwnedByGroup() rely on.
  invocation.new_process_group = true;
  invocation.in = base::Stdio::Pipe;
  invocation.out = base::Stdio::Fd;
  invocation.err = base::Stdio::Fd;
  invocation.out_fd = out[1];
  invocation.err_fd = out[1];
  auto proc = base::Process::start(invocation);
  ::close(out[1]);
  if (!proc) {
    ::close(out[0]);
    fail(startErr(proc.error().message()));
    p->done.fire();
    return;
  }
  // The document holds the node's secrets: it goes to the child's standard input only.
  configDialect dialect = coreDialect(core);
  dialect.verifyPEM = o_.verify_pem;
  std::string doc = xrayConfig(port, user, pass, p->bind, p->node, dialect);
  int in = proc->take_stdin();
  // Written from its own thread, so a child that does not read cannot hold up the deadline below.
  // Closing the pipe marks the end of the document.
  base::go([in, doc = std::move(doc)] {
    (void)base::write_no_sigpipe(in, doc.data(), doc.size());
    ::close(in);
  });
  // Reads until the end even if nobody asks for the log: a full pipe would block the core's
  // writes.
  base::go([fd = out[0], p] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p->logs->Write(std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
    p->outEnded.fire();
  });

  pid_t pid = proc->pid();
  p->pid.store(pid);
  notePid(pid, true);
  // Holding `self` keeps the pool alive until the child has ended and its pid is off the list.
  base::go([self = shared_from_this(), p, pr = std::make_shared<base::Process>(std::move(*proc)), pid] {
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, so its pid cannot be reused yet. Only after
    // `exited` is set does pr->wait() reap it; the other order would let kill() hit a stranger.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard lk(p->kill_mu);
      p->exited = true;
    }
    (void)pr->wait(base::Context::Background());
    self->notePid(pid, false);
    // Its last lines say why it ended; a helper it left may hold the pipe open, so not for long.
    p->outEnded.wait_until(Clock::now() + std::chrono::milliseconds(500));
    p->done.fire();
  });

  // stop() sets `stopping` and then reads the pid; here the pid is stored first and `stopping`
  // read after. Whichever comes first, one side sees the other and kills the child.
  if (p->stopping.load()) {
    p->kill();
    fail(startErr("stopped"));
    return;
  }
  Clock::time_point deadline = Clock::now() + o_.ready_limit;
  while (Clock::now() < deadline) {
    if (p->done.fired()) {
      fail(startErr(p->logs->lastFailure()));
      return;
    }
    auto [dctx, cancel] = base::Context::Background().with_timeout(o_.ready_dial);
    auto c = dial_tcp(dctx, fmt::format("127.0.0.1:{}", port));
    cancel();
    if (c) {
      (*c)->close();
      // Something answers on the port; it counts only when the listening socket is the child's.
      if (listenerOwnedByGroup(port, pid)) {
        p->touch(now());
        return;
      }
    }
    // Sleeps for ready_poll, or less if the core ends, in which case the next round reports why.
    if (p->done.wait_until(Clock::now() + o_.ready_poll)) continue;
  }
  fail(startErr("not listening"));
  p->stop();
}

Result<ProcPtr> xrayPool::ensure(const base::Context& ctx0, bool ownDeadline, const Node& node) {
  if (Status st = node.Check(); !st) return base::Fail(st.error());
  base::Context ctx = ctx0;
  base::CancelFunc cancel = [] {};
  if (!ownDeadline) std::tie(ctx, cancel) = ctx0.with_timeout(o_.ensure_limit);
  // Cancels the added time limit on every return, the early one inside ZVT_TRY included.
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  xrayCore exe = ZVT_TRY(ensureCore(ctx));
  if (coreGap gap = gapOf(exe, node); !gap.missing.empty())
    return base::Fail(Error(ErrNodeCoreLacks, fmt::format("{}: {} lacks {}; install {}", ErrNodeCoreLacks.name,
                                                          gap.core, gap.missing, gap.install)));
  std::string nkey = nodeKey(node);
  nodeVia via = via_.get(ctx, nkey, node);
  const DialError timedOut{&ErrUnreachable, "timed out"};
  if (ctx.done()) return Fail(timedOut);
  // The same node bound to another address needs its own process: key "k" without a bind address,
  // "k@b" with b.
  std::string key = via.Bind.empty() ? nkey : nkey + "@" + via.Bind;
  ProcPtr p;
  for (int attempt = 0; attempt < o_.attempts; ++attempt) {
    {
      std::lock_guard lk(mu_);
      auto it = procs_.find(key);
      // A core that ended since its last use is replaced here. Callers arriving while one starts
      // find it in the map and share it.
      if (it != procs_.end() && it->second->done.fired()) {
        procs_.erase(it);
        it = procs_.end();
      }
      if (it == procs_.end()) {
        p = std::make_shared<xrayProc>();
        p->key = key;
        p->nkey = nkey;
        p->node = node;
        p->bind = via.Bind;
        p->logs = std::make_shared<ringLog>(o_.now);
        p->touch(now());
        procs_[key] = p;
        trimLocked(key);
        startJanitorLocked();
        base::go([self = shared_from_this(), p, exe] { self->start(p, exe); });
      } else {
        p = it->second;
      }
      p->tunneled.store(via.Tunnel && via.Bind.empty());
    }
    // Giving up here does not stop the start; the process stays in the pool for the next caller.
    if (!p->ready.wait(ctx)) return Fail(timedOut);
    if (!p->failed) return p;
    std::lock_guard lk(mu_);
    // Removed only if it is still the same process: another caller may have put a new one under
    // this key.
    if (auto it = procs_.find(key); it != procs_.end() && it->second == p) procs_.erase(it);
  }
  // The error of the last attempt. o_.attempts has to be at least 1, as p is null otherwise.
  return base::Fail(p->err);
}

void xrayPool::StopNodes() {
  std::vector<ProcPtr> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, p] : procs_) all.push_back(p);
    procs_.clear();
  }
  {
    std::lock_guard lk(wake_->mu);
    ++wake_->kicks;
    wake_->cv.notify_all();
  }
  // Outside mu_, because the waiter threads need it in notePid() before they fire `done`. All are
  // killed first and then share one deadline, so once one misses it no time is left for the rest.
  for (auto& p : all) p->stop();
  Clock::time_point until = Clock::now() + o_.stop_wait;
  for (auto& p : all)
    if (!p->done.wait_until(until)) break;
}

}  // namespace zvt::egress
