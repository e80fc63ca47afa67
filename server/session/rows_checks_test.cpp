// The proxy test and leak check rows through a client session: each answers its asker, a
// leak report goes out with its empty item list, and every other client gets the table.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "server/protocol/codec.hpp"
#include "server/session/manager_host.hpp"
#include "server/session/rows_routes.hpp"
#include "server/session/session.hpp"
#include "server/window/routes/leakcheck.hpp"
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

TEST(CheckRows, LeakReportAndProxyTestThroughASession) {
  char tmpl[] = "/tmp/zvt-checkrows-XXXXXX";
  const std::string root = fs::canonical(::mkdtemp(tmpl)).string();
  window::installBookHooks();
  auto m = window::NewManager(nullptr, "", root, root + "/windows.json", base::Context::Background());
  registerRouteRows(m.get());
  window::routes::leakSteps none;  // a direct account asks none of them
  window::routes::setLeakFake(*m, none);
  ManagerHost host(*m);
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  {
    Client asker(host, ctx), other(host, ctx);
    Inbound leak;
    leak.type = "checkLeaks", leak.reqId = "k", leak.proxyRef = "claude";
    asker.conn->push(leak);
    auto rep = asker.conn->waitType("leakReport", 1);
    ASSERT_EQ(rep.size(), 1u);
    EXPECT_EQ(rep[0].reqId, "k");
    EXPECT_EQ(rep[0].proxyRef, "claude");
    ASSERT_TRUE(rep[0].leak);
    EXPECT_EQ(protocol::to_json(*rep[0].leak), R"({"items":[],"err":"notProxied"})");
    EXPECT_EQ(other.conn->waitType("proxyRoutes", 1).size(), 1u);

    Inbound bad = leak;
    bad.reqId = "x", bad.proxyRef = ".x";
    asker.conn->push(bad);
    auto err = asker.conn->waitFor([](const Outbound& f) { return f.reqId == "x"; }, 1);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].type, "error");
    EXPECT_EQ(err[0].message, "不认识要改的是哪一个");

    Inbound test;
    test.type = "testProxy", test.reqId = "t";
    asker.conn->push(test);
    auto t = asker.conn->waitType("proxyTest", 1);
    ASSERT_EQ(t.size(), 1u);
    ASSERT_TRUE(t[0].proxyTest);
    EXPECT_EQ(protocol::to_json(*t[0].proxyTest), R"({"ok":false,"err":"no proxy address to test — enter one first"})");
  }
  cancel();
  m.reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace zvt::session
