/*
 * Serves file downloads and uploads over one data channel, with JSON text messages for control and
 * binary messages for upload data. A "get" runs on its own thread and sends a head, the pieces and
 * a "done". A "put" opens a temporary file, binary pieces are appended to it, and "eof" renames it
 * into place. The channel's callbacks share one state object, which holds at most one upload at a
 * time, and the resolvers decide which paths may be read or written.
 */
#include "server/rtc/filexfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "server/rtc/sdputil.hpp"
#include "base/workers.hpp"

namespace zvt::rtc {

namespace fs = std::filesystem;

XferTuning& xferTuning() {
  // Allocated once and never deleted, so threads still running at process exit can read it.
  static XferTuning* t = new XferTuning();
  return *t;
}

namespace {

// One control message; empty, zero and false keys are left out, except op and xfer.
struct ctrl {
  std::string op, xfer, path, dir, name, mime;
  int64_t size = 0;
  int64_t chunks = 0;
  bool ok = false;
  std::string err, absPath;
};

std::string encode(const ctrl& c) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("op", c.op);
  w.field("xfer", c.xfer);
  if (!c.path.empty()) w.field("path", c.path);
  if (!c.dir.empty()) w.field("dir", c.dir);
  if (!c.name.empty()) w.field("name", c.name);
  if (!c.mime.empty()) w.field("mime", c.mime);
  if (c.size != 0) w.field("size", c.size);
  if (c.chunks != 0) w.field("chunks", c.chunks);
  if (c.ok) w.field("ok", true);
  if (!c.err.empty()) w.field("err", c.err);
  if (!c.absPath.empty()) w.field("absPath", c.absPath);
  w.end_object();
  return out;
}

// Keys that are unknown or have the wrong type are skipped and leave their defaults; only text
// that is not a JSON object fails as a whole.
std::optional<ctrl> decode(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  ctrl c;
  for (const auto& [k, val] : v.as_object()) {
    auto str = [&](std::string& dst) {
      if (val.is_string()) dst = std::string(val.as_string());
    };
    if (k == "op") str(c.op);
    else if (k == "xfer") str(c.xfer);
    else if (k == "path") str(c.path);
    else if (k == "dir") str(c.dir);
    else if (k == "name") str(c.name);
    else if (k == "size") {
      if (val.is_int64()) c.size = val.as_int64();
      else if (val.is_uint64()) c.size = val.as_uint64() > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(val.as_uint64());
      else if (val.is_double()) {
        // Out of range either way a double does not convert: it is clamped first.
        const double d = val.as_double();
        // The bounds lie just inside the int64 range, whose limit is about 9.22e18, because
        // converting a double outside it is undefined. So 1e30 becomes INT64_MAX, which the upload
        // limit then refuses.
        c.size = std::isnan(d) ? 0 : d > 9.2e18 ? INT64_MAX : d < -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
      }
    }
  }
  return c;
}

// Go's filepath.Base.
std::string baseName(std::string p) {
  // Examples: "" gives ".", "a/b/" gives "b" and "///" gives "/".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// State of one channel, shared by its callbacks and its download threads. The two mutexes are
// separate: `lowMu` only wakes waiting downloads, `mu` guards the upload.
struct xferState {
  // Weak: the channel's callbacks hold this state, and the peer holds the channel.
  std::weak_ptr<transport::DataChannel> dc;
  std::string peerId;
  Resolvers res;

  std::mutex lowMu;
  std::condition_variable lowCv;
  bool low = false;  // one pending wake-up at most; guarded by lowMu

  std::mutex mu;
  std::optional<ctrl> up;  // guarded by mu
  int tmp = -1;            // guarded by mu
  std::string tmpPath;     // guarded by mu
  std::string real;        // guarded by mu
  std::string dir;         // guarded by mu
  int64_t written = 0;     // guarded by mu
  bool writeFailed = false;  // guarded by mu

  void send(const ctrl& c) {
    if (auto d = dc.lock()) (void)d->SendText(encode(c));
  }
  bool sendBytes(std::string_view b) {
    auto d = dc.lock();
    return d && d->Send(b);
  }
  void fail(const std::string& xfer, const std::string& err) {
    ctrl d;
    d.op = "done";
    d.xfer = xfer;
    d.err = err;
    send(d);
  }

  void signalLow() {
    {
      std::lock_guard lk(lowMu);
      low = true;
    }
    lowCv.notify_all();
  }
  // Holds a download back while more than kHighMark is buffered. It goes on when the buffer has
  // drained or the time is up, whichever is first, so a lost wake-up delays a transfer but cannot
  // hang it.
  void waitDrain() {
    auto d = dc.lock();
    if (!d || d->BufferedAmount() <= kHighMark) return;
    // Dropped before the wait, so that a sleeping download does not keep the channel alive.
    d.reset();
    std::unique_lock lk(lowMu);
    lowCv.wait_for(lk, xferTuning().drainWait, [&] { return low; });
    // Uses up the wake-up. One left over from earlier ends the next wait at once, and the
    // following piece checks the buffer again.
    low = false;
  }

  // Clears the upload in progress; its temporary file goes. Called under mu.
  void abortLocked() {
    up.reset();
    real.clear();
    // A descriptor of -1 means no upload, so calling this when idle is harmless.
    if (tmp >= 0) {
      close(tmp);
      unlink(tmpPath.c_str());
    }
    tmp = -1;
    tmpPath.clear();
    writeFailed = false;
  }
};

void download(const std::shared_ptr<xferState>& st, const ctrl& c) {
  if (!st->res.Read) return st->fail(c.xfer, "no reader");
  auto path = st->res.Read(c.path);
  if (!path) return st->fail(c.xfer, "forbidden");
  // Only a regular file is sent: a fifo placed in the tree must not hold the channel.
  auto placed = base::open_placed(*path);
  if (!placed) return st->fail(c.xfer, "not found");
  // Ownership of the descriptor moves to the guard below, which closes it on each way out.
  int fd = placed->fd.release();
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } guard{fd};
  struct stat sb {};
  if (fstat(fd, &sb) != 0 || S_ISDIR(sb.st_mode)) return st->fail(c.xfer, "not found");
  int64_t size = sb.st_size;
  if (size > kMaxDownload) return st->fail(c.xfer, "file too large");
  ctrl head;
  head.op = "head";
  head.xfer = c.xfer;
  head.name = baseName(*path);
  head.mime = mimeOf(*path);
  head.size = size;
  // Rounds up: an empty file has 0 chunks, one of kChunk bytes has 1 and one byte more makes 2.
  head.chunks = (size + int64_t(kChunk) - 1) / int64_t(kChunk);
  st->send(head);
  std::string buf(kChunk, '\0');
  for (;;) {
    ssize_t n = read(fd, buf.data(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return st->fail(c.xfer, "read error");
    }
    if (n == 0) break;
    st->waitDrain();
    if (!st->sendBytes(std::string_view(buf.data(), static_cast<size_t>(n)))) return;  // the channel is gone
  }
  base::logf("rtc: sent {} ({} bytes) session={}", head.name, size, logSafe(st->peerId));
  ctrl done;
  done.op = "done";
  done.xfer = c.xfer;
  done.ok = true;
  st->send(done);
}

void put(const std::shared_ptr<xferState>& st, const ctrl& c) {
  if (!st->res.Write) return st->fail(c.xfer, "no writer");
  // Only the last part of the client's name counts, so "x/y.txt" is stored as "y.txt". An empty
  // name becomes "." and is refused below, as is "/", which still holds a slash.
  std::string name = baseName(c.name);
  if (c.dir.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos)
    return st->fail(c.xfer, "bad params");
  // An early refusal by the announced size; the bytes that really arrive are counted in piece().
  if (c.size > kMaxUpload) return st->fail(c.xfer, "file too large");
  auto folder = st->res.Write((fs::path(c.dir) / "uploads").string());
  if (!folder) return st->fail(c.xfer, "forbidden");
  std::string real = (fs::path(*folder) / name).string();
  // Checks after joining that the file sits directly in the folder the resolver allowed.
  if (fs::path(real).parent_path().string() != *folder) return st->fail(c.xfer, "forbidden");
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return st->fail(c.xfer, "mkdir failed");
  // The temporary file lies in the target folder, so the rename at the end stays within one file
  // system and readers never see a half-written file under the final name.
  std::string tmpl = (fs::path(*folder) / ".upload-XXXXXX").string();
  // mkostemp writes the chosen name back into `tmpl`, which is why it can be stored as the path
  // afterwards.
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return st->fail(c.xfer, "create failed");
  std::lock_guard lk(st->mu);
  st->abortLocked();  // an earlier upload on this channel that never ended leaves nothing behind
  st->up = c;
  st->tmp = fd;
  st->tmpPath = tmpl;
  st->real = real;
  st->dir = *folder;
  st->written = 0;
}

void piece(const std::shared_ptr<xferState>& st, const std::string& data) {
  std::string xfer;
  {
    std::lock_guard lk(st->mu);
    // Pieces without an upload are dropped silently, such as those still on their way after one
    // was cut off for its size.
    if (st->tmp < 0) return;
    st->written += static_cast<int64_t>(data.size());
    if (st->written > kMaxUpload) {
      // The id is copied before abortLocked clears it, and the error is sent after the lock is
      // released.
      xfer = st->up ? st->up->xfer : "";
      st->abortLocked();
    } else if (!st->writeFailed) {
      size_t off = 0;
      // write may take only part of the data, so the loop goes on from `off`; an interrupted call
      // is simply repeated.
      while (off < data.size()) {
        ssize_t n = write(st->tmp, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          base::logf("rtc upload write: {}", std::strerror(errno));
          st->writeFailed = true;  // reported at "eof"; never taken as stored
          break;
        }
        off += static_cast<size_t>(n);
      }
      return;
    } else {
      return;
    }
  }
  st->fail(xfer, "file too large");
}

void eof(const std::shared_ptr<xferState>& st, const ctrl& c) {
  int fd;
  std::string tmpPath, real;
  bool failed;
  {
    // Moves the upload out of the shared state in one step. A close of the channel from here on
    // finds no descriptor, so it neither closes this one again nor removes the file.
    std::lock_guard lk(st->mu);
    fd = st->tmp;
    tmpPath = st->tmpPath;
    real = st->real;
    failed = st->writeFailed;
    st->up.reset();
    st->tmp = -1;
    st->tmpPath.clear();
    st->real.clear();
    st->writeFailed = false;
  }
  if (fd < 0) return st->fail(c.xfer, "no upload in progress");
  // close comes first in the condition so that it runs even when a write had failed; its own error
  // counts as a failed write as well.
  if (close(fd) != 0 || failed) {
    unlink(tmpPath.c_str());
    return st->fail(c.xfer, "write failed");
  }
  // rename replaces an existing file of the same name.
  if (rename(tmpPath.c_str(), real.c_str()) != 0) {
    unlink(tmpPath.c_str());
    return st->fail(c.xfer, "rename failed");
  }
  fs::path rp(real);
  if (st->res.NoteUpload) st->res.NoteUpload(rp.parent_path().string(), rp.filename().string());
  base::logf("rtc: received {} session={}", real, logSafe(st->peerId));
  ctrl d;
  d.op = "done";
  d.xfer = c.xfer;
  d.ok = true;
  d.absPath = real;
  st->send(d);
}

}  // namespace

void ServeFileChannel(std::shared_ptr<transport::DataChannel> dc, const std::string& peerId, const Resolvers& res) {
  auto st = std::make_shared<xferState>();
  st->dc = dc;
  st->peerId = peerId;
  st->res = res;
  dc->SetBufferedAmountLowThreshold(kLowMark);
  dc->OnBufferedAmountLow([st] { st->signalLow(); });
  dc->OnClose([st] {
    // The channel closed before "eof": the unfinished temporary file is removed.
    std::lock_guard lk(st->mu);
    st->abortLocked();
  });
  dc->OnMessage([st](std::string data, bool binary) {
    const auto& s = st;
    if (binary) return piece(s, data);
    auto c = decode(data);
    // Each known operation has three letters, so other messages are dropped here without a reply.
    if (!c || c->op.size() != 3) return;
    if (c->op == "get") {
      // Downloads run aside so that the channel keeps reading.
      // No thread to be had: the download is not started, the server goes on.
      (void)base::try_go([s, c = *c] { download(s, c); });
    } else if (c->op == "put") {
      // Unlike downloads, uploads are handled inside the callback, which keeps "put", the pieces
      // and "eof" in the order they arrive.
      put(s, *c);
    } else if (c->op == "eof") {
      eof(s, *c);
    }
  });
}

std::string mimeOf(std::string_view path) {
  // Looks for the last dot or slash, so a dot in a folder name does not count: "a.b/c" stops at
  // the slash and gets the default type, while "x.PNG" gives "png" after lower-casing.
  size_t i = path.find_last_of("./");
  if (i == std::string_view::npos || path[i] != '.') return "application/octet-stream";
  std::string ext(path.substr(i + 1));
  for (auto& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  static const std::pair<const char*, const char*> table[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
      {"bmp", "image/bmp"},   {"webp", "image/webp"},     {"heic", "image/heic"},     {"svg", "image/svg+xml"},
      {"mov", "video/quicktime"}, {"mp4", "video/mp4"},   {"m4v", "video/mp4"},       {"webm", "video/webm"},
      {"pdf", "application/pdf"}};
  for (auto [e, m] : table)
    if (ext == e) return m;
  return "application/octet-stream";
}

}  // namespace zvt::rtc
