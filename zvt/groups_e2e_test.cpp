// The running server: a group made and filled by a sealed client, kept across a stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"
#include "zvt/ctlsock.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Server {
  base::Process proc;
  std::string state, port;
};

Server start(const testing::TempHome& home, const std::string& port) {
  base::ProcessSpec invocation;
  invocation.argv = {testing::ZvtBinary(), "-addr", "127.0.0.1:" + port, "-relay-url", "off"};
  base::Environ env;
  for (const auto& [k, v] : base::Environ::current().entries()) {
    if (k.rfind("KG_", 0) != 0 && k.rfind("ZVT_", 0) != 0 && k.rfind("ORVANE_", 0) != 0) env.set(k, v);
  }
  env.set("HOME", home.path());
  env.set("ZVT_PUBLIC_IP_URLS", "http://127.0.0.1:1");
  invocation.env = env;
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  auto p = base::Process::start(invocation);
  EXPECT_TRUE(p);
  Server s{std::move(*p), home.state_dir(), port};
  for (int i = 0; i < 600; ++i) {
    auto [reply, ok] = ctlRequest(s.state + "/ctl.sock", "status");
    if (ok && reply.find("\"ready\":true") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  return s;
}

void stop(Server& s) {
  s.proc.kill_group(SIGTERM);
  auto st = s.proc.wait(base::Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

struct Client {
  std::unique_ptr<testing::TestClient> c;
  base::Context ctx;

  void send(const std::string& json) { ASSERT_TRUE(c->Send(ctx, json)); }
  std::string until(std::initializer_list<std::string_view> parts) {
    for (int i = 0; i < 200; ++i) {
      auto f = c->ReadFrame(ctx);
      if (!f) return "";
      bool all = true;
      for (auto p : parts) all = all && f->find(p) != std::string::npos;
      if (all) return *f;
    }
    return "";
  }
};

Client dial(const Server& s, const base::Context& ctx) {
  testing::TestClientOptions opts;
  opts.key = *base::read_file(s.state + "/token");
  auto c = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + s.port, opts);
  EXPECT_TRUE(c) << c.error().message();
  return {std::move(*c), ctx};
}

std::string field(const std::string& frame, const std::string& key) {
  std::smatch mt;
  if (std::regex_search(frame, mt, std::regex("\"" + key + "\":\"([^\"]*)\""))) return mt[1];
  return "";
}

TEST(GroupsOverTheProtocol, CreateAddMembersAndRestart) {
  testing::TempHome home;
  const std::string port = testing::FreePort();
  Server s = start(home, port);
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Client c = dial(s, ctx);

  c.send(R"({"type":"groupCreate","reqId":"c1"})");
  std::string created = c.until({R"("type":"groupCreated")", R"("reqId":"c1")"});
  ASSERT_FALSE(created.empty());
  std::string gid = field(created, "groupId");
  std::string list = c.until({R"("type":"groups")", gid});
  EXPECT_TRUE(std::regex_search(list, std::regex(R"("title":"群聊 \d\d-\d\d \d\d:\d\d")"))) << list;
  std::string gdir = field(list, "dir");
  ASSERT_TRUE(fs::is_directory(gdir)) << list;

  c.send(R"({"type":"groupCreate","reqId":"c2","title":")" + std::string(61, 'x') + R"("})");
  EXPECT_FALSE(c.until({R"("type":"error")", R"("reqId":"c2")", "群名太长(最多 60 个字)"}).empty());

  c.send(R"({"type":"memberAdd","reqId":"m1","groupId":")" + gid + R"(","member":{"name":"Coder"}})");
  std::string added = c.until({R"("type":"memberAdded")", R"("reqId":"m1")"});
  ASSERT_FALSE(added.empty());
  std::string win = field(added, "windowId");
  std::string windows = c.until({R"("type":"windows")", win});
  EXPECT_NE(windows.find(R"("title":"Coder")"), std::string::npos) << windows;
  EXPECT_NE(windows.find(R"("dir":")" + gdir + "\""), std::string::npos) << windows;

  c.send(R"({"type":"memberAdd","reqId":"m2","groupId":")" + gid + R"(","member":{"name":"coder"}})");
  EXPECT_FALSE(c.until({R"("type":"error")", R"("reqId":"m2")", "群里已经有叫「coder」的成员了"}).empty());

  c.send(R"({"type":"groupUpdate","groupId":")" + gid + R"(","title":"Kept"})");
  ASSERT_FALSE(c.until({R"("type":"groups")", R"("title":"Kept")"}).empty());
  c.c.reset();
  stop(s);

  const std::string file = s.state + "/groups.json";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::read_file(file).value_or("").rfind("{\n  \"version\": 1,", 0), 0u);

  Server again = start(home, port);
  Client d = dial(again, ctx);
  d.send(R"({"type":"groupList","reqId":"l1"})");
  std::string back = d.until({R"("type":"groups")", R"("reqId":"l1")"});
  EXPECT_NE(back.find(R"("title":"Kept")"), std::string::npos) << back;
  EXPECT_NE(back.find(R"("name":"Coder")"), std::string::npos) << back;
  d.c.reset();
  stop(again);
}

}  // namespace
}  // namespace zvt::cli
