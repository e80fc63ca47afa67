// A client connection fed by a test: requests are queued for the session to read, the frames
// it writes are recorded, and writing can be held to stand for a slow client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/protocol/frames.hpp"
#include "server/transport/conn.hpp"

namespace zvt::testing {

class QueueConn : public transport::Conn {
 public:
  using Inbound = protocol::Inbound;
  using Outbound = protocol::Outbound;
  static constexpr std::chrono::seconds kWait{20};

  QueueConn() = default;
  // With `takesAhead`, the connection also takes frames without waiting, as a WebSocket with
  // room in its outgoing queue does: while not held, TryWriteText records the frame at once;
  // while held, it is full. Its pings then answer at once, without waiting, too.
  explicit QueueConn(bool takesAhead) : takesAhead_(takesAhead) {}

  void push(base::Result<Inbound> in) {
    std::lock_guard lk(mu_);
    reads_.push_back(std::move(in));
    cv_.notify_all();
  }
  // A request of this type, for this window.
  void pushType(std::string type, std::string win = "") {
    Inbound in;
    in.type = std::move(type);
    in.windowId = std::move(win);
    push(in);
  }
  // While held, writes wait (until released or their context ends).
  void hold(bool h) {
    std::lock_guard lk(mu_);
    held_ = h;
    cv_.notify_all();
  }

  std::vector<Outbound> written() {
    std::lock_guard lk(mu_);
    return written_;
  }
  // All written frames, once n were written (or the wait is over).
  std::vector<Outbound> waitWritten(size_t n, std::chrono::milliseconds wait = kWait) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, wait, [&] { return written_.size() >= n; });
    return written_;
  }
  // The written frames that pick takes, once n of them were written (or the wait is over).
  std::vector<Outbound> waitFor(const std::function<bool(const Outbound&)>& pick, size_t n,
                                std::chrono::milliseconds wait = kWait) {
    std::unique_lock lk(mu_);
    std::vector<Outbound> out;
    cv_.wait_for(lk, wait, [&] {
      out.clear();
      for (const auto& f : written_)
        if (pick(f)) out.push_back(f);
      return out.size() >= n;
    });
    return out;
  }
  std::vector<Outbound> waitType(const std::string& type, size_t n, std::chrono::milliseconds wait = kWait) {
    return waitFor([&](const Outbound& f) { return f.type == type; }, n, wait);
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  base::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return base::Ok();
  }
  base::Status Ping(const base::Context&) override {
    if (pingOK) return base::Ok();
    return base::Failf("no pong");
  }
  base::Result<Inbound> Read(const base::Context& ctx) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, ctx.stop_token(), [&] { return !reads_.empty(); });
    if (reads_.empty()) return base::Fail(ctx.err());
    auto r = std::move(reads_.front());
    reads_.pop_front();
    return r;
  }
  base::Status Write(const base::Context& ctx, const Outbound& f) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, ctx.stop_token(), [&] { return !held_; });
    if (held_) return base::Fail(ctx.err());
    written_.push_back(f);
    cv_.notify_all();
    return base::Ok();
  }

  base::Result<transport::Handed> TryWriteText(const Outbound& f, std::string_view) override {
    if (!takesAhead_) return transport::Handed::kUnsupported;
    std::lock_guard lk(mu_);
    if (held_) return transport::Handed::kFull;
    written_.push_back(f);
    cv_.notify_all();
    return transport::Handed::kTaken;
  }
  bool PingsAsync() const override { return takesAhead_; }
  void PingAsync(std::function<void(base::Status)> done) override {
    done(pingOK ? base::Ok() : base::Failf("no pong"));
  }

  // What Ping answers.
  std::atomic<bool> pingOK{true};

 private:
  const bool takesAhead_ = false;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<base::Result<Inbound>> reads_;
  std::vector<Outbound> written_;
  bool held_ = false;
  bool closed_ = false;
};

}  // namespace zvt::testing
