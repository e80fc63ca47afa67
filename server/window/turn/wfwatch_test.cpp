// The workflow watcher over the engine's files: journals, token counts, labels, which run
// folders count as active, a turn that reports its sub-agents, and the tail after it.
#include "server/window/turn/wfwatch.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <thread>

#include "server/window/record/events.hpp"
#include "server/window/turn/stall_fixture.hpp"

namespace zvt::window {
namespace {

using namespace stalltest;
using Clock = std::chrono::system_clock;

void setMtime(const std::string& path, Clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = us / 1000000;
  tv[0].tv_usec = tv[1].tv_usec = us % 1000000;
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

std::string usageLine(const std::string& msgId, int64_t out, int64_t in = 0, int64_t cacheNew = 0, int64_t cacheRead = 0) {
  return fmt::format(
      R"({{"type":"assistant","message":{{"id":"{}","usage":{{"input_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{},"output_tokens":{}}}}}}})"
      "\n",
      msgId, in, cacheNew, cacheRead, out);
}

struct WfFixture : Fixture {
  WorkflowSettings savedWf = workflowSettings();
  WfFixture() {
    workflowSettings().scan = 5ms;
    workflowSettings().quiet = 1s;
  }
  ~WfFixture() {
    shutDown();
    workflowSettings() = savedWf;
  }
  std::string runDir(const std::string& session = kSession, const std::string& run = "wf_1") {
    std::string d = base::path_join(projectDir(), session + "/subagents/workflows/" + run);
    std::filesystem::create_directories(d);
    return d;
  }
  static void journal(const std::string& dir, const std::string& line) {
    appendText(base::path_join(dir, "journal.jsonl"), line + "\n");
  }
};

TEST(Workflow, ReadsJournalsAndTokens) {
  WfFixture f;
  std::string dir = f.runDir();
  for (const char* l : {R"({"type":"started","agentId":"a1"})", "not json", R"({"type":"started","agentId":""})",
                        R"({"type":"started","agentId":"../etc"})", R"({"type":"started","agentId":"a2"})",
                        R"({"type":"progress","agentId":"a3"})", R"({"type":"result","agentId":"a1"})",
                        R"({"type":"failed","agentId":"a2"})"})
    WfFixture::journal(dir, l);
  auto entries = readWorkflowJournal(base::path_join(dir, "journal.jsonl"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].agentID, "a1");
  EXPECT_EQ(entries[0].status, "done");
  EXPECT_EQ(entries[1].agentID, "a2");
  EXPECT_EQ(entries[1].status, "error");
  EXPECT_TRUE(readWorkflowJournal(base::path_join(dir, "missing.jsonl")).empty());

  // One message written in two lines counts once, with its largest figures; cache reads never.
  testutil::writeText(base::path_join(dir, "agent-a1.jsonl"),
                      usageLine("m1", 10, 100, 5, 9000) + usageLine("m1", 25, 100, 7, 9000) + usageLine("m2", 4, 30) +
                          R"({"type":"user","message":{"id":"m3","usage":{"output_tokens":99}}})" "\n");
  EXPECT_EQ(readAgentTokens(dir, "a1"), std::make_pair(int64_t{29}, int64_t{137}));
  EXPECT_EQ(readAgentTokens(dir, "nobody"), std::make_pair(int64_t{0}, int64_t{0}));

  // A line past the limit ends the reading; what came before counts.
  testutil::writeText(base::path_join(dir, "agent-big.jsonl"),
                      usageLine("m1", 3) + std::string(8u << 20 | 1, 'x') + "\n" + usageLine("m2", 50));
  EXPECT_EQ(readAgentTokens(dir, "big").first, 3);
}

TEST(Workflow, LabelsAndNames) {
  WfFixture f;
  std::string dir = f.runDir(kSession, "wf_abc");
  EXPECT_EQ(workflowAgentLabel(dir, "a1", 1), "Subtask 1");
  testutil::writeText(base::path_join(dir, "agent-a2.jsonl"), R"({"text":"[[AGENT:  reviewer]] go"})" "\n[[AGENT: second]]\n");
  EXPECT_EQ(workflowAgentLabel(dir, "a2", 2), "reviewer");
  testutil::writeText(base::path_join(dir, "agent-a3.jsonl"), "[[AGENT: " + std::string(41, 'y') + "]]\n");
  EXPECT_EQ(workflowAgentLabel(dir, "a3", 3), "Subtask 3");

  EXPECT_EQ(workflowName(dir), "");
  std::string scripts = base::path_join(f.projectDir(), std::string(kSession) + "/workflows/scripts");
  std::filesystem::create_directories(scripts);
  testutil::writeText(base::path_join(scripts, "review-all-wf_abc.js"), "");
  testutil::writeText(base::path_join(scripts, "other-wf_zzz.js"), "");
  EXPECT_EQ(workflowName(dir), "review-all");
}

TEST(Workflow, ActiveRunFolders) {
  WfFixture f;
  auto start = Clock::now();
  std::string old = f.runDir(kSession, "wf_old"), recent = f.runDir(kSession, "wf_recent");
  std::string other = f.runDir("0f9e8d7c-6b5a-4c3d-9e2f-1a0b9c8d7e6f", "wf_other");
  for (const auto& [dir, age] : {std::pair{old, 10s}, std::pair{recent, 2s}, std::pair{other, 2s}}) {
    WfFixture::journal(dir, R"({"type":"started","agentId":"a1"})");
    setMtime(base::path_join(dir, "journal.jsonl"), start - age);
    setMtime(dir, start - age);
  }
  EXPECT_EQ(findActiveWorkflowDirs(f.home, kSession, start), std::vector<std::string>{recent});
  EXPECT_EQ(findActiveWorkflowDirs(f.home, "", start), (std::vector<std::string>{other, recent}));
  EXPECT_TRUE(findActiveWorkflowDirs(f.home, "../" + std::string(kSession), start).empty());
  EXPECT_TRUE(findActiveWorkflowDirs(f.home, "*", start).empty());
}

// A turn whose engine runs a workflow: the sub-agent shows as running, then done with its
// label and the largest count of its one message.
TEST(Workflow, ATurnReportsItsSubAgents) {
  WfFixture f;
  f.engine->add([&](const base::Context&, const executor::Request&, const executor::OutputFunc&) {
    std::string dir = f.runDir();
    WfFixture::journal(dir, R"({"type":"started","agentId":"a1"})");
    appendText(base::path_join(dir, "agent-a1.jsonl"), usageLine("msg_1", 10));
    f.frames.waitFor("agent", 1);
    appendText(base::path_join(dir, "agent-a1.jsonl"), usageLine("msg_1", 25));
    WfFixture::journal(dir, R"({"type":"result","agentId":"a1"})");
    f.frames.waitFor("agent", 2);
    return executor::Result{};
  });
  f.send("run the workflow");
  auto all = f.frames.waitFor("turnDone");
  auto agents = f.frames.of("agent");
  // A look may fall between the engine's two writes and report the grown count while the
  // sub-agent still runs; the first report and the last are what every run must show.
  ASSERT_GE(agents.size(), 2u);
  for (const auto& a : agents) ASSERT_TRUE(a.agent);
  EXPECT_EQ(agents[0].agent->id, "wf:wf_1:a1");
  EXPECT_EQ(agents[0].agent->status, "running");
  EXPECT_EQ(agents[0].agent->description, "Subtask 1");
  EXPECT_EQ(agents[0].agent->group, "wf_1");
  EXPECT_GT(agents[0].agent->groupStartMs, 0);
  for (size_t i = 1; i + 1 < agents.size(); ++i) EXPECT_EQ(agents[i].agent->status, "running");
  EXPECT_LE(agents.size(), 3u) << "one report per change";
  EXPECT_EQ(agents.back().agent->status, "done");
  EXPECT_EQ(agents.back().agent->tokens, 25);
  EXPECT_EQ(f.frames.of("turnDone").back().outputTokens, 25) << "sub-agent tokens count into the turn";
}

TEST(Workflow, TailEndsEachCarry) {
  struct Case {
    const char* name;
    std::function<void(WfFixture&, const std::string& dir)> prepare;
    std::string status, summary;
  };
  const std::vector<Case> cases = {
      {"quiet for too long",
       [](WfFixture&, const std::string& dir) {
         WfFixture::journal(dir, R"({"type":"started","agentId":"a1"})");
         appendText(base::path_join(dir, "agent-a1.jsonl"), usageLine("m", 5));
         setMtime(base::path_join(dir, "journal.jsonl"), Clock::now() - 10s);
         setMtime(base::path_join(dir, "agent-a1.jsonl"), Clock::now() - 10s);
       },
       "error", "回合结束,未返回结果"},
      {"failed",
       [](WfFixture&, const std::string& dir) {
         WfFixture::journal(dir, R"({"type":"started","agentId":"a1"})");
         WfFixture::journal(dir, R"({"type":"failed","agentId":"a1"})");
       },
       "error", "子任务失败"},
      {"finished",
       [](WfFixture&, const std::string& dir) {
         WfFixture::journal(dir, R"({"type":"result","agentId":"a1"})");
       },
       "done", ""},
      {"run folder removed", [](WfFixture&, const std::string& dir) { std::filesystem::remove_all(dir); }, "error",
       "回合结束,未返回结果"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WfFixture f;
    std::string dir = f.runDir();
    c.prepare(f, dir);
    auto w = f.m->get("w1");
    continueWorkflowTail(*f.m, w, "", {{dir, "a1", "Subtask 1", "wf-name", 42, 5, 1}});
    f.frames.waitFor("agent", 1);
    // The tail is over once its window may start another.
    for (int i = 0; i < 400; ++i) {
      continueWorkflowTail(*f.m, w, "", {{dir, "probe", "x", "", 0, 0, 0}});
      if (f.frames.of("agent").size() > 1) break;
      std::this_thread::sleep_for(5ms);
    }
    auto agents = f.frames.of("agent");
    ASSERT_GE(agents.size(), 1u);
    const auto& u = *agents[0].agent;
    EXPECT_EQ(u.id, "wf:wf_1:a1");
    EXPECT_EQ(u.status, c.status);
    EXPECT_EQ(u.summary, c.summary);
    EXPECT_EQ(u.groupName, "wf-name");
    EXPECT_EQ(u.groupStartMs, 42);
    for (size_t i = 1; i < agents.size(); ++i) EXPECT_NE(agents[i].agent->id, "wf:wf_1:a1") << "reported once";
  }
}

// One tail per window: a second call while it runs is dropped.
TEST(Workflow, OneTailPerWindow) {
  WfFixture f;
  std::string dir = f.runDir();
  WfFixture::journal(dir, R"({"type":"started","agentId":"a1"})");
  WfFixture::journal(dir, R"({"type":"started","agentId":"a2"})");
  auto w = f.m->get("w1");
  continueWorkflowTail(*f.m, w, "", {{dir, "a1", "Subtask 1", "", 1, 0, 0}});
  continueWorkflowTail(*f.m, w, "", {{dir, "a2", "Subtask 2", "", 1, 0, 0}});
  f.frames.waitFor("agent", 1);
  WfFixture::journal(dir, R"({"type":"result","agentId":"a1"})");
  f.frames.waitFor("agent", 2);
  std::this_thread::sleep_for(50ms);
  auto agents = f.frames.of("agent");
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].agent->status, "running");
  EXPECT_EQ(agents[1].agent->status, "done");
  for (const auto& a : agents) EXPECT_EQ(a.agent->id, "wf:wf_1:a1");
}

// The window's next own turn ends the tail: it reports what finished meanwhile and leaves
// what still runs to that turn's watcher.
TEST(Workflow, TheNextTurnTakesOver) {
  WfFixture f;
  std::string dir = f.runDir();
  WfFixture::journal(dir, R"({"type":"started","agentId":"a1"})");
  WfFixture::journal(dir, R"({"type":"started","agentId":"a2"})");
  WfFixture::journal(dir, R"({"type":"result","agentId":"a1"})");
  appendText(base::path_join(dir, "agent-a1.jsonl"), usageLine("m", 40));
  auto w = f.m->get("w1");
  {
    base::MutexLock l(w->mu);
    w->state = "running";
  }
  continueWorkflowTail(*f.m, w, "", {{dir, "a1", "Subtask 1", "", 1, 12, 0}, {dir, "a2", "Subtask 2", "", 1, 0, 0}});
  f.frames.waitFor("agent", 1);
  std::this_thread::sleep_for(50ms);
  auto agents = f.frames.of("agent");
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].agent->id, "wf:wf_1:a1");
  EXPECT_EQ(agents[0].agent->status, "done");
  EXPECT_EQ(agents[0].agent->tokens, 40);
  base::MutexLock l(w->mu);
  w->state = "idle";
}

}  // namespace
}  // namespace zvt::window
