/*
 * Fetches the server's overview on a background task, turns the reply into a State and hands it to
 * the observers before storing it. Polling is a chain: pass() calls refresh(), whose completion
 * sets the timer for the next pass(). The setters need an overview that holds their setting; they
 * show the new value through assign() at once, then send() the call and refresh, so the server's
 * answer replaces the guess. Callbacks hold the store weakly and share the Loop and the in-flight
 * counter, which may therefore outlive it.
 */
#include "app/core/insights/insightsstore.hpp"

#include <chrono>

#include "app/core/ctlclient.hpp"
#include "app/core/daemonstatus.hpp"
#include "app/core/runprocess.hpp"
#include "base/json.hpp"

namespace orvane {

using namespace std::chrono_literals;

// weak_from_this() works only on a store owned by a shared_ptr, so stores are made here.
std::shared_ptr<InsightsStore> InsightsStore::create(MainLoop& loop, std::string socketPath, Request request) {
  return std::make_shared<InsightsStore>(loop, std::move(socketPath), std::move(request));
}

InsightsStore::InsightsStore(MainLoop& loop, std::string socketPath, Request request)
    : mainLoop_(loop), socketPath_(std::move(socketPath)), request_(std::move(request)) {
  if (!request_) request_ = &CtlClient::request;
}

int InsightsStore::observe(Observer fn) {
  // Ids only grow, so a removed one is not handed out again, and the map's order tells observers
  // in the order they registered.
  observers_[nextObserver_] = std::move(fn);
  return nextObserver_++;
}

void InsightsStore::unobserve(int id) { observers_.erase(id); }

void InsightsStore::assign(State next) {
  // A copy: an observer may unobserve itself or others.
  auto observers = observers_;
  // An observer removed during this round is skipped; one added during it is first told at the
  // next assignment.
  for (auto& [id, fn] : observers)
    if (observers_.count(id)) fn(next);
  state_ = std::move(next);
}

InsightsStore::State InsightsStore::parse(const std::optional<std::string>& reply) {
  if (!reply) return State::of(Kind::offline);
  if (*reply == "unknown") return State::of(Kind::unsupported);
  if (*reply == "starting") return State::of(Kind::starting);
  if (auto o = OverviewData::decode(*reply)) return State::ok(std::move(*o));
  return State::of(Kind::unsupported);
}

void InsightsStore::refresh(std::function<void()> done) {
  std::weak_ptr<InsightsStore> weak = weak_from_this();
  ++*inFlight_;
  // The worker gets copies of the request and the path, so it does not touch the store, which may
  // be gone by then.
  background(
      mainLoop_, [request = request_, path = socketPath_] { return request("overview", path, 4); },
      [weak, done = std::move(done), inFlight = inFlight_](std::optional<std::string> reply) {
        --*inFlight;
        if (auto self = weak.lock()) self->assign(parse(reply));
        if (done) done();
      });
}

void InsightsStore::startWatching() {
  ++watchers_;
  if (loop_) return;
  loop_ = std::make_shared<Loop>();
  pass(loop_);
}

void InsightsStore::stopWatching() {
  if (watchers_ > 1) {
    --watchers_;
    return;
  }
  // Also reached with no watcher, so an unmatched stop leaves 0, not -1.
  watchers_ = 0;
  if (loop_) {
    loop_->cancelled = true;
    mainLoop_.cancel(loop_->timer);  // a cancel ends the pause at once
    loop_->timer = 0;
    loop_.reset();
  }
}

void InsightsStore::pass(const std::shared_ptr<Loop>& l) {
  if (l->cancelled) return;
  std::weak_ptr<InsightsStore> weak = weak_from_this();
  refresh([weak, l] {
    auto self = weak.lock();
    // The reply was assigned even when the loop was stopped meanwhile; no further pass.
    if (!self || l->cancelled) return;
    // This is the state the reply just set, as refresh() runs its callback after assign().
    const State& s = self->state_;
    const bool fast = s.kind == Kind::starting ||
                      (s.kind == Kind::ok && s.overview->accountsAt.value_or(0) == 0);
    l->timer = self->mainLoop_.after(fast ? 3s : 20s, [weak, l] {
      // The timer has fired, so a later stop must not cancel its spent id.
      l->timer = 0;
      if (auto again = weak.lock()) again->pass(l);
    });
  });
}

void InsightsStore::send(std::string line, double timeout) {
  std::weak_ptr<InsightsStore> weak = weak_from_this();
  ++*inFlight_;
  background(
      mainLoop_, [request = request_, path = socketPath_, line = std::move(line), timeout] {
        (void)request(line, path, timeout);
      },
      [weak, inFlight = inFlight_] {
        --*inFlight;
        // The reply itself is dropped: the refresh shows whether the call took effect, also when
        // it failed.
        if (auto self = weak.lock()) self->refresh();
      });
}

void InsightsStore::setAutoSwitch(bool on) {
  if (state_.kind != Kind::ok || !state_.overview->autoSwitch) return;
  OverviewData copy = *state_.overview;
  copy.autoSwitch = on;
  assign(State::ok(std::move(copy)));
  send(autoSwitchCall(on), 5);
}

void InsightsStore::setAutoRestoreModel(bool on) {
  if (state_.kind != Kind::ok || !state_.overview->autoRestoreModel) return;
  OverviewData copy = *state_.overview;
  copy.autoRestoreModel = on;
  assign(State::ok(std::move(copy)));
  send(autoRestoreModelCall(on), 5);
}

void InsightsStore::setRestoreTarget(const std::string& platform, const std::string& model) {
  if (state_.kind != Kind::ok || !state_.overview->restoreTargets) return;
  OverviewData copy = *state_.overview;
  RestoreTargetData* found = nullptr;
  for (auto& t : *copy.restoreTargets)
    if (t.platform == platform) {
      found = &t;
      break;
    }
  // Only the first entry for the platform counts; if its mode is not "session", nothing is shown
  // or sent.
  if (!found || found->mode != "session") return;
  found->target = model;
  assign(State::ok(std::move(copy)));
  send(restoreTargetCall(platform, model), 8);
}

namespace {

// Nothing is escaped here, so `type` must be plain text.
std::string flagCall(const char* type, bool on) {
  return std::string("call {\"type\":\"") + type + "\",\"reqId\":\"" + newRequestId() + "\",\"enabled\":" +
         (on ? "true" : "false") + "}";
}

}  // namespace

std::string InsightsStore::autoSwitchCall(bool on) { return flagCall("setAutoSwitch", on); }
std::string InsightsStore::autoRestoreModelCall(bool on) { return flagCall("setAutoRestoreModel", on); }

std::string InsightsStore::restoreTargetCall(const std::string& platform, const std::string& model) {
  std::string body;
  zvt::base::JsonWriter w(body);
  // Keys in sorted order.
  w.begin_object();
  w.field("engine", platform);
  w.field("model", model);
  w.field("reqId", newRequestId());
  w.field("type", "setAutoRestoreTarget");
  w.end_object();
  return "call " + body;
}

}  // namespace orvane
