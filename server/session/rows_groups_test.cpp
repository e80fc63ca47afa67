// The group rows driven through a session, as a client sends them.
#include "server/session/rows_groups.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "server/session/manager_host.hpp"
#include "server/session/session.hpp"
#include "server/transport/conn.hpp"
#include "server/group/window/host.hpp"
#include "testing/fakeconn/queue_conn.hpp"

namespace zvt::session {
namespace {

namespace fs = std::filesystem;
using protocol::Inbound;
using protocol::Outbound;
using testing::QueueConn;

struct Served {
  std::string root;
  std::unique_ptr<window::Manager> m;
  std::unique_ptr<ManagerHost> host;
  std::shared_ptr<QueueConn> conn = std::make_shared<QueueConn>();
  std::shared_ptr<Session> s;
  std::thread t;
  base::CancelFunc cancel;

  Served(bool groups, std::string guestOf = "") {
    char tmpl[] = "/tmp/zvt-grouprows-XXXXXX";
    root = fs::canonical(::mkdtemp(tmpl)).string();
    fs::create_directories(root + "/state");
    m = window::NewManager(nullptr, "", root, root + "/state/windows.json", base::Context::Background());
    if (groups) {
      window::CreateDeps deps;
      deps.validateDir = [](const std::string& d) -> base::Result<std::string> { return d; };
      deps.quickFolder = [this]() -> base::Result<std::string> {
        fs::create_directories(root + "/quick");
        return root + "/quick";
      };
      window::StartGroups(*m, deps);
    }
    registerGroupRows(m.get());
    host = std::make_unique<ManagerHost>(*m);
    std::shared_ptr<transport::Conn> c = conn;
    if (!guestOf.empty()) c = std::make_shared<transport::scopedConn>(conn, guestOf);
    s = New(c, *host);
    auto [ctx, cf] = base::Context::Background().with_cancel();
    cancel = cf;
    t = std::thread([this, ctx = ctx] { s->Run(ctx); });
  }
  ~Served() {
    conn->push(base::Failf("client went away"));
    t.join();
    cancel();
    s.reset();
    m.reset();
    fs::remove_all(root);
  }
  Outbound ask(std::string type, std::string reqId) {
    Inbound in;
    in.type = std::move(type);
    in.reqId = reqId;
    conn->push(in);
    auto got = conn->waitFor([&](const Outbound& f) { return f.reqId == reqId; }, 1);
    return got.empty() ? Outbound{} : got[0];
  }
};

TEST(GroupRows, CreateAndListThroughASession) {
  Served sv(true);
  auto created = sv.ask("groupCreate", "c1");
  EXPECT_EQ(created.type, "groupCreated");
  auto list = sv.ask("groupList", "l1");
  ASSERT_EQ(list.type, "groups");
  ASSERT_EQ(list.groups->size(), 1u);
  EXPECT_EQ((*list.groups)[0].id, created.groupId);
}

TEST(GroupRows, RefusedWithoutManagerAndForGuests) {
  {
    Served sv(false);
    auto f = sv.ask("groupSend", "l1");
    EXPECT_EQ(f.type, "error");
    EXPECT_EQ(f.message, "群聊不存在(可能已被删除)");
  }
  {
    Served sv(true, "w1");
    auto f = sv.ask("groupSend", "l2");
    EXPECT_EQ(f.type, "error");
    EXPECT_EQ(f.message, "这个分享链接只能查看和操作被分享的那一个对话");
  }
}

}  // namespace
}  // namespace zvt::session
