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
  return ch;
}

base::Status DCChannel::WriteMsg(const base::Context&, std::string_view msg) {
  if (isClosed()) return base::Failf("data channel closed");
  return dc->Send(msg);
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

base::Status DCChannel::PingMsg(const base::Context&) {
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
