// One terminal and one run of its shell, as the manager's files share them.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/fdwatch.hpp"
#include "base/timer.hpp"
#include "base/workers.hpp"
#include "server/localterm/manager.hpp"
#include "server/ptyx/ptyx.hpp"

namespace zvt::localterm {

inline constexpr size_t kInputCap = 512;
inline constexpr size_t kReadChunk = 32 << 10;

// One run of a shell: its process, its reader on the shared readers, its input queue.
struct Manager::runState {
  std::shared_ptr<ptyx::Process> proc;
  std::mutex readerMu;  // the reader's watch and its wait for room
  base::Watched reader;
  bool waitingRoom = false;  // the reader is not armed until the clients' queues have room
  uint64_t roomWaits = 0;
  std::shared_ptr<base::Timer> roomTimer;
  std::atomic<bool> readerDone{false};
  // The reader's buffer, made once: a watch's handler never runs on two threads at once.
  std::string readBuf;
  // Asks for the reader's next run; a no-op once the watch was taken away.
  void arm() {
    std::lock_guard l(readerMu);
    reader.arm();
  }
  std::mutex inMu;
  struct inputOp {
    std::string data;  // empty: a resize
    int cols = 0, rows = 0;
  };
  std::deque<inputOp> in;
  size_t inBytes = 0;  // queued and being written
  bool writing = false;
  bool stopped = false;
  bool dropNoted = false;  // the client was told of a drop since the last op taken

  void stop() {
    std::lock_guard l(inMu);
    stopped = true;
    in.clear();
    inBytes = 0;
  }
  enum class offered { taken, dropped, droppedAgain };
  // Never waits: an op beyond the queue's room (ops or bytes) is dropped.
  offered offer(inputOp op) {
    std::lock_guard l(inMu);
    if (stopped) return offered::taken;
    if (in.size() >= kInputCap || inBytes + op.data.size() > kInputBytesMax) {
      if (std::exchange(dropNoted, true)) return offered::droppedAgain;
      return offered::dropped;
    }
    dropNoted = false;
    inBytes += op.data.size();
    in.push_back(std::move(op));
    if (writing) return offered::taken;
    writing = true;
    base::go([this, keep = self.lock()] { pump(); });
    return offered::taken;
  }
  void pump() {
    for (;;) {
      inputOp op;
      {
        std::lock_guard l(inMu);
        if (stopped || in.empty()) {
          writing = false;
          return;
        }
        op = std::move(in.front());
        in.pop_front();
      }
      if (!op.data.empty()) (void)proc->Write(op.data);
      else (void)proc->Resize(op.cols, op.rows);
      std::lock_guard l(inMu);
      inBytes -= std::min(inBytes, op.data.size());
    }
  }
  std::weak_ptr<runState> self;
};

struct term {
  std::string id, title, dir, shellID, shellName;
  Time created{}, lastIO{}, lastOut{};
  std::string state = "exited";
  int exitCode = 0;
  bool restored = false;
  bool busy = false;
  std::string fg;
  pid_t fgPgid = 0;
  int cols = 80, rows = 24;
  uint64_t gen = 0;
  std::shared_ptr<void> run;  // Manager::runState of the current or last run
  ring rg{kRingSize};
  std::map<Client*, std::shared_ptr<sub>> subs;
  bool removed = false;
  std::mutex startMu;
};

}  // namespace zvt::localterm
