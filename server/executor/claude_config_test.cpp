/*
 * Checks the exact text that the argument, hook settings, environment and input line builders
 * produce. Expected values are whole strings or lists, so a changed order, a missing field or an
 * extra flag fails a test. Most cases build a Request or a HookSettings, call the builder and
 * compare. No process is started and no file is read: the paths are plain strings.
 */
#include "server/executor/claude_config.hpp"
#include "server/executor/claude_input.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace zvt::executor {
namespace {

// Quoting each argument before joining keeps an empty one visible and shows where an argument with
// spaces ends.
std::string joined(const std::vector<std::string>& v) {
  std::vector<std::string> q;
  for (auto& s : v) q.push_back(base::quote(s));
  return base::join(q, " ");
}

TEST(ClaudeArgv, Forms) {
  Request turn;
  // The leading dash shows the use of the "=" form: the id stays part of --resume=-sess and cannot
  // be read as a flag of its own.
  turn.SessionID = "-sess";
  turn.Fork = true;
  turn.Model = "opus";
  turn.Effort = "high";
  turn.SystemAppend = "be brief";
  turn.MCPConfig = "{\"mcpServers\":{}}";  // the driver passes files, never this text

  Request oneshot = turn;
  oneshot.OneShot = true;
  Request review = turn;
  review.Review = true;
  // Both kinds are set on purpose: the expected row is the review's, which fixes that Review is
  // tested first.
  review.OneShot = true;
  Request plain;
  plain.PermissionMode = "--evil";  // not a mode: left out, and can never be a flag

  // The one-shot and review rows get these files too, yet expect neither path among their
  // arguments.
  TurnFiles files{"/p/settings.json", "/p/mcp.json", ""};
  struct Case {
    const char* name;
    Request req;
    TurnFiles files;
    std::string want;
  } cases[] = {
      {"turn", turn, files,
       R"("claude" "-p" "--output-format" "stream-json" "--input-format" "stream-json" "--verbose" )"
       R"("--resume=-sess" "--fork-session" "--model=opus" "--effort=high" "--permission-mode=acceptEdits" )"
       R"("--settings" "/p/settings.json" "--mcp-config" "/p/mcp.json" "--append-system-prompt=be brief")"},
      {"one-shot", oneshot, files,
       R"("claude" "-p" "--output-format" "stream-json" "--input-format" "stream-json" "--verbose" )"
       R"("--tools" "" "--strict-mcp-config" "--no-session-persistence" "--permission-mode=default" )"
       R"("--settings" "{\"disableAllHooks\":true}" "--model=opus" "--effort=high")"},
      {"review", review, files,
       R"("claude" "-p" "--output-format" "stream-json" "--input-format" "stream-json" "--verbose" )"
       R"("--resume=-sess" "--fork-session" "--no-session-persistence" "--tools" "Read,Grep,Glob" )"
       R"("--disallowedTools=Agent,AskUserQuestion,Bash,BashOutput,CronCreate,CronDelete,CronList,Edit,)"
       R"(EnterWorktree,ExitPlanMode,ExitWorktree,KillShell,ListAgents,Monitor,MultiEdit,NotebookEdit,)"
       R"(ReportFindings,ScheduleWakeup,SendMessage,Skill,SlashCommand,Task,TaskStop,TodoWrite,ToolSearch,)"
       R"(WebFetch,WebSearch,Workflow,Write" )"
       R"("--strict-mcp-config" "--permission-mode=default" "--settings" "{\"disableAllHooks\":true}" )"
       R"("--model=opus" "--effort=high")"},
      {"plain", plain, {},
       R"("claude" "-p" "--output-format" "stream-json" "--input-format" "stream-json" "--verbose")"},
  };
  for (auto& c : cases) EXPECT_EQ(joined(claudeArgv("claude", c.req, "acceptEdits", c.files)), c.want) << c.name;

  // One byte over the inline limit, 32769 in all, with a file given: the arguments must end with
  // the file flag and its path. The empty default permission gives no mode flag.
  Request big;
  big.SystemAppend = std::string(kInlineSystemAppend + 1, 'x');
  auto a = claudeArgv("claude", big, "", TurnFiles{"", "", "/p/prompt.txt"});
  EXPECT_EQ(a.back(), "/p/prompt.txt");
  EXPECT_EQ(a[a.size() - 2], "--append-system-prompt-file");
}

// Compares the whole rendered text for an approval hook, two user rules and the keep hooks, in
// exec form.
TEST(HookSettings, ApprovalRulesAndKeep) {
  Request req;
  req.WindowID = "w3";
  HookRule post;
  post.event = "PostToolUse";
  post.matcher = "Edit";
  post.command = "make fmt";
  HookRule pre;
  // Not a known event and no matcher, so the rule is expected under PreToolUse with matcher "*".
  pre.event = "whatever";
  pre.command = "echo $HOME";
  req.Hooks = {post, pre};
  req.CompactKeep = {"/d", 2000};

  HookSettings s(true);
  writeHookSettings(s, req, "/abs/zvt", "/run/sock");
  addCompactKeepHooks(s, "/abs/zvt", req.CompactKeep);
  auto got = s.render();
  ASSERT_TRUE(got) << got.error().message();

  std::string parts;
  // The count is written out as 16, not taken from kKeepPartCount, so a change of the constant
  // shows up here.
  for (int n = 1; n <= 16; ++n) {
    if (n > 1) parts += ",";
    parts += R"({"type":"command","command":"/abs/zvt","args":["__compact","part","/d",")" + std::to_string(n) +
             R"("],"timeout":60})";
  }
  // PreToolUse holds the approval hook and the "whatever" rule together, although the PostToolUse
  // rule was added between them: hooks are grouped by event. The user's rules have no timeout
  // field, since theirs is 0.
  std::string want =
      R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"/abs/zvt","args":["__hook","/run/sock","w3"],"timeout":180}]},)"
      R"({"matcher":"*","hooks":[{"type":"command","command":"echo $HOME"}]}],)"
      R"("PostToolUse":[{"matcher":"Edit","hooks":[{"type":"command","command":"make fmt"}]}],)"
      R"("PreCompact":[{"matcher":"manual|auto","hooks":[{"type":"command","command":"/abs/zvt","args":["__compact","pre","/d","2000","9600","16"],"timeout":120}]}],)"
      R"("SessionStart":[{"matcher":"compact","hooks":[)" +
      parts + "]}]}}";
  EXPECT_EQ(*got, want);
}

TEST(HookSettings, KeepOffAddsNothing) {
  // Either half missing turns the keep off: no token budget, or no directory.
  for (CompactKeep k : {CompactKeep{"/d", 0}, CompactKeep{"", 500}}) {
    HookSettings s(true);
    addCompactKeepHooks(s, "/abs/zvt", k);
    EXPECT_TRUE(s.empty());
  }
}

TEST(HookSettings, ShellFormQuotesEveryPart) {
  Request req;
  // The space, the $(x) and the backticks below would each mean something to a shell outside
  // single quotes; the expected command carries them unchanged.
  req.WindowID = "w 1$(x)";
  HookSettings s(false);
  writeHookSettings(s, req, "/opt/my zvt", "/run/$s`ock`");
  auto got = s.render();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find(R"("command":"'/opt/my zvt' '__hook' '/run/$s`ock`' 'w 1$(x)'")"), std::string::npos) << *got;
  EXPECT_EQ(ShellQuote("it's"), R"('it'\''s')");
}

// The base's order must survive: model, hooks, env, with Stop still ahead of PreToolUse. The added
// group comes after the base's Bash group, not in its place.
TEST(HookSettings, MergesIntoBaseSettings) {
  HookSettings s(true);
  s.add("PreToolUse", "*", {HookHandler{{"/z", "__hook", "/s", "w"}, {}, 180}});
  auto got = s.render(R"({"model":"x","hooks":{"Stop":[{"hooks":[]}],"PreToolUse":[{"matcher":"Bash","hooks":[]}]},"env":{"A":"1"}})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got,
            R"({"model":"x","hooks":{"Stop":[{"hooks":[]}],"PreToolUse":[{"matcher":"Bash","hooks":[]},)"
            R"({"matcher":"*","hooks":[{"type":"command","command":"/z","args":["__hook","/s","w"],"timeout":180}]}]},"env":{"A":"1"}})");
  // A base that is not an object, or whose hooks are not one, is an error and is not overwritten.
  EXPECT_FALSE(s.render("[1]"));
  EXPECT_FALSE(s.render(R"({"hooks":[]})"));
  // A number too large for a double would be written back as "Infinity", which is no JSON:
  // the engine would not read the settings, hooks included.
  for (const char* text : {R"({"n":1.5e340})", R"({"a":[{"b":-1e999}]})"}) EXPECT_FALSE(s.render(text)) << text;
  // 1.5e300 is below the largest double, about 1.8e308, and negative zero is finite, so both can
  // be written back.
  EXPECT_TRUE(s.render(R"({"n":1.5e300,"m":-0.0})"));
}

TEST(SafeWindowID, RefusesQuotesAndControls) {
  // The id with a zero byte is built with its length, 3, because a plain literal would end at the
  // zero and leave "a", which passes. The last id shows that bytes above 0x7f and spaces are
  // allowed.
  struct {
    std::string id;
    bool ok;
  } cases[] = {{"w-1_a.b", true}, {"", true},       {"a'b", false},  {"a\"b", false},
               {"a\nb", false},   {"a`b", false},   {"a\\b", false}, {std::string("a\0b", 3), false},
               {"\x7f", false},   {"窗口 1", true}};
  for (auto& c : cases) EXPECT_EQ(SafeWindowID(c.id), c.ok) << base::quote(c.id);
}

TEST(ClaudeEnv, BuildsEachNameOnce) {
  // Holds an old value for names the function sets, so the cases show replacing as well as adding.
  // The window of 1 must never come through: the account case ends with 150000 and the provider
  // case with none.
  auto base_env = base::Environ::from_list({"PATH=/bin", "CLAUDE_CODE_AUTO_COMPACT_WINDOW=1", "ANTHROPIC_API_KEY=mine",
                                            "NO_PROXY=localhost", "CLAUDE_CONFIG_DIR=/old"});
  struct Case {
    const char* name;
    std::string dir, token, no_proxy;
    std::vector<std::string> provider;
    int64_t window;
    std::vector<std::string> want;
  } cases[] = {
      {"account",
       "/acct",
       "tok",
       "",
       {},
       150000,
       {"PATH=/bin", "ANTHROPIC_API_KEY=mine", "NO_PROXY=localhost", "CLAUDE_CONFIG_DIR=/acct",
        "CLAUDE_CODE_OAUTH_TOKEN=tok", "CLAUDE_CODE_AUTO_COMPACT_WINDOW=150000"}},
      {"provider",
       "",
       "",
       "api.example.cn",
       {"ANTHROPIC_BASE_URL=https://api.example.cn", "ANTHROPIC_AUTH_TOKEN=a", "ANTHROPIC_AUTH_TOKEN=b"},
       150000,
       {"PATH=/bin", "NO_PROXY=localhost,api.example.cn", "ANTHROPIC_BASE_URL=https://api.example.cn",
        "ANTHROPIC_AUTH_TOKEN=b", "no_proxy=api.example.cn"}},
  };
  for (auto& c : cases) {
    // The environment is passed by value, so base_env is the same at the start of both cases.
    auto env = claudeEnvFrom(base_env, c.dir, c.token, c.no_proxy, c.provider, c.window);
    EXPECT_EQ(env.list(), c.want) << c.name;
  }
}

// The line break in the prompt must come out escaped, because a real one would split the message
// in two for a reader that takes one line at a time.
TEST(UserEnvelope, CarriesThePromptAsOneLine) {
  EXPECT_EQ(userEnvelope("hi\n<b>"),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hi\\n\\u003cb\\u003e\"},"
            "\"parent_tool_use_id\":null}\n");
  // A message of a persistent stream carries its id, and says a person wrote it.
  EXPECT_EQ(userEnvelope("go", "u-1"),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"go\"},"
            "\"parent_tool_use_id\":null,\"uuid\":\"u-1\",\"origin\":{\"kind\":\"human\"}}\n");
}

}  // namespace
}  // namespace zvt::executor
