#include "server/remotes/sftp.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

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

class sftpReader : public Reader {
 public:
  sftpReader(std::shared_ptr<sftpFS> fs, sftp_file f) : fs_(std::move(fs)), f_(f) {}
  ~sftpReader() override { (void)Close(); }
  Res<size_t> Read(char* buf, size_t n) override;
  Res<> Close() override;

 private:
  std::shared_ptr<sftpFS> fs_;
  sftp_file f_;
};

class sftpWriter : public Writer {
 public:
  sftpWriter(std::shared_ptr<sftpFS> fs, sftp_file f) : fs_(std::move(fs)), f_(f) {}
  ~sftpWriter() override { (void)Close(); }
  Res<size_t> Write(const char* buf, size_t n) override;
  Res<> Close() override;

 private:
  std::shared_ptr<sftpFS> fs_;
  sftp_file f_;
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
    sftp_dir d = L().sftp_opendir(s, dir.c_str());
    if (d == nullptr) return Fail(errorLocked("open " + dir));
    std::vector<RemoteEntry> out;
    while (Attr a{L().sftp_readdir(s, d)}) {
      const std::string name = a->name != nullptr ? a->name : "";
      if (name.empty() || name == "." || name == "..") continue;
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
    }
    const bool eof = L().sftp_dir_eof(d) != 0;
    base::Error err = eof ? base::Error() : errorLocked("read " + dir);
    (void)L().sftp_closedir(d);
    if (!eof) return Fail(err);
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
    return removeAllLocked(s, path);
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
    out.reader = std::make_unique<sftpReader>(shared_from_this(), f);
    return out;
  }

  Res<std::unique_ptr<Writer>> Create(const std::string& path) override {
    auto l = c_->lock();
    sftp_session s = liveLocked();
    if (s == nullptr) return Fail(connectionLost());
    sftp_file f = L().sftp_open(s, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f == nullptr) return Fail(errorLocked("create " + path));
    h_->files.push_back(f);
    return std::unique_ptr<Writer>(std::make_unique<sftpWriter>(shared_from_this(), f));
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

  // Entries first (links are not followed), then the folder; the first failure stops it.
  Res<> removeAllLocked(sftp_session s, const std::string& dir) {
    sftp_dir d = L().sftp_opendir(s, dir.c_str());
    if (d == nullptr) return Fail(errorLocked("open " + dir));
    std::vector<std::pair<std::string, bool>> items;
    while (Attr a{L().sftp_readdir(s, d)}) {
      const std::string name = a->name != nullptr ? a->name : "";
      if (name.empty() || name == "." || name == "..") continue;
      uint32_t mode = a->permissions;
      if ((mode & S_IFMT) == 0) mode |= typeBits(a->type);
      items.emplace_back(joinPath(dir, name), (mode & S_IFMT) == S_IFDIR);
    }
    const bool eof = L().sftp_dir_eof(d) != 0;
    base::Error err = eof ? base::Error() : errorLocked("read " + dir);
    (void)L().sftp_closedir(d);
    if (!eof) return Fail(err);
    for (const auto& [p, isDir] : items) {
      if (isDir) {
        if (auto r = removeAllLocked(s, p); !r) return r;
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

Res<size_t> sftpReader::Read(char* buf, size_t n) {
  auto l = fs_->lock();
  if (f_ == nullptr || !fs_->ownsLocked(f_)) return Fail(connectionLost());
  ssize_t r = L().sftp_read(f_, buf, n);
  if (r < 0) return Fail(fs_->errorLocked("read"));
  return static_cast<size_t>(r);
}

Res<> sftpReader::Close() {
  if (f_ == nullptr) return {};
  auto l = fs_->lock();
  sftp_file f = std::exchange(f_, nullptr);
  if (!fs_->ownsLocked(f)) return {};
  fs_->forgetLocked(f);
  (void)L().sftp_close(f);
  return {};
}

Res<size_t> sftpWriter::Write(const char* buf, size_t n) {
  auto l = fs_->lock();
  if (f_ == nullptr || !fs_->ownsLocked(f_)) return Fail(connectionLost());
  // OpenSSH's server drops the connection on a write request above 256 KiB, which libssh
  // 0.10 would send whole: at most the write length that server announces per request.
  constexpr size_t kMaxWrite = 261120;
  size_t done = 0;
  while (done < n) {
    ssize_t w = L().sftp_write(f_, buf + done, std::min(n - done, kMaxWrite));
    if (w <= 0) return Fail(fs_->errorLocked("write"));
    done += static_cast<size_t>(w);
  }
  return done;
}

Res<> sftpWriter::Close() {
  if (f_ == nullptr) return {};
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
