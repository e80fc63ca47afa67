#include "server/transport/dc_channel.hpp"

#include "server/transport/secure_conn.hpp"

namespace zvt::transport {

void DCChannel::State::raise() {
  {
    std::lock_guard lk(mu);
    closed = true;
  }
  cv.notify_all();
}

bool DCChannel::isClosed() const {
  std::lock_guard lk(st->mu);
  return st->closed;
}

std::shared_ptr<DCChannel> NewDCChannel(std::shared_ptr<DataChannel> dc) {
  std::shared_ptr<DCChannel> ch(new DCChannel(dc));
  auto st = ch->st;
  dc->OnMessage([st](std::string data, bool) {
    {
      std::lock_guard lk(st->mu);
      if (st->closed) return;
      if (st->q.size() >= kDCQueue) {
        // A reader that falls this far behind has lost the stream; the channel ends.
        st->closed = true;
      } else {
        st->q.push_back(std::move(data));
      }
    }
    st->cv.notify_all();
  });
  dc->OnClose([st] { st->raise(); });
  dc->OnError([st] { st->raise(); });
  dc->SetBufferedAmountLowThreshold(kDCWriteAhead / 2);
  dc->OnBufferedAmountLow([st] {
    {
      std::lock_guard lk(st->mu);
      ++st->lows;
    }
    st->cv.notify_all();
  });
  return ch;
}

base::Status DCChannel::WriteMsg(const base::Context& ctx, std::string_view msg) {
  // The stack buffers whatever it is given, so a client that stops reading would grow it
  // without end: past the write-ahead the write waits for the stack to drain (its "low"
  // signal, or a look every 50 ms), and one that waits out its context ends the channel.
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lk(st->mu);
      if (st->closed) return base::Failf("data channel closed");
      seen = st->lows;
    }
    if (fits(msg.size())) break;
    if (ctx.done()) {
      (void)CloseMsg();
      return base::Fail(ctx.err());
    }
    std::unique_lock lk(st->mu);
    st->cv.wait_for(lk, ctx.stop_token(), std::chrono::milliseconds(50),
                    [&] { return st->closed || st->lows != seen; });
  }
  return dc->Send(msg);
}

bool DCChannel::fits(size_t size) const {
  // Asked outside mu: the stack takes its own lock, and its signals take mu.
  const uint64_t held = dc->BufferedAmount();
  return held == 0 || held + size <= kDCWriteAhead;
}

base::Result<Handed> DCChannel::TryWriteMsg(size_t size, const std::function<std::string()>& make) {
  if (isClosed()) return base::Failf("data channel closed");
  if (!fits(size)) return Handed::kFull;
  ZVT_TRYV(dc->Send(make()));
  return Handed::kTaken;
}

base::Result<std::string> DCChannel::ReadMsg(const base::Context& ctx) {
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, ctx.stop_token(), [&] { return st->closed || !st->q.empty(); });
  if (st->closed) return base::Failf("data channel closed");
  if (st->q.empty()) return base::Fail(ctx.err());
  std::string m = std::move(st->q.front());
  st->q.pop_front();
  return m;
}

base::Status DCChannel::PingMsg(const base::Context&) { return pingState(); }

base::Status DCChannel::pingState() const {
  if (isClosed()) return base::Failf("data channel closed");
  if (dc->ReadyState() == DataChannel::State::kOpen) return base::Ok();
  return base::Failf("data channel not open");
}

base::Status DCChannel::CloseMsg() {
  st->raise();
  return dc->Close();
}

void ServeDataChannel(const base::Context& ctx, std::shared_ptr<DataChannel> dc, const std::string& key,
                      const Handler& h) {
  auto ch = NewDCChannel(std::move(dc));
  auto [hctx, cancel] = ctx.with_timeout(kDCHandshakeLimit);
  auto sc = serverHandshakeOn(hctx, ch, key);
  cancel();
  if (!sc) {
    (void)ch->CloseMsg();
    return;
  }
  h(ctx, std::shared_ptr<Conn>(std::move(*sc)));
}

}  // namespace zvt::transport
