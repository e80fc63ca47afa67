// The git rows driven through a session, as a client sends them.
#include "server/session/rows_git.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "server/session/manager_host.hpp"
#include "server/session/session.hpp"
#include "server/window/git/run/gitrun.hpp"
#include "testing/fakeconn/queue_conn.hpp"
#include "testing/run/free_port.hpp"

namespace zvt::session {
namespace {

namespace fs = std::filesystem;
using protocol::Inbound;
using protocol::Outbound;
using testing::QueueConn;

Inbound req(std::string type, std::string reqId, std::string windowId, std::string payload = "") {
  Inbound in;
  in.type = std::move(type);
  in.reqId = std::move(reqId);
  in.windowId = std::move(windowId);
  in.payload = std::move(payload);
  return in;
}

TEST(GitRows, CloneThenStatusResetAndDiff) {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"})
    ::setenv(v, "t@example.invalid", 1);
  char tmpl[] = "/tmp/zvt-gitrows-XXXXXX";
  const std::string root = fs::canonical(::mkdtemp(tmpl)).string();
  fs::create_directories(root + "/state");
  fs::create_directories(root + "/src");
  ASSERT_TRUE(base::write_file_atomic(root + "/src/readme.md", "hello\n", 0644));
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"}, {"add", "-A"}, {"commit", "-q", "-m", "one"}})
    ASSERT_TRUE(window::runGit(root + "/src", args).ok());
  ASSERT_TRUE(window::runGit(root, {"clone", "-q", "--bare", "src", "demo.git"}).ok());
  // Clones take network addresses only: the bare repository is served by git's own daemon.
  const std::string port = zvt::testing::FreePort();
  base::ProcessSpec invocation;
  invocation.argv = {"git", "daemon", "--listen=127.0.0.1", "--port=" + port, "--base-path=" + root, "--export-all",
               "--reuseaddr", root};
  invocation.out = invocation.err = base::Stdio::Null;
  invocation.new_process_group = true;
  auto daemon = base::Process::start(invocation);
  ASSERT_TRUE(daemon);
  const std::string served = "git://127.0.0.1:" + port + "/demo.git";
  for (int i = 0; i < 200 && !window::runGit(root, {"ls-remote", "--", served}).ok(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto m = window::NewManager(nullptr, "", root, root + "/state/windows.json", base::Context::Background());
  registerGitRows(m.get());
  ManagerHost host(*m);
  auto conn = std::make_shared<QueueConn>();
  auto s = New(conn, host);
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  std::thread t([s, ctx = ctx] { s->Run(ctx); });

  conn->push(req("cloneRepo", "c", "cw", served));
  auto done = conn->waitType("cloneDone", 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].dir, root + "/demo");
  EXPECT_EQ(done[0].windowId, "cw");

  conn->push(req("gitStatus", "s", "cw"));
  auto info = conn->waitType("gitInfo", 1);
  ASSERT_EQ(info.size(), 1u);
  ASSERT_TRUE(info[0].git);
  EXPECT_TRUE(info[0].git->repo);
  EXPECT_EQ(info[0].git->behind, 0);
  ASSERT_EQ(info[0].git->commits.size(), 1u);

  conn->push(req("gitReset", "r", "cw", "hard --x"));
  auto bad = conn->waitType("error", 1);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].reqId, "r");
  EXPECT_EQ(bad[0].message, "回退参数不合法");

  auto diff = req("gitDiff", "d", "cw");
  diff.path = "../src/readme.md";
  conn->push(diff);
  auto refused = conn->waitFor([](const Outbound& f) { return f.type == "error" && f.reqId == "d"; }, 1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(conn->waitType("gitDiff", 1, std::chrono::milliseconds(200)).empty());

  conn->push(base::Failf("client went away"));
  t.join();
  cancel();
  m.reset();
  daemon->kill_group(SIGTERM);
  (void)daemon->wait(base::Context::Background());
  fs::remove_all(root);
}

}  // namespace
}  // namespace zvt::session
