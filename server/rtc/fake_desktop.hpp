// A desktop backend for tests. By default it lists H.264 and refuses every capture as busy;
// a test may let captures start, and reads back what the peer told it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "server/rtc/desktop.hpp"

namespace zvt::rtc::test {

// Records each call under one mutex, since the peer calls from several threads. Tests lock the
// same `mu` to read the lists, and must release it before calling anything that leads back here,
// as it is not recursive.
class FakeDesktop : public Desktop {
 public:
  std::vector<std::string> Codecs() override {
    std::lock_guard lk(mu);
    return codecs;
  }
  void ForceKeyframe() override {
    std::lock_guard lk(mu);
    ++keyframes;
  }
  void HandleInput(const std::shared_ptr<InputChannel>& ch, std::string_view m) override {
    std::lock_guard lk(mu);
    // A null channel is recorded with an empty peer name instead of being dereferenced.
    inputs.emplace_back(ch ? ch->peer : "", std::string(m));
  }
  void OnBandwidth(int64_t bps) override {
    std::lock_guard lk(mu);
    bandwidths.push_back(bps);
  }
  void OnInputOpen(std::shared_ptr<InputChannel> ch) override {
    std::lock_guard lk(mu);
    opened.push_back(std::move(ch));
  }
  void OnInputClose(std::shared_ptr<InputChannel> ch) override {
    std::lock_guard lk(mu);
    closed.push_back(std::move(ch));
  }
  void OnLoss(double f) override {
    std::lock_guard lk(mu);
    losses.push_back(f);
  }
  void OnPath(const std::string& p) override {
    std::lock_guard lk(mu);
    paths.push_back(p);
  }
  void Prepare(const std::string& codec, bool audio) override {
    std::lock_guard lk(mu);
    prepared.emplace_back(codec, audio);
  }
  bool ReleaseIfOwner(const std::string& owner) override {
    std::lock_guard lk(mu);
    // Only noted: it claims success for any owner and leaves the sinks in place. Clearing them is
    // left to the stop function.
    released.push_back(owner);
    return true;
  }
  void StartAudio(Sink s) override {
    std::lock_guard lk(mu);
    audioSink = std::move(s);
  }
  base::Result<StopFn> StartCapture(const std::string& owner, Sink s) override {
    std::lock_guard lk(mu);
    // The refusal comes before anything is stored, so `owners` lists granted captures only.
    if (!acceptCapture) return base::Failf("busy");
    owners.push_back(owner);
    videoSink = std::move(s);
    // Holds a bare `this`, so the fake must outlive the function. Each call counts, which lets a
    // test see a second stop, and both sinks are cleared so that a feeder finds nothing to call.
    return StopFn([this] {
      std::lock_guard lk(mu);
      ++stops;
      videoSink = nullptr;
      audioSink = nullptr;
    });
  }

  std::mutex mu;
  // Set by the test.
  std::vector<std::string> codecs{"h264"};
  bool acceptCapture = false;
  // What the peer did; guarded by mu.
  std::vector<std::string> released, owners, paths;
  std::vector<std::pair<std::string, bool>> prepared;
  std::vector<std::pair<std::string, std::string>> inputs;  // (peer, message)
  // Holding the pointers keeps the channel objects alive for as long as the fake.
  std::vector<std::shared_ptr<InputChannel>> opened, closed;
  std::vector<double> losses;
  std::vector<int64_t> bandwidths;
  int keyframes = 0, stops = 0;
  Sink videoSink, audioSink;
};

}  // namespace zvt::rtc::test
