// The window rows driven through a session, as a client sends them.
#include "server/session/rows_windows.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "server/session/manager_host.hpp"
#include "server/session/session.hpp"
#include "testing/fakeconn/queue_conn.hpp"

namespace zvt::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Inbound;
using protocol::Outbound;

using testing::QueueConn;

// Covers the fields most requests need; a test sets the rarer ones on the result before pushing
// it.
Inbound req(std::string type, std::string windowId = "", std::string dir = "", std::string title = "") {
  Inbound in;
  in.type = std::move(type);
  in.windowId = std::move(windowId);
  in.dir = std::move(dir);
  in.title = std::move(title);
  return in;
}

// Keeps the frame's order, since the tests compare the arrangement as well as the members.
std::vector<std::string> ids(const Outbound& f) {
  std::vector<std::string> out;
  for (const auto& w : f.windows) out.push_back(w.id);
  return out;
}

// Runs one session through a window's whole life. The steps build on each other: each expected
// list depends on the windows and the order left by the steps before it.
TEST(WindowRows, ClientCreatesArrangesAndClosesWindows) {
  char tmpl[] = "/tmp/zvt-winrows-XXXXXX";
  // mkdtemp writes the final name into its argument, hence the writable array. The canonical path
  // is used because the temporary directory may lie behind a symbolic link.
  const std::string root = fs::canonical(::mkdtemp(tmpl)).string();
  fs::create_directories(root + "/state");
  fs::create_directories(root + "/app");
  ASSERT_TRUE(base::write_file_atomic(root + "/app/package.json",
                                      R"({"scripts":{"dev":"vite"},"devDependencies":{"vite":"5"}})", 0644));
  // With no executor there are no engines, which is what the refreshModels step further down
  // expects.
  auto m = window::NewManager(nullptr, "", root, root + "/state/windows.json", base::Context::Background());
  registerWindowRows(m.get());
  ManagerHost host(*m);
  auto conn = std::make_shared<QueueConn>();
  auto s = New(conn, host);
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  // Run blocks until the connection ends, so it gets its own thread. The context is captured by an
  // initialiser because it comes from a structured binding.
  std::thread t([s, ctx = ctx] { s->Run(ctx); });
  // `count` is the number of windows in the list, `n` the number of such frames to wait for.
  auto windowsWith = [&](size_t count, size_t n) {
    return conn->waitFor([&](const Outbound& f) { return f.type == "windows" && f.windows.size() == count; }, n);
  };

  conn->push(req("newWindow", "A", root + "/app", "T"));
  ASSERT_FALSE(windowsWith(1, 1).empty());
  std::string settings = base::read_file(root + "/app/.claude/settings.local.json").value_or("");
  // Spaces and newlines go so that the checks do not depend on how the file is laid out.
  std::erase_if(settings, [](char c) { return c == ' ' || c == '\n'; });
  EXPECT_NE(settings.find(R"x("mcp__*(*)","OtherTools"],"deny":[])x"), std::string::npos) << settings;
  size_t rules = 0;
  // Counts the start of the list as the first rule and each comma up to the closing bracket as one
  // more, so 17 commas make 18 rules. This works only while no rule contains a comma itself.
  for (size_t at = settings.find("\"allow\":["); at < settings.find("],"); at = settings.find(',', at + 1)) rules++;
  EXPECT_EQ(rules, 18u) << settings;
  EXPECT_EQ(m->get("A")->runCmd, "npm run dev -- --host");

  conn->push(req("newWindow", "B", root + "/app", "T"));
  conn->push(req("newWindow", "C", root + "/app", "T"));
  auto three = windowsWith(3, 1);
  ASSERT_FALSE(three.empty());
  // The newest window comes first, and a title already in use gets a number: B becomes "T 2" and C
  // "T 3".
  EXPECT_EQ(ids(three[0]), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(three[0].windows[1].title, "T 2");
  EXPECT_EQ(three[0].windows[0].title, "T 3");

  // Four refusals in a row: an id in use, an id with path characters, a blank title and an unknown
  // window. The checks below rely on the errors arriving in this order, which holds as these rows
  // run inline.
  conn->push(req("newWindow", "A", root + "/app", "T"));
  conn->push(req("newWindow", "x/../../y", root + "/app", "T"));
  auto renamed = req("renameWindow", "B");
  renamed.payload = "   ";
  conn->push(renamed);
  conn->push(req("setWindowEngine", "nosuch"));
  auto errs = conn->waitType("error", 4);
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_EQ(errs[0].message, "窗口已存在");
  EXPECT_EQ(errs[1].message, "窗口 id 不合法");
  EXPECT_EQ(errs[2].message, "标题不能为空");
  EXPECT_EQ(errs[3].message, "窗口不存在");

  auto reorder = req("reorderWindows");
  // The unknown X and the second A are ignored, and B, which is not named, goes to the end: C, B,
  // A becomes C, A, B.
  reorder.order = {"C", "A", "X", "A"};
  conn->push(reorder);
  // Looking for A in the middle tells the new list from the earlier one of three windows, which
  // had B there.
  auto reordered = conn->waitFor(
      [](const Outbound& f) { return f.type == "windows" && f.windows.size() == 3 && f.windows[1].id == "A"; }, 1);
  ASSERT_FALSE(reordered.empty());
  EXPECT_EQ(ids(reordered[0]), (std::vector<std::string>{"C", "A", "B"}));

  conn->push(req("openWindow", "B"));
  auto state = conn->waitType("windowState", 1);
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].title, "T 2");
  EXPECT_FALSE(conn->waitType("history", 1).empty());

  auto refresh = req("refreshModels");
  refresh.reqId = "rm";
  conn->push(refresh);
  auto toast = conn->waitType("toast", 1);
  ASSERT_EQ(toast.size(), 1u);
  EXPECT_EQ(toast[0].reqId, "rm");
  EXPECT_EQ(toast[0].message, "没有可扫描的引擎");

  auto close = req("closeWindow", "C");
  close.purge = true;
  conn->push(close);
  // The earlier list of two windows began with B, so A in front identifies the one sent after the
  // close.
  auto two = conn->waitFor(
      [](const Outbound& f) { return f.type == "windows" && f.windows.size() == 2 && f.windows[0].id == "A"; }, 1);
  ASSERT_FALSE(two.empty());
  EXPECT_EQ(ids(two[0]), (std::vector<std::string>{"A", "B"}));

  // The pushed error makes the session's read fail, and Run returns. The thread must be joined
  // before the manager is destroyed, as the session uses it through the host until then.
  conn->push(base::Failf("client went away"));
  t.join();
  cancel();
  m.reset();
  fs::remove_all(root);
}

// Does no work; the test below needs engines only as registered names.
class IdleEngine : public executor::Executor {
 public:
  executor::RunResult Run(const base::Context&, const executor::Request&, const executor::OutputFunc&) override {
    return {};
  }
};

// Checks that a guest is shown an additional engine only when its own window uses it.
TEST(WindowRows, GuestSeesOnlyItsWindowsDisclosedEngine) {
  auto multi = std::make_shared<executor::Multi>("claude");
  for (const char* name : {"claude", "gemini", "grok"}) multi->Register(name, std::make_shared<IdleEngine>(), {}, name);
  auto m = window::NewManager(multi, "", "/", "", base::Context::Background());
  for (auto [id, engine] : {std::pair{"plain", ""}, std::pair{"gem", "gemini"}}) {
    auto w = std::make_shared<window::Window>(id, "/", "");
    w->engine = engine;
    // The window map and its order change together under the manager's lock.
    base::MutexLock l(m->mu);
    m->windows[id] = w;
    m->order.push_back(id);
  }
  ManagerHost host(*m);
  auto names = [](const std::vector<protocol::EngineInfo>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.name);
    return out;
  };
  auto full = host.DeviceInfoFrame();
  EXPECT_EQ(names(full.engines), std::vector<std::string>{"claude"});
  EXPECT_EQ(names(full.moreEngines), (std::vector<std::string>{"gemini", "grok"}));
  ASSERT_TRUE(full.moreEngines[0].disclose);
  // The window runs on gemini, so grok stays hidden from its guest although the full frame lists
  // both.
  EXPECT_EQ(names(host.GuestDeviceInfoFrame("gem").moreEngines), std::vector<std::string>{"gemini"});
  EXPECT_TRUE(host.GuestDeviceInfoFrame("plain").moreEngines.empty());
  // An id with no window is treated like a window without an engine of its own: the default engine
  // and nothing more.
  EXPECT_TRUE(host.GuestDeviceInfoFrame("gone").moreEngines.empty());
  EXPECT_EQ(names(host.GuestDeviceInfoFrame("gone").engines), std::vector<std::string>{"claude"});
}

}  // namespace
}  // namespace zvt::session
