// The rows of past engine sessions and older pages, driven through a client session.
#include "server/session/rows_sessions.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "server/session/manager_host.hpp"
#include "server/session/session.hpp"
#include "server/window/record/sessions.hpp"

#include "testing/fakeconn/queue_conn.hpp"

namespace zvt::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Inbound;
using protocol::Outbound;

using testing::QueueConn;

Inbound req(std::string type, std::string reqId, std::string payload = "") {
  Inbound in;
  in.type = std::move(type);
  in.reqId = std::move(reqId);
  in.payload = std::move(payload);
  return in;
}

TEST(SessionRows, ClientListsOpensDeletesAndPages) {
  char tmpl[] = "/tmp/zvt-sessrows-XXXXXX";
  const std::string root = fs::canonical(::mkdtemp(tmpl)).string();
  std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", root.c_str(), 1);
  const std::string project = root + "/.claude/projects/" + window::escapeProjectDir("/p");
  fs::create_directories(project);
  ASSERT_TRUE(base::write_file_atomic(project + "/s1.jsonl",
                                      R"({"type":"user","cwd":"/p","message":{"content":"first"}})" "\n"
                                      R"({"type":"assistant","message":{"content":"answer"}})" "\n",
                                      0644));
  ASSERT_TRUE(base::write_file_atomic(project + "/s2.jsonl",
                                      R"({"type":"user","cwd":"/p","message":{"content":"second"}})" "\n", 0644));
  fs::create_directories(root + "/state");

  auto m = window::NewManager(nullptr, "", root, root + "/state/windows.json", base::Context::Background());
  registerSessionRows(m.get());
  ManagerHost host(*m);
  auto conn = std::make_shared<QueueConn>();
  auto s = New(conn, host);
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  std::thread t([s, ctx = ctx] { s->Run(ctx); });

  conn->push(req("listSessions", "l1"));
  auto lists = conn->waitType("sessionList", 1);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].reqId, "l1");
  EXPECT_EQ(lists[0].sessions.size(), 2u);

  conn->push(req("openSession", "o1", "s1"));
  auto open = conn->waitType("sessionTranscript", 1);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].windowId, "s1");
  EXPECT_EQ(open[0].title, "first");
  EXPECT_EQ(open[0].events.size(), 2u);

  conn->push(req("openSession", "o2", "../s1"));
  conn->push(req("deleteSession", "d1", "gone"));
  auto errs = conn->waitType("error", 2);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].reqId, "o2");
  EXPECT_EQ(errs[0].message, "找不到会话");
  EXPECT_EQ(errs[1].reqId, "d1");

  conn->push(req("deleteSession", "d2", "s2"));
  lists = conn->waitType("sessionList", 2);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].reqId, "d2");
  ASSERT_EQ(lists[1].sessions.size(), 1u);
  EXPECT_EQ(lists[1].sessions[0].id, "s1");
  EXPECT_FALSE(fs::exists(project + "/s2.jsonl"));

  auto older = req("loadOlder", "p1");
  older.windowId = "nosuch";
  older.anchors = {"first"};
  conn->push(older);
  auto pages = conn->waitType("historyPage", 1);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].reqId, "p1");
  EXPECT_EQ(pages[0].windowId, "nosuch");
  EXPECT_TRUE(pages[0].events.empty());

  conn->push(base::Failf("client went away"));
  t.join();
  cancel();
  m.reset();
  ::setenv("HOME", savedHome.c_str(), 1);
  fs::remove_all(root);
}

}  // namespace
}  // namespace zvt::session
