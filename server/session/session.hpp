// One client connection's session: subscribes it to the window Manager's fan-out, reads
// its requests one at a time and dispatches them, and sends every frame meant for it
// straight to the connection's own outgoing queue while that takes it without waiting, else
// through the session's bounded queues to one writer thread, started while frames wait. The
// send path never blocks the fan-out.
#pragma once

#include <atomic>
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
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/timer.hpp"
#include "server/protocol/inbound.hpp"
#include "server/protocol/outbound.hpp"
#include "server/session/host.hpp"
#include "server/session/rtc.hpp"
#include "server/transport/conn.hpp"

namespace zvt::localterm {
class Client;
}
namespace zvt::remotes {
class Hub;
}

namespace zvt::session {

struct SessionSettings {
  size_t outCap = 256;
  size_t prioCap = 32;
  // Must-deliver frames that found `out` full wait here, served by the writer; a client
  // that lets this fill too is ended as too slow.
  size_t heldCap = 512;
  // Memory bounds of `out` and of the held frames, by each frame's footprint; a frame
  // always fits an empty queue.
  size_t outBytes = 4 << 20;
  size_t heldBytes = 8 << 20;
  size_t resyncCap = 64;
  size_t termSlots = 16;
  // Task-mode requests of one session that may run at once; the reader waits for a slot.
  size_t maxTasks = 8;
  // The longest one write may take; one deadline per connection, renewed as writes go on.
  std::chrono::milliseconds writeTimeout{90'000};
  // How long an ending session waits for the frame it is writing before it cancels the write.
  std::chrono::milliseconds closeGrace{2'000};
  std::chrono::milliseconds pingEvery{15'000};
  std::chrono::milliseconds pingTimeout{10'000};
  std::chrono::milliseconds resyncDelay{1'500};
};

// Frames and estimated bytes.
struct frameAcct {
  int64_t frames = 0;
  int64_t bytes = 0;
};

// Frames written, by type and (history frames only) by window.
class sessionAcct {
 public:
  // jsonSize: the frame's encoded length.
  void note(const protocol::Outbound& f, size_t jsonSize);
  // Empty when nothing was written.
  std::string summary() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, frameAcct> byType_;
  std::map<std::string, frameAcct> byWindow_;
};

// 64 + data + (64 + kind + text) per event.
int64_t estimateSize(const protocol::Outbound& f);
// What a queued frame holds in memory, about: the record itself and its variable parts.
size_t queuedFootprint(const protocol::Outbound& f);
// "512B", "3KB", "1.5MB".
std::string humanBytes(int64_t n);

class Session;

// How a request type is handled.
enum class Mode { kInline, kTask, kSession, kFamily };
using RowFn = std::function<void(Session& s, const base::Context& ctx, const ReplyFn& reply,
                                 const protocol::Inbound& in)>;
struct Row {
  Mode mode;
  RowFn run;
};
// The request table: exact type → mode and operation. Operations register here as they
// are built; a type that is not registered follows the unknown-type path.
void registerRow(std::string type, Row row);
const Row* findRow(std::string_view type);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<transport::Conn> conn, Host& mgr, SessionSettings settings);
  ~Session();

  // Serves the connection until a read fails; returns after everything is closed.
  void Run(const base::Context& ctx);
  // The same without holding the calling thread on a connection that reads without waiting:
  // it returns at once, no thread waits for the client's requests, each runs on a worker as
  // it comes, and `ended` runs once everything is closed. Any other connection is served in
  // the calling task, as Run serves it, and `ended` runs before this returns.
  void Start(const base::Context& ctx, std::function<void()> ended);

  // The send path: never blocks. The reply function, and the subscriber function, which
  // queues the frame it shares with the other sessions.
  void send(const protocol::Outbound& frame);
  void sendShared(const protocol::FramePtr& frame);
  void dispatch(const base::Context& ctx, const ReplyFn& reply, const protocol::Inbound& in);

  std::string localeOf() const;
  void setLocale(std::string locale);
  protocol::Outbound deviceInfoFrame();
  bool noteGuestEngine(const std::string& engine);
  bool guestAllowed(const ReplyFn& reply, const protocol::Inbound& in);
  void noteDrop(const std::string& window);
  bool takeDrop(const std::string& window);
  // Queues a terminal data frame at the client's pace: waits for a credit and for room.
  void sendTermData(protocol::FramePtr f);
  // Every local-terminal request; the session's terminal client is made on the first.
  void handleLocalTerm(const ReplyFn& reply, const protocol::Inbound& in);
  // The terminal client's waiting send: terminal output at the client's pace, every frame
  // in order, none once the session has ended.
  void emitLocalTerm(const protocol::Outbound& frame);
  // Stops the running window watch and starts run, which starts the watch of windowId, with a
  // context derived from ctx that the next watch, leaveWindow or the session's end cancels.
  void startWatch(const base::Context& ctx, const std::string& windowId,
                  const std::function<void(const base::Context&)>& run);
  void stopWatch();
  // WebRTC signalling (reader task) and the close of every peer at the session's end.
  void handleRTCSignal(const ReplyFn& reply, const std::optional<protocol::RTCSignal>& signal);
  void closeRTC();
  // The session's own context (ends with the session), once Run has started.
  const base::Context& sessionContext() const { return *ctx_; }

  Host& mgr;
  const std::string scopeWin;
  const bool localPage;
  std::string clientID;  // reader task only
  std::function<void(const std::string&)> bindClient;
  std::function<void()> watchCancel;
  std::string watching;
  std::atomic<bool> remotesSeen{false};
  std::atomic<bool> ltSeen{false};
  // The remote-host hub, made on the first remote request (reader task), and the removal of
  // its in-use probe; closeRemotes ends both when the session ends.
  std::shared_ptr<remotes::Hub> hub;
  std::function<void()> hubProbe;
  void closeRemotes();
  // The watch of the VM manager, made on the first VM request; closeVM ends it.
  std::mutex vmMu;
  std::function<void()> vmWatch;
  void closeVM();

 private:
  struct Queues;
  enum class Put { kOut, kHeld, kDropped, kTooSlow, kEnded };
  struct WriteFailure {
    std::string type;
    base::Error err;
  };
  Put offer(const protocol::FramePtr& f, bool must, bool prio);
  // Waits for room in `out` until the session is done or `st` stops; false if it gave up.
  bool pushOut(const protocol::FramePtr& f, std::stop_token st);
  // With the queues' lock: hands the frame straight to the connection when nothing waits
  // before it and the connection takes it without waiting. True when it was taken, or when
  // the connection failed (`failure` says so; the caller ends the session).
  bool handOverLocked(const protocol::FramePtr& f, std::optional<WriteFailure>& failure);
  // With the queues' lock: a writer thread for the frames that wait, unless one runs.
  void startWriterLocked();
  void writer(const base::Context& ctx);
  // True when it stopped because nothing waited (and so turned writerOn off itself).
  bool writeQueued(const base::Context& ctx);
  void writeFailed(const WriteFailure& w);
  void noteWritten(const protocol::Outbound& sent, size_t jsonSize);
  void endTooSlow();
  void queueResync(const std::string& id);
  void resendDropped();
  // Keep-alive: a thread of its own for connections that only ping by waiting, else timers.
  void keepAlive(const base::Context& ctx);
  bool notePing(const base::Status& st, int& fails);  // false: give up
  void armPing();
  void probe();
  void probed(uint64_t n, const base::Status& st);
  void stopKeepAlive();
  void guestFilter(const protocol::FramePtr& f);
  void runTask(const Row& row, const ReplyFn& reply, const protocol::Inbound& in);
  // The session's start and end around its reads: the reads wait in Run, or are started
  // one after another from the connection's I/O thread (readNext), each request going to a
  // worker (onRead).
  struct Serving;
  void begin(const base::Context& parent);
  void readNext();
  void onRead(base::Result<protocol::Inbound> in);
  void finish(const base::Error& readErr);

  std::shared_ptr<transport::Conn> conn;
  const SessionSettings settings_;
  std::shared_ptr<Queues> q_;
  sessionAcct acct;
  std::atomic<int64_t> framesWritten_{0};
  std::atomic<int64_t> bytesWritten_{0};

  mutable std::mutex locMu;
  std::string locale;  // guarded by locMu
  std::mutex dropMu;
  std::set<std::string> dropped;  // guarded by dropMu
  std::mutex histMu;
  std::map<std::string, std::string> histSent;  // guarded by histMu
  std::mutex guestMu;
  std::string guestEngine;  // guarded by guestMu
  bool guestSeen = false;   // guarded by guestMu
  std::mutex kaMu_;
  std::shared_ptr<base::Timer> kaTimer_;  // guarded by kaMu_: the next probe or the probe's timeout
  uint64_t kaProbe_ = 0;                  // guarded by kaMu_
  uint64_t kaSettled_ = 0;                // guarded by kaMu_: the last probe answered or timed out
  int kaFails_ = 0;                       // guarded by kaMu_
  bool kaEnded_ = false;                  // guarded by kaMu_
  std::once_flag rtcOnce;
  std::shared_ptr<rtcState> rtc_;  // made once under rtcOnce, on the first signal
  std::shared_ptr<localterm::Client> lt_;  // reader task, then the end sequence
  std::optional<base::Context> ctx_;     // the session context, once Run has started
  std::optional<base::Context> parent_;  // the context Run was given; task-mode requests run on it
  base::CancelFunc cancelSession_;
  std::unique_ptr<Serving> serving_;  // made by begin, used by the one task reading at a time
};

std::shared_ptr<Session> New(std::shared_ptr<transport::Conn> conn, Host& mgr, SessionSettings settings = {});

}  // namespace zvt::session
