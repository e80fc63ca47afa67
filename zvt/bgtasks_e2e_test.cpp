// Background tasks and session mirroring through the built server: the fake engine's
// persistent session reports a task that the phone lists, views and stops; a session file
// that grows while the window is idle is mirrored to its viewer and swept to the others;
// and the installed claude agent runs a real background command whose output file is found.
#include <gtest/gtest.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "testing/agenthome/agent_home.hpp"
#include "testing/fakeapi/fake_api.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::e2e {
namespace {

const json::array* arr(const json::object& f, std::string_view k) {
  auto* v = f.if_contains(k);
  return v != nullptr && v->is_array() ? &v->get_array() : nullptr;
}

bool isState(const json::object& f, const std::string& state) {
  return str(f, "type") == "windowState" && str(f, "windowId") == "w1" && (state.empty() || str(f, "state") == state);
}

std::string request(const std::string& type, const std::string& payload, const std::string& reqId = "") {
  return R"({"type":")" + type + R"(","windowId":"w1","payload":")" + payload + R"(","reqId":")" + reqId + R"("})";
}

bool listsTask(const json::object& f, const std::string& id) {
  if (auto* list = arr(f, "bgTaskList"))
    for (const auto& t : *list)
      if (t.is_object() && t.as_object().at("id").as_string() == id) return true;
  return false;
}

std::string uniqueName(const std::string& prefix) {
  std::random_device rd;
  return prefix + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

void writeOwnerOnly(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), 0600);
}

// An output folder of the engine's layout in the shared temporary folder, removed after.
struct PlantedOutput {
  std::string top, file;
  PlantedOutput(const std::string& session, const std::string& task) {
    top = "/tmp/" + uniqueName("claude-zvt-e2e-");
    std::string tasks = top + "/-project/" + session + "/tasks";
    std::filesystem::create_directories(tasks);
    ::chmod(top.c_str(), 0700);
    file = tasks + "/" + task + ".output";
  }
  ~PlantedOutput() {
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }
  void write(const std::string& text) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    writeOwnerOnly(file, text);
  }
};

// The one bgOutput answer to a request for task.
std::optional<json::object> viewOutput(Client& c, const std::string& task, const std::string& reqId) {
  EXPECT_TRUE(c.sendText(request("bgOutput", task, reqId)));
  auto f = c.reply(reqId);
  if (!f || str(*f, "type") != "bgOutput" || !f->contains("bgOutput")) return std::nullopt;
  return f->at("bgOutput").as_object();
}

// A connected client that says hello and opens w1.
bool viewWindow(Client& c, const std::string& clientId) {
  return c.c && c.type("windows") && c.sendText(R"({"type":"hello","clientId":")" + clientId + R"("})") &&
         c.sendText(R"({"type":"openWindow","windowId":"w1"})");
}

TEST(BgTasksE2E, AStreamTurnsTaskIsListedViewedAndStopped) {
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  seedWindow(home, project, uniqueName("sess-"));
  Server s(home, FAKEENGINE_BIN, {"ZVT_FAKE_MODE=stream"});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  Client c(s, ctx);
  ASSERT_TRUE(viewWindow(c, "phone"));
  ASSERT_TRUE(c.sendText(command("bg", "c1")));
  ASSERT_TRUE(c.until([](const json::object& f) { return isState(f, "") && listsTask(f, "t1"); }));
  ASSERT_TRUE(c.type("turnDone", "w1"));

  // The session the engine reported, which names the task's output folder.
  ASSERT_TRUE(c.sendText(R"({"type":"listWindows"})"));
  auto list = c.type("windows");
  ASSERT_TRUE(list);
  const std::string session(list->at("windows").as_array().at(0).as_object().at("session").as_string());

  auto none = viewOutput(c, "t1", "r1");
  ASSERT_TRUE(none);
  EXPECT_EQ(str(*none, "state"), "none");  // listed, but no output file yet
  auto gone = viewOutput(c, "t9", "r2");
  ASSERT_TRUE(gone);
  EXPECT_EQ(str(*gone, "state"), "gone");

  {
    PlantedOutput out(session, "t1");
    out.write("compiling\n\x1b[32mlinking\x1b[0m\ndone 100%\n");
    auto ok = viewOutput(c, "t1", "r3");
    ASSERT_TRUE(ok);
    EXPECT_EQ(str(*ok, "state"), "ok");
    EXPECT_EQ(str(*ok, "text"), "compiling\nlinking\ndone 100%");

    // The same text behind a link, or in another user's file, is not shown.
    const std::string elsewhere = home.path() + "/elsewhere.txt";
    writeOwnerOnly(elsewhere, "compiling\n");
    std::filesystem::remove(out.file);
    std::filesystem::create_symlink(elsewhere, out.file);
    auto link = viewOutput(c, "t1", "r4");
    ASSERT_TRUE(link);
    EXPECT_EQ(str(*link, "state"), "none");
    if (::geteuid() == 0) {
      out.write("compiling\n");
      ASSERT_EQ(::chown(out.file.c_str(), 65534, 65534), 0);
      auto theirs = viewOutput(c, "t1", "r5");
      ASSERT_TRUE(theirs);
      EXPECT_EQ(str(*theirs, "state"), "none");
    }
  }

  // The stop reaches the engine as its request; the engine's next report drops the task.
  ASSERT_TRUE(c.sendText(request("stopBgTask", "t1")));
  ASSERT_TRUE(c.until([](const json::object& f) { return isState(f, "") && !listsTask(f, "t1"); }));
  const std::string log = base::read_file(home.path() + "/fake.log").value_or("");
  EXPECT_NE(log.find(R"(\"subtype\":\"stop_task\")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(\"task_id\":\"t1\")"), std::string::npos) << log;

  // Once the engine's process has ended the same request is refused.
  ASSERT_TRUE(c.sendText(command("die", "c2")));
  ASSERT_TRUE(c.type("turnDone", "w1"));
  ASSERT_TRUE(c.sendText(request("stopBgTask", "t1")));
  auto err = c.type("error", "w1");
  ASSERT_TRUE(err);
  EXPECT_EQ(str(*err, "message"), "停不了这个后台任务:它所在的 Claude 进程已经不在了");
}

std::string userLine(const std::string& uuid, const std::string& text) {
  return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":"2026-01-02T03:04:00.000Z","message":{"role":"user","content":")" +
         text + R"("}})";
}
std::string assistantLine(const std::string& uuid, const std::string& text) {
  return R"({"type":"assistant","uuid":")" + uuid +
         R"(","timestamp":"2026-01-02T03:04:05.000Z","message":{"id":"m-)" + uuid +
         R"(","role":"assistant","content":[{"type":"text","text":")" + text + R"("}]}})";
}

bool historyHas(const json::object& f, const std::string& text) {
  if (str(f, "type") != "history") return false;
  if (auto* events = arr(f, "events"))
    for (const auto& e : *events)
      if (e.as_object().at("text").as_string() == text) return true;
  return false;
}

bool isPong(const json::object& f) { return str(f, "type") == "pong"; }

TEST(MirrorE2E, TalkInAnIdleWindowsSessionFileReachesItsViewerAndTheOthers) {
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  seedWindow(home, project, "sess-mirror");
  const std::string file = claudeProjectDir(home, project) + "/sess-mirror.jsonl";
  std::filesystem::create_directories(base::dir_name(file));
  writeOwnerOnly(file, userLine("u1", "first question") + "\n" + assistantLine("a1", "first answer") + "\n");
  auto append = [&](const std::string& text) { std::ofstream(file, std::ios::app) << text; };

  Server s(home, FAKEENGINE_BIN, {"ZVT_FAKE_MODE=stream"});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Client v(s, ctx), o(s, ctx);
  ASSERT_TRUE(o.c && o.type("windows") && o.sendText(R"({"type":"hello","clientId":"other"})"));
  ASSERT_TRUE(viewWindow(v, "viewer"));
  ASSERT_TRUE(v.type("history", "w1"));
  std::this_thread::sleep_for(3s);  // the watcher's and the sweeper's first look

  // Records that are not conversation mirror nothing.
  const size_t seenBefore = v.seen.size();
  append(R"({"type":"summary","summary":"s"})" "\n" R"({"type":"file-history-snapshot","snapshot":{}})" "\n");
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(v.sendText(R"({"type":"ping"})"));
  ASSERT_TRUE(v.until(isPong));
  for (size_t i = seenBefore; i < v.seen.size(); ++i) EXPECT_FALSE(isState(v.seen[i], "running"));

  // Conversation written elsewhere: running, its history, then idle once quiet.
  append(userLine("u2", "continued elsewhere") + "\n" + assistantLine("a2", "from the terminal") + "\n");
  ASSERT_TRUE(v.until([](const json::object& f) { return isState(f, "running"); }));
  auto hist = v.type("history", "w1");
  ASSERT_TRUE(hist);
  EXPECT_TRUE(historyHas(*hist, "from the terminal"));
  const auto mirrored = std::chrono::steady_clock::now();
  ASSERT_TRUE(v.until([](const json::object& f) { return isState(f, "idle"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - mirrored, 13s);

  // With nobody watching, the sweeper brings the next change to the other client once.
  ASSERT_TRUE(v.sendText(R"({"type":"leaveWindow"})"));
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(o.sendText(R"({"type":"ping"})"));
  ASSERT_TRUE(o.until(isPong));
  const size_t before = o.seen.size();
  append(assistantLine("a3", "swept along") + "\n");
  ASSERT_TRUE(o.until([](const json::object& f) { return historyHas(f, "swept along"); }));
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(o.sendText(R"({"type":"ping"})"));
  ASSERT_TRUE(o.until(isPong));
  int histories = 0;
  for (size_t i = before; i < o.seen.size(); ++i) {
    const auto& f = o.seen[i];
    if (str(f, "windowId") != "w1") continue;
    histories += str(f, "type") == "history";
    EXPECT_FALSE(isState(f, "running"));
  }
  EXPECT_EQ(histories, 1);
}

// The installed claude agent, against the loopback Messages API, runs a command in the
// background: its own output file is found, its last line shows in the list and the viewer
// reads its text.
TEST(BgTasksE2E, RealAgentsBackgroundCommandIsFoundAndShown) {
  std::string agent = testing::ClaudeAgentBin();
  if (auto why = testing::AgentMissing("claude", agent); !why.empty()) GTEST_SKIP() << why;
  testing::FakeMessagesAPI api;
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  seedWindow(home, project);
  Server s(home, std::filesystem::canonical(agent).string(), fakeAPIEnv(api));
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(150s);
  Client c(s, ctx);
  ASSERT_TRUE(viewWindow(c, "phone"));
  ASSERT_TRUE(c.sendText(command(std::string("please ") + testing::FakeMessagesAPI::kBgWord, "c1")));
  auto ask = c.type("permissionAsk");
  ASSERT_TRUE(ask);
  ASSERT_TRUE(c.sendText(R"({"type":"permissionResponse","reqId":")" + str(*ask, "reqId") + R"(","behavior":"allow"})"));

  // The list with the task's last output line, from a bgTails or windowState frame.
  std::string task;
  auto tailed = c.until([&](const json::object& f) {
    if (str(f, "type") != "bgTails" && str(f, "type") != "windowState") return false;
    if (auto* list = arr(f, "bgTaskList"))
      for (const auto& t : *list) {
        const auto& o = t.as_object();
        if (str(o, "tail") == "bg-line-3") {
          task = str(o, "id");
          return true;
        }
      }
    return false;
  });
  ASSERT_TRUE(tailed) << s.log();
  ASSERT_FALSE(task.empty());

  auto out = viewOutput(c, task, "r1");
  ASSERT_TRUE(out);
  EXPECT_EQ(str(*out, "state"), "ok");
  EXPECT_EQ(str(*out, "text"), "bg-line-1\nbg-line-2\nbg-line-3");

  // The file is the agent's own, under the temporary folder; its session folder goes.
  glob_t g{};
  ASSERT_EQ(::glob(("/tmp/claude*/*/*/tasks/" + task + ".output").c_str(), 0, nullptr, &g), 0);
  std::string found = g.gl_pathv[0];
  ::globfree(&g);
  s.stop();
  std::error_code ec;
  std::filesystem::remove_all(base::dir_name(base::dir_name(found)), ec);
}

}  // namespace
}  // namespace zvt::e2e
