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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "base/sched.hpp"
#include "server/protocol/outbound.hpp"
#include "server/remotes/fs.hpp"
#include "server/remotes/ssh.hpp"
#include "server/remotes/store.hpp"
#include "server/remotes/term.hpp"

namespace zvt::remotes {

using std::chrono::milliseconds;

// A file system over a connection of its own (FTP) and the key text its server presented.
struct FTPDialed {
  std::shared_ptr<FS> fs;
  std::string seen;
};
using FTPDialer = std::function<Res<FTPDialed>(const DialOpts&, const Remote&)>;

// SSH terminals of one session, the opening ones included (as many as local ones may run).
inline constexpr size_t kMaxTerms = 20;
inline constexpr const char* kTermLimit = "远程终端最多同时开 %d 个,先关掉一些";
// SSH terminals of the whole server, over every session: each holds a connection of its own
// and its descriptors, so many sessions with a few each must not use up the process's.
inline constexpr size_t kMaxServerTerms = 64;
inline constexpr const char* kServerTermLimit = "这台电脑上的远程终端已经开了 %d 个(所有设备合计),先关掉一些";
inline constexpr const char* kInputTooLong = "一次输入太长了(最多 %d KB),没有送进终端";
inline constexpr const char* kInputDropped = "终端还没收下前面的输入,这次的输入丢掉了";

// Places for terminals shared by hubs; a place taken goes back when the last copy of its
// handle is dropped, even after the places themselves are gone.
class TermPlaces {
 public:
  explicit TermPlaces(size_t max);
  // A place, or null when all are taken.
  std::shared_ptr<void> take();
  size_t max() const;
  size_t used() const;

 private:
  struct Count;
  std::shared_ptr<Count> count_;
};
// The server's own places, kMaxServerTerms of them.
std::shared_ptr<TermPlaces> serverTermPlaces();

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
  // Where the server-wide cap on SSH terminals is counted; none: no such cap.
  std::shared_ptr<TermPlaces> termPlaces = serverTermPlaces();
  // Terminal activity times; none: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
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

  // Transfers: "fsTransfer" frames. `path` of Put is a file staged in the transfer folder.
  void Put(const std::string& reqId, const std::string& remoteId, const std::string& path, const std::string& dir,
           const std::string& title);
  void Get(const std::string& reqId, const std::string& remoteId, const std::string& path);
  // A running transfer ends "cancelled"; an unknown id does nothing.
  void Cancel(const std::string& id);

  // Terminals: "termOpened", "termData", "termExit" frames.
  void OpenTerm(const std::string& reqId, const std::string& remoteId, int64_t cols, int64_t rows);
  void TermInput(const std::string& termId, std::string data);
  void TermResize(const std::string& termId, int64_t cols, int64_t rows);
  // Sends nothing.
  void CloseTerm(const std::string& termId);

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

  // The transfer registry: kClosed on a closed hub, kTaken while the id runs already.
  enum class Track { kOk, kClosed, kTaken };
  Track track(const std::string& id, std::function<void()> cancel);
  void untrack(const std::string& id);
  // The staged file, resolved, when it lies inside the transfer folder.
  struct Staged {
    std::string path;
    uint64_t dev = 0, ino = 0;
  };
  std::optional<Staged> inTransferDir(const std::string& path);
  // Removes an uploaded staged file, then its folder when only the ledger is left, then that
  // folder's parent when empty; never the transfer folder itself.
  void cleanStaged(const std::string& path);
  bool sameDir(const std::string& a, const std::string& b);
  // Downloads older than 1 h and other entries older than 24 h go; a running download stays.
  void sweepTransferDir(TimePoint now);
  // Sets a terminal's last activity (for tests of InUse).
  void touchTerm(const std::string& termId, TimePoint at);

  Hub(Store& store, PhoneFn phone, std::string dir, LocaleFn locale, EmitFn emit, HubSettings settings);

 private:
  void fsOp(const std::string& reqId, const std::string& remoteId, Op op);
  void janitor();
  TimePoint now();

  struct TermEntry;
  void openTerm(const std::string& reqId, const std::string& remoteId, int64_t cols, int64_t rows);
  // False when the op was dropped and the client is yet to hear of it.
  bool push(const std::string& id, TermOp op);
  bool endTerm(const std::string& id);
  static void shutTerm(TermEntry& e, const std::shared_ptr<Term>& term);
  int64_t termsActiveLocked(TimePoint now) REQUIRES(mu_);
  std::vector<std::pair<std::shared_ptr<TermEntry>, std::shared_ptr<Term>>> takeTermsLocked() REQUIRES(mu_);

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
  std::map<std::string, std::shared_ptr<TermEntry>> terms_ GUARDED_BY(mu_);
  size_t termsOpening_ GUARDED_BY(mu_) = 0;  // counted before they are in terms_
  base::Scheduled janitor_;
};

// "%s|%s|%d|%s|%s|%s|%x" of kind, host, port, user, auth, TLS and 8 bytes of the SHA-256 of
// the secrets: what a cached connection was made for.
std::string remoteSig(const Remote& r);

}  // namespace zvt::remotes
