// The skill rows driven through a session, as a client sends them.
#include "server/session/rows_skills.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "server/session/manager_host.hpp"
#include "server/session/session.hpp"
#include "testing/fakeconn/queue_conn.hpp"

namespace zvt::session {
namespace {

namespace fs = std::filesystem;
using protocol::Inbound;
using protocol::Outbound;
using testing::QueueConn;

TEST(SkillRows, PasteListRemoveAndPlayground) {
  char tmpl[] = "/tmp/zvt-skillrows-XXXXXX";
  const std::string root = fs::canonical(::mkdtemp(tmpl)).string();
  ::setenv("HOME", (root + "/home").c_str(), 1);
  fs::create_directories(root + "/proj");
  auto m = window::NewManager(nullptr, "", root, "", base::Context::Background());
  registerSkillRows(m.get());
  ManagerHost host(*m);
  auto conn = std::make_shared<QueueConn>();
  auto s = New(conn, host);
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  std::thread t([s, ctx = ctx] { s->Run(ctx); });
  auto send = [&](std::string type, std::string reqId, std::string dir, std::string title, std::string payload) {
    Inbound in;
    in.type = std::move(type);
    in.reqId = std::move(reqId);
    in.dir = std::move(dir);
    in.title = std::move(title);
    in.payload = std::move(payload);
    conn->push(in);
  };
  auto answer = [&](const std::string& reqId) {
    auto got = conn->waitFor([&](const Outbound& f) { return f.reqId == reqId; }, 1);
    return got.empty() ? Outbound{} : got[0];
  };

  send("importSkillContent", "c1", root + "/proj", "helper", "Explains the code.");
  auto list = answer("c1");
  EXPECT_EQ(list.type, "skillList");
  ASSERT_EQ(list.skills.size(), 1u);
  EXPECT_EQ(list.skills[0].scope, "project");
  EXPECT_EQ(list.skills[0].description, "Explains the code.");

  send("listSkills", "l1", "", "", "");
  EXPECT_TRUE(answer("l1").skills.empty());
  send("removeSkill", "r1", root + "/proj", "../helper", "");
  EXPECT_EQ(answer("r1").message, "技能名不对");
  send("removeSkill", "r2", root + "/proj", "helper", "");
  auto removed = answer("r2");
  EXPECT_EQ(removed.type, "skillList");
  EXPECT_TRUE(removed.skills.empty());

  send("skillPlayground", "p1", "", "", "demo");
  auto pg = answer("p1");
  EXPECT_EQ(pg.type, "playgroundDir");
  EXPECT_EQ(pg.path, root + "/home/Quorrel/demo");

  conn->push(base::Failf("client went away"));
  t.join();
  cancel();
  m.reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace zvt::session
