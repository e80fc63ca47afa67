#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/transport/addr.hpp"
#include "server/transport/both.hpp"
#include "server/transport/conn.hpp"
#include "server/transport/ws_server.hpp"

namespace zvt::transport {
namespace {

TEST(Addr, LoopbackPeersAndHosts) {
  struct Case {
    const char* text;
    bool remote, host;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true, true},
      {"127.9.8.7:1", true, true},
      {"[::1]:80", true, true},
      {"::1", true, true},  // does not split; the whole text parses
      {"[::1]", false, false},  // neither splits nor parses
      {"[::ffff:127.0.0.1]:9", true, true},
      {"localhost:7280", false, true},
      {"localhost", false, true},
      {"LOCALHOST", false, false},  // the name is compared exactly
      {"192.168.1.5:7280", false, false},
      {"128.0.0.1:1", false, false},
      {"[::2]:1", false, false},
      {"example.local:1", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loopbackRemote(c.text), c.remote) << c.text;
    EXPECT_EQ(loopbackHost(c.text), c.host) << c.text;
  }
  EXPECT_EQ(hostOf("10.0.0.1:99"), "10.0.0.1");
  EXPECT_EQ(hostOf("[fe80::1]:99"), "fe80::1");
  EXPECT_EQ(hostOf("nohost"), "nohost");
}

class NopConn final : public Conn {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Status Ping(const base::Context&) override { return base::Ok(); }
  base::Result<protocol::Inbound> Read(const base::Context&) override { return base::Failf("eof"); }
  base::Status Write(const base::Context&, const protocol::Outbound&) override { return base::Ok(); }
};

TEST(ScopeWrap, SharedWindowLocalPageOrPlain) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string remote, host;
    H headers;
    std::string want_scope;
    bool want_local;
  };
  const Case cases[] = {
      {"share tunnel from loopback", "127.0.0.1:4000", "localhost", {{"X-Zvt-Share-Win", "w7"}}, "w7", false},
      {"share header from the LAN", "192.168.1.9:4000", "192.168.1.2:7280", {{"X-Zvt-Share-Win", "w7"}}, "", false},
      {"local page", "127.0.0.1:4000", "localhost:7280", {}, "", true},
      {"local page on ::1", "[::1]:4000", "[::1]:7280", {}, "", true},
      {"empty tunnel header", "127.0.0.1:4000", "localhost", {{"X-Zvt-Tunnel", ""}}, "", false},
      {"empty share header", "127.0.0.1:4000", "localhost", {{"x-zvt-share-win", ""}}, "", true},
      {"LAN host name", "127.0.0.1:4000", "mybox.local:7280", {}, "", false},
      {"LAN peer", "10.0.0.3:4000", "localhost", {}, "", false},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.remote = c.remote;
    r.headers = c.headers;
    r.headers.emplace_back("Host", c.host);
    auto inner = std::make_shared<NopConn>();
    auto got = scopeWrap(r, inner);
    EXPECT_EQ(shareScopeOf(*got), c.want_scope) << c.name;
    EXPECT_EQ(isLocalPage(*got), c.want_local) << c.name;
    EXPECT_EQ(localPage(r), c.want_local) << c.name;
    if (c.want_scope.empty() && !c.want_local) {
      EXPECT_EQ(got, inner) << c.name << ": handed over unwrapped";
    }
  }
}

// A leg that stops when told to or when its context ends, with a chosen result.
class FakeLeg final : public legServer {
 public:
  explicit FakeLeg(base::Status result, bool wait_for_ctx, const std::atomic<bool>* after = nullptr)
      : result_(std::move(result)), wait_(wait_for_ctx), after_(after) {}
  base::Status Serve(const base::Context& ctx, Handler) override {
    if (wait_) ctx.wait();
    // Stops only once another leg has, so the order of the two stops is fixed.
    while (after_ && !after_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (after_) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its result is queued by then
    stopped = true;
    return result_;
  }
  std::atomic<bool> stopped{false};

 private:
  base::Status result_;
  bool wait_;
  const std::atomic<bool>* after_;
};

TEST(Both, LegsStopInTurn) {
  auto bg = base::Context::Background();
  {
    // The direct port is taken: a fatal start-up error, only after the relay leg stopped.
    auto direct = std::make_shared<FakeLeg>(
        base::Fail(base::Error(ErrAddrInUse, "listen tcp :7280: bind: address already in use")), false);
    auto relay = std::make_shared<FakeLeg>(base::Ok(), true);
    auto err = Both(direct, relay).Serve(bg, nullptr);
    ASSERT_FALSE(err);
    EXPECT_TRUE(relay->stopped);
    EXPECT_TRUE(err.error().is(ErrAddrInUse));
    EXPECT_TRUE(err.error().message().starts_with("another Quorrel daemon is already running on this machine"));
    EXPECT_TRUE(err.error().message().ends_with(
        "drops your phone's replies mid-stream: listen tcp :7280: bind: address already in use"));
  }
  {
    // Any other stop: the other leg keeps serving, and its result is returned.
    auto direct = std::make_shared<FakeLeg>(base::Failf("listener broke"), false);
    auto relay = std::make_shared<FakeLeg>(base::Failf("relay gone"), false, &direct->stopped);
    auto err = serveLegs(bg, nullptr, direct, relay);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "relay gone");
  }
  {
    // The context ends: its error, at once.
    auto [ctx, cancel] = bg.with_cancel();
    auto direct = std::make_shared<FakeLeg>(base::Ok(), true);
    auto relay = std::make_shared<FakeLeg>(base::Ok(), true);
    std::thread t([&] { cancel(); });
    auto err = serveLegs(ctx, nullptr, direct, relay);
    t.join();
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().is(base::ErrCanceled));
  }
}

}  // namespace
}  // namespace zvt::transport
