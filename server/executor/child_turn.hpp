// A turn on a child process that holds no thread while it runs: the child's lines, the end
// of its output, the context's end and the turn's own deadlines are pieces of work run one
// at a time, in the order they came, on whichever shared thread brings them. What may
// block for long (asking the user) runs on a worker while later pieces wait for it. The
// codex, ACP and gemini drivers build their turns on it. Included only by their files.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/sched.hpp"
#include "server/executor/codex_rpc.hpp"
#include "server/executor/executor.hpp"
#include "server/executor/line_child.hpp"

namespace zvt::executor {

// Work posted from several threads, run one piece at a time in the order it came, on the
// thread that finds none running. Whoever posts holds what the strand lives in.
class Strand {
 public:
  void post(std::function<void()> fn);
  // From a running piece: what comes later waits for resume.
  void pause();
  // Runs `first`, then what waited.
  void resume(std::function<void()> first);

 private:
  void drain(std::unique_lock<std::mutex>& lock);
  std::mutex mu_;
  std::deque<std::function<void()>> q_;
  bool running_ = false, paused_ = false;
};

class ChildTurn : public std::enable_shared_from_this<ChildTurn> {
 public:
  virtual ~ChildTurn() = default;
  // Runs first as the turn's first piece; the turn holds itself until done.
  void begin(std::function<void()> first);

 protected:
  ChildTurn(const base::Context& ctx, DoneFunc done) : ctx_(ctx), done_(std::move(done)) {}

  // Starts the child, its events handed to this turn in order, and watches the context.
  base::Status launch(base::ProcessSpec invocation, const RpcSettings& settings);
  // Runs fn as a piece of the turn, unless it has ended by then.
  void post(std::function<void()> fn);
  // A shared timer whose runs are pieces of the turn.
  base::Scheduled timer(std::function<void()> fn);
  // Runs ask on a worker (it may block); later pieces wait until then(answer) has run.
  void aside(std::function<bool()> ask, std::function<void(bool)> then);
  // Ends the child (its input first when graceful), then settles the result (once the child
  // has gone), runs the route's clean-up and done(rr). Once; the turn's events are dropped
  // from here on.
  void end(RunResult rr, bool graceful, std::function<void(RunResult&)> settle = nullptr);
  bool ending() const { return ending_; }

  virtual void line(std::string_view l) = 0;
  virtual void closed(base::Error e) = 0;
  virtual void writeFailed(base::Error e) = 0;
  virtual void cancelled() = 0;  // the context has ended

  base::Context ctx_;
  std::shared_ptr<LineChild> child_;
  std::function<void()> cleanup_;  // the route's, after the child has gone

 private:
  void finish();

  Strand strand_;
  DoneFunc done_;
  std::shared_ptr<ChildTurn> self_;
  base::Scheduled cancel_;
  std::unique_ptr<base::Context::Callback> on_cancel_;  // goes before cancel_
  bool ending_ = false;  // pieces only
  RunResult rr_;
  std::function<void(RunResult&)> settle_;
};

// A turn that speaks JSON-RPC with its child, written as the blocking exchange it replaces:
// each wait for a message names what is done with it.
class RpcTurn : public ChildTurn {
 protected:
  using Handler = std::function<void(base::Result<RpcMessage>)>;
  using Other = std::function<base::Status(RpcMessage&)>;
  RpcTurn(const base::Context& ctx, DoneFunc done, bool with_version)
      : ChildTurn(ctx, std::move(done)), with_version_(with_version) {}

  base::Status launchRpc(base::ProcessSpec invocation, const RpcSettings& settings);
  // The next message goes to h; a failure when the context ends (while watched), when the
  // output has ended, or for an unreadable line.
  void await(Handler h);
  // Sends a request; its answer goes to cb, what comes before it to other (requests are
  // refused without one).
  void call(std::string_view method, std::string_view params, Other other, Handler cb);

  void line(std::string_view l) override;
  void closed(base::Error e) override;
  void writeFailed(base::Error e) override;
  void cancelled() override;

  std::optional<RpcWriter> rpc_;
  bool watch_ctx_ = true;  // the context's end fails the wait

 private:
  void answerOf(int64_t id, Other other, Handler cb);
  void deliver(base::Result<RpcMessage> m);
  bool with_version_;
  Handler next_;
  std::optional<base::Error> closed_;
};

// Starts a turn of type T, made from the engine and the turn's arguments, whose first piece
// is its open().
template <class T, class Engine>
void StartChildTurn(const Engine& e, const base::Context& ctx, const Request& req, OutputFunc out, DoneFunc done) {
  auto t = std::make_shared<T>(e, ctx, req, std::move(out), std::move(done));
  t->begin([t = t.get()] { t->open(); });
}

}  // namespace zvt::executor
