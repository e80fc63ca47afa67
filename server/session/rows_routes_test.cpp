// The routing table's rows driven through two client sessions, as clients send them.
#include "server/session/rows_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "server/session/manager_host.hpp"
#include "server/session/session.hpp"
#include "server/window/routes/resolve.hpp"
#include "testing/fakeconn/queue_conn.hpp"

namespace zvt::session {
namespace {

namespace fs = std::filesystem;
using protocol::Inbound;
using protocol::Outbound;
using testing::QueueConn;

struct Client {
  std::shared_ptr<QueueConn> conn = std::make_shared<QueueConn>();
  std::shared_ptr<Session> s;
  std::thread t;
  Client(ManagerHost& host, const base::Context& ctx) : s(New(conn, host)) {
    t = std::thread([s = s, ctx] { s->Run(ctx); });
  }
  ~Client() {
    conn->push(base::Failf("client went away"));
    t.join();
  }
};

TEST(RouteRows, TwoClientsSeeEveryChange) {
  char tmpl[] = "/tmp/zvt-routerows-XXXXXX";
  const std::string root = fs::canonical(::mkdtemp(tmpl)).string();
  window::installBookHooks();
  auto m = window::NewManager(nullptr, "", root, root + "/windows.json", base::Context::Background());
  registerRouteRows(m.get());
  ManagerHost host(*m);
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  {
    Client asker(host, ctx), other(host, ctx);

    Inbound get;
    get.type = "getProxyRoutes", get.reqId = "g";
    asker.conn->push(get);
    auto table = asker.conn->waitType("proxyRoutes", 1);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_TRUE(table[0].proxyRoutes->proxies->empty());

    Inbound save;
    save.type = "saveProxyEntry", save.reqId = "s";
    save.proxyEntry.emplace();
    save.proxyEntry->scheme = "http", save.proxyEntry->host = "127.0.0.1", save.proxyEntry->port = 3128;
    save.proxyEntry->user = "u", save.proxyEntry->pass = "pw";
    asker.conn->push(save);
    auto saved = asker.conn->waitFor([](const Outbound& f) { return f.reqId == "s"; }, 1);
    ASSERT_EQ(saved.size(), 1u);
    ASSERT_EQ(saved[0].type, "proxyRoutes");
    const std::string id = saved[0].proxyId;

    Inbound route;
    route.type = "setProxyRoute", route.reqId = "r", route.proxyScope = "default";
    route.proxyRoute.emplace();
    route.proxyRoute->mode = "proxy", route.proxyRoute->proxyId = id;
    asker.conn->push(route);
    auto mine = asker.conn->waitFor([](const Outbound& f) { return f.reqId == "r"; }, 1);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].type, "proxyRoutes");
    // The other client: the table, then the single proxy, masked.
    auto seen = other.conn->waitFor([](const Outbound& f) { return f.type == "proxy" && f.proxyEnabled; }, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].proxyUrl, "http://u:******@127.0.0.1:3128");

    Inbound bad;
    bad.type = "setProxyRoute", bad.reqId = "b", bad.proxyScope = "default";
    bad.proxyRoute.emplace();
    bad.proxyRoute->mode = "direct";
    asker.conn->push(bad);
    auto err = asker.conn->waitType("error", 1);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].message, "不认识要改的是哪一个");
    EXPECT_EQ(err[0].reqId, "b");

    Inbound legacy;
    legacy.type = "getProxy", legacy.reqId = "l";
    other.conn->push(legacy);
    auto p = other.conn->waitFor([](const Outbound& f) { return f.reqId == "l"; }, 1);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].proxyUrl, "http://u:******@127.0.0.1:3128");
  }
  cancel();
  m.reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace zvt::session
