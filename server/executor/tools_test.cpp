#include "server/executor/tools.hpp"

#include <gtest/gtest.h>

#include "server/executor/caps.hpp"

namespace zvt::executor {
namespace {

TEST(SummarizeTool, Labels) {
  std::string long_cmd(200, 'a');
  struct {
    const char* tool;
    std::string input;
    std::string want;
  } cases[] = {
      {"Bash", R"({"command":"ls -la\ncd x"})", "Bash(ls -la cd x)"},
      {"Bash", R"({"command":")" + long_cmd + R"("})", "Bash(" + std::string(120, 'a') + ")"},
      {"Grep", R"({"pattern":"TODO","path":"src"})", "Grep(TODO)"},
      {"Read", R"({"file_path":"/src/main.cpp"})", "Read(main.cpp)"},
      {"Write", R"({"file_path":"/a/b.txt","content":"1\n2\n3\n"})", "Write(b.txt)\n3 lines"},
      {"Edit", R"({"file_path":"b.txt","old_string":"x","new_string":"y\nz"})", "Edit(b.txt)\n-1 line +2 lines"},
      {"WebFetch", R"({"url":"http://127.0.0.1/x"})", "WebFetch(http://127.0.0.1/x)"},
      {"Task", R"({"description":"scan"})", "Task(scan)"},
      {"Bash", "", "Bash"},
      {"Bash", "[1]", "Bash"},
      {"Bash", "{not json", "Bash"},
      {"mcp__lead__send", R"({"x":1})", "mcp__lead__send"},
  };
  for (auto& c : cases) EXPECT_EQ(SummarizeTool(c.tool, c.input), c.want) << c.input;
}

TEST(ProgressNote, OnlyThinkingUpdates) {
  const std::string thinking =
      R"([{"type":"thinking","thinking":"  first  "},{"type":"thinking","thinking":" "},{"type":"thinking","thinking":"second"},{"type":"text","text":"  "}])";
  struct {
    std::string content, mode, want;
  } cases[] = {
      {thinking, "updates", "first\n\nsecond"},
      {thinking, "full", ""},
      {R"([{"type":"thinking","thinking":"a"},{"type":"text","text":"answer"}])", "updates", ""},
      {R"([{"type":"thinking","thinking":"a"},{"type":"tool_use","id":"t"}])", "updates", ""},
      {R"("just text")", "updates", ""},
  };
  for (auto& c : cases) EXPECT_EQ(ProgressNote(c.content, c.mode), c.want) << c.content;
}

TEST(Caps, FamiliesAndACPKinds) {
  EXPECT_EQ(ClaudeCaps().approval, "hook");
  EXPECT_TRUE(ClaudeCaps().effort && ClaudeCaps().costUsd && ClaudeCaps().supGoal);
  EXPECT_FALSE(ClaudeCaps().skillArchive);
  EXPECT_FALSE(ProviderCaps().effort || ProviderCaps().costUsd);
  EXPECT_TRUE(ProviderCaps().supGoal);
  EXPECT_EQ(CodexCaps().approval, "rpc");
  EXPECT_EQ(GeminiCaps().approval, "none");
  for (auto kind : {"gemini", "grok", "copilot"}) EXPECT_TRUE(IsACPKind(kind)) << kind;
  for (auto kind : {"claude", "codex", "agy", ""}) EXPECT_FALSE(IsACPKind(kind)) << kind;
  EXPECT_EQ(LookupACP("gemini")->Bin, "agy");
  EXPECT_EQ(LookupACP("grok")->Env, std::vector<std::string_view>{"GROK_DISABLE_AUTOUPDATER=1"});
}

}  // namespace
}  // namespace zvt::executor
