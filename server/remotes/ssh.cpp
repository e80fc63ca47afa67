/*
 * Turns a saved remote into a logged-in SSH connection and watches over it afterwards. dialSSH
 * settles the credentials first, then opens the socket, runs the key exchange, compares the host
 * key with the pin if there is one, and then logs in, so a failure can name the stage it came
 * from. A blocked libssh call is ended by a Watchdog, whose timer shuts the socket down under it.
 * SSHConn owns the session, the socket and the SFTP handles, and its mutex serialises their use.
 * alive takes that lock on a worker, and KeepAlive repeats alive until a probe fails or it is
 * stopped.
 */
#include "server/remotes/ssh.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"
#include "base/workers.hpp"
#include "server/remotes/sshlib.hpp"
#include "server/remotes/store.hpp"

namespace zvt::remotes {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The table of libssh functions. dialSSH and localSigners check its `ok` before they call through
// it.
const sshlib::Api& L() { return sshlib::api(); }

// Cuts a socket's path when a limit passes, so that a blocked libssh call returns; a
// connection's socket is only touched while it is armed.
struct Watchdog {
  // Guards fd and fired between the timer's callback and the thread that disarms.
  std::mutex mu;
  // -1 once disarmed. The callback then leaves the number alone, since the process may have given
  // it to another file by that time.
  int fd = -1;
  bool fired = false;
  std::shared_ptr<base::Timer> timer;

  static std::shared_ptr<Watchdog> arm(int fd, milliseconds limit) {
    auto w = std::make_shared<Watchdog>();
    w->fd = fd;
    // The callback shares ownership of the watchdog, so a late run still finds a live mutex after
    // the caller has dropped its pointer.
    w->timer = base::after_func(limit, [w] {
      std::lock_guard l(w->mu);
      if (w->fd < 0) return;
      // The path is shut down, not closed: the number stays allocated, the blocked call returns,
      // and the connection can still close the socket itself.
      w->fired = true;
      ::shutdown(w->fd, SHUT_RDWR);
    });
    return w;
  }
  // True when the limit had passed.
  bool disarm() {
    // A callback already holding the lock finishes first, and one still waiting for it finds fd at
    // -1. After this returns the watchdog no longer touches the socket, which is why callers
    // disarm before they close.
    std::lock_guard l(mu);
    fd = -1;
    if (timer) timer->stop();
    return fired;
  }
};

std::string errnoText(int e) { return base::ascii_lower(std::strerror(e)); }

// The TCP dial and the handshake both report a passed limit this way, so dialReason is handed the
// same ErrTimeout for either.
base::Error timedOut(const std::string& what) { return base::Error(ErrTimeout, what + ": i/o timeout"); }

// A TCP connection to host:port within `limit`, as a blocking socket.
base::Result<int> tcpDial(const std::string& host, int64_t port, const std::string& addr, milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The service is already a decimal number, so it needs no lookup by name.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return base::Failf("lookup {}: no such host", host);
    return base::Failf("lookup {}: {}", host, base::ascii_lower(::gai_strerror(rc)));
  }
  // The limit starts after the name lookup and is shared by the addresses: with 15 s, a first
  // address refused after 10 s leaves 5 s for the next.
  const auto deadline = Clock::now() + limit;
  // Each failed address overwrites this, so the caller hears about the last one tried; this text
  // remains if there was none to try.
  base::Error last("dial tcp " + addr + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and poll does the waiting with the time that
    // is left.
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = base::Error("dial tcp " + addr + ": socket: " + errnoText(errno));
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      // With no time left the poll is skipped, and n = 0 reads as a timeout.
      int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (n == 0) {
        ::close(fd);
        last = timedOut("dial tcp " + addr);
        // The deadline is common to all addresses, so there is no time left to try another.
        break;
      }
      // A writable socket says just that the attempt has ended; SO_ERROR tells whether it worked,
      // with 0 for success.
      socklen_t len = sizeof err;
      if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      ::close(fd);
      last = base::Error("dial tcp " + addr + ": connect: " + errnoText(err));
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Sends small packets at once, without holding them back to be joined with later ones.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(res);
    return fd;
  }
  ::freeaddrinfo(res);
  return base::Fail(last);
}

// Spells the host key's hash the way pins are compared, as text: a 32-byte SHA-256 gives 44 base64
// characters, 43 without the "=", so 50 with the prefix. It is empty before the server has shown a
// key, which dialSSH uses to tell how far a failed handshake got.
std::string fingerprintOf(ssh_session s) {
  ssh_key key = nullptr;
  if (L().ssh_get_server_publickey(s, &key) != SSH_OK || key == nullptr) return "";
  unsigned char* hash = nullptr;
  size_t len = 0;
  std::string out;
  if (L().ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == 0) {
    out = base::base64_encode(std::string_view(reinterpret_cast<const char*>(hash), len));
    while (!out.empty() && out.back() == '=') out.pop_back();
    out = "SHA256:" + out;
    L().ssh_clean_pubkey_hash(&hash);
  }
  L().ssh_key_free(key);
  return out;
}

// Makes an encrypted key without a phrase fail to parse, where libssh might otherwise ask for the
// phrase on a terminal.
int refusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

// Returns null for text that does not parse or needs another phrase. The caller owns the key and
// frees it with ssh_key_free.
ssh_key parseKey(const std::string& text, const std::string& phrase) {
  ssh_key k = nullptr;
  int rc = L().ssh_pki_import_privkey_base64(text.c_str(), phrase.empty() ? nullptr : phrase.c_str(),
                                             phrase.empty() ? refusePassphrase : nullptr, nullptr, &k);
  if (rc != SSH_OK) {
    if (k != nullptr) L().ssh_key_free(k);
    return nullptr;
  }
  return k;
}

struct KeyFree {
  void operator()(ssh_key k) const {
    if (k != nullptr) L().ssh_key_free(k);
  }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// Answers echo-off prompts with the password, echo-on questions with nothing.
int kbdint(ssh_session s, const std::string& password) {
  // The first call opens the exchange; each later one sends the answers set since and fetches the
  // server's next verdict or questions.
  int rc = L().ssh_userauth_kbdint(s, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO && round < 3; ++round) {
    // A round may carry no prompts at all; it is then answered with an empty set.
    const int n = L().ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      (void)L().ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      (void)L().ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), echo ? "" : password.c_str());
    }
    rc = L().ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  // A server still asking after three rounds of answers counts as a refusal, so the caller sees a
  // final verdict.
  return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

// The agent's key count through its own protocol (request 11, answer 12); none on failure.
std::optional<uint32_t> agentKeys(int fd) {
  // A big-endian length of 1, then the one byte of the message type.
  const unsigned char req[5] = {0, 0, 0, 1, 11};
  // MSG_NOSIGNAL turns an agent that has hung up into an error instead of a SIGPIPE that would end
  // the process.
  if (::send(fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) return std::nullopt;
  // recv may deliver less than asked, so this loops until n bytes are in. The end of the stream
  // and the receive timeout set in agentConnect both give false.
  auto readFull = [fd](unsigned char* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  unsigned char head[4];
  if (!readFull(head, 4)) return std::nullopt;
  const uint32_t len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  // Five bytes are the type and the 32-bit count, the least an answer can hold. The upper bound of
  // 1 MiB keeps a wrong length from claiming a huge buffer.
  if (len < 5 || len > (1u << 20)) return std::nullopt;
  std::string body(len, '\0');
  // The whole body is read although only the count is used: libssh later speaks over the same
  // socket and must not meet leftovers of this answer.
  if (!readFull(reinterpret_cast<unsigned char*>(body.data()), len) || body[0] != 12) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(body.data()) + 1;
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

int agentConnect(const std::string& path) {
  sockaddr_un sa{};
  // Equal length is refused too, because sun_path needs room for a closing zero; the zeroed struct
  // supplies it after the copy.
  if (path.size() >= sizeof sa.sun_path) return -1;
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Two seconds for each send and receive, so a silent agent cannot hold up a login. localSigners
  // lifts this limit before libssh gets the socket.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// ---- options, addresses, user ----

DialOpts defaultDialOpts() {
  DialOpts o;
  // A HOME that is unset or empty falls through to the account's entry in the password database.
  if (const char* h = ::getenv("HOME"); h != nullptr && *h != 0) {
    o.home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    o.home = pw->pw_dir;
  }
  if (const char* a = ::getenv("SSH_AUTH_SOCK"); a != nullptr) o.agentSock = a;
  return o;
}

std::string hostPort(int64_t defPort, const Remote& r) {
  const int64_t port = r.port == 0 ? defPort : r.port;
  // A colon inside the host marks an IPv6 address: "::1" with port 0 and a default of 22 becomes
  // "[::1]:22".
  if (r.host.find(':') != std::string::npos) return "[" + r.host + "]:" + std::to_string(port);
  return r.host + ":" + std::to_string(port);
}

std::string currentUser() {
  std::string name;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr && out->pw_name != nullptr)
    name = out->pw_name;
  // Drops a domain in front of the account name: "CORP\alice" becomes "alice".
  if (auto at = name.rfind('\\'); at != std::string::npos) name = name.substr(at + 1);
  if (name.empty()) {
    if (const char* u = ::getenv("USER"); u != nullptr) name = u;
  }
  return name;
}

// ---- connection ----

SSHConn::SSHConn(ssh_session s, int fd) : s_(s), fd_(fd) {
  // Remembers which socket the number stands for, so that closeLocked can tell it from a later
  // file with the same number.
  struct stat st {};
  if (::fstat(fd, &st) == 0) ino_ = st.st_ino;
}

SSHConn::~SSHConn() {
  {
    std::lock_guard l(mu_);
    closeLocked();
  }
  // The session is freed here and not in closeLocked, so the pointer outlives close();
  // sessionLocked hides it from then on.
  if (s_ != nullptr) L().ssh_free(s_);
}

// The order matters: files before the SFTP session they belong to, and those sessions before the
// disconnect that frees the channels they run on.
void SSHConn::closeLocked() {
  if (closed_) return;
  closed_ = true;
  for (auto& h : sftp_) {
    for (auto* f : h->files) (void)L().sftp_close(f);
    h->files.clear();
    if (h->s != nullptr) L().sftp_free(h->s);
    // Others may share this handle; a null session tells them that it is gone, as probeLocked
    // checks.
    h->s = nullptr;
  }
  sftp_.clear();
  // close() reads this without the lock, so it is cleared before the socket's number is given up.
  fdOpen_ = false;
  // Frees the session's channels too.
  if (s_ != nullptr) L().ssh_disconnect(s_);
  // libssh leaves a socket it was handed open: the socket is ours to end. It is closed only
  // while it is still the one we made, should libssh have closed it after all.
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_ino == ino_) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
}

void SSHConn::close() {
  std::unique_lock l(mu_, std::try_to_lock);
  if (!l.owns_lock()) {
    // A call holds the session, perhaps waiting on a dead path: cut the path so it returns.
    if (fdOpen_) ::shutdown(fd_, SHUT_RDWR);
    // Waits until the interrupted call has let go, since freeing the session under it would leave
    // it with dead memory.
    l.lock();
  }
  closeLocked();
}

// Takes the lock, so it waits while a call on the session is running.
bool SSHConn::closed() {
  std::lock_guard l(mu_);
  return closedLocked();
}

// ---- dialling ----

Res<Dialed> dialSSH(const DialOpts& o, const Remote& r) {
  // Everything that can be refused without the network is refused first, so a remote lacking
  // usable credentials opens no connection.
  if (!L().ok) return Fail(base::Error("libssh could not be loaded"));
  const std::string user = r.user.empty() ? currentUser() : r.user;

  KeyPtr key;
  std::optional<LocalSigners> local;
  if (r.auth == "key") {
    key.reset(parseKey(r.privateKey, r.passphrase));
    if (!key) {
      // CheckKey gets the first say on the reason; the general message covers a key in which it
      // finds nothing to name.
      if (auto e = CheckKey(r.privateKey, r.passphrase)) return Fail(*e);
      return FailErr("这不是一把能用的私钥(要粘贴整段,从 -----BEGIN 到 -----END)");
    }
  } else if (r.auth == "local") {
    local.emplace(localSigners(o.home, o.agentSock));
    if (local->size() == 0) return FailErr("这台电脑的 ~/.ssh 里没有能直接用的密钥(带口令的用不了),ssh-agent 里也没有");
  } else if (r.password.empty()) {
    return FailErr("这条连接还没有存密码:点「编辑」填上密码或私钥再连");
  }

  const std::string addr = hostPort(22, r);
  const int64_t port = r.port == 0 ? 22 : r.port;
  auto fd = tcpDial(r.host, port, addr, o.timeout);
  if (!fd) return FailErr("连不上 %s:%s", {addr, dialReason(fd.error())});

  ssh_session s = L().ssh_new();
  if (s == nullptr) {
    ::close(*fd);
    return Fail(base::Error("libssh: no session"));
  }
  // From here the connection owns session and socket, so the failure paths below close just the
  // connection.
  auto conn = std::make_shared<SSHConn>(s, *fd);
  const int off = 0;
  // libssh takes whole seconds, so the limit is rounded up and is at least 1: 1500 ms gives 2, and
  // 0 gives 1.
  const long secs = std::max<long>(1, static_cast<long>((o.timeout.count() + 999) / 1000));
  const unsigned int portNum = static_cast<unsigned int>(port);
  // Pins replace known_hosts, and no configuration file may change where or how we log in.
  L().ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
  L().ssh_options_set(s, SSH_OPTIONS_HOST, r.host.c_str());
  L().ssh_options_set(s, SSH_OPTIONS_PORT, &portNum);
  L().ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  L().ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  L().ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  L().ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  // With a connected socket handed over, ssh_connect goes straight to the SSH handshake and does
  // not dial by itself.
  socket_t sock = *fd;
  L().ssh_options_set(s, SSH_OPTIONS_FD, &sock);

  // One limit for the whole handshake and login.
  auto dog = Watchdog::arm(*fd, o.timeout);
  // Ends a failed attempt. `seen` tells whether the server got as far as showing its key, which
  // picks between "did not connect" and "does not answer as SSH".
  auto failed = [&](bool seen) -> std::unexpected<Failure> {
    const bool fired = dog->disarm();
    // Read before the close below, while the session still holds the error of the failed call.
    const std::string text = L().ssh_get_error(s);
    // libssh's own limit words it "Timeout connecting to ...".
    const bool late = fired || base::ascii_lower(text).find("timeout") != std::string::npos;
    base::Error e = late ? timedOut("ssh handshake") : base::Error(text);
    conn->close();
    if (seen) return FailErr("没连成 %s:%s", {addr, dialReason(e)});
    return FailErr("连上了 %s,但对方没有按 SSH 回应:%s", {addr, dialReason(e)});
  };

  if (L().ssh_connect(s) != SSH_OK) return failed(!fingerprintOf(s).empty());
  const std::string seen = fingerprintOf(s);
  // Without a pin every key passes here, and the caller finds the key met in Dialed::seen.
  if (!r.hostKey.empty() && r.hostKey != seen) {
    dog->disarm();
    conn->close();
    return Fail(HostKeyError{r.hostKey, seen});
  }

  // Starting as denied lets the loop over key files run when there is no agent to ask first.
  int rc = SSH_AUTH_DENIED;
  if (key) {
    rc = L().ssh_userauth_publickey(s, nullptr, key.get());
  } else if (local) {
    if (local->agentFd >= 0 && local->agentKeys > 0) {
      // libssh owns the agent socket from here and closes it with the session.
      L().ssh_set_agent_socket(s, local->agentFd);
      // Cleared so that ~LocalSigners does not close the socket a second time.
      local->agentFd = -1;
      rc = L().ssh_userauth_agent(s, nullptr);
    }
    for (void* k : local->files) {
      // A denied or partly accepted key leads on to the next one; an error means the session
      // itself failed, so further keys are pointless.
      if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_ERROR) break;
      rc = L().ssh_userauth_publickey(s, nullptr, static_cast<ssh_key>(k));
    }
  } else {
    rc = L().ssh_userauth_password(s, nullptr, r.password.c_str());
    // Some servers refuse the plain password method and ask for the password as a
    // keyboard-interactive question instead.
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) rc = kbdint(s, r.password);
  }
  // A server that hangs up during the login is reported as a lost connection, not as wrong
  // credentials.
  if (rc == SSH_AUTH_ERROR || (rc != SSH_AUTH_SUCCESS && !L().ssh_is_connected(s))) return failed(true);
  if (rc != SSH_AUTH_SUCCESS) {
    dog->disarm();
    conn->close();
    return FailErr("登录被拒绝:用户名、密码或私钥不对");
  }
  // The limit can pass just as the login succeeds. The socket is already shut down then, so the
  // connection is of no use to the caller.
  if (dog->disarm()) {
    conn->close();
    return FailErr("没连成 %s:%s", {addr, std::string("等了很久没有回应")});
  }
  return Dialed{conn, seen};
}

// ---- keep-alive ----

namespace {

// One round trip that needs the server's answer: a stat over an open SFTP session, else a
// global request that wants a reply (a refusal still proves the server is there).
bool probeLocked(SSHConn& c, const std::vector<std::shared_ptr<SFTPHandle>>& sftp) {
  ssh_session s = c.sessionLocked();
  if (s == nullptr) return false;
  for (const auto& h : sftp) {
    // A handle whose session was freed is skipped; the first live one decides the result.
    if (h->s == nullptr) continue;
    sftp_attributes a = L().sftp_stat(h->s, ".");
    if (a != nullptr) {
      L().sftp_attributes_free(a);
      return true;
    }
    // A null answer with an SFTP error set is still a reply, such as a refusal; with no error set,
    // nothing came back.
    return L().ssh_is_connected(s) != 0 && L().sftp_get_error(h->s) != SSH_FX_OK;
  }
  int rc = L().ssh_channel_cancel_forward(s, "127.0.0.1", 1);
  if (rc == SSH_OK) return true;
  // SSH_ERROR stands for a refusal as well as for a broken path, and the connection's state tells
  // the two apart.
  return rc == SSH_ERROR && L().ssh_is_connected(s) != 0;
}

}  // namespace

std::vector<std::shared_ptr<SFTPHandle>> SSHConn::sftpLocked() const { return sftp_; }

bool alive(const std::shared_ptr<SSHConn>& c, milliseconds wait) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> v;
  };
  // Shared with the worker, which may finish after the caller has stopped waiting and returned.
  auto slot = std::make_shared<Slot>();
  base::go([c = c, slot, wait]() mutable {
    bool ok = false;
    {
      // Another call may hold the lock for long. The watchdog starts after it is won, while the
      // caller's own wait is already running, so a busy connection can be reported as not alive.
      auto l = c->lock();
      if (!c->closedLocked()) {
        auto dog = Watchdog::arm(c->fd(), wait);
        ok = probeLocked(*c, c->sftpLocked());
        // An answer that came as the limit passed does not count, because the path has been cut.
        if (dog->disarm()) ok = false;
      }
    }
    // Let go before answering, so the caller's reference, not this worker's, ends the
    // connection (a worker closing it while the process exits would find OpenSSL gone).
    c.reset();
    {
      std::lock_guard l(slot->mu);
      slot->v = ok;
    }
    slot->cv.notify_all();
  });
  std::unique_lock l(slot->mu);
  slot->cv.wait_for(l, wait, [&] { return slot->v.has_value(); });
  return slot->v.value_or(false);
}

// Shared by the handle and a running probe, so a probe can outlast the KeepAlive that started it.
struct KeepAlive::State {
  std::mutex mu;
  bool stopped = false;
  base::Scheduled tick;
};

KeepAlive::KeepAlive(std::shared_ptr<SSHConn> c, milliseconds interval, milliseconds wait,
                     std::function<void()> probed)
    : st_(std::make_shared<State>()) {
  // Weak, because the callback is stored inside the state it refers to and a strong pointer would
  // keep both alive for good. The connection is held weakly too, so probing does not prolong its
  // life between probes.
  std::weak_ptr<State> ws = st_;
  std::weak_ptr<SSHConn> wc = c;
  st_->tick = base::Scheduler::shared().make([ws, wc, interval, wait, probed] {
    auto st = ws.lock();
    if (!st) return;
    // The probe may wait; it runs off the scheduler's threads.
    base::go([st, wc, interval, wait, probed] {
      auto c = wc.lock();
      if (!c) return;
      {
        std::lock_guard l(st->mu);
        if (st->stopped) return;
      }
      const bool ok = alive(c, wait);
      std::lock_guard l(st->mu);
      // Asked again, since stop() may have come during the probe; its result is then dropped and
      // the connection left as it is. The lock is not held while probing, so stop() need not wait
      // for the answer.
      if (st->stopped) return;
      if (!ok) {
        c->close();
        return;
      }
      // Runs with the state's lock held, so the callback must not call stop() on this handle: it
      // would wait for itself.
      if (probed) probed();
      // The next probe is timed from the end of this one, so two never overlap.
      st->tick.after(interval);
    });
  });
  st_->tick.after(interval);
}

void KeepAlive::stop() {
  if (!st_) return;
  {
    // Waits for a `probed` call in progress; once the flag is set, no further one starts.
    std::lock_guard l(st_->mu);
    st_->stopped = true;
  }
  st_->tick.stop();
}

// ---- local keys ----

LocalSigners::LocalSigners(LocalSigners&& o) noexcept
    : agentFd(std::exchange(o.agentFd, -1)), agentKeys(o.agentKeys), files(std::move(o.files)) {
  // The source is left with agentFd at -1 and no files, so its destructor frees nothing.
  o.files.clear();
}

LocalSigners::~LocalSigners() {
  if (agentFd >= 0) ::close(agentFd);
  for (void* k : files) L().ssh_key_free(static_cast<ssh_key>(k));
}

// Gathers what a local login can offer. A missing agent, an agent without keys and an unreadable
// key file are passed over in silence, so an empty result is the one sign that nothing was found.
LocalSigners localSigners(const std::string& home, const std::string& agentSock) {
  LocalSigners out;
  if (!L().ok) return out;
  if (!agentSock.empty()) {
    int fd = agentConnect(agentSock);
    if (fd >= 0) {
      auto n = agentKeys(fd);
      if (n && *n > 0) {
        // Zero means no limit: signing over this socket may take the agent longer than the 2 s
        // allowed for the count.
        timeval none{0, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        out.agentFd = fd;
        out.agentKeys = *n;
      } else {
        ::close(fd);
      }
    }
  }
  if (home.empty()) return out;
  // dialSSH offers the files in this order, after the agent.
  for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
    auto text = base::read_placed(base::path_join(base::path_join(home, ".ssh"), name), kMaxPrivateKey);
    if (!text) continue;
    // A key with a passphrase gives null here and is left out.
    if (ssh_key k = parseKey(*text, "")) out.files.push_back(k);
  }
  return out;
}

}  // namespace zvt::remotes
