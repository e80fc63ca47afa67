// The window supervisor through the built server with the fake claude: the settings, a
// checklist run the test writes as the agent would (progress, continuation, interruption,
// completion), a planted FIFO and link, and a goal run whose review reads the verdict.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/agenthome/agent_home.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::e2e {
namespace {

namespace fs = std::filesystem;

const json::object* supOf(const json::object& f) {
  if (str(f, "type") != "supervisor" || str(f, "windowId") != "w1") return nullptr;
  auto* s = f.if_contains("sup");
  return s != nullptr && s->is_object() ? &s->as_object() : nullptr;
}

std::string frame(json::object o) { return json::serialize(o); }

std::string cmd(const std::string& text, const std::string& id, bool followUp = false) {
  json::object o{{"type", "command"}, {"windowId", "w1"}, {"payload", text}, {"cmdId", id}};
  if (followUp) o["followUp"] = true;
  return frame(o);
}

// The user lines the fake engine read, in order.
std::vector<std::string> userLines(const testing::TempHome& home) {
  std::vector<std::string> out;
  for (auto& rec : fakeRecords(home)) {
    if (!rec.contains("stdin")) continue;
    auto line = parseObject(str(rec, "stdin"));
    if (str(line, "type") != "user") continue;
    auto* m = line.if_contains("message");
    if (m == nullptr || !m->is_object()) continue;
    auto* c = m->as_object().if_contains("content");
    if (c != nullptr && c->is_string()) out.emplace_back(c->as_string());
  }
  return out;
}

// A connected client in English that opens w1 and switches its supervisor on.
bool supervised(Client& c) {
  return c.c && c.type("windows") && c.sendText(R"({"type":"hello","clientId":"phone"})") &&
         c.sendText(R"({"type":"setLocale","locale":"en"})") &&
         c.sendText(R"({"type":"openWindow","windowId":"w1"})") &&
         c.sendText(R"({"type":"setWindowSupervise","windowId":"w1","enabled":true})") &&
         c.type("windowState", "w1").has_value();
}

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(base::write_file_atomic(path, text, 0644));
}

TEST(SupervisorE2E, SettingsAreClampedAndKept) {
  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  Server s(home, FAKEENGINE_BIN);
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c && c.type("windows"));
  struct Step {
    std::string req;
    int64_t maxRounds;
    bool bgAutoPoll;
  } steps[] = {
      {R"({"type":"setSupervisor","reqId":"r1","enabled":true,"maxRounds":900,"bgAutoPoll":true})", 500, true},
      {R"({"type":"setSupervisor","reqId":"r2","enabled":true,"maxRounds":0,"bgAutoPoll":true})", 500, true},
      {R"({"type":"setSupervisor","reqId":"r3","enabled":true,"maxRounds":7})", 7, false},
  };
  for (const auto& st : steps) {
    ASSERT_TRUE(c.sendText(st.req));
    auto f = c.reply(str(parseObject(st.req), "reqId"));
    ASSERT_TRUE(f) << st.req;
    EXPECT_EQ(str(*f, "type"), "config");
    const auto& sup = f->at("supervisor").as_object();
    EXPECT_EQ(num(sup, "maxRounds"), st.maxRounds) << st.req;
    EXPECT_EQ(flag(sup, "bgAutoPoll"), st.bgAutoPoll) << st.req;
    EXPECT_EQ(num(sup, "stallRounds"), 2) << st.req;
  }
  auto saved = parseObject(base::read_file(home.state_dir() + "/config.json").value_or(""));
  ASSERT_TRUE(saved.contains("supervisor"));
  EXPECT_EQ(num(saved.at("supervisor").as_object(), "maxRounds"), 7);
}

TEST(SupervisorE2E, ChecklistRunWatchedContinuedAndInterrupted) {
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  seedWindow(home, project);
  // Follow-ups reach the running turn only with the message lifecycle.
  Server s(home, FAKEENGINE_BIN, {"ZVT_FAKE_MODE=stream", "ZVT_FAKE_CAPS=msg_lifecycle_v1"});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Client c(s, ctx);
  ASSERT_TRUE(supervised(c));
  const std::string path = project + "/.quorrel/checklist-w1.md";

  ASSERT_TRUE(c.sendText(cmd("slow", "c1")));
  auto armed = c.until([](const json::object& f) { return supOf(f) && flag(*supOf(f), "active"); });
  ASSERT_TRUE(armed);
  EXPECT_EQ(num(*supOf(*armed), "maxRounds"), 5);
  EXPECT_EQ(num(*supOf(*armed), "stallLimit"), 2);
  ASSERT_TRUE(waitFor([&] { return !userLines(home).empty(); }));
  const std::string first = userLines(home).at(0);
  EXPECT_EQ(first.rfind("slow\n\n【监工模式】", 0), 0u) << first;
  EXPECT_NE(first.find("`" + path + "`"), std::string::npos) << first;

  // Two items written while the turn runs reach the clients.
  put(path, "# Plan\n- [ ] a\n- [x] b\n");
  auto progress = c.until([](const json::object& f) { return supOf(f) && num(*supOf(f), "total") == 2; });
  ASSERT_TRUE(progress);
  EXPECT_EQ(num(*supOf(*progress), "done"), 1);
  {
    // A client that opens the window now is told the run's state.
    Client other(s, ctx);
    ASSERT_TRUE(other.c && other.type("windows") && other.sendText(R"({"type":"openWindow","windowId":"w1"})"));
    auto opened = other.until([](const json::object& f) { return supOf(f) != nullptr; });
    ASSERT_TRUE(opened);
    EXPECT_TRUE(flag(*supOf(*opened), "active"));
    EXPECT_EQ(num(*supOf(*opened), "total"), 2);
  }
  // Emptied for less than three readings (they are 1.5 s apart): no frame without items.
  const size_t before = c.seen.size();
  put(path, "");
  std::this_thread::sleep_for(1600ms);
  put(path, "# Plan\n- [x] a\n- [ ] b\n> b: tried the obvious way\n");
  auto again = c.until([](const json::object& f) {
    return supOf(f) && num(*supOf(f), "total") == 2 && supOf(f)->at("items").as_array().at(0).as_object().at("done") == true;
  });
  ASSERT_TRUE(again);
  for (size_t i = before; i < c.seen.size(); i++)
    if (auto* sup = supOf(c.seen[i])) {
      EXPECT_NE(num(*sup, "total"), 0);
    }

  // The follow-up carries the reminder and ends the slow turn; one item is open, so the
  // supervisor sends the agent back with a continuation of its own.
  ASSERT_TRUE(c.sendText(cmd("finish", "c2", true)));
  ASSERT_TRUE(waitFor([&] {
    for (const auto& l : userLines(home))
      if (l.rfind("【监工 Round 1】", 0) == 0) return true;
    return false;
  })) << s.log();
  bool reminded = false;
  for (const auto& l : userLines(home))
    if (l.rfind("finish\n\n【监工模式】Supervisor mode is still on", 0) == 0) reminded = true;
  EXPECT_TRUE(reminded);
  // Nobody ticks anything: two rounds without progress stop the run and archive the list.
  auto stuck = c.until([](const json::object& f) { return supOf(f) && flag(*supOf(f), "stuck"); });
  ASSERT_TRUE(stuck);
  EXPECT_FALSE(fs::exists(path));

  // A turn the user stops keeps its list and says how to go on.
  ASSERT_TRUE(c.sendText(cmd("slow", "c3")));
  ASSERT_TRUE(c.until([](const json::object& f) { return supOf(f) && flag(*supOf(f), "active"); }));
  put(path, "- [ ] x\n");
  ASSERT_TRUE(c.until([](const json::object& f) { return supOf(f) && num(*supOf(f), "total") == 1; }));
  ASSERT_TRUE(c.sendText(R"({"type":"interrupt","windowId":"w1"})"));
  auto stopped = c.until([](const json::object& f) { return supOf(f) && supOf(f)->contains("stopReason"); });
  ASSERT_TRUE(stopped) << s.log();
  EXPECT_EQ(str(*supOf(*stopped), "stopReason"),
            "Interrupted manually, supervisor stopped — send a message to continue");
  EXPECT_TRUE(fs::exists(path));

  // A FIFO planted at the checklist path: the turn ends and the next message is answered.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ASSERT_TRUE(c.sendText(cmd("hello", "c4")));
  ASSERT_TRUE(c.until([](const json::object& f) { return supOf(f) && !flag(*supOf(f), "active"); }));
  ASSERT_TRUE(c.sendText(cmd("again", "c5")));
  ASSERT_TRUE(c.until([](const json::object& f) {
    return str(f, "type") == "turnDone" && str(f, "windowId") == "w1";
  }));
  ASSERT_TRUE(waitFor([&] {
    for (const auto& l : userLines(home))
      if (l.rfind("again", 0) == 0) return true;
    return false;
  }));
}

TEST(SupervisorE2E, CompletedListIsArchivedAndALinkedFolderIsLeftAlone) {
  testing::TempHome home;
  const std::string project = home.path() + "/project", other = home.path() + "/other";
  seedWindow(home, project);
  const std::string path = project + "/.quorrel/checklist-w1.md";
  // The agent ticks both items during its turn.
  const std::string script = writeScript(
      home, std::string("read\nappend ") + path + " - [x] a\nappend " + path + " - [x] b\nemit " + kInit + "\nemit " +
                assistantLine("a1", "done") + "\nemit " + kResult + "\nread-eof\n");
  Server s(home, FAKEENGINE_BIN, {scriptEnv(script)});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Client c(s, ctx);
  ASSERT_TRUE(supervised(c));
  ASSERT_TRUE(c.sendText(cmd("build it", "c1")));
  auto done = c.until([](const json::object& f) { return supOf(f) && flag(*supOf(f), "completed"); });
  ASSERT_TRUE(done) << s.log();
  EXPECT_EQ(str(*supOf(*done), "stopReason"), "All done 2/2");
  bool archived = false;
  for (const auto& f : c.seen)
    if (str(f, "type") == "output" && str(f, "data").rfind("👁 Supervisor done ✅ 2/2\n✅ a\n✅ b", 0) == 0)
      archived = true;
  EXPECT_TRUE(archived);
  EXPECT_FALSE(fs::exists(project + "/.quorrel"));

  // A .quorrel that links to another folder: switching off archives nothing there.
  put(other + "/.quorrel/checklist-w1.md", "- [ ] theirs\n");
  fs::create_directory_symlink(other + "/.quorrel", project + "/.quorrel");
  ASSERT_TRUE(c.sendText(R"({"type":"setWindowSupervise","windowId":"w1","enabled":false})"));
  ASSERT_TRUE(c.until([](const json::object& f) { return supOf(f) && supOf(f)->contains("stopReason"); }));
  EXPECT_EQ(base::read_file(other + "/.quorrel/checklist-w1.md").value_or(""), "- [ ] theirs\n");
}

TEST(SupervisorE2E, GoalReviewReadsTheVerdict) {
  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  Server s(home, FAKEENGINE_BIN);
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  Client c(s, ctx);
  ASSERT_TRUE(supervised(c));
  ASSERT_TRUE(c.sendText(
      R"({"type":"setSupervisor","reqId":"g","enabled":true,"maxRounds":5,"supGoal":{"mode":"goal","criteria":"tests pass"}})"));
  ASSERT_TRUE(c.reply("g"));
  // The fake answers every message, the review's too, with the text in [[reply:...]]; the
  // review sees the goal, which is the message.
  struct Case {
    std::string reply;
    std::string key;  // the flag the final frame carries, or the stop reason
    std::string stopReason;
  } cases[] = {
      {R"(ok {"done":true,"why":"tests pass"} bye)", "completed", "Finished: tests pass"},
      {R"({"why":"somewhere"})", "", "Couldn't tell whether it is finished: the answer gave no clear verdict"},
      {R"({"done":true,"needsUser":true,"why":"sign in"})", "needsUser", "Needs you: sign in"},
  };
  int n = 0;
  for (const auto& cs : cases) {
    c.seen.clear();
    ASSERT_TRUE(c.sendText(cmd("do it [[reply:" + cs.reply + "]]", "g" + std::to_string(++n))));
    auto end = c.until([](const json::object& f) {
      return supOf(f) && !flag(*supOf(f), "active") && supOf(f)->contains("stopReason");
    });
    ASSERT_TRUE(end) << cs.reply << s.log();
    const auto& sup = *supOf(*end);
    EXPECT_EQ(str(sup, "mode"), "goal");
    EXPECT_EQ(str(sup, "stopReason"), cs.stopReason) << cs.reply;
    if (!cs.key.empty()) {
      EXPECT_TRUE(flag(sup, cs.key)) << cs.reply;
    }
    bool checking = false;
    for (const auto& f : c.seen)
      if (auto* u = supOf(f)) checking = checking || flag(*u, "checking");
    EXPECT_TRUE(checking) << cs.reply;
  }
  // The first review's start: a read-only fork that keeps nothing.
  bool reviewed = false;
  for (const auto& st : s.fakeStarts()) {
    std::vector<std::string> argv;
    for (const auto& a : st.at("argv").as_array()) argv.emplace_back(a.as_string());
    auto has = [&](const std::string& x) { return std::find(argv.begin(), argv.end(), x) != argv.end(); };
    if (!has("--fork-session")) continue;
    reviewed = true;
    EXPECT_TRUE(has("--no-session-persistence"));
    EXPECT_TRUE(has("--strict-mcp-config"));
    auto tools = std::find(argv.begin(), argv.end(), "--tools");
    ASSERT_NE(tools, argv.end());
    ASSERT_NE(tools + 1, argv.end());
    EXPECT_EQ(*(tools + 1), "Read,Grep,Glob");
  }
  EXPECT_TRUE(reviewed);
  // The verdict is in the history of the window.
  bool said = false;
  for (const auto& f : c.seen) said = said || json::serialize(f).find("👁 Supervisor paused ⏸ needs you: sign in") != std::string::npos;
  EXPECT_TRUE(said);
}

// While a review runs, the automatic update is held back and says why; the answer then ends
// the run as usual.
TEST(SupervisorE2E, AReviewHoldsBackTheUpdate) {
  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  Server s(home, "");
  const std::string gate = home.path() + "/review-may-answer";
  // The review (the run offered reading tools only) waits for the test's word.
  s.script("claude", std::string("#!/bin/bash\ncase \"$*\" in *Read,Grep,Glob*) while [ ! -e ") + gate +
                         " ]; do sleep 0.05; done;; esac\nexec -a claude " + FAKEENGINE_BIN + " \"$@\"\n");
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Client c(s, ctx);
  ASSERT_TRUE(supervised(c));
  ASSERT_TRUE(c.sendText(R"({"type":"setSupervisor","reqId":"g","enabled":true,"supGoal":{"mode":"goal"}})"));
  ASSERT_TRUE(c.reply("g"));
  ASSERT_TRUE(c.sendText(cmd(R"(go [[reply:{"done":true,"why":"ok"}]])", "c1")));
  ASSERT_TRUE(c.until([](const json::object& f) { return supOf(f) && flag(*supOf(f), "checking"); }));
  ASSERT_TRUE(waitFor([&] { return str(s.status(), "updateBlockedBy") == "a supervisor check is running"; }));
  ASSERT_TRUE(base::write_file_atomic(gate, ""));
  auto end = c.until([](const json::object& f) { return supOf(f) && flag(*supOf(f), "completed"); });
  ASSERT_TRUE(end) << s.log();
  EXPECT_TRUE(waitFor([&] { return str(s.status(), "updateBlockedBy") != "a supervisor check is running"; }));
}

// The installed claude agent against the loopback Messages API: the goal review is a
// request whose last user text is the review prompt, offered reading tools only, and the
// verdict it answers ends the run.
TEST(SupervisorE2E, RealAgentsGoalReviewIsReadOnly) {
  std::string agent = testing::ClaudeAgentBin();
  if (auto why = testing::ClaudeAgentMissing(); !why.empty()) GTEST_SKIP() << why;
  testing::FakeMessagesAPI api;
  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  Server s(home, fs::canonical(agent).string(), fakeAPIEnv(api));
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(150s);
  Client c(s, ctx);
  ASSERT_TRUE(supervised(c));
  ASSERT_TRUE(c.sendText(R"({"type":"setSupervisor","reqId":"g","enabled":true,"supGoal":{"mode":"goal"}})"));
  ASSERT_TRUE(c.reply("g"));
  ASSERT_TRUE(c.sendText(cmd(std::string("make the tests pass ") + testing::FakeMessagesAPI::kSayOpen +
                                 R"({"done":true,"why":"tests pass"})" + testing::FakeMessagesAPI::kSayClose,
                             "c1")));
  auto end = c.until([](const json::object& f) {
    return supOf(f) && !flag(*supOf(f), "active") && supOf(f)->contains("stopReason");
  });
  ASSERT_TRUE(end) << s.log();
  EXPECT_TRUE(flag(*supOf(*end), "completed"));
  EXPECT_EQ(str(*supOf(*end), "stopReason"), "Finished: tests pass");

  int reviews = 0;
  for (const auto& body : api.messageBodies()) {
    auto req = parseObject(body);
    auto* msgs = req.if_contains("messages");
    if (msgs == nullptr || !msgs->is_array() || msgs->as_array().empty()) continue;
    const json::object* lastUser = nullptr;
    for (const auto& m : msgs->as_array())
      if (m.is_object() && str(m.as_object(), "role") == "user") lastUser = &m.as_object();
    if (lastUser == nullptr) continue;
    const auto& last = *lastUser;
    // The agent may put its own reminders in text blocks of their own beside the prompt.
    bool review = false;
    if (auto* content = last.if_contains("content"); content && content->is_string())
      review = content->as_string().starts_with("【监工 判断】");
    else if (content && content->is_array())
      for (const auto& b : content->as_array())
        if (b.is_object() && str(b.as_object(), "type") == "text")
          review = review || str(b.as_object(), "text").starts_with("【监工 判断】");
    if (!review) continue;
    reviews++;
    std::vector<std::string> others;
    if (auto* tools = req.if_contains("tools"); tools && tools->is_array())
      for (const auto& t : tools->as_array()) {
        std::string name = t.is_object() ? str(t.as_object(), "name") : "";
        if (name != "Read" && name != "Grep" && name != "Glob") others.push_back(name);
      }
    // At most the agent's own placeholder for deferred tools: nothing that writes or runs.
    EXPECT_TRUE(others.empty() || others == std::vector<std::string>{"DeferredToolPlaceholder"})
        << base::join(others, ",");
  }
  EXPECT_EQ(reviews, 1);
  if (reviews != 1)
    for (const auto& body : api.messageBodies()) {
      auto req = parseObject(body);
      std::string names;
      if (auto* tools = req.if_contains("tools"); tools && tools->is_array())
        for (const auto& t : tools->as_array()) names += (t.is_object() ? str(t.as_object(), "name") : "?") + ",";
      const auto& last = req.at("messages").as_array().back();
      ADD_FAILURE() << names << "\n" << json::serialize(last).substr(0, 3000);
    }
}

}  // namespace
}  // namespace zvt::e2e
