// An in-memory data channel for tests: records what is sent, delivers what a test injects,
// and can be joined to a second fake so that each one's sends arrive at the other.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/transport/datachannel.hpp"

namespace zvt::transport::test {

// Stands in for a real data channel in tests, running every callback synchronously on the calling
// thread. One mutex guards the state, counters and handlers; handlers are copied under it and
// called after it is released, so a handler may call back into the channel without deadlock. A
// successful send is recorded first and then delivered to the joined peer, if there is one.
// Low-buffer events come only from an explicit fireLow.
class FakeDataChannel final : public DataChannel, public std::enable_shared_from_this<FakeDataChannel> {
 public:
  struct Sent {
    std::string data;
    bool binary;
  };

  explicit FakeDataChannel(std::string label = "ctrl", State s = State::kOpen) : label_(std::move(label)), state_(s) {}

  std::string Label() const override { return label_; }
  State ReadyState() const override {
    std::lock_guard lk(mu_);
    return state_;
  }
  base::Status Send(std::string_view d) override { return push(std::string(d), true); }
  base::Status SendText(std::string_view t) override { return push(std::string(t), false); }
  uint64_t BufferedAmount() const override {
    std::lock_guard lk(mu_);
    return buffered_;
  }
  void SetBufferedAmountLowThreshold(uint64_t n) override {
    std::lock_guard lk(mu_);
    threshold_ = n;
  }
  base::Status Close() override {
    EventFn fn;
    {
      std::lock_guard lk(mu_);
      // A second Close succeeds silently, so the handler does not run again and closes_ counts
      // only calls that really closed the channel.
      if (state_ == State::kClosed) return base::Ok();
      state_ = State::kClosed;
      fn = onClose_;
      ++closes_;
    }
    if (fn) fn();
    // fireClose on the peer does not call back to its own peer, so closing one side of a pair ends
    // after one step.
    if (auto p = peer_.lock()) p->fireClose();
    return base::Ok();
  }
  void OnMessage(MessageFn fn) override { set(onMessage_, std::move(fn)); }
  void OnOpen(EventFn fn) override { set(onOpen_, std::move(fn)); }
  void OnClose(EventFn fn) override { set(onClose_, std::move(fn)); }
  void OnError(EventFn fn) override { set(onError_, std::move(fn)); }
  void OnBufferedAmountLow(EventFn fn) override { set(onLow_, std::move(fn)); }

  // What the peer of this channel would send.
  void deliver(std::string data, bool binary = true) {
    MessageFn fn;
    {
      std::lock_guard lk(mu_);
      fn = onMessage_;
    }
    if (fn) fn(std::move(data), binary);
  }
  void fireOpen() {
    EventFn fn;
    {
      std::lock_guard lk(mu_);
      state_ = State::kOpen;
      fn = onOpen_;
    }
    if (fn) fn();
  }
  void fireClose() {
    EventFn fn;
    {
      std::lock_guard lk(mu_);
      if (state_ == State::kClosed) return;
      state_ = State::kClosed;
      fn = onClose_;
    }
    if (fn) fn();
  }
  void fireLow() {
    EventFn fn;
    {
      std::lock_guard lk(mu_);
      fn = onLow_;
    }
    if (fn) fn();
  }
  // The state alone, without its event: a stack on its way out that has not told yet.
  void setState(State st) {
    std::lock_guard lk(mu_);
    state_ = st;
  }
  // Changes only the reported amount; it is not compared with the threshold.
  void setBuffered(uint64_t n) {
    std::lock_guard lk(mu_);
    buffered_ = n;
  }
  void failSends(bool f) {
    std::lock_guard lk(mu_);
    failSends_ = f;
  }
  std::vector<Sent> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  uint64_t threshold() const {
    std::lock_guard lk(mu_);
    return threshold_;
  }
  int closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }

  // Call this before other threads use either channel, as the links are written without the lock.
  static void join(const std::shared_ptr<FakeDataChannel>& a, const std::shared_ptr<FakeDataChannel>& b) {
    a->peer_ = b;
    b->peer_ = a;
  }

 private:
  template <class F>
  void set(F& slot, F fn) {
    std::lock_guard lk(mu_);
    slot = std::move(fn);
  }
  base::Status push(std::string d, bool binary) {
    std::shared_ptr<FakeDataChannel> p;
    {
      std::lock_guard lk(mu_);
      // A refused send is neither recorded nor delivered, so sent() lists accepted messages only.
      if (failSends_ || state_ != State::kOpen) return base::Failf("send on a closed channel");
      sent_.push_back({d, binary});
      // The peer is pinned here but called after the lock is released, so its handler can reply
      // through this channel at once.
      p = peer_.lock();
    }
    if (p) p->deliver(std::move(d), binary);
    return base::Ok();
  }

  mutable std::mutex mu_;
  std::string label_;
  State state_;
  uint64_t buffered_ = 0;
  uint64_t threshold_ = 0;
  bool failSends_ = false;
  int closes_ = 0;
  std::vector<Sent> sent_;
  // Weak on both sides, so a joined pair does not keep itself alive. Once the peer is gone, sends
  // still succeed and are recorded.
  std::weak_ptr<FakeDataChannel> peer_;
  MessageFn onMessage_;
  EventFn onOpen_, onClose_, onError_, onLow_;
};

}  // namespace zvt::transport::test
