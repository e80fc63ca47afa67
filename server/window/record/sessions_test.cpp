#include "server/window/record/sessions.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/record/historytail.hpp"
#include "server/window/record/msglog.hpp"

namespace zvt::window {
namespace {

using protocol::Event;
using testutil::TempDir;

// HOME points at a temporary folder for the life of the object.
struct FakeHome {
  TempDir dir;
  std::string saved;
  FakeHome() {
    if (const char* h = std::getenv("HOME")) saved = h;
    ::setenv("HOME", dir.path().c_str(), 1);
  }
  ~FakeHome() { ::setenv("HOME", saved.c_str(), 1); }
  std::string projectFile(const std::string& cwd, const std::string& id) {
    std::string d = dir.path() + "/.claude/projects/" + escapeProjectDir(cwd);
    EXPECT_TRUE(base::make_dirs(d, 0755));
    return d + "/" + id + ".jsonl";
  }
};

TEST(Sessions, EngineKindsAndFolderNames) {
  struct {
    const char* name;
    const char* kind;
  } kinds[] = {{"codex", "codex"}, {"codex-work", "codex"}, {"codexx", "claude"}, {"gemini-2", "gemini"},
               {"provider-abc", "claude"}, {"claude-team", "claude"}, {"", "claude"}, {"copilot", "copilot"}};
  for (auto k : kinds) EXPECT_EQ(baseKind(k.name), k.kind) << k.name;
  EXPECT_EQ(escapeProjectDir("/Users/a.b/my proj"), "-Users-a-b-my-proj");
  EXPECT_EQ(escapeProjectDir("/x/é"), "-x--");
  std::string id = newSessionID();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(id, newSessionID());
}

TEST(Sessions, TimesAndTexts) {
  EXPECT_EQ(parseTsMs("1970-01-01T00:00:02.5Z"), 2500);
  EXPECT_EQ(parseTsMs("1970-01-01T09:00:01+09:00"), 1000);
  EXPECT_EQ(parseTsMs("2024-05-01T12:00:00.123456789Z"), 1714564800123);
  EXPECT_EQ(parseTsMs(""), 0);
  EXPECT_EQ(parseTsMs("yesterday"), 0);
  EXPECT_EQ(truncateRunes("héllo", 5), "héllo");
  EXPECT_EQ(truncateRunes("héllo", 2), "hé…");
  EXPECT_EQ(cleanTitle("  <command-name>/clear</command-name>"), "");
  EXPECT_EQ(cleanTitle("Caveat: x"), "");
  EXPECT_EQ(cleanTitle(" fix it\n\n【监工模式】rules "), "fix it");
  EXPECT_EQ(cleanTitle("【监工】go"), "");
  // Group prompts and role blocks never reach a title.
  EXPECT_EQ(cleanTitle("<group-member-role>\nr\n</group-member-role>\n\n群聊「T」· 你:go\n\n<group-chat-context>\nx\n"
                       "</group-chat-context>"),
            "群聊「T」· 你:go");
  EXPECT_EQ(messageText(R"({"content":[{"type":"text","text":"Doing it."},{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]})"),
            "Doing it.\n● Bash(ls)");
  EXPECT_EQ(queuedCommandText(R"({"type":"queued_command","prompt":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})"),
            "a\nb");
  EXPECT_EQ(queuedCommandText(R"({"type":"queued_command","commandMode":"bash","prompt":"ls"})"), "");
}

TEST(Sessions, ClaudeTailReader) {
  FakeHome home;
  std::string path = home.projectFile("/p", "s1");
  testutil::writeText(path,
                      R"({"type":"user","cwd":"/p","uuid":"u1","timestamp":"1970-01-01T00:00:01Z","message":{"content":"<command-name>/x</command-name>"}})" "\n"
                      R"({"type":"user","uuid":"u2","parentUuid":"u1","timestamp":"1970-01-01T00:00:02Z","message":{"content":"real question"}})" "\n"
                      R"({"type":"user","uuid":"u3","message":{"content":[{"type":"tool_result","content":"x"}]}})" "\n"
                      R"({"type":"assistant","uuid":"a1","message":{"model":"<synthetic>","content":"made up"}})" "\n"
                      R"({"type":"assistant","uuid":"a2","message":{"content":[{"type":"text","text":"answer"}]}})" "\n"
                      R"({"type":"assistant","uuid":"a3","isSidechain":true,"message":{"content":"side"}})" "\n"
                      R"({"type":"attachment","uuid":"q1","attachment":{"type":"queued_command","prompt":"later"}})" "\n"
                      R"({"type":"assistant","uuid":"a4","message":{"content":"half)");
  auto t = parseSessionTail(path, 1 << 20);
  EXPECT_EQ(t.cwd, "/p");
  EXPECT_EQ(t.title, "real question");
  EXPECT_FALSE(t.truncated);
  ASSERT_EQ(t.events.size(), 3u);
  EXPECT_EQ(t.events[0].uid, "u2");
  EXPECT_EQ(t.events[0].parent, "u1");
  EXPECT_EQ(t.events[0].ts, 2000);
  EXPECT_EQ(t.events[1].kind, "output");
  EXPECT_EQ(t.events[2].text, "later");
  EXPECT_EQ(findSessionIn("s1", "/p"), path);
  EXPECT_EQ(findSessionIn("s1", "/elsewhere"), path);
  EXPECT_EQ(findSessionIn("../s1", "/p"), "");
}

TEST(Sessions, TailStartsAtALineBoundary) {
  TempDir d;
  std::string line1 = R"({"type":"assistant","uuid":"a","message":{"content":"first"}})";
  std::string line2 = R"({"type":"assistant","uuid":"b","message":{"content":"second"}})";
  std::string path = d.file("s.jsonl");
  testutil::writeText(path, line1 + "\n" + line2 + "\n");
  int64_t size = static_cast<int64_t>(line1.size() + line2.size() + 2);
  EXPECT_EQ(parseSessionTail(path, size).events.size(), 2u);
  auto cut = parseSessionTail(path, size - 1);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.events.size(), 1u) << "the tail starts inside the first line";
  // A tail that begins right after a line break keeps the next line.
  auto edge = parseSessionTail(path, static_cast<int64_t>(line2.size() + 1));
  ASSERT_EQ(edge.events.size(), 1u);
  EXPECT_EQ(edge.events[0].uid, "b");
}

TEST(Sessions, BudgetKeepsTheNewest) {
  std::vector<Event> evs(700);
  for (auto& e : evs) e.text = "x";
  auto kept = tailUnderBudget(evs);
  EXPECT_EQ(kept.events.size(), 600u);
  EXPECT_TRUE(kept.cut);
  std::vector<Event> big(2);
  big[1].text = std::string(700 * 1024, 'y');
  kept = tailUnderBudget(big);
  ASSERT_EQ(kept.events.size(), 1u);
  EXPECT_TRUE(kept.cut);
}

TEST(Sessions, CodexRollouts) {
  TempDir home;
  std::string day = home.path() + "/sessions/2024/05/01";
  EXPECT_TRUE(base::make_dirs(day, 0755));
  std::string path = day + "/rollout-2024-05-01T10-00-00-abc.jsonl";
  testutil::writeText(path,
                      R"({"type":"session_meta","payload":{"id":"abc","cwd":"/w"}})" "\n"
                      R"({"type":"response_item","timestamp":"1970-01-01T00:00:03Z","payload":{"type":"message","role":"user","content":[{"text":"<environment_context>x"}]}})" "\n"
                      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"text":"do "},{"text":"this"}]}})" "\n"
                      R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"text":" done "}]}})" "\n");
  EXPECT_EQ(findCodexRollout(home.path(), "abc"), path);
  EXPECT_EQ(findCodexRollout(home.path(), "*"), "");
  EXPECT_EQ(findCodexRollout("", "abc"), "");
  auto t = parseCodexEvents(path);
  EXPECT_EQ(t.cwd, "/w");
  EXPECT_EQ(t.title, "do this");
  ASSERT_EQ(t.events.size(), 2u);
  EXPECT_EQ(t.events[1].text, "done");
  EXPECT_EQ(parseCodexEvents(home.file("none")).events.size(), 0u);
}

TEST(Sessions, CodexHomesOfTheAccounts) {
  FakeHome home;
  TempDir store;
  auto m = NewManager(nullptr, "", store.path(), store.file("windows.json"), base::Context::Background());
  const std::string h = home.dir.path();
  m->accounts.setInstances({{.ID = "codex-2", .Kind = "codex", .AccountDir = "~/acc2"},
                            {.ID = "codex-3", .Kind = "codex", .AccountDir = "~/acc2"},  // the first owner of a folder wins
                            {.ID = "codex-4", .Kind = "codex", .AccountDir = ""},
                            {.ID = "cl", .Kind = "claude", .AccountDir = "~/claude2"},
                            {.ID = "codex-5", .Kind = "codex", .AccountDir = h + "/.codex"}});
  auto roots = codexRoots(*m);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].folder, h + "/.codex");
  EXPECT_EQ(roots[0].engine, "codex");
  EXPECT_EQ(roots[1].folder, h + "/acc2");
  EXPECT_EQ(roots[1].engine, "codex-2");
  EXPECT_EQ(codexHome(*m, "codex-3"), h + "/acc2");
  EXPECT_EQ(codexHome(*m, "codex-4"), h + "/.codex");
  EXPECT_EQ(codexHome(*m, "codex"), h + "/.codex");

  // A window on the second account finds its rollout there, and so does the cross-home search.
  std::string day = h + "/acc2/sessions/2024/05/01";
  EXPECT_TRUE(base::make_dirs(day, 0755));
  std::string path = day + "/rollout-2024-05-01T10-00-00-t7.jsonl";
  testutil::writeText(path, R"({"type":"session_meta","payload":{"id":"t7","cwd":"/w"}})" "\n");
  auto w = std::make_shared<Window>("wc", "/w", "");
  w->engine = "codex-3";
  w->claudeSession = "t7";
  EXPECT_EQ(windowSessionPath(*m, *w), path);
  EXPECT_EQ(findCodexSession(*m, "t7"), path);
  EXPECT_EQ(findCodexSession(*m, "t8"), "");
}

TEST(WindowTranscript, MergesTheEnginesFileWithTheLedger) {
  FakeHome home;
  TempDir store;
  auto m = NewManager(nullptr, "", store.path(), store.file("windows.json"), base::Context::Background());
  auto w = std::make_shared<Window>("wt1", "/proj", "");
  w->claudeSession = "s9";
  std::string uid = appendCommandNow(*m, w->ID, "hello", "", "c1");
  testutil::writeText(home.projectFile("/proj", "s9"),
                      R"({"type":"user","uuid":"e1","message":{"content":"hello"}})" "\n"
                      R"({"type":"assistant","uuid":"e2","message":{"content":"hi there"}})" "\n");
  auto t = readWindowTranscript(*m, *w);
  ASSERT_EQ(t.events.size(), 2u);
  EXPECT_EQ(t.events[0].uid, uid) << "the server's command stands for the engine's copy";
  EXPECT_EQ(t.events[0].altUid, "e1");
  EXPECT_EQ(t.events[1].text, "hi there");
  auto stamped = stampLogSeq(*m, w->ID, t.events);
  EXPECT_EQ(stamped[0].logSeq, 1);
  EXPECT_EQ(stamped[1].logSeq, 2);
  // Opening the window after a restart shows the same conversation.
  std::vector<protocol::Outbound> got;
  replyOpenHistory(*m, [&](const protocol::Outbound& f) { got.push_back(f); }, *w, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "history");
  ASSERT_EQ(got[0].events.size(), 2u);
  EXPECT_EQ(got[0].events[0].text, "hello");
  EXPECT_EQ(got[0].events[1].logSeq, 2);
  w->engine = "gemini";
  EXPECT_EQ(windowSessionPath(*m, *w), "");
}

TEST(History, BudgetAndSizes) {
  std::vector<Event> evs(2);
  evs[0].kind = "output";
  evs[1].kind = "output";
  evs[0].text = std::string(1000, 'a');
  evs[1].text = std::string(kHistoryBudget - 64 - 6 - (1000 + 64 + 6), 'b');
  EXPECT_EQ(eventsBytes(evs), kHistoryBudget);
  EXPECT_EQ(historyTail(evs), 0u);
  evs[1].text.push_back('b');
  EXPECT_EQ(historyTail(evs), 1u);
  std::vector<Event> huge(1);
  huge[0].text = std::string(kHistoryBudget * 2, 'z');
  EXPECT_EQ(historyTail(huge), 0u);
  EXPECT_EQ(humanBytes(1023), "1023B");
  EXPECT_EQ(humanBytes(1024), "1KB");
  EXPECT_EQ(humanBytes(1048575), "1024KB");
  EXPECT_EQ(humanBytes(1048576), "1.0MB");
}

TEST(History, OneAnswerPerOpen) {
  TempDir store;
  auto m = NewManager(nullptr, "", store.path(), store.file("windows.json"), base::Context::Background());
  const std::string id = "hist1";
  std::vector<Event> evs(100);
  for (int i = 0; i < 100; ++i) {
    evs[i].kind = "output";
    evs[i].text = "e" + std::to_string(i);
    evs[i].uid = "u" + std::to_string(i);
  }
  appendToMsgLog(*m, id, evs);  // logSeq i+1
  std::string sig = protocol::HistorySig(evs);
  std::vector<protocol::Outbound> got;
  auto reply = [&](const protocol::Outbound& f) { got.push_back(f); };

  replyHistory(*m, reply, id, evs, false, {sig, "", "c", false});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "historyUnchanged");
  replyHistory(*m, reply, id, evs, false, {sig, "u5", "c", false});
  EXPECT_EQ(got.back().type, "history") << "the leaf is not the newest uid";
  EXPECT_EQ(got.back().events.size(), 100u);
  EXPECT_EQ(got.back().hasMore, std::optional<bool>(false));

  m->Ack("c", id, 31);  // event 30 acknowledged
  replyHistory(*m, reply, id, evs, false, {"old", "u20", "c", true});
  ASSERT_EQ(got.back().type, "history");
  ASSERT_EQ(got.back().events.size(), 88u) << "from 20 - 8";
  EXPECT_EQ(got.back().events.front().text, "e12");
  EXPECT_EQ(got.back().events.front().seq, 1);
  EXPECT_FALSE(got.back().hasMore.has_value());

  replyHistory(*m, reply, id, evs, false, {"old", "u5", "c", true});
  EXPECT_EQ(got.back().events.size(), 69u) << "too close to the start: the catch-up after the cursor";
  EXPECT_EQ(got.back().hasMore, std::optional<bool>(true));

  replyHistory(*m, reply, id, evs, true, {"", "u5", "c", true});
  EXPECT_EQ(got.back().events.size(), 100u) << "no client signature: the full frame";
  EXPECT_EQ(got.back().hasMore, std::optional<bool>(true));
  EXPECT_EQ(got.back().events[0].logSeq, 1);
}

}  // namespace
}  // namespace zvt::window
