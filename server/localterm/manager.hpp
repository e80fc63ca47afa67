// The local terminals: login shells on this computer, each on a pseudo-terminal with a
// bounded output ring. They belong to the server, not to a client: they run on when every
// client has gone, any client can attach to any of them, and after a restart they come back
// exited, with their last output, restartable in place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/localterm/ring.hpp"
#include "server/localterm/saved.hpp"
#include "server/localterm/shells.hpp"
#include "server/protocol/inbound.hpp"
#include "server/protocol/outbound.hpp"

namespace zvt::ptyx {
class Process;
}

namespace zvt::localterm {

using Time = std::chrono::system_clock::time_point;
using FrameFn = std::function<void(const protocol::Outbound&)>;

inline constexpr int kMaxRunning = 20;
inline constexpr int kMaxTerms = 50;
inline constexpr size_t kMaxBacklog = 1 << 20;
inline constexpr size_t kRingSize = 512 << 10;
// Input bytes waiting for a shell (the one being written included); beyond it input is dropped.
inline constexpr size_t kInputBytesMax = size_t{1} << 20;
inline constexpr auto kPollEvery = std::chrono::seconds(2);
inline constexpr auto kListSaveDelay = std::chrono::seconds(1);
inline constexpr auto kOutputSaveDelay = std::chrono::seconds(5);
inline constexpr auto kInUseWindow = std::chrono::seconds(600);
// How long a shell's output may wait for a client to make room for it; a client that takes
// none of its queue meanwhile really lags and is resynchronised.
inline constexpr auto kRoomWait = std::chrono::milliseconds(1'000);
inline constexpr auto kDrainQuiet = std::chrono::milliseconds(150);
inline constexpr auto kShutdownWait = std::chrono::seconds(4);

inline constexpr const char* kClosing = "电脑端正在退出";
inline constexpr const char* kRunningLimit = "同时在跑的终端最多 %d 个,先关掉一些";
inline constexpr const char* kTotalLimit = "终端太多了(最多 %d 个),先关掉一些不用的";
inline constexpr const char* kGone = "这个终端已经不在了";
inline constexpr const char* kStillRunning = "这个终端还在运行";
inline constexpr const char* kCannotStart = "开不了终端:%s";
inline constexpr const char* kInputTooLong = "一次输入太长了(最多 %d KB),没有送进终端";
inline constexpr const char* kInputDropped = "终端还没收下前面的输入,这次的输入丢掉了";

struct Options {
  std::string Path;    // localterms.json; empty: nothing saved
  FrameFn Broadcast;   // to every connected client; may be empty
  // Replaceable sources (empty: the system's).
  std::function<std::vector<shell>()> shells;
  std::function<std::vector<std::string>()> environ;
  std::function<std::string()> home;
  std::function<std::string()> utf8Locale;
  int maxRunning = kMaxRunning;
  size_t maxBacklog = kMaxBacklog;
  std::chrono::milliseconds pollEvery = kPollEvery;
  std::chrono::milliseconds roomWait = kRoomWait;
};

class Manager;
struct term;

// One client's subscription to one terminal: its own bounded queue, and a sender that runs
// only while the queue holds frames. The shell's reader waits for room in every queue
// before it reads more, as a terminal's own reader paces the program; a queue that overflows
// all the same is dropped for one resync notice.
class sub : public std::enable_shared_from_this<sub> {
 public:
  sub(std::string termID, FrameFn wait, size_t maxBacklog, std::function<void()> onRoom = {})
      : termID_(std::move(termID)), wait_(std::move(wait)), maxBacklog_(maxBacklog), onRoom_(std::move(onRoom)) {}
  void attach(size_t n, std::shared_ptr<const protocol::Outbound> frame);
  void detach();
  void close();
  void pushData(size_t n, std::shared_ptr<const protocol::Outbound> frame);
  void pushCtl(std::shared_ptr<const protocol::Outbound> frame);
  // Whether n more bytes fit; when not, onRoom runs once they do (or the queue stops taking data).
  bool roomFor(size_t n);
  // The overflow's resync, for a queue that still has no room for n bytes.
  void resyncUnlessRoom(size_t n);

 private:
  struct queued {
    std::shared_ptr<const protocol::Outbound> f;
    size_t n = 0;
  };
  // Empties the queue; `closing` also ends it for good.
  void stop(bool closing);
  void signalLocked();
  void resyncLocked();
  bool takeRoomWaiterLocked();
  void run();

  const std::string termID_;
  const FrameFn wait_;
  const size_t maxBacklog_;
  const std::function<void()> onRoom_;
  size_t roomWanted_ = 0;  // bytes the reader waits to fit; 0: it waits for nothing here
  std::mutex mu_;
  std::deque<queued> q_;
  size_t qBytes_ = 0;
  bool attached_ = false;
  bool resync_ = false;
  bool closed_ = false;
  bool sending_ = false;  // a sender task runs
};

// One connected client session as the manager sees it.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::weak_ptr<Manager> m, FrameFn send, FrameFn wait) : m_(std::move(m)), send(std::move(send)), wait(std::move(wait)) {}
  // The client's subscriptions end; its terminals run on.
  void Close();

  const FrameFn& directSend() const { return send; }
  const FrameFn& blockingEmit() const { return wait; }

 private:
  friend class Manager;
  std::shared_ptr<sub> subFor(const std::string& termID);
  void drop(const std::string& termID);

  std::weak_ptr<Manager> m_;
  const FrameFn send;
  const FrameFn wait;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<sub>> subs_;
  bool closed_ = false;
  size_t maxBacklog_ = kMaxBacklog;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static std::shared_ptr<Manager> New(Options o);
  ~Manager();

  std::shared_ptr<Client> NewClient(FrameFn send, FrameFn wait);
  void Handle(const std::shared_ptr<Client>& c, const protocol::Inbound& in);
  protocol::Outbound Frame(const std::string& reqId);
  int InUse(Time now);
  // Ends every shell (at most kShutdownWait) and saves once more.
  void Shutdown();

  // Operations behind the requests (tests call them directly).
  Res<std::string> open(const std::string& dir, const std::string& shellID, const std::string& title, int cols,
                        int rows);
  Res<void> restart(const std::string& id, int cols, int rows);
  void closeTerm(const std::string& id);
  Res<void> input(const std::string& id, const std::string& text);
  void resize(const std::string& id, int cols, int rows);
  Res<void> rename(const std::string& id, const std::string& title);
  Res<void> attach(const std::shared_ptr<Client>& c, const std::string& id, int cols, int rows);
  void detach(const std::shared_ptr<Client>& c, const std::string& id);
  // False when the file could not be written.
  bool saveNow();
  std::vector<shell> cachedShells();

 private:
  explicit Manager(Options o);
  friend class Client;
  struct runState;

  Res<shell> pickShell(const std::string& id);
  Res<shell> shellFor(const std::string& id);
  Res<void> startRun(const std::shared_ptr<term>& t, int cols, int rows, const shell& sh);
  void output(const std::shared_ptr<term>& t, uint64_t gen, std::string_view bytes);
  void outputLocked(term& t, std::string_view bytes);
  // The reader's look before it reads: false when it must wait for room, re-armed later.
  bool mayRead(const std::shared_ptr<term>& t, uint64_t gen, const std::shared_ptr<runState>& run);
  void roomMade(const std::string& termID);
  void roomWaitOver(const std::shared_ptr<term>& t, uint64_t gen, const std::shared_ptr<runState>& run,
                    uint64_t wait);
  static void resumeReader(const std::shared_ptr<runState>& run);
  void exited(const std::shared_ptr<term>& t, uint64_t gen, const std::shared_ptr<runState>& run, int code,
              Time exitAt);
  void finishExit(const std::shared_ptr<term>& t, uint64_t gen, int code);
  void changed();
  void saveBeforeTelling();
  void broadcastList();
  void saveSoon(std::chrono::milliseconds delay);
  void ensurePollingLocked();
  bool pollOnce();
  void schedulePoll();
  protocol::LocalTerm info(const term& t) const;
  std::shared_ptr<term> findLocked(const std::string& id) const;
  protocol::Outbound errorFrame(const std::string& reqId, const std::string& termId, const Err& e) const;
  // Kill tasks of closed terminals; shared with the tasks, which may outlive the manager.
  struct bgState {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
    void add();
    void done();
    void waitIdle();
  };
  static void discard(const std::shared_ptr<runState>& run);

  Options o_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<term>> terms_;
  std::vector<std::string> order_;
  std::map<Client*, std::weak_ptr<Client>> clientRefs_;
  int starting_ = 0;
  bool closed_ = false;
  bool polling_ = false;

  std::mutex shellMu_;
  std::vector<shell> shellCache_;
  Time shellAt_{};

  std::mutex bmu_;  // list broadcasts in order

  std::mutex smu_;  // the save schedule
  uint64_t saveGen_ = 0;
  bool savePending_ = false;
  Time saveAt_{};
  bool saveClosed_ = false;
  std::mutex writing_;

  std::shared_ptr<bgState> bg_ = std::make_shared<bgState>();
};

}  // namespace zvt::localterm
