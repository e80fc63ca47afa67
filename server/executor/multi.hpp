// The engine registry: executors by engine instance name, with a default engine and the
// engine each window last ran on. It is itself an Executor and forwards the optional
// interfaces to the engine of the window.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/executor/executor.hpp"

namespace zvt::executor {

class Multi : public Executor,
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
  explicit Multi(std::string default_engine = "claude");

  // Replaces the engine of that name and its capabilities; the label changes only when not
  // empty. When a different executor is replaced, its processes for the windows bound to
  // that name are closed. Ignored for an empty name or no executor.
  void Register(const std::string& name, std::shared_ptr<Executor> exec, Capabilities caps,
                const std::string& label);
  // Removes an engine that is not the default one, unbinding and closing its windows.
  void Unregister(const std::string& name);

  // Whether an engine of that name is registered; "" asks about the default engine.
  bool Enabled(const std::string& name) const;
  std::string DefaultEngine() const { return default_; }
  // The default engine first, then the others by name; capabilities with skillArchive on.
  std::vector<EngineInfo> EngineList() const;
  // All off when none are registered.
  Capabilities CapabilitiesFor(const std::string& name) const;
  std::vector<ModelChoice> ModelsFor(const base::Context& ctx, const std::string& name) const;
  std::optional<EngineUsage> UsageFor(const base::Context& ctx, const std::string& name) const;
  // "path|size|mtime-ns" of the engine's executable; empty when it has none or it cannot
  // be examined.
  std::string BinFingerprintFor(const std::string& name) const;
  // The engine the window is bound to; empty when none.
  std::string EngineOf(const std::string& window_id) const;

  RunResult Run(const base::Context& ctx, const Request& req, const OutputFunc& out) override;
  // Through the engine's own TurnStarter when it has one, else Run on a thread of its own.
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

 private:
  std::shared_ptr<Executor> lookup(const std::string& name) const;
  // The engine of the request, now bound to its window; null when it is not registered.
  std::shared_ptr<Executor> forRequest(const Request& req, std::string* name);
  // The executor of the window's engine; null when it has none.
  std::shared_ptr<Executor> forWindow(const std::string& window_id) const;

  const std::string default_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Executor>> execs_;  // guarded by mu_
  std::map<std::string, Capabilities> caps_;                // guarded by mu_
  std::map<std::string, std::string> labels_;               // guarded by mu_
  std::map<std::string, std::string> windows_;              // window id → engine; mu_
};

// Errors of the forwarded operations when the window's engine does not offer them.
inline constexpr base::ErrorId ErrNoLiveProcess{"no live engine process for this window"};
inline constexpr base::ErrorId ErrFollowUpRefused{"follow-up not accepted by the engine"};

}  // namespace zvt::executor
