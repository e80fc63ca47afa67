// The usage text: how it is read, how the command is asked (through a stand-in `claude` on
// the search path that prints its folder's usage.txt), and what clients get.
#include "server/window/quota/usage.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/turn/frames_fixture.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono_literals;

const char* kText =
    "Current session 41% used, resets 4pm (Europe/Berlin)\n"
    "Current week (all models) 12% used · resets Dec 9 at 9am (Europe/Berlin)\n"
    "Current week (Sonnet only) 7% used\n";

TEST(UsageText, LinesAndModelWeek) {
  EXPECT_EQ(usageLine(kText, "session"), (std::pair<int64_t, std::string>{41, "4pm (Europe/Berlin)"}));
  EXPECT_EQ(usageLine(kText, "week (all models)"), (std::pair<int64_t, std::string>{12, "Dec 9 at 9am (Europe/Berlin)"}));
  EXPECT_EQ(usageModelWeek(kText), (std::pair<std::string, int64_t>{"Sonnet only", 7}));
  EXPECT_EQ(usageLine("Current session: none", "session"), (std::pair<int64_t, std::string>{0, ""}));
  EXPECT_EQ(usageLine("", "session"), (std::pair<int64_t, std::string>{0, ""}));
  // A line that names no model is not the model's line, as the quota book reads it too.
  EXPECT_EQ(usageModelWeek("Current week ( ) 5%\nCurrent week (Opus 9%\nCurrent week (Opus) 8%\n"),
            (std::pair<std::string, int64_t>{"Opus", 8}));
}

TEST(UsageText, OptionRejectedOnceIsNeverPassedAgain) {
  std::vector<std::vector<std::string>> calls;
  UsageRunner run = [&](const std::vector<std::string>& args) -> base::Result<base::ProcessOutput> {
    calls.push_back(args);
    base::ProcessOutput o;
    if (args.size() == 5) {
      o.status.code = 1;
      o.err = "error: unknown option '--no-session-persistence'";
    } else {
      o.out = "Current session 5%";
    }
    return o;
  };
  auto r = runUsage(run);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Current session 5%");
  r = runUsage(run);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].back(), "--no-session-persistence");
  EXPECT_EQ(calls[1], (std::vector<std::string>{"-p", "/usage", "--output-format", "text"}));
  EXPECT_EQ(calls[2], calls[1]);
  // A failure that names something else is a failure.
  auto bad = runUsage([](const std::vector<std::string>&) -> base::Result<base::ProcessOutput> {
    base::ProcessOutput o;
    o.status.code = 2;
    o.err = "boom";
    return o;
  });
  EXPECT_FALSE(bad);
}

// A stand-in engine on the search path; each account folder holds its usage.txt.
struct Fixture {
  testutil::TempDir dir;
  std::unique_ptr<Manager> m;
  testutil::Frames frames;
  Subscription sub;
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string folder2;

  Fixture() {
    const std::string bin = dir.file("bin");
    (void)base::make_dirs(bin, 0700);
    testutil::writeText(base::path_join(bin, "claude"),
                        "#!/bin/sh\n"
                        "d=\"${CLAUDE_CONFIG_DIR:-$HOME/.claude}\"\n"
                        "echo \"$*\" >> \"$d/calls\"\n"
                        "[ -f \"$d/slow\" ] && sleep 1\n"
                        "cat \"$d/usage.txt\"\n",
                        0755);
    ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    const std::string home = dir.file("home");
    (void)base::make_dirs(base::path_join(home, ".claude"), 0700);
    testutil::writeText(base::path_join(home, ".claude/usage.txt"), kText);
    folder2 = dir.file("claude-2");
    (void)base::make_dirs(folder2, 0700);
    testutil::writeText(base::path_join(folder2, "usage.txt"), "Current session 90% used\n");
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.c_str(), 1);
    testutil::writeText(dir.file("windows.json"), "[]");
    m = NewManager(std::make_shared<NoExec>(), "", dir.path(), dir.file("windows.json"), base::Context::Background());
    m->accounts.setInstances({{"claude-2", "claude", "Two", folder2, "", std::nullopt, ""}});
    setQuotaCandidates(*m, [] { return std::vector<std::string>{"claude", "claude-2"}; });
    sub = m->Subscribe(frames.fn());
  }
  ~Fixture() {
    sub.unsubscribe();
    ::setenv("PATH", oldPath.c_str(), 1);
    ::setenv("HOME", oldHome.c_str(), 1);
  }
  int calls(const std::string& folder) {
    auto t = base::read_file(base::path_join(folder, "calls")).value_or("");
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }
  std::string oldHome;

  struct NoExec : Executor {
    executor::RunResult Run(const base::Context&, const executor::Request&, const executor::OutputFunc&) override {
      return {};
    }
  };
};

TEST(Usage, RefreshFeedsTheCacheTheBookAndTheRecord) {
  Fixture f;
  usageRefreshOnce(*f.m);  // the first pass also asks the other accounts
  auto c = cachedUsageText(*f.m);
  EXPECT_TRUE(c.fresh);
  EXPECT_EQ(c.text, std::string(base::trim_space(kText)));
  EXPECT_EQ(f.calls(f.folder2), 1);
  auto u = usageInfo(*f.m, c.text, c.at);
  EXPECT_EQ(u.sessionPct, 41);
  EXPECT_EQ(u.sessionReset, "4pm (Europe/Berlin)");
  EXPECT_EQ(u.weekModel, "Sonnet only");
  EXPECT_EQ(u.sonnetPct, 7);
  ASSERT_FALSE(u.engines.empty());
  EXPECT_EQ(u.engines[0].name, "claude");
  EXPECT_TRUE(u.engines[0].available);
  ASSERT_EQ(u.accounts.size(), 2u);
  EXPECT_EQ(u.accounts[0].id, "claude");
  EXPECT_TRUE(u.accounts[0].current);
  EXPECT_EQ(u.accounts[1].id, "claude-2");
  EXPECT_EQ(u.accounts[1].label, "Two");
  ASSERT_FALSE(u.accounts[1].lines.empty());
  EXPECT_EQ(u.accounts[1].lines[0].pct, 90);
  EXPECT_EQ(f.frames.of("usageInfo").size(), 1u);
  // The second and third passes leave the other accounts alone.
  usageRefreshOnce(*f.m);
  usageRefreshOnce(*f.m);
  EXPECT_EQ(f.calls(f.folder2), 1);
  usageRefreshOnce(*f.m);
  EXPECT_EQ(f.calls(f.folder2), 2);
}

TEST(Usage, OverlappingRefreshesRunOneCommand) {
  Fixture f;
  testutil::writeText(base::path_join(f.folder2, "slow"), "");
  std::string first;
  std::thread t([&] { first = refreshUsageTextFor(*f.m, "claude-2"); });
  while (f.calls(f.folder2) == 0) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(refreshUsageTextFor(*f.m, "claude-2"), "");
  t.join();
  EXPECT_EQ(first, "Current session 90% used");
  EXPECT_EQ(f.calls(f.folder2), 1);
}

TEST(Usage, RequestAnswersFromTheCache) {
  Fixture f;
  std::vector<protocol::Outbound> replies;
  ReplyFn reply = [&](const protocol::Outbound& o) { replies.push_back(o); };
  ASSERT_FALSE(refreshUsageText(*f.m).empty());
  Usage(*f.m, reply, "r1");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].type, "usageInfo");
  EXPECT_EQ(replies[0].reqId, "r1");
  ASSERT_TRUE(replies[0].usage);
  EXPECT_EQ(replies[0].usage->sessionPct, 41);
  EXPECT_TRUE(f.frames.of("usageInfo").empty()) << "a fresh text is not fetched again";
}

}  // namespace
}  // namespace zvt::window
