// A desktop backend for tests: lists H.264, refuses every capture as busy and remembers the
// owners a late "bye" asked it to release.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "server/rtc/desktop.hpp"

namespace zvt::rtc::test {

class FakeDesktop : public Desktop {
 public:
  std::vector<std::string> Codecs() override { return {"h264"}; }
  void ForceKeyframe() override {}
  void HandleInput(std::string_view) override {}
  void OnBandwidth(int64_t) override {}
  void OnInputOpen(std::function<base::Status(std::string_view)>) override {}
  void OnLoss(double) override {}
  void OnPath(const std::string&) override {}
  void Prepare(const std::string&, bool) override {}
  bool ReleaseIfOwner(const std::string& owner) override {
    std::lock_guard lk(mu);
    released.push_back(owner);
    return true;
  }
  void StartAudio(Sink) override {}
  base::Result<StopFn> StartCapture(const std::string&, Sink) override { return base::Failf("busy"); }

  std::mutex mu;
  std::vector<std::string> released;  // guarded by mu
};

}  // namespace zvt::rtc::test
