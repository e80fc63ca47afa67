// One client session's gateway to the saved remotes: one cached connection per remote (a
// link) shared by the session's requests, lent through leases, tried once more over a fresh
// connection when the cached one turns out dead, dropped when idle; connection tests; and
// every failure turned into a message in the session's language. Every operation that may
// touch the network runs in a task of its own and answers only through the emit function.
//
// Lock order: a link's lock may be held while taking the hub's lock or the store's; never
// the reverse. No lock is held while emitting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "base/sched.hpp"
#include "server/protocol/outbound.hpp"
#include "server/remotes/fs.hpp"
#include "server/remotes/ssh.hpp"
#include "server/remotes/store.hpp"

namespace zvt::remotes {

using std::chrono::milliseconds;

// A file system over a connection of its own (FTP) and the key text its server presented.
struct FTPDialed {
  std::shared_ptr<FS> fs;
  std::string seen;
};
using FTPDialer = std::function<Res<FTPDialed>(const DialOpts&, const Remote&)>;

struct HubSettings {
  DialOpts dial = defaultDialOpts();
  milliseconds keepAliveEvery{30'000};
  milliseconds keepAliveWait{20'000};
  // How long a failed SFTP start waits to tell a dead connection from a host without SFTP.
  milliseconds probeWait{5'000};
  milliseconds janitorEvery{60'000};
  // A link idle longer than this, with no lease, is closed.
  milliseconds idleMax{600'000};
  // Kind "ftp"; none: such remotes are refused.
  FTPDialer dialFTP;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  using PhoneFn = std::function<std::vector<SSHHost>()>;
  using LocaleFn = std::function<std::string()>;
  using EmitFn = std::function<void(const protocol::Outbound&)>;
  using Op = std::function<Res<>(FS&)>;
  using TimePoint = std::chrono::system_clock::time_point;

  // Starts the janitor. `phone` and `locale` may be empty.
  static std::shared_ptr<Hub> make(Store& store, PhoneFn phone, std::string dir, LocaleFn locale, EmitFn emit,
                                   HubSettings settings = {});
  ~Hub();

  // One "remoteResult" frame: whether the remote (or the saved one of its id) can be reached
  // and logged into. Pins nothing, records no use, runs even on a closed hub.
  void Test(const std::string& reqId, Remote remote);
  // Running transfers plus terminals active within the last two hours.
  int64_t InUse(TimePoint now);
  // Ends every connection; later operations fail with "连接已经关了". Idempotent.
  void Close();

  // File requests: "fsEntries" or "fsDone" frames.
  void List(const std::string& reqId, const std::string& remoteId, const std::string& path);
  void Mkdir(const std::string& reqId, const std::string& remoteId, const std::string& path);
  void Rename(const std::string& reqId, const std::string& remoteId, const std::string& from, const std::string& to);
  void Delete(const std::string& reqId, const std::string& remoteId, std::vector<std::string> paths);

  // ---- for the operations built on the hub ----

  // The cached connection of one remote.
  struct Link {
    // Held while connecting, opening the file session, resetting and shutting.
    base::Mutex mu;
    uint64_t gen GUARDED_BY(mu) = 0;
    std::string sig GUARDED_BY(mu);
    std::shared_ptr<SSHConn> client GUARDED_BY(mu);
    std::shared_ptr<FS> fs GUARDED_BY(mu);
    std::unique_ptr<KeepAlive> keep GUARDED_BY(mu);
    // Guarded by the hub's lock.
    TimePoint used;
    int64_t busy = 0;

    void shutLocked() REQUIRES(mu);
    void shut();
  };
  struct Conn {
    std::shared_ptr<SSHConn> client;  // kind "ssh"
    std::shared_ptr<FS> fs;           // kind "ftp"
  };

  // The remote's link with one lease counted; the link's lock is held across one dial, so
  // concurrent requests for one remote share it.
  Res<std::shared_ptr<Link>> acquire(const std::string& id);
  void release(Link& l);
  // The link's file system, opened on first use over an SSH connection; `gen` is the
  // connection generation it belongs to, set on failure too.
  Res<std::shared_ptr<FS>> files(Link& l, uint64_t& gen);
  // Closes the link's connection unless another request has replaced it since `gen`.
  void reset(Link& l, uint64_t gen);
  // The operation on the remote's file system, tried once more over a new connection when
  // the first turns out lost. With `own` an FTP remote gets a connection of its own. The
  // result must be called once, when the caller is done with the file system.
  Res<std::function<void()>> lease(const std::string& id, bool own, const Op& op);
  Res<> withFS(const std::string& id, const Op& op);
  Res<Conn> connect(const Remote& r);
  bool isClosed();
  std::string say(const Failure& f);
  // Marks the frame failed with the failure's text; a changed host key also gives state
  // "hostkey" and the new key in data.
  void fail(const Failure& f, protocol::Outbound& frame);
  std::vector<SSHHost> phoneHosts();
  void emit(const protocol::Outbound& f);
  // Closes links idle longer than idleMax that hold no lease.
  void sweepIdle(TimePoint now);
  // Whether the remote's link holds a connection that is still open.
  bool connected(const std::string& id);
  const HubSettings& settings() const { return settings_; }
  Store& store() { return store_; }
  const std::string& dir() const { return dir_; }

  Hub(Store& store, PhoneFn phone, std::string dir, LocaleFn locale, EmitFn emit, HubSettings settings);

 private:
  void fsOp(const std::string& reqId, const std::string& remoteId, Op op);
  void janitor();

  Store& store_;
  const PhoneFn phone_;
  const std::string dir_;
  const LocaleFn locale_;
  const EmitFn emit_;
  const HubSettings settings_;

  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::shared_ptr<Link>> links_ GUARDED_BY(mu_);
  // Transfers and terminals register here as they are built.
  std::map<std::string, std::function<void()>> xfers_ GUARDED_BY(mu_);
  base::Scheduled janitor_;
};

// "%s|%s|%d|%s|%s|%s|%x" of kind, host, port, user, auth, TLS and 8 bytes of the SHA-256 of
// the secrets: what a cached connection was made for.
std::string remoteSig(const Remote& r);

}  // namespace zvt::remotes
