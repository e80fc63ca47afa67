// When the claude agent compacts, through the built server: the thresholds set over the
// protocol reach the engine's environment, the keep hooks reach its settings, and the hooks
// the fake claude then runs (all of one event at once, as the agent does) save the excerpt
// and hand it back in order.
#include <map>
#include <regex>

#include "base/strings.hpp"

#include "server/window/memory/compactkeep.hpp"
#include "testing/agenthome/agent_home.hpp"
#include "zvt/compacthook.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::cli {
namespace {

using namespace e2e;

// The engine's start record: its environment and its hook settings.
struct Started {
  std::vector<std::string> env;
  json::object hooks;
};
std::optional<Started> lastStart(const testing::TempHome& home) {
  std::optional<Started> out;
  for (auto& rec : fakeRecords(home)) {
    if (!rec.contains("argv")) continue;
    Started s;
    for (auto& e : rec.at("env").as_array()) s.env.emplace_back(e.as_string());
    auto* files = rec.at("files").as_object().if_contains("--settings");
    if (files != nullptr) {
      auto v = json::parse(files->as_string());
      if (auto* h = v.as_object().if_contains("hooks")) s.hooks = h->as_object();
    }
    out = std::move(s);
  }
  return out;
}

// A hook's words, from either the exec form or the quoted shell line.
std::vector<std::string> words(const json::object& hook) {
  std::vector<std::string> out;
  std::string cmd(hook.at("command").as_string());
  if (auto* args = hook.if_contains("args")) {
    out.push_back(cmd);
    for (auto& a : args->as_array()) out.emplace_back(a.as_string());
    return out;
  }
  static const std::regex quoted(R"re("((?:[^"\\]|\\.)*)")re");
  for (std::sregex_iterator it(cmd.begin(), cmd.end(), quoted), end; it != end; ++it)
    out.push_back(std::regex_replace((*it)[1].str(), std::regex(R"(\\(.))"), "$1"));
  return out;
}

std::vector<std::string> tail(std::vector<std::string> v, size_t from) {
  return v.size() > from ? std::vector<std::string>(v.begin() + from, v.end()) : std::vector<std::string>{};
}

// Config frames until the one answering reqId and the broadcast after it.
std::pair<std::optional<Frame>, std::optional<Frame>> configPair(Reader& r, const std::string& reqId) {
  std::optional<Frame> mine, all;
  while (!all) {
    auto f = r.until("config", "");
    if (!f) break;
    if (f->str("reqId") == reqId) mine = f;
    else if (mine && f->str("reqId").empty()) all = f;
  }
  return {mine, all};
}

TEST(CompactE2E, ThresholdsAndTheKeepReachTheEngineAndComeBackInOrder) {
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  seedWindow(home, project);
  // A conversation long enough for a few parts, as the agent's transcript would hold it.
  const std::string transcript = home.path() + "/session.jsonl";
  std::string lines;
  for (int i = 0; i < 6; ++i) {
    lines += R"({"type":"user","timestamp":"2025-03-09T09:0)" + std::to_string(i) +
             R"(:00Z","message":{"content":"question )" + std::to_string(i) + R"("}})" "\n";
    lines += R"({"type":"assistant","timestamp":"2025-03-09T09:0)" + std::to_string(i) +
             R"(:30Z","message":{"content":[{"type":"text","text":")" + std::string(5000, char('a' + i)) + R"("}]}})" "\n";
  }
  ASSERT_TRUE(base::write_file_atomic(transcript, lines));
  const std::string script = writeScript(
      home, "read\n"
            R"(hooks-at-once PreCompact {"session_id":"fake-session","transcript_path":")" + transcript +
                R"(","hook_event_name":"PreCompact","trigger":"manual"})" "\n"
            R"(hooks-at-once SessionStart {"session_id":"fake-session","hook_event_name":"SessionStart","source":"compact"})" "\n"
            "emit " + assistantLine("a1", "compacted") + "\nemit " + kResult + "\n");
  Server s(home, FAKEENGINE_BIN, {scriptEnv(script)});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  const std::string keep = home.state_dir() + "/compactkeep/w1";
  {
    auto c = s.dial(ctx);
    ASSERT_TRUE(c);
    Reader r{*c, ctx, {}};
    ASSERT_TRUE(r.until("windows", ""));
    ASSERT_TRUE(c->Send(ctx, R"({"type":"setCompactAt","reqId":"k1","compactAtWan":3})"));
    auto [mine, all] = configPair(r, "k1");
    ASSERT_TRUE(mine && all);
    EXPECT_EQ(mine->num("compactAtWan"), 7);
    EXPECT_EQ(all->num("compactAtWan"), 7);
    ASSERT_TRUE(c->Send(ctx, R"({"type":"setCompactAt","reqId":"k2","compactAtWan":97})"));
    auto [mine2, all2] = configPair(r, "k2");
    ASSERT_TRUE(mine2 && all2);
    EXPECT_TRUE(mine2->o.contains("compactAtWan"));
    EXPECT_EQ(mine2->num("compactAtWan"), 0);

    ASSERT_TRUE(c->Send(ctx, R"({"type":"setWindowCompactAt","windowId":"w1","enabled":true,"compactAtWan":7})"));
    auto list = r.until("windows", "");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->o.at("windows").as_array().at(0).as_object().at("compactAtWan").as_int64(), 7);

    ASSERT_TRUE(c->Send(ctx, command("go on", "c1")));
    auto done = r.until("turnDone");
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->flag("ok")) << done->str("message");

    auto started = lastStart(home);
    ASSERT_TRUE(started);
    EXPECT_NE(std::find(started->env.begin(), started->env.end(), "CLAUDE_CODE_AUTO_COMPACT_WINDOW=103000"),
              started->env.end());
    const auto& pre = started->hooks.at("PreCompact").as_array();
    ASSERT_EQ(pre.size(), 1u);
    EXPECT_EQ(pre[0].at("matcher").as_string(), "manual|auto");
    const auto& preHooks = pre[0].at("hooks").as_array();
    ASSERT_EQ(preHooks.size(), 1u);
    EXPECT_EQ(tail(words(preHooks[0].as_object()), 1),
              (std::vector<std::string>{"__compact", "pre", keep, "17500", "9600", "16"}));
    EXPECT_EQ(preHooks[0].at("timeout").as_int64(), 120);
    const auto& start = started->hooks.at("SessionStart").as_array();
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].at("matcher").as_string(), "compact");
    const auto& parts = start[0].at("hooks").as_array();
    ASSERT_EQ(parts.size(), 16u);
    for (size_t k = 0; k < parts.size(); ++k)
      EXPECT_EQ(tail(words(parts[k].as_object()), 1),
                (std::vector<std::string>{"__compact", "part", keep, std::to_string(k + 1)}));

    // What the hooks printed: the instructions before, then part k from the k-th hook. (The
    // order in which they print is the hook tests' concern; the log has them in the order
    // their processes ended.)
    std::map<int64_t, std::string> byIndex;
    int preRuns = 0, partRuns = 0;
    for (auto& rec : fakeRecords(home)) {
      if (!rec.contains("hook")) continue;
      EXPECT_EQ(rec.at("exit").as_int64(), 0);
      std::string out(rec.at("stdout").as_string());
      if (rec.at("hook").as_string() == "PreCompact") {
        ++preRuns;
        EXPECT_EQ(out, kCompactInstructions);
        continue;
      }
      ++partRuns;
      if (!out.empty()) byIndex[rec.at("index").as_int64()] = out;
    }
    std::vector<std::string> printed;
    for (auto& [i, out] : byIndex) {
      EXPECT_EQ(i, int64_t(printed.size()));
      printed.push_back(out);
    }
    EXPECT_EQ(preRuns, 1);
    EXPECT_EQ(partRuns, 16);
    ASSERT_GE(printed.size(), 2u);
    const std::string n = std::to_string(printed.size());
    for (size_t k = 0; k < printed.size(); ++k)
      EXPECT_TRUE(printed[k].starts_with("[Orvane - earlier conversation restored after compaction - part " +
                                         std::to_string(k + 1) + "/" + n + "]") ||
                  printed[k].starts_with("[Orvane - earlier conversation restored after compaction - part " +
                                         std::to_string(k + 1) + "/" + n + " - continued]"))
          << k << ": " << printed[k].substr(0, 100);
    EXPECT_NE(printed[0].find("question"), std::string::npos);
    EXPECT_NE(base::read_file(keep + "/manifest.json").value_or("").find("\"parts\":" + n), std::string::npos);

    // Closing the window with its conversation sends the keep to the trash with it.
    ASSERT_TRUE(c->Send(ctx, R"({"type":"closeWindow","windowId":"w1","purge":true})"));
    ASSERT_TRUE(wait_for([&] { return !std::filesystem::exists(keep); }));
    bool trashed = false;
    for (auto& e : std::filesystem::recursive_directory_iterator(home.path()))
      trashed |= e.path().filename() == "manifest.json" && e.path().parent_path() != keep;
    EXPECT_TRUE(trashed);
  }
  s.stop();
}

TEST(CompactE2E, TheEnvironmentSwitchesTheKeepOff) {
  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  Server s(home, FAKEENGINE_BIN, {"ZVT_COMPACT_KEEP= OFF "});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  {
    auto c = s.dial(ctx);
    ASSERT_TRUE(c);
    Reader r{*c, ctx, {}};
    ASSERT_TRUE(r.until("windows", ""));
    ASSERT_TRUE(c->Send(ctx, command("hello", "c1")));
    ASSERT_TRUE(r.until("turnDone"));
  }
  s.stop();
  auto started = lastStart(home);
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->hooks.contains("PreCompact"));
  EXPECT_FALSE(started->hooks.contains("SessionStart"));
  EXPECT_TRUE(started->hooks.contains("PreToolUse"));
  // The threshold still applies: the default of 10.
  EXPECT_NE(std::find(started->env.begin(), started->env.end(), "CLAUDE_CODE_AUTO_COMPACT_WINDOW=133000"),
            started->env.end());
}

// The installed claude agent against the loopback Messages API: two turns, then a compaction
// asked for by hand; the next turn's request carries the restored excerpt.
TEST(CompactE2E, RealAgentGetsTheEarlierConversationBackAfterACompaction) {
  std::string agent = testing::ClaudeAgentBin();
  if (auto why = testing::AgentMissing("claude", agent); !why.empty()) GTEST_SKIP() << why;
  testing::FakeMessagesAPI api;
  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  Server s(home, std::filesystem::canonical(agent).string(), fakeAPIEnv(api));
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(240s);
  const std::string keep = home.state_dir() + "/compactkeep/w1";
  auto c = s.dial(ctx);
  ASSERT_TRUE(c);
  Reader r{*c, ctx, {}};
  ASSERT_TRUE(r.until("windows", ""));
  for (auto [text, cmd] : {std::pair{"remember the word alpaca", "c1"}, std::pair{"and the word quokka", "c2"},
                           std::pair{"/compact", "c3"}}) {
    ASSERT_TRUE(c->Send(ctx, command(text, cmd)));
    auto done = r.until("turnDone");
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->flag("ok")) << text << ": " << done->str("message");
  }
  // The pinned release runs the pre-compaction hook for a compaction asked for by hand.
  auto manifest = base::read_file(keep + "/manifest.json");
  ASSERT_TRUE(manifest) << "no PreCompact hook ran for /compact";
  EXPECT_EQ(manifest->find("\"parts\":0"), std::string::npos) << *manifest;
  auto part = base::read_file(window::keepPartPath(keep, 1)).value_or("");
  EXPECT_NE(part.find("alpaca"), std::string::npos) << part;

  // The pinned release hands what the pre hook prints to its summary request.
  bool instructions = false;
  for (auto& b : api.messageBodies())
    instructions |= b.find("Extra instructions for this summary, from the host app (Orvane):") != std::string::npos &&
                    b.find("5. State plainly what was being done at the moment of compaction") != std::string::npos;
  EXPECT_TRUE(instructions) << "the six instructions did not reach the summary request";

  ASSERT_TRUE(c->Send(ctx, command("what next", "c4")));
  auto done = r.until("turnDone");
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->flag("ok")) << done->str("message");
  std::string body;
  for (auto& b : api.messageBodies())
    if (b.find("what next") != std::string::npos) body = b;
  EXPECT_NE(body.find("[Orvane - earlier conversation restored after compaction - part 1/"), std::string::npos)
      << body.substr(0, 4000);
  EXPECT_NE(body.find("alpaca"), std::string::npos);
  c.reset();
  s.stop();
}

}  // namespace
}  // namespace zvt::cli
