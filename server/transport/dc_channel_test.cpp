/*
 * Drives a DCChannel through a fake data channel: the test plays the network by delivering
 * messages, setting how many bytes count as buffered and firing open, close and low-buffer events,
 * then looks at what was sent and how often the fake was closed. The first tests cover reading,
 * pinging and closing, the next ones the limit on buffered writes. The last two join two fakes and
 * run the key handshake between a client thread and ServeDataChannel. Blocking calls run under a
 * context with a deadline, so a lost wakeup shows up as a failed check instead of a hang.
 */
#include "server/transport/dc_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "server/transport/fake_datachannel.hpp"
#include "testing/testclient/client_handshake.hpp"

namespace zvt::transport {
namespace {

using test::FakeDataChannel;
using namespace std::chrono_literals;

// The server side of both handshake tests uses this key; the failing one gives its client a
// different key.
const std::string kKey = "q8H3vR2mX7cN1pL5tK9wZ4yB6dF0gJ2s";

// Hands the cancel function back through `keep`, overwriting what was there, so a test that reuses
// the variable calls the old one first.
base::Context shortCtx(base::CancelFunc& keep, std::chrono::milliseconds d = 5s) {
  auto [ctx, cancel] = base::Context::Background().with_timeout(d);
  keep = cancel;
  return ctx;
}

TEST(DCChannel, DeliversInOrderAndWritesBinary) {
  auto dc = std::make_shared<FakeDataChannel>();
  auto ch = NewDCChannel(dc);
  dc->deliver("one", false);  // text and binary are taken alike
  dc->deliver("two", true);
  base::CancelFunc c;
  auto ctx = shortCtx(c);
  EXPECT_EQ(*ch->ReadMsg(ctx), "one");
  EXPECT_EQ(*ch->ReadMsg(ctx), "two");
  ASSERT_TRUE(ch->WriteMsg(ctx, "out"));
  // Fatal on a mismatch, because the next line indexes the first entry.
  ASSERT_EQ(dc->sent().size(), 1u);
  EXPECT_TRUE(dc->sent()[0].binary);
  c();
}

TEST(DCChannel, The257thQueuedMessageEndsTheChannel) {
  auto dc = std::make_shared<FakeDataChannel>();
  auto ch = NewDCChannel(dc);
  // Nobody reads here, so messages 0 to 255 pile up and fill the queue exactly; the channel is
  // still open at 256 unread.
  for (int i = 0; i < 256; ++i) dc->deliver(std::to_string(i));
  EXPECT_FALSE(ch->isClosed());
  dc->deliver("256");
  EXPECT_TRUE(ch->isClosed());
  base::CancelFunc c;
  auto ctx = shortCtx(c);
  // The 256 messages already queued are not handed out any more: the first read after the overflow
  // reports the closed channel.
  auto r = ch->ReadMsg(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "data channel closed");
  EXPECT_EQ(ch->WriteMsg(ctx, "x").error().message(), "data channel closed");
  EXPECT_EQ(ch->PingMsg(ctx).error().message(), "data channel closed");
  EXPECT_TRUE(dc->sent().empty());
  c();
}

// Not yet open and already closed give different errors, so a caller can tell a channel that may
// still come up from one that is finished.
TEST(DCChannel, PingFollowsTheChannelState) {
  auto dc = std::make_shared<FakeDataChannel>("ctrl", DataChannel::State::kConnecting);
  auto ch = NewDCChannel(dc);
  base::CancelFunc c;
  auto ctx = shortCtx(c);
  EXPECT_EQ(ch->PingMsg(ctx).error().message(), "data channel not open");
  dc->fireOpen();
  EXPECT_TRUE(ch->PingMsg(ctx));
  dc->fireClose();
  EXPECT_EQ(ch->PingMsg(ctx).error().message(), "data channel closed");
  c();
}

TEST(DCChannel, ReadEndsWithItsContextOrTheChannel) {
  auto dc = std::make_shared<FakeDataChannel>();
  auto ch = NewDCChannel(dc);
  base::CancelFunc c;
  auto ctx = shortCtx(c, 50ms);
  auto r = ch->ReadMsg(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded));
  c();

  auto ctx2 = shortCtx(c);
  std::thread t([&] {
    // Gives the read below time to block first, so that the close has to wake it; its own deadline
    // of 5 s is far off.
    std::this_thread::sleep_for(20ms);
    dc->fireClose();
  });
  EXPECT_EQ(ch->ReadMsg(ctx2).error().message(), "data channel closed");
  t.join();
  c();
  // CloseMsg ends it for good and closes the stack's channel.
  auto dc2 = std::make_shared<FakeDataChannel>();
  auto ch2 = NewDCChannel(dc2);
  EXPECT_TRUE(ch2->CloseMsg());
  EXPECT_EQ(dc2->closes(), 1);
  EXPECT_TRUE(ch2->isClosed());
}

// Writes go on while the stack holds less than the write-ahead (or nothing, whatever the
// size), and wait past it.
TEST(DCChannel, WritesGoOnUnderTheWriteAhead) {
  auto dc = std::make_shared<FakeDataChannel>();
  auto ch = NewDCChannel(dc);
  EXPECT_EQ(dc->threshold(), kDCWriteAhead / 2);
  base::CancelFunc c;
  auto ctx = shortCtx(c);
  ASSERT_TRUE(ch->WriteMsg(ctx, std::string(2 * kDCWriteAhead, 'x'))) << "an empty buffer takes any message";
  // The limit is inclusive: 10 bytes on top of kDCWriteAhead - 10 make exactly kDCWriteAhead and
  // go out.
  dc->setBuffered(kDCWriteAhead - 10);
  ASSERT_TRUE(ch->WriteMsg(ctx, std::string(10, 'y')));
  EXPECT_EQ(dc->sent().size(), 2u);
  c();
  auto quick = shortCtx(c, 50ms);
  // One byte more would make kDCWriteAhead + 1, so this write waits until its 50 ms run out and
  // nothing is sent.
  EXPECT_FALSE(ch->WriteMsg(quick, std::string(11, 'z')));
  EXPECT_EQ(dc->sent().size(), 2u);
  c();
}

// A writer waiting on a full stack goes on once the stack reports it drained.
TEST(DCChannel, AWaitingWriteGoesOnWhenTheStackDrains) {
  auto dc = std::make_shared<FakeDataChannel>();
  auto ch = NewDCChannel(dc);
  dc->setBuffered(kDCWriteAhead);
  base::CancelFunc c;
  auto ctx = shortCtx(c);
  // Atomic because it is read while the writer still runs; `st` is a plain value and is read only
  // after the join.
  std::atomic<bool> done{false};
  base::Status st;
  std::thread w([&] {
    st = ch->WriteMsg(ctx, "frame");
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done) << "the write waits while the stack is full";
  EXPECT_TRUE(dc->sent().empty());
  // Lowered before the event fires, so the woken writer finds room: a quarter of the write-ahead
  // is below the threshold of half.
  dc->setBuffered(kDCWriteAhead / 4);
  dc->fireLow();
  w.join();
  EXPECT_TRUE(st) << st.error().message();
  ASSERT_EQ(dc->sent().size(), 1u);
  EXPECT_EQ(dc->sent()[0].data, "frame");
  EXPECT_FALSE(ch->isClosed());
  c();
}

// A client that stops reading: the write waits out its context, which ends the channel as
// it ends a WebSocket; reads and later writes fail at once.
TEST(DCChannel, AClientThatStopsReadingIsCutOff) {
  auto dc = std::make_shared<FakeDataChannel>();
  auto ch = NewDCChannel(dc);
  dc->setBuffered(kDCWriteAhead + 1);
  base::CancelFunc c;
  auto wctx = shortCtx(c, 200ms);
  auto st = ch->WriteMsg(wctx, "frame");
  c();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(base::ErrDeadlineExceeded)) << st.error().message();
  EXPECT_TRUE(ch->isClosed());
  EXPECT_EQ(dc->closes(), 1);
  EXPECT_TRUE(dc->sent().empty());
  // A fresh context, so that the errors below can only come from the ended channel and not from
  // the expired deadline.
  auto ctx = shortCtx(c);
  EXPECT_EQ(ch->WriteMsg(ctx, "after").error().message(), "data channel closed");
  EXPECT_EQ(ch->ReadMsg(ctx).error().message(), "data channel closed");
  c();
}

// Without waiting: taken while the stack holds less than the write-ahead, refused without
// making the message once it holds more, an error once the channel has ended.
TEST(DCChannel, TryWriteTakesWhileTheStackHasRoom) {
  struct Case {
    // With the 10-byte message offered below, kDCWriteAhead - 10 just fits, while kDCWriteAhead -
    // 9 would end one byte over and is refused.
    uint64_t buffered;
    bool closed;
    std::optional<Handed> want;  // none: an error
  };
  const Case cases[] = {
      {0, false, Handed::kTaken},
      {kDCWriteAhead - 10, false, Handed::kTaken},
      {kDCWriteAhead - 9, false, Handed::kFull},
      {0, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto dc = std::make_shared<FakeDataChannel>();
    auto ch = NewDCChannel(dc);
    dc->setBuffered(c.buffered);
    if (c.closed) (void)ch->CloseMsg();
    // Counts calls of the message maker: one when the message is taken, none when it is refused or
    // the channel has ended.
    int made = 0;
    auto r = ch->TryWriteMsg(10, [&] {
      ++made;
      return std::string(10, 'm');
    });
    SCOPED_TRACE(c.buffered);
    if (!c.want) {
      EXPECT_FALSE(r);
      EXPECT_EQ(made, 0);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, *c.want);
    EXPECT_EQ(made, *c.want == Handed::kTaken ? 1 : 0);
    EXPECT_EQ(dc->sent().size(), static_cast<size_t>(made));
  }
}

// A client on the far end of a joined pair of fakes.
struct Far {
  // The server end stays a bare data channel because ServeDataChannel takes it in that form; only
  // the client end is wrapped here.
  std::shared_ptr<FakeDataChannel> server = std::make_shared<FakeDataChannel>();
  std::shared_ptr<FakeDataChannel> client = std::make_shared<FakeDataChannel>();
  std::shared_ptr<DCChannel> clientCh;
  Far() {
    FakeDataChannel::join(server, client);
    clientCh = NewDCChannel(client);
  }
};

TEST(ServeDataChannel, RunsTheHandlerOverTheSealedChannel) {
  Far f;
  base::CancelFunc c;
  auto ctx = shortCtx(c);
  std::string got;
  // The client needs its own thread, since the handshake takes both ends at once and
  // ServeDataChannel occupies this one. A failed ASSERT in the lambda leaves only the lambda, not
  // the test.
  std::thread cli([&] {
    auto hs = testing::clientHandshakeOn(ctx, *f.clientCh, kKey);
    ASSERT_TRUE(hs) << hs.error().message();
    ASSERT_TRUE(f.clientCh->WriteMsg(ctx, hs->sealer->Seal(R"({"type":"ping"})")));
  });
  bool called = false;
  ServeDataChannel(ctx, f.server, kKey, [&](const base::Context& hctx, std::shared_ptr<Conn> conn) {
    called = true;
    auto in = conn->Read(hctx);
    ASSERT_TRUE(in) << in.error().message();
    // Seeing the type here shows that the client's sealed frame was opened and parsed before the
    // handler got it.
    got = in->type;
  });
  cli.join();
  EXPECT_TRUE(called);
  EXPECT_EQ(got, "ping");
  c();
}

TEST(ServeDataChannel, AFailedHandshakeClosesTheChannel) {
  Far f;
  base::CancelFunc c;
  auto ctx = shortCtx(c);
  // The client's own result is dropped; the test judges the outcome by the server end, which must
  // close once without calling the handler.
  std::thread cli([&] { (void)testing::clientHandshakeOn(ctx, *f.clientCh, "the wrong key"); });
  bool called = false;
  ServeDataChannel(ctx, f.server, kKey, [&](const base::Context&, std::shared_ptr<Conn>) { called = true; });
  cli.join();
  EXPECT_FALSE(called);
  EXPECT_EQ(f.server->closes(), 1);
  c();
}

}  // namespace
}  // namespace zvt::transport
