#include <gtest/gtest.h>

#include <thread>

#include "server/transport/labels.hpp"
#include "server/transport/secure_conn.hpp"
#include "server/transport/test_util.hpp"
#include "testing/testclient/client_handshake.hpp"

namespace zvt::transport {
namespace {

using test::hex;
using test::unhex;
using testing::clientHandshakeOn;
using testing::ClientHandshakeOptions;
using testing::memChannelPair;

const std::string kAlicePriv = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const std::string kBobPriv = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const std::string kKey = "q8H3vR2mX7cN1pL5tK9wZ4yB6dF0gJ2s";

// Remembers the size of every message written through it.
class Recording final : public msgChannel {
 public:
  explicit Recording(std::shared_ptr<msgChannel> c) : c_(std::move(c)) {}
  base::Status CloseMsg() override { return c_->CloseMsg(); }
  base::Status PingMsg(const base::Context& ctx) override { return c_->PingMsg(ctx); }
  base::Result<std::string> ReadMsg(const base::Context& ctx) override { return c_->ReadMsg(ctx); }
  base::Status WriteMsg(const base::Context& ctx, std::string_view m) override {
    sizes.push_back(m.size());
    return c_->WriteMsg(ctx, m);
  }
  std::vector<size_t> sizes;

 private:
  std::shared_ptr<msgChannel> c_;
};

// Takes every write at once whatever the context, as a socket's send buffer takes a small
// hello: the deadline can then only end the wait for the client, never the hello itself.
class Buffered final : public msgChannel {
 public:
  explicit Buffered(std::shared_ptr<msgChannel> c) : c_(std::move(c)) {}
  base::Status CloseMsg() override { return c_->CloseMsg(); }
  base::Status PingMsg(const base::Context& ctx) override { return c_->PingMsg(ctx); }
  base::Result<std::string> ReadMsg(const base::Context& ctx) override { return c_->ReadMsg(ctx); }
  base::Status WriteMsg(const base::Context&, std::string_view m) override {
    return c_->WriteMsg(base::Context::Background(), m);
  }

 private:
  std::shared_ptr<msgChannel> c_;
};

ClientHandshakeOptions withPriv(std::string k) {
  ClientHandshakeOptions o;
  o.private_key = std::move(k);
  return o;
}
ClientHandshakeOptions withPub(std::string p) {
  ClientHandshakeOptions o;
  o.pubkey_override = std::move(p);
  return o;
}
ClientHandshakeOptions withMarker(std::string m) {
  ClientHandshakeOptions o;
  o.marker_override = std::move(m);
  return o;
}

struct Outcome {
  base::Result<std::unique_ptr<secureConn>> server = base::Failf("not run");
  base::Result<testing::ClientHandshakeResult> client = base::Failf("not run");
  std::vector<size_t> server_sizes, client_sizes;
  std::shared_ptr<msgChannel> client_ch;
};

Outcome runHandshake(std::string_view server_key, std::string_view client_key, ClientHandshakeOptions copts = {},
                     HandshakeOptions sopts = {}) {
  auto [a, b] = memChannelPair();
  auto srv = std::make_shared<Recording>(a);
  auto cli = std::make_shared<Recording>(b);
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(10));
  Outcome out;
  std::thread t([&] { out.client = clientHandshakeOn(ctx, *cli, client_key, copts); });
  out.server = serverHandshakeOn(ctx, srv, server_key, sopts);
  // A failed server end closes the channel, as the callers do, so the client stops waiting.
  if (!out.server) (void)a->CloseMsg();
  t.join();
  cancel();
  out.server_sizes = srv->sizes;
  out.client_sizes = cli->sizes;
  out.client_ch = b;
  return out;
}

TEST(Handshake, FixedKeysGiveTheSameKeysAndFramesOnBothSides) {
  HandshakeOptions sopts{[] { return X25519Key::FromPrivate(kAlicePriv); }};
  ClientHandshakeOptions copts = withPriv(kBobPriv);
  Outcome o = runHandshake(kKey, kKey, copts, sopts);
  ASSERT_TRUE(o.server) << o.server.error().message();
  ASSERT_TRUE(o.client) << o.client.error().message();

  // Computed independently of this code from the RFC 7748 pair and the pairing key.
  EXPECT_EQ(hex(o.client->keys.s2c), "8509f7064e942342eb95c58190d2de4471c5bd046d156d10e87668e4b53c77d4");
  EXPECT_EQ(hex(o.client->keys.c2s), "8a07ddd8e1f31730e9d438f6aedad99eb11f0c4d34ea0a53b9025fb8650f6ede");
  EXPECT_EQ(hex(o.client->server_marker_frame), "0c673f33ef29fb6496f2c2c06b432242e8d383b61fe5c86e034e");

  // Messages are 32, 32, 26 and 26 bytes.
  EXPECT_EQ(o.server_sizes, (std::vector<size_t>{32, 26}));
  EXPECT_EQ(o.client_sizes, (std::vector<size_t>{32, 26}));
  EXPECT_EQ((*o.server)->sent(), 1u);
  EXPECT_EQ((*o.server)->received(), 1u);

  // The first frame after the handshake uses counter 1.
  auto ctx = base::Context::Background();
  ASSERT_TRUE((*o.server)->writeRaw(ctx, R"({"type":"pong"})"));
  auto frame = o.client_ch->ReadMsg(ctx).value();
  EXPECT_EQ(hex(frame), "dc9026bf18f3f1c2a51c8e9696d7d6f3323ce497fdcf61bc3f3f95a1e62389");
  EXPECT_EQ(o.client->sealer->Open(frame).value(), R"({"type":"pong"})");
}

TEST(Handshake, Failures) {
  struct Case {
    const char* name;
    std::string client_key;
    ClientHandshakeOptions opts;
    std::string want;
  };
  const Case cases[] = {
      {"31-byte client key", kKey, withPub(std::string(31, 'p')), "bad client pubkey"},
      {"33-byte client key", kKey, withPub(std::string(33, 'p')), "bad client pubkey"},
      {"low-order client key", kKey, withPub(std::string(32, '\0')),
       "x25519: bad remote public key: low order point"},
      {"wrong pairing key", "another-key", {}, "client auth failed (wrong key or MITM)"},
      {"empty pairing key", "", {}, "client auth failed (wrong key or MITM)"},
      {"11-byte marker", kKey, withMarker(std::string(kMarker) + "!"), "client auth marker mismatch"},
      {"other 10 bytes", kKey, withMarker("zvt-sealeD"), "client auth marker mismatch"},
      {"empty marker", kKey, withMarker(""), "client auth marker mismatch"},
  };
  for (const auto& c : cases) {
    Outcome o = runHandshake(kKey, c.client_key, c.opts);
    ASSERT_FALSE(o.server) << c.name;
    EXPECT_EQ(o.server.error().message(), c.want) << c.name;
    if (c.want == "bad client pubkey") {
      // Nothing follows the server's public key.
      EXPECT_EQ(o.server_sizes, std::vector<size_t>{32}) << c.name;
    }
  }
}

TEST(Handshake, ContextBoundsTheExchange) {
  auto [a, b] = memChannelPair();
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::milliseconds(50));
  // The deadline may pass before the hello is written on a loaded machine; the hello still
  // goes out and the wait for the client's key ends with it.
  auto r = serverHandshakeOn(ctx, std::make_shared<Buffered>(a), kKey);  // the client never answers
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(b->ReadMsg(base::Context::Background()).value().size(), 32u);
}

TEST(SecureConn, RequestsAndFramesAfterTheHandshake) {
  auto [a, b] = memChannelPair();
  auto ctx = base::Context::Background();
  base::Result<testing::ClientHandshakeResult> client = base::Failf("not run");
  std::thread t([&, b = b] { client = clientHandshakeOn(ctx, *b, kKey); });
  auto server = serverHandshakeOn(ctx, a, kKey);
  t.join();
  ASSERT_TRUE(server && client);
  auto& sc = **server;
  auto& cs = *client->sealer;

  // Frame 1 of the client: a request; the server decodes it into a fresh Inbound.
  std::string req1 = cs.Seal(R"({"type":"ping","reqId":"a"})");
  ASSERT_TRUE(b->WriteMsg(ctx, req1));
  auto in = sc.Read(ctx);
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->type, "ping");
  EXPECT_EQ(in->reqId, "a");

  // Frame 1 of the server: an Outbound as JSON.
  protocol::Outbound pong;
  pong.type = "pong";
  ASSERT_TRUE(sc.Write(ctx, pong));
  auto msg = b->ReadMsg(ctx).value();
  EXPECT_EQ(cs.Open(msg).value(), R"({"type":"pong"})");

  // A frame that opens but is not JSON for an Inbound is the read's error.
  ASSERT_TRUE(b->WriteMsg(ctx, cs.Seal("not json")));
  EXPECT_FALSE(sc.Read(ctx));

  // Replaying an earlier frame fails and the counter stays: the stream cannot resync.
  ASSERT_TRUE(b->WriteMsg(ctx, req1));
  auto replay = sc.Read(ctx);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().message(), "cipher: message authentication failed");
  EXPECT_EQ(sc.received(), 3u);
}

}  // namespace
}  // namespace zvt::transport
