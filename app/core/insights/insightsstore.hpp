// The app's one source of the server's overview: asks for it over the control socket,
// keeps the decoded result as an observable state, polls while a pane watches, and changes
// the account switch, model restore and restore targets on the server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/core/insights/overview.hpp"
#include "app/core/mainloop.hpp"

namespace orvane {

class InsightsStore : public std::enable_shared_from_this<InsightsStore> {
 public:
  enum class Kind { ok, loading, unsupported, starting, offline };
  struct State {
    Kind kind = Kind::loading;
    std::optional<OverviewData> overview;  // set exactly when kind is ok
    bool operator==(const State&) const = default;
    static State ok(OverviewData o) { return {Kind::ok, std::move(o)}; }
    static State of(Kind k) { return {k, std::nullopt}; }
  };

  // One control-socket exchange (CtlClient::request); blocking, run in the background.
  using Request = std::function<std::optional<std::string>(const std::string& line, const std::string& socketPath,
                                                           double timeout)>;
  using Observer = std::function<void(const State& next)>;

  // `loop` must outlive the store and every exchange it started.
  static std::shared_ptr<InsightsStore> create(MainLoop& loop, std::string socketPath, Request request = {});

  const State& state() const { return state_; }
  const std::string& socketPath() const { return socketPath_; }
  int watchers() const { return watchers_; }
  bool looping() const { return loop_ != nullptr; }
  // Exchanges started and not yet back on the loop (a loop that ends must wait for them).
  int inFlight() const { return *inFlight_; }

  // Told before every assignment to the state, with the value about to be assigned, equal
  // or not. Returns an id for unobserve.
  int observe(Observer fn);
  void unobserve(int id);

  // One overview exchange (4 s); its reply becomes the state, whatever else is in flight.
  // `done` runs after the assignment.
  void refresh(std::function<void()> done = {});
  void startWatching();
  void stopWatching();

  void setAutoSwitch(bool on);
  void setAutoRestoreModel(bool on);
  void setRestoreTarget(const std::string& platform, const std::string& model);

  static State parse(const std::optional<std::string>& reply);
  static std::string autoSwitchCall(bool on);
  static std::string autoRestoreModelCall(bool on);
  static std::string restoreTargetCall(const std::string& platform, const std::string& model);

  InsightsStore(MainLoop& loop, std::string socketPath, Request request);

 private:
  struct Loop {
    bool cancelled = false;
    WatchId timer = 0;
  };
  void assign(State next);
  void pass(const std::shared_ptr<Loop>& l);
  void send(std::string line, double timeout);

  MainLoop& mainLoop_;
  State state_;
  std::string socketPath_;
  std::shared_ptr<Loop> loop_;
  int watchers_ = 0;
  Request request_;
  std::shared_ptr<int> inFlight_ = std::make_shared<int>(0);
  std::map<int, Observer> observers_;
  int nextObserver_ = 1;
};

}  // namespace orvane
