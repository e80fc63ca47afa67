// Private to the persistent claude driver's files: one engine process of a window, what its
// launch was, and the helpers its files share.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/fdwatch.hpp"
#include "base/process.hpp"
#include "base/sched.hpp"
#include "server/executor/claude_input.hpp"
#include "server/executor/claude_persistent.hpp"
#include "server/executor/claude_stream.hpp"
#include "server/executor/engine_input.hpp"

namespace zvt::executor {

inline constexpr std::string_view kCapLifecycle = "msg_lifecycle_v1";
inline constexpr std::string_view kCapSendNow = "interrupt_send_now_v1";
inline constexpr std::string_view kCapCancelQueued = "interrupt_cancel_queued_v1";

namespace stream {

int64_t unix_ms();
// The model as the engine names it; "default" is none.
std::string norm_model(std::string_view m);
// The environment as one comparable text, without the compaction window (compared apart).
std::string env_text(const base::Environ& env);
// What a route makes of a process, as one comparable text.
std::string route_text(const RouteSetup& r);

// The private files and the route state of a process, released with it.
struct Files {
  std::vector<std::string> paths;
  std::function<void()> route;
  void release();
};

}  // namespace stream

// The reading of a process's output and standard error, in steps on the shared readers
// and timers.
struct ProcReading {
  std::mutex mu;  // one step at a time
  std::condition_variable cv;
  // Guarded by mu.
  std::optional<LineSplitter> splitter;
  std::string tail;
  bool out_eof = false, err_eof = false;
  std::optional<std::chrono::steady_clock::time_point> exited_at, out_end;
  bool done = false;   // no more steps: reading is over
  bool ended = false;  // and the end of the output has been dealt with
  // Set before the first step, stopped by the end.
  int pidfd = -1;
  base::Watched out, err, exit;
  base::Scheduled timer;
  std::function<void()> end;  // deals with the end of the output
  // What a step leaves to run once it has let go of mu (a turn's end reported to its
  // caller, who may call straight back into the driver). Guarded by mu.
  std::vector<std::function<void()>> after;
};

// What the reading hands to the running turn: a line of the turn; a follow-up taken in
// (its id); the end of the turn after a result already read; the end of the output.
struct StreamClaude::TurnItem {
  enum Kind { Line, Marker, Finish, End } kind;
  std::string text;  // a marker's id
  // A line as the reading step parsed it; valid while that step delivers it.
  const boost::json::object* line = nullptr;
  bool last = false;  // the result that ends the turn
  int64_t output_tokens = 0;  // of a result line
  int64_t duration_ms = 0;    // of a result line
};

// One persistent engine process of a window.
struct StreamClaude::Proc {
  using Item = TurnItem;
  struct Ask {
    base::Context ctx;
    base::CancelFunc cancel;
  };

  std::string window;
  std::string account;
  StreamSettings settings;
  size_t max_line = 0;
  size_t stderr_keep = 0;
  base::Process proc;
  pid_t pid = 0;
  int out_fd = -1, err_fd = -1;  // owned by the reader

  // How it was launched; fixed once it is in the table, except the adopted model.
  std::string key;
  std::string session_at_launch;
  int64_t compact_window = 0;
  int64_t keep_tokens = 0;
  base::Environ base_env;  // before its route was applied
  std::string route_fp;
  bool ask_route = false;
  stream::Files files;

  std::mutex wmu;
  int in_fd = -1;  // guarded by wmu

  std::atomic<bool> stop{false};
  ProcReading rd;

  std::mutex mu;
  std::condition_variable cv;
  // Everything below is guarded by mu.
  std::string model;  // the model it runs, as far as we know
  bool dead = false;  // its output has ended
  int turns_done = 0;  // own turns that ended with a result
  std::string err_tail;
  std::set<std::string> caps;
  std::string init_line;  // the last session announcement
  std::string session;
  bool own_run = false;  // a turn of ours holds the process (placed, waiting or running)
  bool own = false;      // output belongs to that turn (until its last result)
  bool own_result = false;  // that turn has had a result, with follow-ups still to come
  std::shared_ptr<Turn> turn;     // the running turn the reading steps feed
  std::shared_ptr<Turn> waiting;  // a turn waiting for the engine's own turn to end
  bool interrupting = false;
  bool prompt_sent = false;  // the attached turn's message is in the engine's input
  bool idle = false;  // inside a turn it started by itself
  std::unique_ptr<TurnReader> idle_reader;  // used by the reading steps only
  std::vector<std::pair<std::string, std::string>> followups;  // id → "sent" or "queued"
  std::vector<std::string> turn_lost;  // follow-ups still pending when the turn's output ended
  std::vector<BgTask> bg;
  bool bg_reported = false;
  bool state_known = false;
  std::string state;
  double cost_total = 0;  // the engine reports its cost summed over the connection
  bool stale = false;     // on an outdated route while busy
  std::map<std::string, Ask> asks;  // request id → the question in progress
  int asks_running = 0;             // question tasks that have not returned yet
  uint64_t ctl_seq = 0;

  std::string next_request_id() { return fmt::format("zvt_{}_{}", ++ctl_seq, pid); }

  // The own turn's output is over: what the engine had not read is lost with it, whatever
  // it reports about those messages later. Called with mu held.
  void endTurn() {
    for (auto& [id, st] : followups) turn_lost.push_back(id);
    followups.clear();
  }

  // Sends a control request of ours under a new request id.
  base::Status control(std::string_view subtype, const std::function<void(base::JsonWriter&)>& fields = {}) {
    std::string rid;
    {
      std::lock_guard lock(mu);
      rid = next_request_id();
    }
    return write(controlRequest(rid, subtype, fields));
  }

  base::Status write(std::string_view line) {
    std::lock_guard lock(wmu);
    return WriteLine(in_fd, line, settings.write_timeout);
  }

  void close_input() {
    std::lock_guard lock(wmu);
    if (in_fd >= 0) ::close(in_fd);
    in_fd = -1;
  }
};

// One turn of ours on a window's process. Its output is fed by the reading step that reads
// its lines; whoever claims its end (the step that reads its result, or a helper thread for
// a cancel, a write fault or the end of the output) reports it, once.
struct StreamClaude::Turn {
  enum Stage { kNew, kPlacing, kParked, kAttached };
  enum End { kResult, kCancelled, kEof, kFault };

  explicit Turn(base::Context c) : ctx(std::move(c)) {}

  base::Context ctx;
  Request req;
  OutputFunc out;
  DoneFunc done;
  bool retried = false;     // the second attempt, on a fresh process
  std::shared_ptr<Proc> p;  // fixed before the turn is placed
  bool reused = false;      // the process had finished turns before
  // Reset only by the one that reports the end, with no lock held.
  std::unique_ptr<base::Context::Callback> on_cancel;
  // Used by one thread at a time: the placing thread, then the reading steps, then the end.
  std::optional<TurnReader> reader;
  size_t lines = 0;  // lines of this turn read from the engine
  int64_t output_tokens = 0, duration_ms = 0;  // over the results of the turn
  // Guarded by p->mu.
  Stage stage = kNew;
  bool cancelled = false;  // its context has ended
  bool over = false;       // its end is claimed
  // Set by the claim; read by the end.
  End why = kResult;
  std::optional<base::Error> fault;
  // Filled when the process's books are settled.
  RunResult rr;
  std::vector<std::string> lost;
  bool interrupted = false;
  std::string err_tail;
};

struct StreamClaude::Launch {
  std::string key;
  std::string route_fp;
  base::Environ base_env;
};

namespace stream {

// The process whose question task runs on this thread, if any.
extern thread_local const StreamClaude::Proc* t_in_ask;

// Ends a process taken out of the table: end of input, a wait for it to exit when graceful,
// then its process group is killed, its reader and questions stopped and its files removed.
void close_proc(StreamClaude::Proc& p, bool graceful);
// Stops reading the process and deals with the end of its output, unless called from one
// of its own reading steps, which then end it when they return.
void stop_reading(StreamClaude::Proc& p);

}  // namespace stream

}  // namespace zvt::executor
