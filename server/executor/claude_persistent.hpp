// The claude agent as one persistent stream per window: the process started for a window's
// first turn stays alive and takes the next turns on its standard input, as long as it was
// launched the same way. It is steered with control requests (interrupt, model change,
// background-task stop, follow-ups), asks its tool questions in-band, and can start turns
// by itself, which are reported through callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/executor/claude.hpp"
#include "server/executor/multi.hpp"
#include "server/executor/netroute.hpp"

namespace zvt::executor {

// The answer to one in-band tool question.
struct AskAnswer {
  bool allow = false;
  std::string message;  // the reason, told to the model on a refusal
  std::string input;    // the changed tool input as JSON; empty keeps the tool's own
};
// Context (cancelled when the engine withdraws the question or its output ends), window id,
// tool-use id, tool name, tool input as JSON.
using AskFunc = std::function<AskAnswer(const base::Context&, const std::string& window_id,
                                        const std::string& tool_use_id, const std::string& tool,
                                        const std::string& input_json)>;

// Tunables of the persistent driver.
struct StreamSettings {
  int acquire_attempts = 3;                       // route changes tolerated while acquiring
  std::chrono::milliseconds close_wait{5000};     // after end of input, for the transcript flush
  std::chrono::milliseconds term_grace{2000};     // SIGTERM, then SIGKILL after this
  std::chrono::milliseconds write_timeout{10000}; // a control or user line that cannot be written
  std::chrono::milliseconds stderr_drain{200};    // reading standard error on after output ended
  std::chrono::milliseconds exit_drain{500};      // reading output on after the agent has exited
};

class StreamClaude : public Claude,
                     public TurnStarter,
                     public Closer,
                     public Interrupter,
                     public IdleTurnReporter,
                     public FollowUpper,
                     public BgTaskStopper,
                     public SessionIdler,
                     public ModelSetter,
                     public RouteRefresher {
 public:
  StreamClaude();
  ~StreamClaude() override;
  StreamClaude(const StreamClaude&) = delete;
  StreamClaude& operator=(const StreamClaude&) = delete;

  // The callbacks below are set before the first turn and called from the process's output
  // reader (questions on a task of their own; "lost" follow-ups from the turn that ends),
  // never with a lock of the driver held; they may call back into the driver.

  // Output of a turn the engine started by itself.
  std::function<void(const std::string& window_id, std::string_view chunk)> OnIdleOutput;
  std::function<void(const std::string& window_id)> OnIdleTurnStart;
  std::function<void(const std::string& window_id, const Result&)> OnIdleTurnDone;
  // Follow-up id and its state ("queued", "started", "cancelled", "lost", ...).
  std::function<void(const std::string& window_id, const std::string& id, const std::string& state)> OnFollowUp;
  // The engine's live background tasks, its ambient ones left out.
  std::function<void(const std::string& window_id, const std::vector<BgTask>&)> OnBgTasks;
  // In-band tool questions; unset: every question is refused.
  AskFunc OnAsk;
  // The route change counter read around acquiring a process (ErrRouteChanged when it keeps
  // moving); unset: the process-wide RouteEpoch.
  std::function<int64_t()> Epoch;
  // True while tool questions are to go through the approval hook only.
  std::function<bool()> AskToolsOff;
  StreamSettings Stream;

  // One turn on the window's process, started or reused as its launch configuration allows.
  // One-shot, review and window-less requests run in a process of their own. Ends with
  // ErrInterrupted after Interrupt, with the context's error (the process killed) when the
  // context ends first, and with ErrRouteChanged when the route kept changing meanwhile.
  // Start and a wait for its end.
  RunResult Run(const base::Context& ctx, const Request& req, const OutputFunc& out) override;
  // The same turn without a thread waiting for it: output, OnUsage and OnAgent run on the
  // shared reader that reads the turn's lines; done runs with no lock of the driver held,
  // on that reader or on a short thread of the driver's (a cancel, the end of the process,
  // a fresh process for a kept one that had ended). One-shot, review and window-less
  // requests run on a thread of their own.
  void Start(const base::Context& ctx, const Request& req, OutputFunc out, DoneFunc done) override;

  void Close(const std::string& window_id) override;
  bool Interrupt(const std::string& window_id) override;
  bool IdleTurnActive(const std::string& window_id) override;
  base::Status SubmitFollowUp(const std::string& window_id, const std::string& prompt,
                              const std::string& id) override;
  base::Status CancelFollowUp(const std::string& window_id, const std::string& id) override;
  base::Status SendFollowUpNow(const std::string& window_id, const std::string& id) override;
  base::Status StopBgTask(const std::string& window_id, const std::string& task_id) override;
  Idle SessionIdle(const std::string& window_id) override;
  base::Status SetModel(const std::string& window_id, const std::string& model) override;
  void AdoptModel(const std::string& window_id, const std::string& model) override;
  std::map<std::string, int> RefreshRoutes() override;

  // The pid of the window's live process; 0 when it has none.
  int PidOf(const std::string& window_id);

  struct Proc;
  struct Turn;

 private:
  struct Launch;
  struct TurnItem;
  base::Result<std::shared_ptr<Proc>> acquire(const base::Context& ctx, const Request& req);
  // The turn's life (claude_persistent_turn.cpp): a process found or started for it, the
  // turn placed on it (or left waiting for the engine's own turn), its prompt written, its
  // lines delivered by the reading steps, and its end settled and reported.
  void placeTurn(const std::shared_ptr<Turn>& t);
  void beginTurn(const std::shared_ptr<Turn>& t);
  void deliver(Proc& p, const std::shared_ptr<Turn>& t, TurnItem item);
  void cancelTurn(const std::weak_ptr<Turn>& weak);
  // On a thread that may block: the process closed, then the end reported.
  void closeTurn(const std::shared_ptr<Turn>& t);
  void settleTurn(Turn& t);
  void reportTurn(const std::shared_ptr<Turn>& t, bool closed);
  // Reports a turn that never reached the engine.
  void refuseTurn(const std::shared_ptr<Turn>& t, base::Error err);
  // Runs fn on a short thread of its own, which the destructor waits for; at the thread
  // limit it waits for one (what a turn must still do is never dropped).
  void spawn(std::function<void()> fn);
  base::Result<std::shared_ptr<Proc>> acquireOnce(const Request& req);
  base::Result<Launch> prepare(const Request& req);
  base::Result<std::shared_ptr<Proc>> launch(const Request& req, Launch l);
  std::shared_ptr<Proc> live(const std::string& window_id);
  // Removes the window's process from the table (only that very process when given).
  std::shared_ptr<Proc> take(const std::string& window_id, const Proc* only = nullptr);
  // Reading a process's output, in steps on the shared readers (claude_persistent_read.cpp).
  enum class ReadStep { kOut, kErr, kExit, kTimer };
  void startReading(const std::shared_ptr<Proc>& p);
  void readStep(const std::shared_ptr<Proc>& p, ReadStep what);
  void endReading(Proc& p);
  void onLine(const std::shared_ptr<Proc>& p, std::string_view line);
  // False when no thread could be started to ask on (nothing is left waiting then).
  bool ask(const std::shared_ptr<Proc>& p, std::string request_id, std::string tool_use_id, std::string tool,
           std::string input);
  std::string account() const;
  int64_t epoch() const;
  std::string routeFingerprint();
  bool askRoute();

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Proc>> procs_;  // window id → process; guarded by mu_
  bool closing_ = false;                                // guarded by mu_: no new processes
  std::mutex helpers_mu_;
  std::condition_variable helpers_cv_;
  int helpers_ = 0;  // short threads still running; guarded by helpers_mu_
};

}  // namespace zvt::executor
