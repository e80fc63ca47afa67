// A VM manager for the lead's VM tools: a test sets the state and the answers; it records
// each call, the key flag of every snapshot, and keeps the phase and region moving the way
// the real manager does when a call is accepted.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/window/lead/app.hpp"

namespace zvt::testing {

class FakeVM : public window::AppVM {
 public:
  struct RegionCall {
    std::string country, timezone;
    std::optional<protocol::ProxyRoute> route;
    bool operator==(const RegionCall&) const = default;
  };

  explicit FakeVM(std::string phase = "stopped") {
    state.supported = true;
    state.phase = std::move(phase);
    state.addr = "127.0.0.1:7999";
    state.key = "vm-secret-key";
  }

  bool supported() override {
    std::lock_guard l(mu);
    return supportedFlag;
  }
  std::pair<protocol::VMState, std::optional<vm::Problem>> snapshot(bool withKey) override {
    std::lock_guard l(mu);
    keyFlags.push_back(withKey);
    protocol::VMState s = state;
    if (!withKey) s.addr.clear(), s.key.clear();
    return {s, problem};
  }
  vm::OpResult start() override { return act("start", startResult, "starting"); }
  vm::OpResult stop() override { return act("stop", stopResult, "stopping"); }
  vm::OpResult restart() override {
    std::lock_guard l(mu);
    return actLocked("restart", restartResult, state.phase == "stopped" ? "starting" : "stopping");
  }
  vm::OpResult setRegion(const std::string& country, const std::string& timezone,
                         const std::optional<protocol::ProxyRoute>& route) override {
    std::lock_guard l(mu);
    calls.push_back("setRegion");
    regions.push_back({country, timezone, route});
    if (!regionResult) return regionResult;
    protocol::VMRegion r{country, timezone.empty() ? firstZone(country) : timezone, route};
    if (route) state.regionRoutes[country] = *route;
    state.region = r;
    return {};
  }

  // What a test sets.
  std::mutex mu;
  bool supportedFlag = true;
  protocol::VMState state;
  std::optional<vm::Problem> problem;
  vm::OpResult startResult, stopResult, restartResult, regionResult;
  // What the tools asked.
  std::vector<bool> keyFlags;
  std::vector<std::string> calls;
  std::vector<RegionCall> regions;

 private:
  vm::OpResult act(const std::string& name, const vm::OpResult& r, const std::string& next) {
    std::lock_guard l(mu);
    return actLocked(name, r, next);
  }
  vm::OpResult actLocked(const std::string& name, const vm::OpResult& r, const std::string& next) {
    calls.push_back(name);
    if (r) state.phase = next;
    return r;
  }
  std::string firstZone(const std::string& country) const {
    for (const auto& k : state.countries)
      if (k.code == country && k.zones && !k.zones->empty()) return k.zones->front();
    return "";
  }
};

}  // namespace zvt::testing
