#include "testing/testclient/client_handshake.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "server/transport/labels.hpp"

namespace zvt::testing {

using transport::X25519Key;

base::Result<ClientHandshakeResult> clientHandshakeOn(const base::Context& ctx, transport::msgChannel& ch,
                                                      std::string_view key, const ClientHandshakeOptions& opts) {
  auto eph = ZVT_TRY(opts.private_key.empty() ? X25519Key::Generate() : X25519Key::FromPrivate(opts.private_key));
  auto server_pub = ZVT_TRY(ch.ReadMsg(ctx));
  if (server_pub.size() != transport::kX25519KeySize) return base::Failf("bad server pubkey");
  ZVT_TRYV(ch.WriteMsg(ctx, opts.pubkey_override.value_or(eph.Public())));
  auto shared = ZVT_TRY(eph.Agree(server_pub));
  ClientHandshakeResult res;
  res.server_pub = server_pub;
  res.keys = transport::deriveKeys(shared, key, server_pub, eph.Public());
  auto send = ZVT_TRY(transport::newGCM(res.keys.c2s));
  auto recv = ZVT_TRY(transport::newGCM(res.keys.s2c));
  res.sealer = std::make_unique<ClientSealer>(std::move(send), std::move(recv));

  res.server_marker_frame = ZVT_TRY(ch.ReadMsg(ctx));
  ZVT_TRYV(ch.WriteMsg(ctx, res.sealer->Seal(opts.marker_override.value_or(std::string(transport::kMarker)))));
  auto marker = res.sealer->Open(res.server_marker_frame);
  if (!marker || !transport::constantTimeEqual(*marker, transport::kMarker)) return base::Failf("server auth failed");
  return res;
}

namespace {

struct Pipe {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> q;
  bool closed = false;
};

class MemChannel final : public transport::msgChannel {
 public:
  MemChannel(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  base::Status CloseMsg() override {
    for (auto* p : {in_.get(), out_.get()}) {
      std::lock_guard lk(p->mu);
      p->closed = true;
      p->cv.notify_all();
    }
    return base::Ok();
  }
  base::Status PingMsg(const base::Context&) override {
    std::lock_guard lk(in_->mu);
    if (in_->closed) return base::Failf("channel closed");
    return base::Ok();
  }
  base::Result<std::string> ReadMsg(const base::Context& ctx) override {
    std::unique_lock lk(in_->mu);
    in_->cv.wait(lk, ctx.stop_token(), [&] { return !in_->q.empty() || in_->closed; });
    if (!in_->q.empty()) {
      std::string m = std::move(in_->q.front());
      in_->q.pop_front();
      return m;
    }
    if (in_->closed) return base::Failf("channel closed");
    return base::Fail(ctx.err());
  }
  base::Status WriteMsg(const base::Context& ctx, std::string_view msg) override {
    if (ctx.done()) return base::Fail(ctx.err());
    std::lock_guard lk(out_->mu);
    if (out_->closed) return base::Failf("channel closed");
    out_->q.emplace_back(msg);
    out_->cv.notify_all();
    return base::Ok();
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
};

}  // namespace

std::pair<std::shared_ptr<transport::msgChannel>, std::shared_ptr<transport::msgChannel>> memChannelPair() {
  auto a = std::make_shared<Pipe>();
  auto b = std::make_shared<Pipe>();
  return {std::make_shared<MemChannel>(a, b), std::make_shared<MemChannel>(b, a)};
}

}  // namespace zvt::testing
