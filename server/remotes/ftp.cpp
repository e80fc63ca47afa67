/*
 * Carries the remote file operations over FTP and FTPS with libcurl. dialFTP logs in through
 * attempt, which learns the start folder, the listing format and the certificate, and hands its
 * Conn to an FtpFS. From then on one semaphore lets a single operation use the handle at a time,
 * and each operation calls setup before it sets its own options. Listings and commands run in the
 * calling task; a transfer runs in a task of its own and exchanges bytes with its Reader_ or
 * Writer_ through a pipe. Failures pass through opFailure after the dial and through ftpFailure
 * during it.
 */
#include "server/remotes/ftp.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <semaphore>

#include "base/strings.hpp"
#include "base/workers.hpp"
#include "server/remotes/ftplist.hpp"

namespace zvt::remotes {

namespace {

// After login each command exchange, and the wait for an upload's final reply, is bounded.
constexpr long kReplyWaitSec = 60;
// Bytes a download may run ahead of its reader.
constexpr size_t kAhead = 256 * 1024;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// ---- the certificate pin ----

struct Pin {
  // verifyPinned writes these fields from inside a libcurl call while other code reads them, so
  // after construction they are touched only with mu held.
  std::mutex mu;
  std::string want;  // empty: take what comes
  std::string seen;
  bool mismatch = false;
};

// One slot number serves the whole process; the static makes the first call reserve it and later
// calls reuse it.
int pinIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Runs on every full handshake, control and data connections alike; a resumed session shows
// no certificate and is not asked again. Chain verification is replaced by the pin.
int verifyPinned(int /*preverified*/, X509_STORE_CTX* store) {
  // The callback may run for each certificate of the chain. Only the server's own, at depth 0, is
  // compared; the others are passed over.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* pin = ssl ? static_cast<Pin*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), pinIndex())) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (pin == nullptr || cert == nullptr) return 0;
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return 0;
  const std::string fp = certFingerprint(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  std::lock_guard g(pin->mu);
  // The first certificate is remembered even with no pin, so the dial can report it. On a mismatch
  // seen is overwritten with the offending one, which is what HostKeyError then shows.
  if (pin->seen.empty()) pin->seen = fp;
  if (!pin->want.empty() && fp != pin->want) {
    pin->mismatch = true;
    pin->seen = fp;
    return 0;
  }
  return 1;
}

// libcurl calls this for the SSL context of a new TLS connection. The Pin travels in the context's
// extra data because the verify callback has no user argument; it lives inside the Conn and so
// outlasts the handle.
CURLcode installPin(CURL* /*h*/, void* sslctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_ex_data(ctx, pinIndex(), user);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyPinned);
  return CURLE_OK;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// ---- one libcurl handle: the control connection it keeps, and its data connections ----

class Conn {
 public:
  Conn(const DialOpts& o, const Remote& r, bool capTLS) : r_(r), timeout_(o.timeout), capTLS_(capTLS) {
    const int64_t def = r.tls == "implicit" ? 990 : 21;
    addr_ = hostPort(def, r);
    base_ = (r.tls == "implicit" ? "ftps://" : "ftp://") + addr_;
    pin_.want = r.hostKey;
    // A remote without a user name logs in as anonymous too, whatever its auth says, and its
    // stored password is then not sent.
    if (r.auth == "anonymous" || r.user.empty()) {
      user_ = "anonymous";
      pass_ = "anonymous@";
    } else {
      user_ = r.user;
      pass_ = r.password;
    }
    h_ = curl_easy_init();
  }
  ~Conn() { shut(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return h_ != nullptr; }
  const std::string& addr() const { return addr_; }
  Pin& pin() { return pin_; }

  // Sends QUIT (libcurl does when it closes the control connection) and frees the handle.
  void shut() {
    // Clearing h_ makes a second call harmless, since both FtpFS and the destructor come here, and
    // it is what ok() reports afterwards.
    if (h_ != nullptr) curl_easy_cleanup(h_);
    h_ = nullptr;
  }

  // The common options; `whole` bounds the entire operation (the dial).
  void setup(bool whole) {
    // The reset drops every option of the previous operation, such as its URL, callbacks and body
    // flags, but keeps the live control connection, so no new login is needed. Replies and flags
    // are cleared with it, so that a later failure is not explained by an earlier command's reply.
    curl_easy_reset(h_);
    err_[0] = 0;
    replies_.clear();
    last_.clear();
    connected_ = false;
    started_ = false;
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, err_);
    // libcurl's default writes bodies and header-like lines to stdout.
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, discard);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "ftp,ftps");
    curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
    // Only the dial has an overall limit. A long transfer must not be cut off by its length, so
    // later operations rely on the connect and reply limits.
    if (whole) curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(h_, CURLOPT_SERVER_RESPONSE_TIMEOUT, kReplyWaitSec);
    curl_easy_setopt(h_, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(h_, CURLOPT_PASSWORD, pass_.c_str());
    curl_easy_setopt(h_, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(h_, CURLOPT_FTP_USE_EPSV, 1L);
    curl_easy_setopt(h_, CURLOPT_TCP_KEEPALIVE, 1L);
    // Called about once a second even while nothing moves: how Close ends an operation.
    curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h_, CURLOPT_XFERINFODATA, this);
    // Replies and commands go to our own callback only; nothing of it is ever logged.
    curl_easy_setopt(h_, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h_, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(h_, CURLOPT_DEBUGDATA, this);
    if (!r_.tls.empty()) {
      curl_easy_setopt(h_, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      curl_easy_setopt(h_, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
      // libcurl's own checks are off because installPin decides instead. It runs after these
      // options are applied and turns peer verification back on in the context; without that, a
      // refusal from verifyPinned would not end a client handshake.
      curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(h_, CURLOPT_SSLVERSION,
                       capTLS_ ? static_cast<long>(CURL_SSLVERSION_DEFAULT) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2)
                               : static_cast<long>(CURL_SSLVERSION_DEFAULT));
      curl_easy_setopt(h_, CURLOPT_SSL_CTX_FUNCTION, installPin);
      curl_easy_setopt(h_, CURLOPT_SSL_CTX_DATA, &pin_);
    }
  }

  // The URL of an absolute path: each element escaped, the leading slash kept (ftp://h//a).
  std::string url(std::string_view path, bool dir) {
    std::string out = base_ + "/";
    for (auto part : base::split(path, '/')) {
      if (part.empty()) continue;
      char* e = curl_easy_escape(h_, part.data(), static_cast<int>(part.size()));
      out += "/";
      if (e != nullptr) out += e;
      curl_free(e);
    }
    if (out == base_ + "/" || (dir && !out.ends_with("/"))) out += "/";
    return out;
  }

  CURLcode perform() { return curl_easy_perform(h_); }
  CURL* h() { return h_; }

  // The failure of an operation. libcurl reconnects a dropped control connection by itself;
  // one that met another certificate is a changed host key, and this handle is done, so the
  // hub's next request dials again with the pin the store then holds.
  Failure opFailure(CURLcode rc) {
    {
      // The lock covers both the check and the reset of mismatch, so one bad certificate is
      // reported once. After shut, ok() is false and later operations on this file system end with
      // closedError.
      std::lock_guard g(pin_.mu);
      if (pin_.mismatch) {
        HostKeyError h{pin_.want, pin_.seen};
        pin_.mismatch = false;
        shut();
        return h;
      }
    }
    return opError(rc);
  }

  // The server's refusal when it gave one, else libcurl's text.
  base::Error opError(CURLcode rc) {
    std::string text = err_[0] != 0 ? std::string(err_) : std::string(curl_easy_strerror(rc));
    // A last reply such as "550 Permission denied." says more than libcurl's general text, so it
    // replaces it. The result code still chooses the named error, so callers can tell a missing
    // file or a lost connection without reading the text.
    if (last_.size() >= 3 && (last_[0] == '4' || last_[0] == '5')) text = last_;
    switch (rc) {
      case CURLE_REMOTE_FILE_NOT_FOUND:
        return base::Error(base::ErrNotExist, text);
      case CURLE_COULDNT_CONNECT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
        return base::Error(ErrConnLost, text);
      case CURLE_OPERATION_TIMEDOUT:
        return base::Error(ErrTimeout, text);
      default:
        return base::Error(text);
    }
  }

  // Describes a failed dial for ftpFailure. The system's reason is added after a colon, as in
  // "...: connection refused", because dialReason looks for such words and otherwise falls back on
  // the last phrase. The server's reply is kept apart from libcurl's text.
  FTPAttempt attempt(CURLcode rc) {
    FTPAttempt a;
    a.code = rc;
    a.text = err_[0] != 0 ? std::string(err_) : std::string(curl_easy_strerror(rc));
    // libcurl's text leaves the system's reason out ("Couldn't connect to server").
    long os = 0;
    if (curl_easy_getinfo(h_, CURLINFO_OS_ERRNO, &os) == CURLE_OK && os != 0)
      a.text += ": " + base::ascii_lower(std::strerror(static_cast<int>(os)));
    if (rc == CURLE_COULDNT_RESOLVE_HOST) a.text += ": no such host";
    a.reply = last_;
    // A failed name lookup or connect counts as not connected even if a "Connected to" line was
    // seen.
    a.connected = connected_ && rc != CURLE_COULDNT_CONNECT && rc != CURLE_COULDNT_RESOLVE_HOST;
    return a;
  }

  // Every reply line of the current operation (bounded) and the last one.
  std::string replies_;
  std::string last_;
  // A transfer's 125/150 reply came: the server accepted it.
  std::atomic<bool> started_{false};
  // Called at most once per operation, on the 125 or 150 reply, from inside perform. Open sets it
  // after setup and the transfer's task clears it.
  std::function<void()> onStart;
  // The TCP control connection was made (libcurl says so as it happens).
  bool connected_ = false;
  // Set by Close: the operation in progress gives up.
  std::atomic<bool> aborting_{false};

 private:
  // A value other than 0 makes libcurl abort the operation. The flag is atomic because the task
  // that sets it is not the one running perform.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Conn*>(user)->aborting_.load() ? 1 : 0;
  }

  static int onDebug(CURL*, curl_infotype type, char* data, size_t n, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (type == CURLINFO_TEXT && std::string_view(data, n).starts_with("Connected to ")) c->connected_ = true;
    if (type != CURLINFO_HEADER_IN) return 0;
    std::string_view in(data, n);
    // The cap is tested before the append, so the text may pass 64 KiB by one piece. last_ is
    // still updated once the cap is reached, so the final reply is known however much came before.
    if (c->replies_.size() < 64 * 1024) c->replies_.append(in);
    while (!in.empty() && (in.back() == '\n' || in.back() == '\r')) in.remove_suffix(1);
    if (in.empty()) return 0;
    c->last_ = std::string(in.substr(0, 512));
    if ((in.starts_with("150") || in.starts_with("125")) && !c->started_.exchange(true) && c->onStart) c->onStart();
    return 0;
  }

  Remote r_;
  std::chrono::milliseconds timeout_;
  bool capTLS_;
  std::string addr_, base_, user_, pass_;
  Pin pin_;
  CURL* h_ = nullptr;
  char err_[CURL_ERROR_SIZE] = {};
};

size_t appendBody(char* p, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // Returning less than was offered makes libcurl stop with CURLE_WRITE_ERROR, which listLocked
  // turns into the message for a folder with too many entries.
  if (body->size() + size * n > kListingMax) return 0;
  body->append(p, size * n);
  return size * n;
}

bool controlChars(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// ---- the file system ----

class FtpFS;

// The state between a download's task and its reader, guarded by mu. started means the server
// accepted the transfer, done that perform has returned and result is final, and cancel that the
// reader wants no more.
struct DownPipe {
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  bool started = false, done = false, cancel = false;
  Res<> result;
};

// The state between Write and the upload's task. data points into the caller's own buffer, so
// Write may not return while the task could still read from it; left counts the bytes not yet
// taken.
struct UpPipe {
  std::mutex mu;
  std::condition_variable cv;
  const char* data = nullptr;
  size_t left = 0;
  bool eof = false, done = false, cancel = false;
  Res<> result;
};

// Each operation holds sem_ while it uses c_, and the methods ending in Locked expect it to be
// held already; calling List from one of them would wait forever. Objects must be owned by a
// shared_ptr, because Open and Create call shared_from_this.
class FtpFS : public FS, public std::enable_shared_from_this<FtpFS> {
 public:
  FtpFS(std::unique_ptr<Conn> c, std::string home, bool mlsd)
      : c_(std::move(c)), home_(std::move(home)), mlsd_(mlsd) {}
  ~FtpFS() override { c_->shut(); }

  std::string Home() override { return home_; }

  Res<> Close() override {
    // A listing or folder change in progress is cut short rather than waited out; an open
    // reader still holds the connection until it is closed.
    c_->aborting_ = true;
    sem_.acquire();
    c_->aborting_ = false;
    c_->shut();
    sem_.release();
    return {};
  }

  Res<std::vector<RemoteEntry>> List(const std::string& dir) override {
    Held g(sem_);
    return listLocked(dir);
  }

  Res<> Mkdir(const std::string& path) override {
    Held g(sem_);
    return quote({"MKD " + path});
  }

  Res<> Rename(const std::string& from, const std::string& to) override {
    Held g(sem_);
    // The server would replace an existing target; the other file systems refuse.
    const size_t slash = to.rfind('/');
    // For "/a/b" the parent is "/a"; for "/b" the slash is at 0 and the parent is the root. The
    // target has to be absolute for this to hold.
    const std::string parent = slash == 0 ? "/" : to.substr(0, slash);
    auto list = listLocked(parent);
    if (!list) return Fail(list.error());
    const std::string name = baseName(to);
    for (const auto& e : *list)
      if (e.name == name) return Fail(base::Error(ErrExist, "file already exists"));
    return quote({"RNFR " + from, "RNTO " + to});
  }

  Res<> Remove(const std::string& path, bool dir) override {
    Held g(sem_);
    return removeLocked(path, dir);
  }

  Res<Opened> Open(const std::string& path) override {
    if (auto bad = usable(path); !bad) return Fail(bad.error());
    sem_.acquire();
    if (!c_->ok()) {
      sem_.release();
      return Fail(closedError());
    }
    int64_t size = -1;
    // This first request asks only for the size. Its failure is not reported: size stays -1 and
    // the download is still tried.
    c_->setup(false);
    curl_easy_setopt(c_->h(), CURLOPT_URL, c_->url(path, false).c_str());
    curl_easy_setopt(c_->h(), CURLOPT_NOBODY, 1L);
    if (c_->perform() == CURLE_OK) {
      curl_off_t n = -1;
      if (curl_easy_getinfo(c_->h(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n) == CURLE_OK && n >= 0) size = n;
    }
    auto pipe = std::make_shared<DownPipe>();
    c_->setup(false);
    curl_easy_setopt(c_->h(), CURLOPT_URL, c_->url(path, false).c_str());
    curl_easy_setopt(c_->h(), CURLOPT_WRITEFUNCTION, downWrite);
    curl_easy_setopt(c_->h(), CURLOPT_WRITEDATA, pipe.get());
    c_->onStart = [pipe] {
      std::lock_guard g(pipe->mu);
      pipe->started = true;
      pipe->cv.notify_all();
    };
    // The task owns a share of both objects. libcurl holds only the raw pointer from pipe.get(),
    // so the pipe must live until perform returns, even if the caller has gone.
    base::go([self = shared_from_this(), pipe] {
      const CURLcode rc = self->c_->perform();
      Res<> res;
      if (rc != CURLE_OK) res = Fail(self->c_->opFailure(rc));
      // The callback is dropped before done is set. Once done is visible, Close may release the
      // semaphore and another operation may set its own.
      self->c_->onStart = nullptr;
      std::lock_guard g(pipe->mu);
      pipe->done = true;
      pipe->result = std::move(res);
      pipe->cv.notify_all();
    });
    std::unique_lock lk(pipe->mu);
    // Waiting for acceptance, the first bytes or the end lets a refused file fail here rather than
    // at the first Read. A failure after the start is kept in the pipe and reaches the reader
    // later.
    pipe->cv.wait(lk, [&] { return pipe->started || pipe->done; });
    if (!pipe->started && !pipe->result) {
      Failure f = pipe->result.error();
      lk.unlock();
      sem_.release();
      return Fail(std::move(f));
    }
    lk.unlock();
    Opened o;
    o.size = size;
    // The semaphore stays taken from here on; the reader's Close gives it back.
    o.reader = std::make_unique<Reader_>(shared_from_this(), pipe);
    return o;
  }

  Res<std::unique_ptr<Writer>> Create(const std::string& path) override {
    if (auto bad = usable(path); !bad) return Fail(bad.error());
    sem_.acquire();
    if (!c_->ok()) {
      sem_.release();
      return Fail(closedError());
    }
    auto pipe = std::make_shared<UpPipe>();
    c_->setup(false);
    curl_easy_setopt(c_->h(), CURLOPT_URL, c_->url(path, false).c_str());
    curl_easy_setopt(c_->h(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c_->h(), CURLOPT_READFUNCTION, upRead);
    curl_easy_setopt(c_->h(), CURLOPT_READDATA, pipe.get());
    // Create does not wait for the server, so a refusal shows up in a later Write or in Close.
    // Unlike a download, the task itself releases the semaphore, once perform has returned and the
    // result is stored.
    base::go([self = shared_from_this(), pipe] {
      const CURLcode rc = self->c_->perform();
      Res<> res;
      if (rc != CURLE_OK) res = Fail(self->c_->opFailure(rc));
      {
        std::lock_guard g(pipe->mu);
        pipe->done = true;
        pipe->result = std::move(res);
        pipe->cv.notify_all();
      }
      self->sem_.release();
    });
    return std::unique_ptr<Writer>(std::make_unique<Writer_>(shared_from_this(), pipe));
  }

 private:
  // The permit for one operation; released by whichever task ends it.
  struct Held {
    explicit Held(std::binary_semaphore& s) : s_(s) { s_.acquire(); }
    ~Held() { s_.release(); }
    std::binary_semaphore& s_;
  };

  class Reader_ : public Reader {
   public:
    Reader_(std::shared_ptr<FtpFS> fs, std::shared_ptr<DownPipe> p) : fs_(std::move(fs)), p_(std::move(p)) {}
    ~Reader_() override { (void)Close(); }
    // Bytes already buffered are handed out before an error or the end is reported, so a transfer
    // that fails late still delivers what came. An interrupt comes first and leaves the buffer
    // unread. The second notify wakes a downWrite that was waiting for room.
    Res<size_t> Read(char* buf, size_t n) override {
      std::unique_lock lk(p_->mu);
      p_->cv.wait(lk, [&] { return !p_->buf.empty() || p_->done || p_->cancel; });
      if (p_->cancel) return Fail(interrupted());
      if (!p_->buf.empty()) {
        const size_t k = std::min(n, p_->buf.size());
        std::memcpy(buf, p_->buf.data(), k);
        p_->buf.erase(0, k);
        p_->cv.notify_all();
        return k;
      }
      if (!p_->result) return Fail(p_->result.error());
      return size_t{0};
    }
    Res<> Close() override {
      if (closed_) return result_;
      closed_ = true;
      {
        std::unique_lock lk(p_->mu);
        // Taken before cancel is set, to tell a transfer that ended by itself from one this call
        // stops. Only the first kind passes on its result; stopping early counts as success.
        const bool finished = p_->done;
        p_->cancel = true;
        p_->cv.notify_all();
        // A server that sends nothing more never calls the write function: the progress
        // callback ends the transfer then.
        if (!finished) fs_->c_->aborting_ = true;
        // The semaphore may be released only after the task has finished with the handle, or the
        // next operation would use it at the same time.
        p_->cv.wait(lk, [&] { return p_->done; });
        if (!finished) fs_->c_->aborting_ = false;
        // A reader that stops early ends the transfer itself; that is no failure.
        if (finished) result_ = p_->result;
      }
      fs_->sem_.release();
      return result_;
    }
    void Interrupt() override {
      std::lock_guard lk(p_->mu);
      p_->cancel = true;
      p_->cv.notify_all();
    }

   private:
    std::shared_ptr<FtpFS> fs_;
    std::shared_ptr<DownPipe> p_;
    bool closed_ = false;
    Res<> result_;
  };

  class Writer_ : public Writer {
   public:
    Writer_(std::shared_ptr<FtpFS> fs, std::shared_ptr<UpPipe> p) : fs_(std::move(fs)), p_(std::move(p)) {}
    ~Writer_() override { (void)Close(); }
    // Hands over the buffer and blocks until upRead has taken all of it, which makes the writer
    // keep pace with the network. A return of n means libcurl took the bytes, not that the server
    // stored them; Close tells that. An empty write returns at once.
    Res<size_t> Write(const char* buf, size_t n) override {
      std::unique_lock lk(p_->mu);
      if (p_->cancel) return Fail(interrupted());
      if (p_->done || p_->eof) return Fail(endError());
      p_->data = buf;
      p_->left = n;
      p_->cv.notify_all();
      p_->cv.wait(lk, [&] { return p_->left == 0 || p_->done || p_->cancel; });
      // The pointer is cleared under the lock before returning, so the task cannot touch a buffer
      // the caller may free. If everything was taken before the interrupt, the write still counts.
      if (p_->left > 0 && p_->cancel) {
        p_->left = 0;
        p_->data = nullptr;
        return Fail(interrupted());
      }
      if (p_->left > 0) {
        p_->left = 0;
        p_->data = nullptr;
        return Fail(endError());
      }
      return n;
    }
    Res<> Close() override {
      if (closed_) return result_;
      closed_ = true;
      std::unique_lock lk(p_->mu);
      p_->eof = true;
      p_->cv.notify_all();
      // Normally Close sets eof, upRead reports the end and the wait lasts until the server's
      // final reply, whose outcome becomes result_. After an interrupt the progress callback is
      // used as well, in case libcurl is not asking for data.
      const bool cut = p_->cancel && !p_->done;
      if (cut) fs_->c_->aborting_ = true;
      p_->cv.wait(lk, [&] { return p_->done; });
      if (cut) fs_->c_->aborting_ = false;
      result_ = p_->result;
      return result_;
    }
    void Interrupt() override {
      std::lock_guard lk(p_->mu);
      p_->cancel = true;
      p_->cv.notify_all();
    }

   private:
    Failure endError() {
      if (p_->done && !p_->result) return p_->result.error();
      return base::Error("io: read/write on closed pipe");
    }
    std::shared_ptr<FtpFS> fs_;
    std::shared_ptr<UpPipe> p_;
    bool closed_ = false;
    Res<> result_;
  };

  static size_t downWrite(char* d, size_t size, size_t n, void* user) {
    auto* p = static_cast<DownPipe*>(user);
    std::unique_lock lk(p->mu);
    p->started = true;
    p->cv.notify_all();
    // The test comes before the append, so the buffer can pass kAhead by one chunk. While this
    // waits, perform stands still and no more data is taken from the connection.
    p->cv.wait(lk, [&] { return p->buf.size() < kAhead || p->cancel; });
    if (p->cancel) return 0;
    p->buf.append(d, size * n);
    p->cv.notify_all();
    return size * n;
  }

  static size_t upRead(char* d, size_t size, size_t n, void* user) {
    auto* p = static_cast<UpPipe*>(user);
    std::unique_lock lk(p->mu);
    // An upload waits here between writes. Returning 0 tells libcurl the file is complete, so it
    // may happen only with eof set and nothing left; a cancelled upload returns the abort code so
    // that it is not taken for a finished one.
    p->cv.wait(lk, [&] { return p->left > 0 || p->eof || p->cancel; });
    if (p->cancel) return CURL_READFUNC_ABORT;
    if (p->left == 0) return 0;
    const size_t k = std::min(p->left, size * n);
    std::memcpy(d, p->data, k);
    p->data += k;
    p->left -= k;
    if (p->left == 0) p->cv.notify_all();
    return k;
  }

  static base::Error closedError() { return base::Error(ErrConnLost, "use of closed connection"); }
  static base::Error interrupted() { return base::Error("transfer interrupted"); }

  static Res<> usable(std::string_view path) {
    // A path goes into commands as it is: a line break would start a command of its own.
    if (controlChars(path)) return FailErr("这个名字不能用");
    return {};
  }

  Res<std::vector<RemoteEntry>> listLocked(const std::string& dir) {
    if (auto bad = usable(dir); !bad) return Fail(bad.error());
    if (!c_->ok()) return Fail(closedError());
    std::string body;
    c_->setup(false);
    curl_easy_setopt(c_->h(), CURLOPT_URL, c_->url(dir, true).c_str());
    if (mlsd_) curl_easy_setopt(c_->h(), CURLOPT_CUSTOMREQUEST, "MLSD");
    curl_easy_setopt(c_->h(), CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(c_->h(), CURLOPT_WRITEDATA, &body);
    const CURLcode rc = c_->perform();
    // Tested before opFailure, because here this code means that appendBody refused the body for
    // its size, not that the server failed.
    if (rc == CURLE_WRITE_ERROR) return FailErr(kListTooMany);
    if (rc != CURLE_OK) return Fail(c_->opFailure(rc));
    return parseListing(body, mlsd_, static_cast<int64_t>(::time(nullptr)));
  }

  Res<> quote(const std::vector<std::string>& cmds) {
    // All commands are checked before any is sent, so a rename whose new name is refused does not
    // send its RNFR alone.
    for (const auto& cmd : cmds)
      if (auto bad = usable(cmd); !bad) return bad;
    if (!c_->ok()) return Fail(closedError());
    c_->setup(false);
    curl_slist* list = nullptr;
    for (const auto& cmd : cmds) list = curl_slist_append(list, cmd.c_str());
    curl_easy_setopt(c_->h(), CURLOPT_URL, c_->url("/", true).c_str());
    curl_easy_setopt(c_->h(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c_->h(), CURLOPT_QUOTE, list);
    curl_easy_setopt(c_->h(), CURLOPT_WRITEFUNCTION, discard);
    const CURLcode rc = c_->perform();
    // libcurl keeps only a pointer to the list, so the list has to last through perform and the
    // option is cleared before it is freed.
    curl_easy_setopt(c_->h(), CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(list);
    if (rc != CURLE_OK) return Fail(c_->opFailure(rc));
    return {};
  }

  Res<> removeLocked(const std::string& path, bool dir) {
    if (!dir) return deleteLocked(path);
    WalkBudget budget;
    return removeTreeLocked(path, 1, budget);
  }

  // Some servers (vsftpd) refuse DELE with one text whatever the cause: a name that is not
  // there is told apart by its folder's listing.
  Res<> deleteLocked(const std::string& path) {
    auto r = quote({"DELE " + path});
    // Success, a lost connection and a message meant for the user are returned as they are. Only a
    // plain refusal is worth a second request, and if the parent cannot be listed the first
    // failure stands.
    if (r || lost(r.error()) || !std::holds_alternative<base::Error>(r.error())) return r;
    const size_t slash = path.rfind('/');
    auto list = listLocked(slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash));
    if (!list) return r;
    const std::string name = baseName(path);
    for (const auto& e : *list)
      if (e.name == name) return r;
    return Fail(base::Error(base::ErrNotExist, "DELE " + path + ": no such file"));
  }

  // Removes the contents before the folder itself, as RMD needs an empty one, and stops at the
  // first failure with whatever was already deleted gone. The top folder is level 1, so level 128
  // is still entered and 129 is refused.
  Res<> removeTreeLocked(const std::string& path, size_t level, WalkBudget& budget) {
    if (auto deep = WalkBudget::depth(level); !deep) return deep;
    auto list = listLocked(path);
    if (!list) return Fail(list.error());
    // The whole listing is charged before anything in this folder is deleted. The budget is shared
    // by all levels, so many small folders reach the cap just as one large folder does.
    for (const auto& e : *list)
      if (auto more = budget.take(e.name.size()); !more) return more;
    for (const auto& e : *list) {
      const std::string child = (path == "/" ? "" : path) + "/" + e.name;
      auto r = e.dir ? removeTreeLocked(child, level + 1, budget) : quote({"DELE " + child});
      if (!r) return r;
    }
    return quote({"RMD " + path});
  }

  std::unique_ptr<Conn> c_;
  const std::string home_;
  const bool mlsd_;
  // A semaphore rather than a mutex, since a transfer's permit may be released by a different
  // thread from the one that took it.
  std::binary_semaphore sem_{1};
};

// Lines are trimmed and upper-cased, then matched as a whole word: " MLST type*;size*;" offers
// MLST, while "MLSTX" would not. FEAT lines start with a space, so the trim is needed.
bool featOffers(std::string_view replies, std::string_view feature) {
  for (auto line : base::split(replies, '\n')) {
    std::string l = base::ascii_upper(base::trim_space(line));
    if (l == feature || l.starts_with(std::string(feature) + " ")) return true;
  }
  return false;
}

Res<FTPDialed> attempt(const DialOpts& o, const Remote& r, bool capTLS, bool& retry) {
  auto c = std::make_unique<Conn>(o, r, capTLS);
  if (!c->ok()) return Fail(base::Error("libcurl is not available"));
  c->setup(true);
  // The asterisk lets the dial go on when a server does not know FEAT; the listing then falls back
  // to the older format.
  curl_slist* cmds = curl_slist_append(nullptr, "*FEAT");
  curl_easy_setopt(c->h(), CURLOPT_URL, c->url("/", true).c_str());
  curl_easy_setopt(c->h(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c->h(), CURLOPT_QUOTE, cmds);
  curl_easy_setopt(c->h(), CURLOPT_WRITEFUNCTION, discard);
  const CURLcode rc = c->perform();
  curl_easy_setopt(c->h(), CURLOPT_QUOTE, nullptr);
  curl_slist_free_all(cmds);
  std::string seen;
  bool mismatch = false;
  {
    std::lock_guard g(c->pin().mu);
    seen = c->pin().seen;
    mismatch = c->pin().mismatch;
  }
  if (rc != CURLE_OK) {
    // A changed certificate is reported as such before ftpFailure sees the result, which would
    // otherwise describe it as a failed handshake.
    if (mismatch) return Fail(HostKeyError{r.hostKey, seen});
    return Fail(ftpFailure(r, c->addr(), c->attempt(rc), retry));
  }
  if (!r.tls.empty() && seen.empty()) return FailErr("对面没有出示证书");
  std::string home = "/";
  const char* entry = nullptr;
  if (curl_easy_getinfo(c->h(), CURLINFO_FTP_ENTRY_PATH, &entry) == CURLE_OK && entry != nullptr && *entry != 0)
    home = entry;
  // Servers announce MLSD under the name MLST, so either word is enough.
  const bool mlsd = featOffers(c->replies_, "MLSD") || featOffers(c->replies_, "MLST");
  // Reconnections of this file system must show the same certificate.
  {
    std::lock_guard g(c->pin().mu);
    c->pin().want = seen;
  }
  FTPDialed d;
  d.seen = seen;
  d.fs = std::make_shared<FtpFS>(std::move(c), home, mlsd);
  return d;
}

}  // namespace

// A SHA-256 digest of 32 bytes needs 4 * 11 = 44 base64 characters, plus one byte for the zero
// EVP_EncodeBlock writes. One "=" is trimmed, leaving 43 characters after the prefix. Stored pins
// are compared as text, so any change to this form would make them all mismatch.
std::string certFingerprint(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(n));
  b64.resize(static_cast<size_t>(len));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

// A handshake that met the end of the stream is a server that hung up, not a TLS refusal.
bool ftpCutOff(int code, std::string_view text) {
  // The words are in lower case, so the text has to be lowered first, as ftpFailure does; this
  // holds for the other text tests here too.
  return has(text, "ssl_error_syscall") || has(text, "unexpected eof") || has(text, "connection reset") ||
         has(text, "broken pipe") || code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR ||
         code == CURLE_SEND_ERROR || code == CURLE_WEIRD_SERVER_REPLY;
}

bool ftpTimedOut(int code, std::string_view text) {
  return code == CURLE_OPERATION_TIMEDOUT || has(text, "timed out") || has(text, "timeout");
}

bool ftpHandshakeFailed(int code, std::string_view text) {
  // Passing 0 as the code makes ftpCutOff judge by the words alone, so a handshake ended by
  // "ssl_error_syscall" is not counted as a refusal.
  return (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION) && !ftpCutOff(0, text);
}

bool tlsVersionRefused(std::string_view text) {
  return has(text, "protocol version") || has(text, "no supported versions") || has(text, "unsupported versions");
}

bool ftpServerWantsTLS(std::string_view reply) {
  if (!reply.starts_with("5")) return false;
  for (std::string_view w : {"encrypt", "ssl", "tls", "cleartext", "clear text", "secur"})
    if (has(reply, w)) return true;
  return false;
}

// The order of the tests decides the message. No connection comes first, then silence, a refused
// handshake and a hang-up. retry is set only when the refusal was about the protocol version.
Failure ftpFailure(const Remote& r, const std::string& addr, const FTPAttempt& a, bool& retry) {
  retry = false;
  const std::string text = base::ascii_lower(a.text);
  const std::string reply = base::ascii_lower(a.reply);
  const bool atLogin = a.code == CURLE_LOGIN_DENIED;
  if (!a.connected) return errf("连不上 %s:%s", {addr, dialReason(base::Error(a.text))});
  if (ftpTimedOut(a.code, text)) return errf("%s 接通了,但对面一直没有回应:加密方式可能选得不对", {addr});
  if (!r.tls.empty() && ftpHandshakeFailed(a.code, text)) {
    retry = tlsVersionRefused(text);
    return errf("和 %s 建不起加密连接:这台服务器可能不支持这种加密方式", {addr});
  }
  if (ftpCutOff(a.code, text)) return errf("%s 接通后被对面断开了:端口或加密方式可能不对", {addr});
  // This has to come before the login test: a reply like "530 must use encryption" also ends as a
  // denied login, and would otherwise blame the password.
  if (r.tls.empty() && ftpServerWantsTLS(reply)) return errf("这台服务器要求加密:换一种加密方式再试");
  if (r.tls == "explicit" && !atLogin && a.code == CURLE_USE_SSL_FAILED)
    return errf("和 %s 建不起加密连接:这台服务器可能不支持这种加密方式", {addr});
  if (atLogin) return errf("登录被拒绝:用户名或密码不对");
  return errf("连不上 %s:%s", {addr, dialReason(base::Error(a.text))});
}

// The first try allows TLS up to 1.2. Only a server that refuses the version is dialled again
// without that cap; the second result is final, and its retry flag is ignored.
Res<FTPDialed> dialFTP(const DialOpts& o, const Remote& r) {
  bool retry = false;
  auto first = attempt(o, r, true, retry);
  if (first || !retry) return first;
  bool again = false;
  return attempt(o, r, false, again);
}

}  // namespace zvt::remotes
