// SSH client connections to saved remotes: our own TCP connection handed to libssh, the host
// key checked against its pin right after the key exchange and before any login, then the
// login the remote names. libssh sessions are not thread-safe: every call on a connection's
// session and on the SFTP sessions over it holds the connection's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sched.hpp"
#include "server/protocol/records.hpp"
#include "server/remotes/failure.hpp"

struct ssh_session_struct;
struct sftp_session_struct;
struct sftp_file_struct;

namespace zvt::remotes {

using protocol::Remote;

struct DialOpts {
  // For the TCP connection and, separately, the whole handshake and login.
  std::chrono::milliseconds timeout{15'000};
  std::string home;       // the server user's home folder; empty when unknown
  std::string agentSock;  // SSH_AUTH_SOCK when the hub was made
};

DialOpts defaultDialOpts();

// "host:port", or "[host]:port" for an IPv6 address; port 0 is `defPort`.
std::string hostPort(int64_t defPort, const Remote& r);
// The account the server runs as, else $USER.
std::string currentUser();

// An SFTP session over a connection, with the files it has open; freed with the connection.
struct SFTPHandle {
  sftp_session_struct* s = nullptr;
  std::vector<sftp_file_struct*> files;
};

class SSHConn {
 public:
  SSHConn(ssh_session_struct* s, int fd);
  ~SSHConn();
  SSHConn(const SSHConn&) = delete;
  SSHConn& operator=(const SSHConn&) = delete;

  // Held by every call on the session and its SFTP sessions.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  // The session, or none once closed; with the lock.
  ssh_session_struct* sessionLocked() const { return closed_ ? nullptr : s_; }
  bool closedLocked() const { return closed_ || s_ == nullptr; }
  // Registers an SFTP session so that it is freed before the connection goes; with the lock.
  void adoptLocked(std::shared_ptr<SFTPHandle> h) { sftp_.push_back(std::move(h)); }
  // Ends the connection and everything over it; a call in progress is cut off. Idempotent.
  void close();
  bool closed();
  int fd() const { return fd_; }
  // The SFTP sessions over it; with the lock.
  std::vector<std::shared_ptr<SFTPHandle>> sftpLocked() const;

 private:
  void closeLocked();

  std::mutex mu_;
  ssh_session_struct* s_;
  const int fd_;
  uint64_t ino_ = 0;  // the socket's inode, to know it is still ours
  bool closed_ = false;
  std::atomic<bool> fdOpen_{true};
  std::vector<std::shared_ptr<SFTPHandle>> sftp_;
};

struct Dialed {
  std::shared_ptr<SSHConn> conn;  // none on failure
  std::string seen;               // the host key's fingerprint, when the handshake got that far
};

// Connects and logs in; the failure is an Err, or a HostKeyError when the pin differs.
Res<Dialed> dialSSH(const DialOpts& o, const Remote& r);

// True when the server answers one round trip within `wait`. The request runs in a task of
// its own; a call that outlives `wait` is cut off by closing the socket's path.
bool alive(const std::shared_ptr<SSHConn>& c, std::chrono::milliseconds wait);

// One probe every `interval`; a failed one closes the connection. Destroying or stopping
// the handle ends it without closing anything. `probed` (may be empty) is called after each
// good probe: the probe may have read ahead data that others wait for on the socket.
class KeepAlive {
 public:
  KeepAlive(std::shared_ptr<SSHConn> c, std::chrono::milliseconds interval, std::chrono::milliseconds wait,
            std::function<void()> probed = {});
  ~KeepAlive() { stop(); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  void stop();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The keys an "local" login may offer: the agent's (its socket reached within 2 s), then
// ~/.ssh/id_ed25519, id_ecdsa and id_rsa when they need no passphrase.
struct LocalSigners {
  LocalSigners() = default;
  LocalSigners(LocalSigners&& o) noexcept;
  LocalSigners& operator=(LocalSigners&&) = delete;
  ~LocalSigners();
  int agentFd = -1;
  uint32_t agentKeys = 0;
  std::vector<void*> files;  // ssh_key
  size_t size() const { return agentKeys + files.size(); }
};
LocalSigners localSigners(const std::string& home, const std::string& agentSock);

}  // namespace zvt::remotes
