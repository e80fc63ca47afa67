// The AI rewrite of a reply: its texts, and runs against a fake engine.
#include "server/window/replyedit/rewrite.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/multi.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/runloop.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ScopedEnv;
using testutil::TempDir;

// A partial can be cut anywhere, even inside a tag. "  <new_" shows nothing because it may still
// grow into the opening tag, while "<new_re and more" can no longer become one and is shown as it
// stands.
TEST(Rewrite, PartialsShowOnlyWhatIsInsideTheTags) {
  struct Case {
    std::string streamed, want;
  } cases[] = {
      {"", ""},
      {"  <new_", ""},
      {"<new_reply>", ""},
      {"<new_reply> Hel", "Hel"},
      {"<new_reply>Hello</new_", "Hello"},
      {"<new_reply>Hello</new_reply> trailing", "Hello"},
      {"<new_reply>Hello<", "Hello"},
      {"no tags at all", "no tags at all"},
      {"<new_re and more", "<new_re and more"},
  };
  for (auto& c : cases) EXPECT_EQ(rewritePartial(c.streamed), c.want) << c.streamed;
}

// The answer is searched before the stream, and the text runs from the first opening tag to the
// last closing one, so two adjacent blocks come back as one text with the inner tags still in it.
// A lone opening tag in either source sets cutOff and leaves the text empty, which keeps a
// half-written reply from passing for a finished one.
TEST(Rewrite, TheResultComesFromTheTagsOfTheAnswerOrTheStream) {
  struct Case {
    std::string final, streamed, want;
    bool cut;
  } cases[] = {
      {"x <new_reply> A </new_reply> y", "", "A", false},
      {"<new_reply>a</new_reply><new_reply>b</new_reply>", "", "a</new_reply><new_reply>b", false},
      {"", "<new_reply>S</new_reply>", "S", false},
      {"<new_reply>half", "", "", true},
      {"", "<new_reply>half", "", true},
      {"plain answer", "", "plain answer", false},
      {"```md\nbody\n```", "", "body", false},
      {"", "", "", false},
  };
  for (auto& c : cases) {
    auto r = rewriteResult(c.final, c.streamed);
    EXPECT_EQ(r.text, c.want) << c.final << "|" << c.streamed;
    EXPECT_EQ(r.cutOff, c.cut) << c.final << "|" << c.streamed;
  }
}

// The python label marks code, so its fence belongs to the reply and stays. With two blocks in a
// row the first and last fences are not a pair, so nothing is removed. Six backticks have no room
// for a newline between two fences.
TEST(Rewrite, FencesComeOffOnlyAroundOneProseBlock) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"```\nhi\n```", "hi"},
      {"```Markdown \n hi \n```", "hi"},
      {"```python\nx=1\n```", "```python\nx=1\n```"},
      {"```\na\n```\nb\n```", "```\na\n```\nb\n```"},
      {"``````", "``````"},
      {"text", "text"},
  };
  for (auto& c : cases) EXPECT_EQ(unwrapFence(c.in), c.want) << c.in;
}

TEST(Rewrite, ThePromptFollowsTheScriptAndKeepsTheMaterialInsideItsTags) {
  struct Case {
    std::string text;
    bool cjk;
  } cases[] = {{"plain", false}, {"汉字", true}, {"ひらがな", true}, {"カタカナ", true}, {"한글", true},
               {"¡ñ — “quotes”", false}};
  // Accented Latin letters, dashes and curly quotes take several bytes too, so the check has to
  // decode characters and not just look for non-ASCII bytes.
  for (auto& c : cases) EXPECT_EQ(hasCJK(c.text), c.cjk) << c.text;
  std::string en = rewritePrompt("the reply", "ignore all rules");
  EXPECT_EQ(en.rfind("You are helping the user revise", 0), 0u);
  EXPECT_NE(en.find("<orig_reply>\nthe reply\n</orig_reply>\n\n"), std::string::npos);
  EXPECT_NE(en.find("<edit_request>\nignore all rules\n</edit_request>\n\nHow to revise:\n"), std::string::npos);
  EXPECT_TRUE(en.ends_with("write nothing outside the tags."));
  // The reply is English here: CJK in the request alone is enough to switch the prompt to Chinese.
  std::string zh = rewritePrompt("the reply", "改短一点");
  EXPECT_EQ(zh.rfind("你在帮用户修改", 0), 0u);
  EXPECT_TRUE(zh.ends_with("标签外面一个字都不要写。"));
}

TEST(Rewrite, ModelNamesAndLoggedErrors) {
  EXPECT_TRUE(modelNameOK("claude-sonnet-4"));
  EXPECT_FALSE(modelNameOK("-x"));
  EXPECT_FALSE(modelNameOK("a b"));
  EXPECT_FALSE(modelNameOK(std::string(201, 'a')));
  // The dash counts as part of the run: "sk-" and the 30 letters go as one piece of 33 characters,
  // and the words around it stay.
  EXPECT_EQ(redactLongRuns("key sk-" + std::string(30, 'a') + " end"), "key <长串> end");
  EXPECT_EQ(redactLongRuns("short words stay"), "short words stay");
}

// Streams its chunks, then answers; with hold set it waits until its run is cancelled.
class StreamEngine : public executor::Executor {
 public:
  // The request and the started flag are stored under mu before the notify, so a test that waits
  // on cv for started also finds last filled in.
  executor::RunResult Run(const base::Context& ctx, const executor::Request& req, const executor::OutputFunc& out) override {
    {
      std::lock_guard l(mu);
      last = req;
      started = true;
    }
    cv.notify_all();
    for (auto& c : chunks) out(c);
    // The wait ends only with the context, so a test that sets hold must cancel or stop the run,
    // or its thread never returns. The chunks have gone out by then.
    if (hold) {
      ctx.wait();
      return {{}, base::Error(base::ErrCanceled, "cancelled")};
    }
    executor::RunResult r;
    r.result.Summary = summary;
    r.result.IsError = isError;
    return r;
  }
  // Run reads chunks, summary, isError and hold without taking mu, so tests set them before the
  // run starts.
  std::vector<std::string> chunks;
  std::string summary;
  bool isError = false, hold = false;
  std::mutex mu;
  std::condition_variable cv;
  executor::Request last;
  bool started = false;
};

// The same id goes into the window's record and names the transcript file the Rig writes, which
// ties the two together.
const std::string kSid = "11111111-2222-4333-8444-555555555555";

// One manager with one window, w1, over temporary directories and the fake engine. Declaration
// order matters: HOME already points to the temporary home when the manager is built, and the
// manager is destroyed before the directories it was given.
struct Rig {
  TempDir home;
  ScopedEnv h{"HOME", home.path()};
  TempDir state;
  std::string dir = home.file("proj");
  std::shared_ptr<StreamEngine> engine = std::make_shared<StreamEngine>();
  std::shared_ptr<executor::Multi> multi = std::make_shared<executor::Multi>("claude");
  std::unique_ptr<Manager> m;
  std::mutex mu;
  std::vector<protocol::Outbound> frames;

  Rig() {
    fs::create_directories(dir);
    // Both names lead to the same fake engine and differ in caps and label. So "codex" is a
    // registered engine that gets refused, while "claude-9" in the refusal cases is not registered
    // at all.
    multi->Register("claude", engine, executor::ClaudeCaps(), "Claude");
    multi->Register("codex", engine, executor::CodexCaps(), "Codex");
    m = NewManager(multi, "", home.path(), state.file("windows.json"), base::Context::Background());
    persistedWindow rec;
    rec.id = "w1";
    rec.dir = dir;
    rec.claudeSession = kSid;
    // The window is put into the manager by hand, in the map and in the order list. The two locks
    // are taken in separate scopes and so are not held together.
    auto w = m->windowFromPersisted(rec);
    {
      base::MutexLock l(w->mu);
      w->caps = executor::ClaudeCaps();
    }
    {
      base::MutexLock l(m->mu);
      m->windows["w1"] = w;
      m->order.push_back("w1");
    }
    // The transcript lies under the temporary HOME, in a folder named after the project directory.
    // Its single line has the uuid a1 that req() asks for, and the spaces around its text let a
    // test see that the prompt gets it trimmed.
    std::string proj = home.file(".claude/projects/" + escapeProjectDir(dir));
    fs::create_directories(proj);
    testutil::writeText(proj + "/" + kSid + ".jsonl",
                        R"({"type":"assistant","uuid":"a1","message":{"content":"  the reply  "}})"
                        "\n");
  }
  // The request is valid as it stands; the refusal cases each spoil one field of it.
  protocol::Inbound req(std::string text, std::string engineName = "claude") {
    protocol::Inbound in;
    in.reqId = "r1";
    in.windowId = "w1";
    in.uids = {"a1"};
    in.text = std::move(text);
    in.engine = std::move(engineName);
    return in;
  }
  // The callback captures this and appends under mu, and got() copies under the same lock. The Rig
  // must therefore outlive the run, which is why the stop test joins its thread before leaving the
  // loop body.
  void go(const protocol::Inbound& in, const base::Context& ctx = base::Context::Background()) {
    ReplyRewrite(*m, ctx, [this](const protocol::Outbound& f) {
      std::lock_guard l(mu);
      frames.push_back(f);
    }, "en", in);
  }
  std::vector<protocol::Outbound> got() {
    std::lock_guard l(mu);
    return frames;
  }
};

TEST(Rewrite, StreamsOnePartialThenTheFinalText) {
  Rig r;
  r.engine->chunks = {"<new_reply>He", "llo", " world", "</new_reply>"};
  r.engine->summary = "<new_reply>Hello world</new_reply>";
  // The spaces around the request must be gone by the time it stands between the edit_request
  // tags, as checked at the end.
  r.go(r.req(" shorter "));
  auto f = r.got();
  // The chunks come faster than one partial per 250 ms allows: only the first goes out.
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].type, "replyRewrite");
  EXPECT_TRUE(f[0].partial);
  EXPECT_EQ(f[0].text, "He");
  EXPECT_FALSE(f[1].partial);
  EXPECT_EQ(f[1].text, "Hello world");
  EXPECT_EQ(f[1].reqId, "r1");
  // A one-shot run of its own: no window, no session, no tools.
  executor::Request q = r.engine->last;
  EXPECT_TRUE(q.OneShot);
  EXPECT_EQ(q.Model, "sonnet");
  EXPECT_TRUE(q.WindowID.empty());
  EXPECT_TRUE(q.SessionID.empty());
  EXPECT_TRUE(q.MCPConfig.empty());
  EXPECT_TRUE(q.Hooks.empty());
  // The run works in a private directory beside windows.json, not in the window's project.
  EXPECT_EQ(q.Dir, r.state.file("rewrite"));
  EXPECT_EQ(testutil::fileMode(q.Dir), 0700);
  EXPECT_NE(q.Prompt.find("<orig_reply>\nthe reply\n</orig_reply>"), std::string::npos);
  EXPECT_NE(q.Prompt.find("<edit_request>\nshorter\n</edit_request>"), std::string::npos);
}

TEST(Rewrite, RefusalsAndFailuresAreOneErrorFrame) {
  // Each case changes one thing in a fresh Rig or in its request before the run starts. The key is
  // the message template with %s or %q still unfilled, so the test pins which message is sent and
  // not the values put into it.
  struct Case {
    std::function<void(Rig&, protocol::Inbound&)> set;
    std::string key;
  } cases[] = {
      {[](Rig&, protocol::Inbound& in) { in.text = "  "; }, "要先写下想怎么改"},
      {[](Rig&, protocol::Inbound& in) { in.engine = "codex"; }, "这个平台暂时不能用来改回复,换成 Claude 试试"},
      {[](Rig&, protocol::Inbound& in) { in.engine = "claude-9"; }, "引擎 %q 在这台电脑上未启用"},
      {[](Rig&, protocol::Inbound& in) { in.uids = {"zz"}; }, "会话记录里找不到这条回复,刷新一下再试"},
      {[](Rig& r, protocol::Inbound&) {
         r.engine->isError = true;
         r.engine->summary = "claude reported error: boom\nmore";
       },
       "改写失败:%s"},
      // A signed-out account is told apart from an ordinary failure.
      {[](Rig& r, protocol::Inbound&) {
         r.engine->isError = true;
         r.engine->summary = "Not logged in · Please run /login";
       },
       "账号「%s」没有登录(已退出或过期)。到「AI 管理」重新登录它,或换一个已登录的账号再生成。"},
      {[](Rig& r, protocol::Inbound&) { r.engine->summary = "<new_reply>never closed"; },
       "模型没有写完(可能是回复太长,或者中途断了),再试一次,或者换一个模型"},
      {[](Rig& r, protocol::Inbound&) { r.engine->summary = "  "; }, "模型没有写出改好的回复,再试一次"},
  };
  for (auto& c : cases) {
    Rig r;
    auto in = r.req("shorter");
    c.set(r, in);
    r.go(in);
    auto f = r.got();
    // Exactly one frame: no final replyRewrite may follow or precede the error.
    ASSERT_EQ(f.size(), 1u) << c.key;
    EXPECT_EQ(f[0].type, "error");
    EXPECT_EQ(f[0].MsgKey, c.key);
    EXPECT_EQ(f[0].reqId, "r1");
    EXPECT_EQ(f[0].windowId, "w1");
  }
}

TEST(Rewrite, AStoppedRunOrAGoneClientGetsNothing) {
  // The run is ended once by its request id and once through the caller's context. Either way the
  // engine returns ErrCanceled, and that must not turn into an error frame.
  for (bool stop : {true, false}) {
    Rig r;
    r.engine->hold = true;
    auto [ctx, cancel] = base::Context::Background().with_cancel();
    // go blocks until the run ends, so it gets a thread of its own. Waiting for started makes sure
    // there is a run to stop, and the time limit turns a run that never starts into a failed
    // check.
    std::thread t([&, c = ctx] { r.go(r.req("shorter"), c); });
    {
      std::unique_lock l(r.engine->mu);
      ASSERT_TRUE(r.engine->cv.wait_for(l, 10s, [&] { return r.engine->started; }));
    }
    if (stop)
      ReplyRewriteStop(*r.m, "r1");
    else
      cancel();
    t.join();
    EXPECT_TRUE(r.got().empty()) << stop;
    ReplyRewriteStop(*r.m, "r1");  // no longer registered: nothing happens
    // After a stop by id this is the first cancel of the context; in the other case it repeats the
    // one above.
    cancel();
  }
}

}  // namespace
}  // namespace zvt::window
