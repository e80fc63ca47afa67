#include "server/window/turn/bgtail.hpp"

#include <unistd.h>

#include "server/window/turn/bg_fixture.hpp"
#include "server/window/turn/bgoutput.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;

std::string lines(int n, const std::string& prefix = "line ") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

TEST(BgLines, CleaningOneLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10%\r50%\r100%\r", "100%"},
      {"a\tb  \t ", "a b"},
      {"bell\x07 gone\x7f", "bell gone"},
      {"bad \xff\xfe bytes", "bad  bytes"},
      {"c1 \xc2\x85 control", "c1  control"},
      {"  kept indent", "  kept indent"},
      {"中文 ok", "中文 ok"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanOutputLine(in), want) << base::quote(in);
}

TEST(BgLines, LastLinesAndTheTail) {
  auto r = lastOutputLines(lines(100), false, 60);
  ASSERT_EQ(r.lines.size(), 60u);
  EXPECT_EQ(r.lines.front(), "line 41");
  EXPECT_EQ(r.lines.back(), "line 100");
  EXPECT_TRUE(r.earlier);

  r = lastOutputLines("one\n\n   \ntwo\nthree\nfour\nfive\n", false, 60);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two", "three", "four", "five"}));
  EXPECT_FALSE(r.earlier);

  // Bytes cut at the front lose their partial first line.
  r = lastOutputLines("tial first\nwhole\n", true, 60);
  EXPECT_EQ(r.lines, std::vector<std::string>{"whole"});
  EXPECT_TRUE(r.earlier);

  // Colours, titles and cursor keys go; a progress line keeps its last state.
  r = lastOutputLines("\x1b[1;32mgreen\x1b[0m \x1b]0;title\x07" "done\n\x1b=50%\r100%\r\n", false, 60);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"green done", "100%"}));

  const std::string wide(400, 'x');
  r = lastOutputLines(wide + "\n", false, 60);
  EXPECT_EQ(r.lines, std::vector<std::string>{std::string(300, 'x') + "…"});
  EXPECT_EQ(lastOutputLine(wide + "\n", false), std::string(200, 'x') + "…");
  EXPECT_EQ(lastOutputLine("  last words  \n\n", false), "last words");
  EXPECT_EQ(lastOutputLine("\n \n", false), "");
}

// Output folders under a temporary root standing in for the shared temporary folder.
struct TempRoot {
  TempDir dir;
  std::function<std::vector<std::string>()> saved = bgTempRoots();
  TempRoot() {
    bgTempRoots() = [this] { return std::vector<std::string>{dir.path()}; };
  }
  ~TempRoot() { bgTempRoots() = saved; }
  // root/claude-<uid>/<project>/<session>/tasks/<task>.output with the given text.
  std::string plant(const std::string& session, const std::string& task, const std::string& text,
                    const std::string& claude = "claude-1000", const std::string& project = "-proj") {
    std::string tasks = dir.path() + "/" + claude + "/" + project + "/" + session + "/tasks";
    fs::create_directories(tasks);
    std::string p = tasks + "/" + task + ".output";
    testutil::writeText(p, text, 0600);
    return p;
  }
};

TEST(BgPath, FindsTheWindowsSessionFirstAndOnlyTheUsersOwnFiles) {
  TempRoot root;
  std::string other = root.plant("s0", "t1", "other session\n", "claude-a");
  std::string own = root.plant("s1", "t1", "own session\n", "claude-b");
  EXPECT_EQ(bgOutputPath("s1", "t1"), own);
  EXPECT_EQ(bgOutputPath("", "t1"), other);         // any session, lexical order
  EXPECT_EQ(bgOutputPath("s*", "t1"), other);       // an unsafe session id is not used
  for (std::string bad : {"", "a/b", "*", "t?", "[t]", ".t1", "a\\b"}) EXPECT_EQ(bgOutputPath("s1", bad), "") << bad;

  // A folder anyone may write to is the shared temporary folder's, not the engine's.
  fs::permissions(base::dir_name(own), fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(bgOutputPath("s1", "t1"), other);
  fs::permissions(base::dir_name(own), fs::perms::others_write, fs::perm_options::remove);
  ::chmod(own.c_str(), 0606);
  EXPECT_EQ(bgOutputPath("s1", "t1"), other);
  ::chmod(own.c_str(), 0600);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    EXPECT_EQ(bgOutputPath("s1", "t1"), other);
  }
}

struct OutputFixture : BgFixture {
  TempRoot root;
  Outbound ask(const std::string& task) {
    BgOutput(*m, reply, "r1", "w1", task);
    auto r = takeReplies();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Outbound{} : r[0];
  }
  protocol::BgOutputInfo info(const std::string& task) {
    auto f = ask(task);
    EXPECT_EQ(f.type, "bgOutput");
    EXPECT_EQ(f.reqId, "r1");
    EXPECT_EQ(f.windowId, "w1");
    return f.bgOutput.value_or(protocol::BgOutputInfo{});
  }
  std::string agentDir() const { return projectDir() + "/s1/subagents"; }
};

TEST(BgOutputView, StatesOfThePlainOutput) {
  OutputFixture f;
  auto gone = f.ask("t1");
  ASSERT_TRUE(gone.bgOutput);
  EXPECT_EQ(gone.bgOutput->state, "gone");  // not listed, even before any file exists
  f.root.plant("s1", "t1", lines(100));
  EXPECT_EQ(f.info("t1").state, "gone");

  f.setList({bgTask("t1"), bgTask("t2"), bgTask("t3"), bgTask("a/b")});
  auto ok = f.info("t1");
  EXPECT_EQ(ok.state, "ok");
  EXPECT_EQ(ok.taskId, "t1");
  EXPECT_TRUE(ok.truncated);
  EXPECT_GT(ok.ms, 0);
  auto shown = base::split(ok.text, '\n');
  ASSERT_EQ(shown.size(), 60u);
  EXPECT_EQ(shown.front(), "line 41");

  f.root.plant("s1", "t2", lines(5));
  auto small = f.info("t2");
  EXPECT_EQ(small.text, "line 1\nline 2\nline 3\nline 4\nline 5");
  EXPECT_FALSE(small.truncated);

  f.root.plant("s1", "t3", "");
  auto empty = f.info("t3");
  EXPECT_EQ(empty.state, "empty");
  EXPECT_GT(empty.ms, 0);

  EXPECT_EQ(f.info("a/b").state, "none");
  EXPECT_EQ(f.info("").state, "gone");

  // 10 000 bytes of 100 lines: the last 16 KiB hold them all, yet 60 are shown.
  std::string big;
  for (int i = 1; i <= 100; ++i) big += std::string(99 - std::to_string(i).size(), 'y') + std::to_string(i) + "\n";
  ASSERT_EQ(big.size(), 10'000u);
  f.root.plant("s1", "t1", big);
  auto cut = f.info("t1");
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(base::split(cut.text, '\n').size(), 60u);

  BgOutput(*f.m, f.reply, "r2", "nope", "t1");
  auto err = f.takeReplies();
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].type, "error");
  EXPECT_EQ(err[0].reqId, "r2");
  EXPECT_EQ(err[0].MsgKey, "窗口不存在");
}

TEST(BgOutputView, ALinkIsFollowedOnlyIntoTheUsersSubAgentTranscripts) {
  OutputFixture f;
  f.setList({bgTask("t1")});
  std::string out = f.root.plant("s1", "t1", "real output\n");
  fs::remove(out);

  // A link to any other file, even one of the user's, shows nothing.
  std::string secret = f.dir.file("secret.txt");
  testutil::writeText(secret, "private\n", 0600);
  fs::create_symlink(secret, out);
  EXPECT_EQ(f.info("t1").state, "none");
  fs::remove(out);

  // A transcript named like a sub-agent's but outside the projects folder.
  fs::create_directories(f.dir.file("elsewhere/subagents"));
  std::string fake = f.dir.file("elsewhere/subagents/agent-x.jsonl");
  testutil::writeText(fake, R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})" "\n", 0600);
  fs::create_symlink(fake, out);
  EXPECT_EQ(f.info("t1").state, "none");
  fs::remove(out);

  // The sub-agent's own transcript.
  fs::create_directories(f.agentDir());
  std::string tr = f.agentDir() + "/agent-a1.jsonl";
  std::string body;
  body += R"({"type":"user","message":{"content":"task"}})" "\n";
  body += R"({"type":"assistant","message":{"content":[{"type":"text","text":"1\n2\n\n3\n4\n5\n6\n7"}]}})" "\n";
  body += R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls -la"}},{"type":"thinking","thinking":"x"}]}})" "\n";
  body += "not json\n";
  testutil::writeText(tr, body, 0600);
  fs::create_symlink(tr, out);
  auto a = f.info("t1");
  EXPECT_EQ(a.state, "ok");
  EXPECT_TRUE(a.agent);
  EXPECT_FALSE(a.truncated);
  EXPECT_EQ(a.text, "1\n2\n3\n4\n…\n● " + executor::SummarizeTool("Bash", R"({"command":"ls -la"})"));

  // Twenty entries leave the last sixteen.
  std::string many;
  for (int i = 1; i <= 20; ++i)
    many += R"({"type":"assistant","message":{"content":[{"type":"text","text":"e)" + std::to_string(i) + R"("}]}})" "\n";
  testutil::writeText(tr, many, 0600);
  const std::string text = f.info("t1").text;
  auto last = base::split(text, '\n');
  ASSERT_EQ(last.size(), 16u);
  EXPECT_EQ(last.front(), "e5");

  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(tr.c_str(), 65534, 65534), 0);
    EXPECT_EQ(f.info("t1").state, "none");
  }
}

TEST(BgOutputView, AnotherUsersOutputFileShowsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  OutputFixture f;
  f.setList({bgTask("t1")});
  std::string out = f.root.plant("s1", "t1", "theirs\n");
  EXPECT_EQ(f.info("t1").state, "ok");
  ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
  EXPECT_EQ(f.info("t1").state, "none");
}

TEST(BgTails, LookupsBackOffAndStopAfterSixTries) {
  ManualClock clock;
  OutputFixture f;
  f.setList({bgTask("t1")});
  std::vector<int> triesAt;  // seconds after the first refresh at which a lookup was made
  int last = 0;
  for (int s = 0; s <= 120; s += 2) {
    EXPECT_FALSE(refreshBgTails(*f.w));
    base::MutexLock l(f.w->mu);
    int tries = f.w->bgTails["t1"].tries;
    if (tries != last) triesAt.push_back(s);
    last = tries;
    clock.advance(2s);
  }
  // 0, then 3, 6, 15 and 30 s apart (each on the next 2 s refresh).
  EXPECT_EQ(triesAt, (std::vector<int>{0, 4, 10, 26, 56, 86}));
}

TEST(BgTails, AFileMadeAfterTheSecondTryIsFoundAtTheThird) {
  ManualClock clock;
  OutputFixture f;
  f.setList({bgTask("t1")});
  EXPECT_FALSE(refreshBgTails(*f.w));  // try 1
  clock.advance(4s);
  EXPECT_FALSE(refreshBgTails(*f.w));  // try 2
  f.root.plant("s1", "t1", "");
  clock.advance(4s);
  EXPECT_FALSE(refreshBgTails(*f.w));  // 6 s have not passed
  clock.advance(2s);
  EXPECT_TRUE(refreshBgTails(*f.w));   // try 3 finds it: a first reading counts, even empty
  auto list = bgTaskListWithTails(*f.w);
  EXPECT_EQ(list[0].tail, "");

  std::string p = f.root.plant("s1", "t1", "step 1\nstep 2\n");
  clock.advance(1s);
  EXPECT_FALSE(refreshBgTails(*f.w));  // within the 2 s spacing
  clock.advance(1s);
  EXPECT_TRUE(refreshBgTails(*f.w));
  list = bgTaskListWithTails(*f.w);
  EXPECT_EQ(list[0].tail, "step 2");
  EXPECT_GT(list[0].tailMs, 0);
  EXPECT_EQ(f.w->info().bgTaskList[0].tail, "step 2");
  clock.advance(2s);
  EXPECT_FALSE(refreshBgTails(*f.w));  // unchanged file

  // A task that leaves the list loses its tail; an empty list drops them all.
  f.setList({bgTask("t2")});
  clock.advance(2s);
  (void)refreshBgTails(*f.w);
  {
    base::MutexLock l(f.w->mu);
    EXPECT_EQ(f.w->bgTails.count("t1"), 0u);
  }
  f.setList({});
  EXPECT_FALSE(refreshBgTails(*f.w));
  base::MutexLock l(f.w->mu);
  EXPECT_TRUE(f.w->bgTails.empty());
}

TEST(BgTails, ALinkedOutputGetsNoTail) {
  ManualClock clock;
  OutputFixture f;
  f.setList({bgTask("t1")});
  std::string out = f.root.plant("s1", "t1", "x\n");
  fs::remove(out);
  fs::create_symlink(f.dir.file("windows.json"), out);
  EXPECT_FALSE(refreshBgTails(*f.w));
  base::MutexLock l(f.w->mu);
  EXPECT_EQ(f.w->bgTails["t1"].tries, kBgTailTries);
  EXPECT_EQ(f.w->bgTails["t1"].path, "");
}

}  // namespace
}  // namespace zvt::window
