// The running server: windows made and arranged by a sealed client, the desktop app's
// calls and overview over the control socket, and group chats kept across a stop.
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
#include "server/providers/providers.hpp"
#include "zvt/ctlsock.hpp"
#include "zvt/e2e_fixture.hpp"
#include "zvt/lock.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The server without a relay.
std::unique_ptr<e2e::Server> start(const testing::TempHome& home) {
  auto s = std::make_unique<e2e::Server>(home, "");
  s->args = {"-relay-url", "off"};
  EXPECT_TRUE(s->start()) << s->log();
  return s;
}

struct Client {
  std::unique_ptr<testing::TestClient> c;
  base::Context ctx;

  void send(const std::string& json) { ASSERT_TRUE(c->Send(ctx, json)); }
  // Reads frames until one holds every text of `parts`; empty when none came in time.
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

Client dial(const e2e::Server& s, const base::Context& ctx) { return {s.dial(ctx), ctx}; }

TEST(WindowsOverTheProtocol, CreateArrangeSwitchAndRestart) {
  testing::TempHome home;
  fs::create_directories(home.path() + "/proj");
  ASSERT_TRUE(base::write_file_atomic(home.path() + "/proj/package.json",
                                      R"({"scripts":{"dev":"vite"},"dependencies":{"vite":"5"}})", 0644));
  auto s = start(home);
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Client c = dial(*s, ctx);
  const std::string dir = home.path() + "/proj";

  c.send(R"({"type":"newWindow","windowId":"A","title":"T","dir":")" + dir + R"("})");
  std::string list = c.until({R"("type":"windows")", R"("id":"A")"});
  ASSERT_FALSE(list.empty());
  EXPECT_NE(list.find(R"("runCmd":"npm run dev -- --host")"), std::string::npos) << list;
  std::string settings = base::read_file(dir + "/.claude/settings.local.json").value_or("");
  EXPECT_NE(settings.find("OtherTools"), std::string::npos);
  EXPECT_NE(settings.find("mcp__*(*)"), std::string::npos);

  c.send(R"({"type":"newWindow","windowId":"B","title":"T","dir":")" + dir + R"("})");
  list = c.until({R"("type":"windows")", R"("id":"B")"});
  EXPECT_NE(list.find(R"("title":"T 2")"), std::string::npos) << list;
  c.send(R"({"type":"newWindow","windowId":"C","dir":")" + dir + R"("})");
  ASSERT_FALSE(c.until({R"("type":"windows")", R"("id":"C")"}).empty());

  c.send(R"({"type":"newWindow","windowId":"A","dir":")" + dir + R"("})");
  EXPECT_FALSE(c.until({R"("type":"error")", "窗口已存在"}).empty());
  c.send(R"({"type":"renameWindow","windowId":"A","payload":"  "})");
  EXPECT_FALSE(c.until({R"("type":"error")", "标题不能为空"}).empty());
  c.send(R"({"type":"newWindow","windowId":"..\/x","dir":")" + dir + R"("})");
  EXPECT_FALSE(c.until({R"("type":"error")", "窗口 id 不合法"}).empty());

  c.send(R"({"type":"setWindowEngine","reqId":"e1","windowId":"A","engine":"gemini"})");
  std::string refused = c.until({R"("type":"error")", R"("reqId":"e1")"});
  EXPECT_NE(refused.find("Google"), std::string::npos) << refused;

  c.send(R"({"type":"refreshModels","reqId":"m1","engine":"provider-x"})");
  EXPECT_FALSE(c.until({R"("type":"toast")", R"("reqId":"m1")", "没有可扫描的引擎"}).empty());

  c.send(R"({"type":"reorderWindows","order":["A","C","X","C"]})");
  list = c.until({R"("type":"windows")", R"([{"id":"A")"});
  auto a = list.find(R"("id":"A")"), cpos = list.find(R"("id":"C")"), b = list.find(R"("id":"B")");
  EXPECT_TRUE(a < cpos && cpos < b) << list;
  c.send(R"({"type":"setPinned","windowId":"B","pinned":true})");
  ASSERT_FALSE(c.until({R"("type":"windows")", R"("pinned":true)"}).empty());
  c.send(R"({"type":"closeWindow","windowId":"C"})");
  list = c.until({R"("type":"windows")"});
  for (int i = 0; i < 5 && list.find(R"("id":"C")") != std::string::npos; ++i) list = c.until({R"("type":"windows")"});
  EXPECT_EQ(list.find(R"("id":"C")"), std::string::npos) << list;
  (void)c.c->Close();
  s->stop();

  // Order and pins are kept across a restart.
  ASSERT_TRUE(s->start()) << s->log();
  Client d = dial(*s, ctx);
  d.send(R"({"type":"listWindows"})");
  list = d.until({R"("type":"windows")", R"("id":"B")"});
  EXPECT_LT(list.find(R"("id":"A")"), list.find(R"("id":"B")")) << list;
  EXPECT_NE(list.find(R"("pinned":true)"), std::string::npos) << list;
  (void)d.c->Close();
  s->stop();
}

TEST(ControlPort, CallsAndOverview) {
  testing::TempHome home;
  fs::create_directories(home.state_dir());
  providers::Instance inst;
  inst.id = "provider-a";
  inst.preset = std::string(providers::Presets().front().id);
  inst.apiKey = "k";
  ASSERT_TRUE(providers::Save(home.state_dir() + "/windows.json", {inst}));
  auto s = start(home);
  const std::string ctl = home.state_dir() + "/ctl.sock";
  auto [bad, ok1] = ctlRequest(ctl, "call {}");
  ASSERT_TRUE(ok1);
  EXPECT_NE(bad.find("请求格式不对"), std::string::npos) << bad;
  EXPECT_EQ(bad.front(), '[');
  auto [refused, ok2] = ctlRequest(ctl, R"(call {"type":"command","reqId":"r9"})");
  ASSERT_TRUE(ok2);
  EXPECT_NE(refused.find("电脑端控制口不支持这个操作"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"("reqId":"r9")"), std::string::npos) << refused;
  EXPECT_EQ(ctlRequest(ctl, R"(call {"type":"closeLoginWindow","accountId":"x"})").first, "[]");
  auto [overview, ok3] = ctlRequest(ctl, "overview");
  ASSERT_TRUE(ok3);
  EXPECT_TRUE(overview.starts_with(R"({"usage":{)")) << overview;
  EXPECT_NE(overview.find(R"("sshHosts":[])"), std::string::npos) << overview;
  EXPECT_EQ(overview.find("sshHostsAt"), std::string::npos);
  EXPECT_NE(overview.find(R"("providers":[{"id":"provider-a")"), std::string::npos) << overview;

  // The configured provider needs the user's consent before a window may use it.
  auto [ctx, cancel] = base::Context::Background().with_timeout(30s);
  Client c = dial(*s, ctx);
  fs::create_directories(home.path() + "/p");
  c.send(R"({"type":"newWindow","windowId":"P","engine":"provider-a","dir":")" + home.path() + R"(/p"})");
  std::string refused2 = c.until({R"("type":"error")", R"("windowId":"P")"});
  EXPECT_NE(refused2.find("需要先在新版 App 里同意把内容发给"), std::string::npos) << refused2;
  c.send(R"({"type":"newWindow","windowId":"Q","engine":"provider-gone","consent":"x","dir":")" + home.path() +
         R"(/p"})");
  EXPECT_FALSE(c.until({R"("type":"error")", R"("windowId":"Q")", "这个 AI 平台不存在"}).empty());
  (void)c.c->Close();
  s->stop();
}

std::string field(const std::string& frame, const std::string& key) {
  std::smatch mt;
  if (std::regex_search(frame, mt, std::regex("\"" + key + "\":\"([^\"]*)\""))) return mt[1];
  return "";
}

TEST(GroupsOverTheProtocol, CreateAddMembersAndRestart) {
  testing::TempHome home;
  auto s = start(home);
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Client c = dial(*s, ctx);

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
  // The new window's list frame came before the answer: ask for the list again.
  c.send(R"({"type":"listWindows"})");
  std::string windows = c.until({R"("type":"windows")", win});
  EXPECT_NE(windows.find(R"("title":"Coder")"), std::string::npos) << windows;
  EXPECT_NE(windows.find(R"("dir":")" + gdir + "\""), std::string::npos) << windows;

  c.send(R"({"type":"memberAdd","reqId":"m2","groupId":")" + gid + R"(","member":{"name":"coder"}})");
  EXPECT_FALSE(c.until({R"("type":"error")", R"("reqId":"m2")", "群里已经有叫「coder」的成员了"}).empty());

  c.send(R"({"type":"groupUpdate","groupId":")" + gid + R"(","title":"Kept"})");
  ASSERT_FALSE(c.until({R"("type":"groups")", R"("title":"Kept")"}).empty());
  c.c.reset();
  s->stop();

  const std::string file = home.state_dir() + "/groups.json";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::read_file(file).value_or("").rfind("{\n  \"version\": 1,", 0), 0u);

  ASSERT_TRUE(s->start()) << s->log();
  Client d = dial(*s, ctx);
  d.send(R"({"type":"groupList","reqId":"l1"})");
  std::string back = d.until({R"("type":"groups")", R"("reqId":"l1")"});
  EXPECT_NE(back.find(R"("title":"Kept")"), std::string::npos) << back;
  EXPECT_NE(back.find(R"("name":"Coder")"), std::string::npos) << back;
  d.c.reset();
  s->stop();
}

}  // namespace
}  // namespace zvt::cli
