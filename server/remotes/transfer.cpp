// Uploads from the transfer folder and downloads into it, with progress, cancellation and the
// folder's upkeep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "base/workers.hpp"
#include "server/remotes/hub.hpp"

namespace zvt::remotes {

using protocol::Outbound;
using protocol::RemoteTransfer;
namespace stdfs = std::filesystem;

namespace {

// One block is 1 MiB, and so is the longest stretch copied between two looks at the cancellation.
constexpr size_t kBuf = 1 << 20;
// The limit itself is allowed, since both checks use ">": 1073741824 bytes pass, one more is
// refused.
constexpr int64_t kMaxDownload = int64_t{1} << 30;
constexpr auto kTick = std::chrono::milliseconds(150);
// The one file cleanStaged may find in a folder and still count the folder as empty.
constexpr char kLedger[] = ".quorrel-uploads";
constexpr char kNotStaged[] = "只能上传刚拖进来的文件";
constexpr char kTooBig[] = "这个文件超过 1 GB,这里下载不了(可以先在终端里压缩或者分卷)";
constexpr char kNotSaved[] = "没能存到这台电脑上:%s";

// The names of the download folders being written, by every hub of the process: their times are renewed while
// they fill, yet a sweep must never take one.
std::mutex runningMu;
// Callers must hold runningMu for as long as they use the returned set.
std::set<std::string>& running() {
  static std::set<std::string> s;
  return s;
}

// Keeps a folder's name in the set for the length of a scope. A folder's own time stays put while
// the file inside grows, so a download of over an hour would look old to a sweep without this.
struct RunningDownload {
  std::string dir;
  explicit RunningDownload(std::string d) : dir(std::move(d)) {
    std::lock_guard l(runningMu);
    running().insert(base::base_name(dir));
  }
  ~RunningDownload() {
    std::lock_guard l(runningMu);
    running().erase(base::base_name(dir));
  }
};

// Download folders are named by fresh ids, so the name alone tells them apart.
bool isRunning(const std::string& dir) {
  std::lock_guard l(runningMu);
  return running().contains(base::base_name(dir));
}

// Every copy goes through here: the cancellation checked before each block, a report at most
// every 150 ms.
struct Progress {
  std::function<Res<size_t>(const char*, size_t)> w;
  // Bytes that `w` accepted; a failed block adds nothing.
  int64_t done = 0;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  std::function<void(int64_t)> tick;
  base::Context ctx = base::Context::Background();

  Res<size_t> Write(const char* buf, size_t n) {
    // A cancel that lands during the last block is not seen here, so callers look at the context
    // again after the copy.
    if (ctx.done()) return Fail(ctx.err());
    auto r = w(buf, n);
    if (r) done += static_cast<int64_t>(*r);
    const auto now = std::chrono::steady_clock::now();
    // Measured from the last report, or from construction for the first. Blocks ending at 100, 200
    // and 260 ms give one report, at 200. A copy quicker than 150 ms gives none, and its final
    // frame carries the count.
    if (now - last >= kTick) {
      last = now;
      tick(done);
    }
    return r;
  }
};

// The reader or writer a transfer is waiting on, for its cancel: the copy checks the
// cancellation only between blocks, and a server that stops answering holds a block.
struct Live {
  std::mutex mu;
  bool cancelled = false;
  Reader* r = nullptr;
  Writer* w = nullptr;

  void interrupt() {
    std::lock_guard l(mu);
    // Kept for a stream that is not attached yet. The lock is held through the interrupts, so a
    // detach waits for them and the stream cannot be freed in the middle of one.
    cancelled = true;
    if (r != nullptr) r->Interrupt();
    if (w != nullptr) w->Interrupt();
  }
  // Set before the stream is used, cleared before it goes.
  void attach(Reader* reader, Writer* writer) {
    std::lock_guard l(mu);
    r = reader;
    w = writer;
    // A cancel that came while the stream was being opened found no pointer to interrupt, so its
    // work is done now.
    if (cancelled && r != nullptr) r->Interrupt();
    if (cancelled && w != nullptr) w->Interrupt();
  }
};

// The root needs its own case to avoid a double slash: "/" and "a" give "/a", "/srv" and "a" give
// "/srv/a".
std::string joinRemote(const std::string& dir, const std::string& name) {
  return cleanRemote(dir == "/" ? "/" + name : dir + "/" + name);
}

std::string errnoText(int err) { return std::system_category().message(err); }

// Best effort: errors are dropped, and a missing path is no error.
void removeTree(const std::string& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

// Reads until the buffer is full or the file ends: SFTP writes are synchronous, so blocks stay large.
ssize_t readFull(int fd, char* buf, size_t n) {
  // Returns less than `n` only at the end of the file or at an error, and 0 only at the end. A
  // file of 2.5 MiB comes as 1, 1 and 0.5 MiB, then 0.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // Bytes already read are handed over first; an error that lasts shows as -1 on the next call,
    // with errno set.
    if (r < 0) return got > 0 ? static_cast<ssize_t>(got) : -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

// ---- registry ----

Hub::Track Hub::track(const std::string& id, std::function<void()> cancel) {
  // Registers the cancel under the transfer's id. Only kOk obliges the caller to untrack: after
  // kTaken the entry belongs to the transfer already running, and erasing it would leave that one
  // without a cancel.
  base::MutexLock g(mu_);
  if (closed_) return Track::kClosed;
  if (xfers_.contains(id)) return Track::kTaken;
  xfers_[id] = std::move(cancel);
  return Track::kOk;
}

void Hub::untrack(const std::string& id) {
  base::MutexLock g(mu_);
  xfers_.erase(id);
}

// An unknown or finished id is ignored. The callback is copied under the lock and run outside it,
// so interrupting a stream never holds up the registry; the copy keeps what it captured alive even
// if the transfer untracks meanwhile.
void Hub::Cancel(const std::string& id) {
  std::function<void()> cancel;
  {
    base::MutexLock g(mu_);
    auto it = xfers_.find(id);
    if (it == xfers_.end()) return;
    cancel = it->second;
  }
  cancel();
}

// ---- the transfer folder ----

std::optional<Hub::Staged> Hub::inTransferDir(const std::string& path) {
  // Gives the resolved path of something inside the transfer folder, or nothing if it is
  // elsewhere, missing or the folder itself.
  if (dir_.empty() || path.empty() || path[0] != '/' || !base::c_safe(path)) return std::nullopt;
  std::error_code ec;
  const stdfs::path root = stdfs::canonical(dir_, ec);
  if (ec) return std::nullopt;
  // Links are resolved on both sides before comparing, so a link inside the folder that leads out
  // of it counts as outside.
  const stdfs::path file = stdfs::canonical(stdfs::path(path).lexically_normal(), ec);
  if (ec) return std::nullopt;
  const std::string rel = file.lexically_relative(root).string();
  // With root /t/x, the file /t/x/a/b gives "a/b" and passes, /t/y gives "../y" and is refused,
  // and the root gives ".". A name like "..a" still passes.
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../")) return std::nullopt;
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  // Device and inode identify this very file, for Put to compare with what it opens.
  return Staged{file.string(), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool Hub::sameDir(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const auto ra = stdfs::canonical(a, ea), rb = stdfs::canonical(b, eb);
  // A folder that cannot be resolved, such as one already removed, is compared by its spelling
  // alone.
  if (ea || eb) return stdfs::path(a).lexically_normal() == stdfs::path(b).lexically_normal();
  return ra == rb;
}

// Removes a staged file and then up to two folders above it, stopping at the transfer folder. For
// dir_/a/b/f that is f, b if nothing else is in it, then a if empty; for dir_/f it is f alone.
void Hub::cleanStaged(const std::string& path) {
  (void)::unlink(path.c_str());
  const std::string folder = base::dir_name(path);
  if (dir_.empty() || sameDir(folder, dir_)) return;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    // Anything besides the ledger, perhaps a file still waiting for its upload, keeps both the
    // folder and the ledger.
    if (ec || it->path().filename() != kLedger) return;
  }
  if (ec) return;
  (void)::unlink((folder + "/" + kLedger).c_str());
  // rmdir takes only an empty folder, so one that gained a file since the scan stays, and so does
  // a parent with other contents.
  if (::rmdir(folder.c_str()) != 0) return;
  const std::string parent = base::dir_name(folder);
  if (!sameDir(parent, dir_)) (void)::rmdir(parent.c_str());
}

void Hub::sweepTransferDir(TimePoint now) {
  if (dir_.empty()) return;
  // Looks only at the entries directly in `folder` and removes each old one whole, judged by its
  // own time; lstat takes a link's time, not its target's.
  auto sweep = [&](const std::string& folder, std::chrono::hours age, bool skipDownloads) {
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      const std::string p = it->path().string();
      // The 24-hour pass must leave this folder alone: its entries have their own pass, the only
      // one that asks isRunning.
      if (skipDownloads && it->path().filename() == "downloads") continue;
      struct stat st{};
      if (::lstat(p.c_str(), &st) != 0) continue;
      const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
      // An entry exactly at the age stays; it has to be older.
      if (now - mtime <= age || (!skipDownloads && isRunning(p))) continue;
      removeTree(p);
    }
  };
  sweep(dir_ + "/downloads", std::chrono::hours(1), false);
  sweep(dir_, std::chrono::hours(24), true);
}

// ---- uploads ----

void Hub::Put(const std::string& reqId, const std::string& remoteId, const std::string& path, const std::string& dir,
              const std::string& title) {
  // The lambda owns copies of the arguments and a reference to the hub, so neither depends on the
  // caller staying around.
  base::go([self = shared_from_this(), reqId, remoteId, path, dir = cleanRemote(dir), title] {
    RemoteTransfer t;
    t.id = reqId;
    t.remoteId = remoteId;
    t.upload = true;
    t.name = title;
    t.path = dir.empty() ? "" : joinRemote(dir, title);
    // -1 until the file is open and its size known.
    t.total = -1;
    t.state = "running";
    // Takes the record as an argument so that a progress report can send a changed copy and leave
    // `t` as it was.
    auto frame = [&](const RemoteTransfer& rec) {
      Outbound f;
      f.type = "fsTransfer";
      f.reqId = reqId;
      f.transfer = rec;
      self->emit(f);
    };
    auto end = [&](const Failure& why) {
      t.state = "error";
      t.message = self->say(why);
      frame(t);
    };

    // The cleanup below deletes the path, so it may be set up only once the path is known to lie
    // in the transfer folder.
    auto staged = self->inTransferDir(path);
    if (!staged) return end(errf(kNotStaged));
    // Runs on every return from here on, so the staged file goes after a refusal, failure or
    // cancel as well as after a success.
    struct Clean {
      Hub& h;
      std::string p;
      ~Clean() { h.cleanStaged(p); }
    } clean{*self, staged->path};
    if (dir.empty() || !validName(title) || !base::c_safe(dir)) return end(errf("这个名字不能用"));

    auto opened = base::open_placed(staged->path, base::Links::Refuse);
    if (!opened) {
      if (opened.error().is(base::ErrNotRegular)) return end(errf("只能上传文件,不能上传文件夹"));
      return end(errf(kNotStaged));
    }
    // Asked of the open descriptor, not the path, so the answer is about the file that will be
    // read.
    struct stat st{};
    if (::fstat(opened->fd.get(), &st) != 0) return end(errf("只能上传文件,不能上传文件夹"));
    // The file opened must be the one checked: a link or another file swapped in since is refused.
    if (static_cast<uint64_t>(st.st_dev) != staged->dev || static_cast<uint64_t>(st.st_ino) != staged->ino)
      return end(errf(kNotStaged));
    if (!S_ISREG(st.st_mode)) return end(errf("只能上传文件,不能上传文件夹"));
    t.total = st.st_size;

    auto [ctx, cancel] = base::Context::Background().with_cancel();
    auto live = std::make_shared<Live>();
    // The context is cancelled before the stream is interrupted, so when the blocked call fails
    // the copy already sees a cancel and does not report an error.
    switch (self->track(reqId, [cancel, live] {
      cancel();
      live->interrupt();
    })) {
      // A closed hub gets no frame at all; a repeated id gets an error and leaves the running
      // transfer untouched.
      case Track::kClosed: cancel(); return;
      case Track::kTaken: cancel(); return end(errf("这个传输已经在进行了"));
      case Track::kOk: break;
    }
    // Sent only once the id is registered, so a client that cancels on seeing it is heard.
    frame(t);

    // Into a temporary name beside the target: the user's file stays whole until the upload is.
    const std::string tmp = joinRemote(dir, "." + title + "." + base::random_hex(6) + ".part");
    FS* fs = nullptr;
    std::unique_ptr<Writer> w;
    // `fs` and `w` belong to the leased connection, so both must be finished with before the lease
    // is given back.
    auto lease = self->lease(remoteId, true, [&](FS& f) -> Res<> {
      auto made = f.Create(tmp);
      if (!made) return Fail(made.error());
      fs = &f;
      w = std::move(*made);
      return {};
    });
    Res<> res;
    bool cancelled = false;
    bool tmpLeft = false;  // its removal met a connection that a cancel cut
    // Only a removal that failed on a lost connection is noted for another try; other failures are
    // let go.
    auto dropTmp = [&] {
      auto gone = fs->Remove(tmp, false);
      tmpLeft = !gone && lost(gone.error());
    };
    if (!lease) {
      res = Fail(lease.error());
      // A cancel during the dial also shows up as a failed lease, and is told as a cancel.
      cancelled = ctx.done();
    } else {
      live->attach(nullptr, w.get());
      Progress p;
      p.w = [&](const char* b, size_t n) { return w->Write(b, n); };
      p.ctx = ctx;
      p.tick = [&](int64_t n) {
        RemoteTransfer r = t;
        r.done = n;
        frame(r);
      };
      std::vector<char> buf(kBuf);
      for (;;) {
        const ssize_t n = readFull(opened->fd.get(), buf.data(), buf.size());
        if (n < 0) {
          res = Fail(base::ErrnoError("read " + staged->path, errno));
          break;
        }
        // An empty file ends here on the first pass, and the upload still creates an empty target.
        if (n == 0) break;
        if (auto r = p.Write(buf.data(), static_cast<size_t>(n)); !r) {
          res = Fail(r.error());
          break;
        }
      }
      // Closing can bring out a write error that no block reported, so it comes before the result
      // is judged. An earlier copy error is kept.
      auto closed = w->Close();
      if (res && !closed) res = Fail(closed.error());
      t.done = p.done;
      // The last look at the cancellation: a later cancel may make the steps below fail, but is
      // then told as an error.
      cancelled = ctx.done();
      if (cancelled || !res) {
        dropTmp();
      } else {
        // An existing target gives way only now. A failed rename after the target went keeps
        // the finished upload, the one copy left; any other failure takes the temporary away.
        bool replaced = false;
        if (auto gone = fs->Remove(t.path, false); gone) {
          replaced = true;
        } else if (fsReason(gone.error()) != "那里没有这个文件或文件夹") {
          // Only a missing target is fine here. The test compares with the text fsReason gives, so
          // the two wordings must change together.
          res = gone;
        }
        // Skipped when the old target could not be removed, leaving that target in place.
        if (res) res = fs->Rename(tmp, t.path);
        if (!res && !replaced) dropTmp();
      }
      // Detached before the writer is freed, or a late cancel would interrupt a dead object.
      live->attach(nullptr, nullptr);
      w.reset();
    }
    // Tested before `res`, which an interrupted write has usually filled with an error too.
    if (cancelled) {
      t.state = "cancelled";
      frame(t);
    } else if (!res) {
      end(res.error());
    } else {
      t.state = "done";
      frame(t);
    }
    if (lease) (*lease)();
    // Once more over a fresh connection, after the final frame: the dial may wait.
    if (tmpLeft) (void)self->withFS(remoteId, [&](FS& f) { return f.Remove(tmp, false); });
    // Left to the end, so the id stays taken until the second removal is over.
    self->untrack(reqId);
    cancel();
  });
}

// ---- downloads ----

void Hub::Get(const std::string& reqId, const std::string& remoteId, const std::string& path) {
  base::go([self = shared_from_this(), reqId, remoteId, path = cleanRemote(path)] {
    RemoteTransfer t;
    t.id = reqId;
    t.remoteId = remoteId;
    // An empty path is refused below, but its error frame still carries a name.
    t.name = path.empty() ? "." : baseName(path);
    t.path = path;
    t.total = -1;
    t.state = "running";
    auto frame = [&](const RemoteTransfer& rec) {
      Outbound f;
      f.type = "fsTransfer";
      f.reqId = reqId;
      f.transfer = rec;
      self->emit(f);
    };
    auto end = [&](const Failure& why) {
      t.state = "error";
      t.message = self->say(why);
      frame(t);
    };
    if (path.empty() || path == "/" || !validName(t.name) || !base::c_safe(path) || self->dir_.empty())
      return end(errf("这个文件下载不了"));
    // Runs before this download's folder exists; those of other downloads in progress are spared
    // by isRunning.
    self->sweepTransferDir(std::chrono::system_clock::now());

    // A folder of its own lets the file keep its remote name without meeting an earlier download
    // of the same name.
    const std::string folder = self->dir_ + "/downloads/" + newID();
    if (auto made = base::make_dirs(folder, 0700); !made) {
      // Read at once, before another call can change errno.
      const int err = errno;
      return end(errf(kNotSaved, {err != 0 ? errnoText(err) : made.error().message()}));
    }
    RunningDownload guard(folder);
    const std::string local = folder + "/" + t.name;

    auto [ctx, cancel] = base::Context::Background().with_cancel();
    auto live = std::make_shared<Live>();
    switch (self->track(reqId, [cancel, live] {
      cancel();
      live->interrupt();
    })) {
      case Track::kClosed: cancel(); removeTree(folder); return;
      // The folder removed is this call's new one, not that of the transfer holding the id.
      case Track::kTaken: cancel(); removeTree(folder); return end(errf("这个传输已经在进行了"));
      case Track::kOk: break;
    }
    // Needed on every way out once the id is registered, or the id would stay taken.
    auto finish = [&] {
      self->untrack(reqId);
      cancel();
    };

    Opened src;
    auto lease = self->lease(remoteId, true, [&](FS& f) -> Res<> {
      auto o = f.Open(path);
      if (!o) return Fail(o.error());
      src = std::move(*o);
      return {};
    });
    if (!lease) {
      removeTree(folder);
      end(lease.error());
      return finish();
    }
    live->attach(src.reader.get(), nullptr);
    // For failures between opening the source and the copy loop. The reader is closed, detached
    // and freed while the lease still holds its connection, and the folder is gone before the
    // client hears of the error.
    auto fail = [&](const Failure& why) {
      if (src.reader) (void)src.reader->Close();
      live->attach(nullptr, nullptr);
      src.reader.reset();
      removeTree(folder);
      end(why);
      (*lease)();
      finish();
    };
    t.total = src.size;
    if (src.size > kMaxDownload) return fail(errf(kTooBig));
    frame(t);

    // O_NOFOLLOW makes the open fail on a link at that name instead of writing through it.
    base::Fd out(::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return fail(errf(kNotSaved, {errnoText(errno)}));

    Progress p;
    p.ctx = ctx;
    p.w = [&](const char* b, size_t n) -> Res<size_t> {
      // The block is written whole or fails, so returning `n` keeps the progress count exact.
      if (auto e = base::write_all(out.get(), std::string_view(b, n)); !e) return Fail(e.error());
      return n;
    };
    p.tick = [&](int64_t n) {
      RemoteTransfer r = t;
      r.done = n;
      frame(r);
    };
    Res<> res;
    std::vector<char> buf(kBuf);
    for (;;) {
      auto n = src.reader->Read(buf.data(), buf.size());
      if (!n) {
        res = Fail(n.error());
        break;
      }
      if (*n == 0) break;
      // A server that reported no size, or too small a one, is held to the same limit.
      if (p.done + static_cast<int64_t>(*n) > kMaxDownload) {
        // With 1073741000 bytes done, a block of 1000 would reach 1073742000, over 1073741824, so
        // none of it is written.
        res = FailErr(kTooBig);
        break;
      }
      if (auto w = p.Write(buf.data(), *n); !w) {
        res = Fail(w.error());
        break;
      }
    }
    // Closed while still attached, so a cancel can interrupt a close that hangs.
    auto closed = src.reader->Close();
    live->attach(nullptr, nullptr);
    src.reader.reset();
    if (res && !ctx.done() && !closed) res = Fail(closed.error());
    // Released first so that the descriptor is closed once, here, where a late write error can
    // still fail the download.
    const int fd = out.release();
    if (::close(fd) != 0 && res) res = Fail(base::ErrnoError("close " + local, errno));
    t.done = p.done;
    // A cancel that arrives after the last block still wins, and the complete file is removed.
    if (ctx.done()) {
      removeTree(folder);
      t.state = "cancelled";
      frame(t);
    } else if (!res) {
      removeTree(folder);
      end(res.error());
    } else {
      // Set only for a complete file, so no other frame names a local path.
      t.local = local;
      t.state = "done";
      frame(t);
    }
    (*lease)();
    finish();
  });
}

}  // namespace zvt::remotes
