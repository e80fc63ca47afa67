#include "server/remotes/sftp.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <vector>

#include "base/timer.hpp"
#include "base/workers.hpp"
#include "server/remotes/sshlib.hpp"

namespace zvt::remotes {

namespace {

const sshlib::Api& L() { return sshlib::api(); }

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

uint32_t typeBits(uint8_t type) {
  switch (type) {
    case SSH_FILEXFER_TYPE_DIRECTORY: return S_IFDIR;
    case SSH_FILEXFER_TYPE_SYMLINK: return S_IFLNK;
    case SSH_FILEXFER_TYPE_REGULAR: return S_IFREG;
    default: return 0;
  }
}

struct AttrFree {
  void operator()(sftp_attributes a) const {
    if (a != nullptr) L().sftp_attributes_free(a);
  }
};
using Attr = std::unique_ptr<sftp_attributes_struct, AttrFree>;

class sftpFS;

// A transfer's read or write waits on the server with the connection's lock held, and libssh
// waits without end. A cancel that finds one waiting gives it half a second; a server that
// has not answered by then is not answering anyone (every other call on the connection waits
// behind this one), so the connection is cut and the call returns.
struct Stall {
  std::atomic<bool> interrupted{false};
  std::atomic<bool> waiting{false};
  std::weak_ptr<SSHConn> conn;

  static base::Error error() { return base::Error("transfer interrupted"); }

  static void interrupt(const std::shared_ptr<Stall>& st) {
    st->interrupted = true;
    if (!st->waiting) return;
    (void)base::after_func(std::chrono::milliseconds(500), [st] {
      if (!st->waiting) return;
      if (auto c = st->conn.lock()) base::go([c] { c->close(); });
    });
  }

  struct Waiting {
    explicit Waiting(Stall& s) : s_(s) { s_.waiting = true; }
    ~Waiting() { s_.waiting = false; }
    Stall& s_;
  };
};

// Reads ahead: one request at a time leaves the link idle for a round trip per chunk, so up
// to kAhead requests are in flight, each for its own offset, answered in order.
class sftpReader : public Reader {
 public:
  sftpReader(std::shared_ptr<sftpFS> fs, sftp_file f, std::weak_ptr<SSHConn> c, int64_t size)
      : fs_(std::move(fs)), f_(f), st_(std::make_shared<Stall>()), size_(size) {
    st_->conn = std::move(c);
  }
  ~sftpReader() override { (void)Close(); }
  Res<size_t> Read(char* buf, size_t n) override;
  Res<> Close() override;
  void Interrupt() override { Stall::interrupt(st_); }

 private:
  // 64 KiB is under every server's read limit (OpenSSH's is 255 KiB), so a full answer is
  // the rule and a short one means the end of the file or a server that cut it.
  static constexpr uint32_t kChunk = 64 << 10;
  static constexpr size_t kAhead = 32;
  struct Ask {
    uint32_t id;
    uint64_t off;
    uint32_t len;
  };
  bool askLocked(uint64_t off, uint32_t len);
  bool drainLocked();

  std::shared_ptr<sftpFS> fs_;
  sftp_file f_;
  std::shared_ptr<Stall> st_;
  int64_t size_;  // as the server reported it; -1 when it did not
  std::deque<Ask> asked_;
  uint64_t next_ = 0;  // the offset the next request starts at
  bool eof_ = false;
  std::vector<char> spare_;  // an answer larger than the caller's buffer, and where it is
  size_t spareAt_ = 0, spareEnd_ = 0;
};

class sftpWriter : public Writer {
 public:
  sftpWriter(std::shared_ptr<sftpFS> fs, sftp_file f, std::weak_ptr<SSHConn> c)
      : fs_(std::move(fs)), f_(f), st_(std::make_shared<Stall>()) {
    st_->conn = std::move(c);
  }
  ~sftpWriter() override { (void)Close(); }
  Res<size_t> Write(const char* buf, size_t n) override;
  Res<> Close() override;
  void Interrupt() override { Stall::interrupt(st_); }

 private:
  std::shared_ptr<sftpFS> fs_;
  sftp_file f_;
  std::shared_ptr<Stall> st_;
};

class sftpFS : public FS, public std::enable_shared_from_this<sftpFS> {
 public:
  sftpFS(std::shared_ptr<SSHConn> c, std::shared_ptr<SFTPHandle> h) : c_(std::move(c)), h_(std::move(h)) {}

  Res<> Close() override {
    auto l = c_->lock();
    if (h_->s == nullptr) return {};
    for (auto* f : h_->files) (void)L().sftp_close(f);
    h_->files.clear();
    L().sftp_free(h_->s);
    h_->s = nullptr;
    return {};
  }

  std::string Home() override {
    auto l = c_->lock();
    sftp_session s = liveLocked();
    if (s == nullptr) return "/";
    char* p = L().sftp_canonicalize_path(s, ".");
    std::string out = p != nullptr ? p : "";
    if (p != nullptr) L().ssh_string_free_char(p);
    return out.empty() ? "/" : out;
  }

  Res<std::vector<RemoteEntry>> List(const std::string& dir) override {
    auto l = c_->lock();
    sftp_session s = liveLocked();
    if (s == nullptr) return Fail(connectionLost());
    std::vector<RemoteEntry> out;
    auto read = eachEntryLocked(s, dir, [&](sftp_attributes a, const std::string& name) -> Res<> {
      RemoteEntry e;
      e.name = name;
      uint32_t mode = a->permissions;
      if ((mode & S_IFMT) == 0) mode |= typeBits(a->type);
      e.dir = (mode & S_IFMT) == S_IFDIR;
      e.link = (mode & S_IFMT) == S_IFLNK;
      e.size = static_cast<int64_t>(a->size);
      e.mtime = static_cast<int64_t>(a->mtime);
      e.mode = modeText(mode);
      if (e.link) {
        // A dangling link keeps its own values.
        if (Attr t{L().sftp_stat(s, joinPath(dir, name).c_str())}) {
          uint32_t tm = t->permissions;
          if ((tm & S_IFMT) == 0) tm |= typeBits(t->type);
          e.dir = (tm & S_IFMT) == S_IFDIR;
          e.size = static_cast<int64_t>(t->size);
        }
      }
      if (e.dir) e.size = 0;
      out.push_back(std::move(e));
      return {};
    });
    if (!read) return Fail(read.error());
    sortEntries(out);
    return out;
  }

  Res<> Mkdir(const std::string& path) override {
    auto l = c_->lock();
    sftp_session s = liveLocked();
    if (s == nullptr) return Fail(connectionLost());
    if (L().sftp_mkdir(s, path.c_str(), 0755) != 0) return Fail(errorLocked("mkdir " + path));
    return {};
  }

  Res<> Rename(const std::string& from, const std::string& to) override {
    auto l = c_->lock();
    sftp_session s = liveLocked();
    if (s == nullptr) return Fail(connectionLost());
    if (Attr a{L().sftp_lstat(s, to.c_str())}) return Fail(base::Error(ErrExist, "rename " + to + ": file already exists"));
    if (L().sftp_rename(s, from.c_str(), to.c_str()) != 0) return Fail(errorLocked("rename " + from));
    return {};
  }

  Res<> Remove(const std::string& path, bool dir) override {
    auto l = c_->lock();
    sftp_session s = liveLocked();
    if (s == nullptr) return Fail(connectionLost());
    if (!dir) {
      if (L().sftp_unlink(s, path.c_str()) != 0) return Fail(errorLocked("remove " + path));
      return {};
    }
    WalkBudget budget;
    return removeAllLocked(s, path, 1, budget);
  }

  Res<Opened> Open(const std::string& path) override {
    auto l = c_->lock();
    sftp_session s = liveLocked();
    if (s == nullptr) return Fail(connectionLost());
    sftp_file f = L().sftp_open(s, path.c_str(), O_RDONLY, 0);
    if (f == nullptr) return Fail(errorLocked("open " + path));
    Opened out;
    if (Attr a{L().sftp_fstat(f)}) {
      uint32_t mode = a->permissions;
      if ((mode & S_IFMT) == 0) mode |= typeBits(a->type);
      if ((mode & S_IFMT) == S_IFDIR) {
        (void)L().sftp_close(f);
        return FailErr("这是一个文件夹,不能直接下载");
      }
      out.size = static_cast<int64_t>(a->size);
    }
    h_->files.push_back(f);
    out.reader = std::make_unique<sftpReader>(shared_from_this(), f, c_, out.size);
    return out;
  }

  Res<std::unique_ptr<Writer>> Create(const std::string& path) override {
    auto l = c_->lock();
    sftp_session s = liveLocked();
    if (s == nullptr) return Fail(connectionLost());
    sftp_file f = L().sftp_open(s, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f == nullptr) return Fail(errorLocked("create " + path));
    h_->files.push_back(f);
    return std::unique_ptr<Writer>(std::make_unique<sftpWriter>(shared_from_this(), f, c_));
  }

  // For the readers and writers: the file while its session lives, with the lock.
  bool ownsLocked(sftp_file f) const {
    return h_->s != nullptr && !c_->closedLocked() && std::find(h_->files.begin(), h_->files.end(), f) != h_->files.end();
  }
  void forgetLocked(sftp_file f) { std::erase(h_->files, f); }
  std::unique_lock<std::mutex> lock() { return c_->lock(); }

  base::Error errorLocked(const std::string& what) {
    ssh_session s = c_->sessionLocked();
    if (s == nullptr || L().ssh_is_connected(s) == 0 || h_->s == nullptr) return connectionLost();
    switch (L().sftp_get_error(h_->s)) {
      case SSH_FX_EOF: return base::Error(ErrEOF, what + ": EOF");
      case SSH_FX_NO_SUCH_FILE:
      case SSH_FX_NO_SUCH_PATH: return base::Error(base::ErrNotExist, what + ": file does not exist");
      case SSH_FX_PERMISSION_DENIED: return base::Error(ErrPermission, what + ": permission denied");
      case SSH_FX_FILE_ALREADY_EXISTS: return base::Error(ErrExist, what + ": file already exists");
      case SSH_FX_NO_CONNECTION:
      case SSH_FX_CONNECTION_LOST: return connectionLost();
      default: break;
    }
    const char* text = L().ssh_get_error(s);
    return base::Error(what + ": " + (text != nullptr && *text != 0 ? text : "failure"));
  }

 private:
  sftp_session liveLocked() const { return c_->closedLocked() ? nullptr : h_->s; }

  // Every entry of a folder but "", "." and "..", within the caps of one listing (a server
  // may send a listing without end); `fn`'s failure stops the reading.
  template <class Fn>
  Res<> eachEntryLocked(sftp_session s, const std::string& dir, Fn&& fn) {
    sftp_dir d = L().sftp_opendir(s, dir.c_str());
    if (d == nullptr) return Fail(errorLocked("open " + dir));
    ListBudget budget;
    Res<> res;
    while (Attr a{L().sftp_readdir(s, d)}) {
      const std::string name = a->name != nullptr ? a->name : "";
      const size_t longname = a->longname != nullptr ? std::strlen(a->longname) : 0;
      if (res = budget.take(name.size() + longname); !res) break;
      if (name.empty() || name == "." || name == "..") continue;
      if (res = fn(a.get(), name); !res) break;
    }
    if (res && L().sftp_dir_eof(d) == 0) res = Fail(errorLocked("read " + dir));
    (void)L().sftp_closedir(d);
    return res;
  }

  // Entries first (links are not followed), then the folder; the first failure stops it,
  // as does a tree deeper or larger than a removal may walk.
  Res<> removeAllLocked(sftp_session s, const std::string& dir, size_t level, WalkBudget& walk) {
    if (auto deep = WalkBudget::depth(level); !deep) return deep;
    std::vector<std::pair<std::string, bool>> items;
    auto read = eachEntryLocked(s, dir, [&](sftp_attributes a, const std::string& name) -> Res<> {
      if (auto more = walk.take(name.size()); !more) return more;
      uint32_t mode = a->permissions;
      if ((mode & S_IFMT) == 0) mode |= typeBits(a->type);
      items.emplace_back(joinPath(dir, name), (mode & S_IFMT) == S_IFDIR);
      return {};
    });
    if (!read) return read;
    for (const auto& [p, isDir] : items) {
      if (isDir) {
        if (auto r = removeAllLocked(s, p, level + 1, walk); !r) return r;
      } else if (L().sftp_unlink(s, p.c_str()) != 0) {
        return Fail(errorLocked("remove " + p));
      }
    }
    if (L().sftp_rmdir(s, dir.c_str()) != 0) return Fail(errorLocked("remove " + dir));
    return {};
  }

  std::shared_ptr<SSHConn> c_;
  std::shared_ptr<SFTPHandle> h_;
};

bool sftpReader::askLocked(uint64_t off, uint32_t len) {
  // The request starts at the file's offset in libssh, which a short answer moves back: set
  // it each time (this also clears libssh's end-of-file mark).
  (void)L().sftp_seek64(f_, off);
  const int id = L().sftp_async_read_begin(f_, len);
  if (id < 0) return false;
  asked_.push_back(Ask{static_cast<uint32_t>(id), off, len});
  return true;
}

// Takes every answer still owed, oldest first, and drops it. libssh reads a packet before it
// looks for an answer it holds already, so answers are only ever waited for in the order
// they were asked: the server's next packet is then the one waited for.
bool sftpReader::drainLocked() {
  std::vector<char> scratch(asked_.empty() ? 0 : kChunk);
  while (!asked_.empty()) {
    const Ask a = asked_.front();
    asked_.pop_front();
    (void)L().sftp_seek64(f_, a.off);
    if (L().sftp_async_read(f_, scratch.data(), a.len, a.id) < 0) {
      asked_.clear();
      return false;
    }
  }
  return true;
}

Res<size_t> sftpReader::Read(char* buf, size_t n) {
  if (spareAt_ < spareEnd_) {
    const size_t k = std::min(n, spareEnd_ - spareAt_);
    std::memcpy(buf, spare_.data() + spareAt_, k);
    spareAt_ += k;
    return k;
  }
  if (st_->interrupted) return Fail(Stall::error());
  // Waiting already for the lock, which a call stuck on the server holds; marked before the
  // flag is read again, so a cancel sees one or the other.
  Stall::Waiting w(*st_);
  auto l = fs_->lock();
  if (st_->interrupted) return Fail(Stall::error());
  if (f_ == nullptr || !fs_->ownsLocked(f_)) return Fail(connectionLost());
  if (eof_ || n == 0) return size_t{0};
  // Past the reported size one request stays out, to find the end (or a file that grew).
  while (asked_.size() < kAhead && (size_ < 0 || next_ < static_cast<uint64_t>(size_) || asked_.empty())) {
    if (!askLocked(next_, kChunk)) return Fail(fs_->errorLocked("read"));
    next_ += kChunk;
  }
  const Ask a = asked_.front();
  asked_.pop_front();
  char* into = buf;
  if (n < a.len) {
    spare_.resize(kChunk);
    into = spare_.data();
  }
  (void)L().sftp_seek64(f_, a.off);
  const int r = L().sftp_async_read(f_, into, a.len, a.id);
  if (r < 0) return Fail(fs_->errorLocked("read"));
  if (r == 0) {
    eof_ = true;
    return size_t{0};
  }
  const auto got = static_cast<uint32_t>(r);
  if (got < a.len) {
    // A short answer: the requests after it start past a gap. They are taken and dropped,
    // and reading goes on where this answer ended.
    if (!drainLocked()) return Fail(fs_->errorLocked("read"));
    next_ = a.off + got;
  }
  if (into == buf) return static_cast<size_t>(got);
  const size_t k = std::min<size_t>(n, got);
  std::memcpy(buf, into, k);
  spareAt_ = k;
  spareEnd_ = got;
  return k;
}

Res<> sftpReader::Close() {
  if (f_ == nullptr) return {};
  // Closing the file waits on the server too.
  Stall::Waiting w(*st_);
  if (st_->interrupted) Stall::interrupt(st_);
  auto l = fs_->lock();
  if (!fs_->ownsLocked(f_)) {
    f_ = nullptr;
    return {};
  }
  (void)drainLocked();
  sftp_file f = std::exchange(f_, nullptr);
  fs_->forgetLocked(f);
  (void)L().sftp_close(f);
  return {};
}

Res<size_t> sftpWriter::Write(const char* buf, size_t n) {
  if (st_->interrupted) return Fail(Stall::error());
  // Waiting already for the lock, which a call stuck on the server holds; marked before the
  // flag is read again, so a cancel sees one or the other.
  Stall::Waiting wait(*st_);
  auto l = fs_->lock();
  if (st_->interrupted) return Fail(Stall::error());
  if (f_ == nullptr || !fs_->ownsLocked(f_)) return Fail(connectionLost());
  // OpenSSH's server drops the connection on a write request above 256 KiB, which libssh
  // 0.10 would send whole: at most the write length that server announces per request.
  constexpr size_t kMaxWrite = 261120;
  size_t done = 0;
  while (done < n && !st_->interrupted) {
    ssize_t w = L().sftp_write(f_, buf + done, std::min(n - done, kMaxWrite));
    if (w <= 0) return Fail(fs_->errorLocked("write"));
    done += static_cast<size_t>(w);
  }
  return done;
}

Res<> sftpWriter::Close() {
  if (f_ == nullptr) return {};
  Stall::Waiting w(*st_);
  if (st_->interrupted) Stall::interrupt(st_);
  auto l = fs_->lock();
  sftp_file f = std::exchange(f_, nullptr);
  if (!fs_->ownsLocked(f)) return Fail(connectionLost());
  fs_->forgetLocked(f);
  if (L().sftp_close(f) != 0) return Fail(fs_->errorLocked("close"));
  return {};
}

}  // namespace

Res<std::shared_ptr<FS>> newSFTP(const std::shared_ptr<SSHConn>& c) {
  auto l = c->lock();
  ssh_session s = c->sessionLocked();
  if (s == nullptr) return Fail(connectionLost());
  auto reason = [&] {
    const char* t = L().ssh_get_error(s);
    return dialReason(base::Error(t != nullptr && *t != 0 ? t : "no sftp"));
  };
  sftp_session sf = L().sftp_new(s);
  if (sf == nullptr) return FailErr("这台主机没有开文件传输(SFTP):%s", {reason()});
  if (L().sftp_init(sf) != SSH_OK) {
    std::string why = reason();
    L().sftp_free(sf);
    return FailErr("这台主机没有开文件传输(SFTP):%s", {why});
  }
  auto h = std::make_shared<SFTPHandle>();
  h->s = sf;
  c->adoptLocked(h);
  return std::shared_ptr<FS>(std::make_shared<sftpFS>(c, h));
}

}  // namespace zvt::remotes
