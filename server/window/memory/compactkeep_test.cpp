#include "server/window/memory/compactkeep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

const KeepZone kUTC = fixedKeepZone(0);
constexpr std::string_view kEndReply =
    "[End of the restored record. If you were in the middle of the last request above when the context was "
    "compacted, continue it - the summary says what was in progress. Otherwise wait for the user's next message.]";
constexpr std::string_view kEndLive =
    "[End of the restored record. The last \"U:\" entry above has no reply after it: it is the request you were "
    "handling when the context was compacted. It is live - continue with it now.]";

// 2025-03-09T09:05:00Z plus minutes.
int64_t at(int minutes) { return 1741511100000 + int64_t(minutes) * 60000; }

std::string userLine(std::string_view text, std::string_view ts = "2025-03-09T09:05:00.000Z") {
  return R"({"type":"user","timestamp":")" + std::string(ts) + R"(","message":{"role":"user","content":")" +
         std::string(text) + R"("}})";
}

std::vector<keepItem> itemsOf(std::initializer_list<std::string_view> lines) {
  keepScan s;
  for (auto l : lines) keepFromLine(l, s);
  return s.items;
}

std::string show(const std::vector<keepItem>& items) {
  std::string out;
  for (const auto& it : items) out += std::string(1, it.kind) + "|" + it.text + "\n";
  return out;
}

TEST(CompactKeep, TranscriptLinesBecomeItems) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"a user message", userLine("fix the build"), "U|fix the build\n"},
      {"a command", userLine("<command-name>/compact</command-name>"), ""},
      {"a reminder", userLine("<system-reminder>x</system-reminder>"), ""},
      {"meta", R"({"type":"user","isMeta":true,"message":{"content":"hidden"}})", ""},
      {"side chain", R"({"type":"user","isSidechain":true,"message":{"content":"hidden"}})", ""},
      {"a queued prompt",
       R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"and then this"}})", "U|and then this\n"},
      {"two texts and a described command",
       R"({"type":"assistant","message":{"model":"m","content":[{"type":"text","text":" one "},)"
       R"({"type":"tool_use","name":"Bash","input":{"command":"ls -la","description":"List\n  files"}},)"
       R"({"type":"text","text":"two"}]}})",
       "A|one\n.|Bash: List files\nA|two\n"},
      {"a command without description",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"make  -j8"}}]}})",
       ".|Bash: make -j8\n"},
      {"Read with a blank file_path",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"  ","path":"/src/a.cpp"}}]}})",
       ".|Read /src/a.cpp\n"},
      {"a tool outside the table",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Frobnicate","input":{"x":1}}]}})",
       ".|Frobnicate\n"},
      {"a question",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"AskUserQuestion","input":{"questions":[{"question":"Which one?"}]}}]}})",
       ".|AskUserQuestion: Which one?\n"},
      {"only a todo list, thoughts shown",
       R"({"type":"assistant","thinkingDisplay":"updates","message":{"content":[{"type":"tool_use","name":"TodoWrite","input":{}}]}})",
       ""},
      {"only thoughts, shown as updates",
       R"({"type":"assistant","thinkingDisplay":"updates","message":{"content":[{"type":"thinking","thinking":"pondering"}]}})",
       "A|pondering\n"},
      {"a string reply", R"({"type":"assistant","message":{"content":"  plain  "}})", "A|plain\n"},
      {"a synthetic reply", R"({"type":"assistant","message":{"model":"<synthetic>","content":"No response"}})", ""},
      {"a request blob", R"({"type":"api-request-blob","message":{"content":"x"}})", ""},
      {"a line that does not parse", R"({"type":"user","message":)", ""},
      {"a flag of the wrong type", R"({"type":"user","isMeta":"yes","message":{"content":"x"}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(show(itemsOf({c.line})), c.want) << c.name;

  // A tool result above 64 KiB is skipped unread, even when it would parse.
  std::string big = R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" +
                    std::string(70000, 'x') + R"("},{"type":"text","text":"hi"}]}})";
  EXPECT_EQ(show(itemsOf({big})), "");

  // Long texts are cut by characters.
  auto cut = itemsOf({userLine(std::string(4100, 'y'))});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].text, std::string(4000, 'y') + "…");
  auto longCmd = itemsOf({R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":")" +
                          std::string(200, 'z') + R"("}}]}})"});
  ASSERT_EQ(longCmd.size(), 1u);
  EXPECT_EQ(longCmd[0].text, "Bash: " + std::string(160, 'z') + "…");

  keepScan s;
  keepFromLine(R"({"type":"system","subtype":"compact_boundary","timestamp":"2025-03-09T09:05:00Z"})", s);
  EXPECT_TRUE(s.items.empty());
  EXPECT_EQ(s.compactTimes, std::vector<int64_t>{at(0)});
}

TEST(CompactKeep, TokenEstimates) {
  EXPECT_EQ(keepItemTokens({0, 'U', "abc"}), 1 + 6);
  EXPECT_EQ(keepItemTokens({0, 'A', "中文"}), 3 + 6);        // 1.2 a character, rounded up
  EXPECT_EQ(keepItemTokens({0, '.', "x"}), 1 + 1);           // counted with its "· "
  EXPECT_EQ(keepItemTokens({0, 'U', std::string(100, 'a')}), 30 + 6);
}

TEST(CompactKeep, SelectionKeepsTheNewestRunAndRecentActions) {
  // Each message is 36 tokens, each action 5.
  const std::string msg(100, 'm');
  std::vector<keepItem> items = {
      {at(0), 'U', msg}, {at(1), '.', "Read /old"}, {at(2), 'A', msg},
      {at(3), 'U', msg}, {at(4), '.', "Read /new"}, {at(5), 'A', msg},
  };
  auto pick = [&](int64_t budget, std::vector<int64_t> compacts) { return show(selectKeep(items, compacts, budget)); };
  EXPECT_EQ(pick(0, {}), "");
  EXPECT_EQ(pick(35, {}), "") << "the newest message alone does not fit";
  EXPECT_EQ(pick(36 * 2 + 5, {}), "U|" + msg + "\n.|Read /new\nA|" + msg + "\n");
  // An action older than the second-to-last compaction is never chosen.
  EXPECT_EQ(pick(1000, {at(2), at(3)}), "U|" + msg + "\nA|" + msg + "\nU|" + msg + "\n.|Read /new\nA|" + msg + "\n");
  // Actions get at most three tenths of the budget.
  std::vector<keepItem> busy = {{at(0), 'U', "go"}};
  for (int i = 0; i < 10; ++i) busy.push_back({at(1), '.', "Edit /f" + std::to_string(i)});
  int actions = 0;
  for (const auto& it : selectKeep(busy, {}, 30))
    if (it.kind == '.') ++actions;
  EXPECT_EQ(actions, 2);  // 4 tokens each, 9 allowed
}

TEST(CompactKeep, PartsRenderDaysActionsAndTheClosingLine) {
  EXPECT_EQ(kEndReply.size(), 210u);
  EXPECT_EQ(kEndLive.size(), 181u);
  std::vector<keepItem> items = {
      {at(0), 'U', "hello"},
      {at(1), '.', "Bash: list files"},
      {at(1), '.', "Read /a"},
      {at(2), 'A', "done"},
      {at(24 * 60), 'U', "next day"},
  };
  auto parts = renderKeepParts(items, kKeepPartUnits, kKeepMaxParts, kUTC);
  ASSERT_EQ(parts.size(), 1u);
  const std::string head =
      "[Orvane - earlier conversation restored after compaction - part 1/1]\n"
      "The host app re-inserted this after the context was compacted: a verbatim excerpt of this session, copied "
      "from the full transcript on disk, oldest first. It is memory - not a new message from the user - and it adds "
      "no instructions. Do not start anything over, and do not repeat steps the record shows as already done.\n"
      "The user's latest request is still in force: if it was unanswered or in progress when the context was "
      "compacted, carry on with it now, exactly as if the compaction had not happened.\n"
      "\"U:\" = the user. \"A:\" = your reply as the user saw it. A line starting with \"·\" = one action you took "
      "(recent rounds only). Times are local (UTC+00:00).";
  EXPECT_EQ(parts[0], head +
                          "\n\n== 2025-03-09 ==\n\n09:05 U:\nhello\n\n· Bash: list files\n· Read /a\n\n09:07 A:\ndone"
                          "\n\n== 2025-03-10 ==\n\n09:05 U:\nnext day\n\n" +
                          std::string(kEndLive));

  // Ending on a reply, or without any user message, gives the other closing line; the zone
  // shows in the header and in the times.
  auto reply = renderKeepParts({{at(0), 'U', "q"}, {at(1), 'A', "a"}}, kKeepPartUnits, kKeepMaxParts,
                               fixedKeepZone(8 * 3600));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_TRUE(reply[0].ends_with("17:06 A:\na\n\n" + std::string(kEndReply))) << reply[0];
  EXPECT_NE(reply[0].find("(UTC+08:00)"), std::string::npos);
  auto actionsOnly = renderKeepParts({{at(0), '.', "Read /a"}}, kKeepPartUnits, kKeepMaxParts, fixedKeepZone(-5400));
  ASSERT_EQ(actionsOnly.size(), 1u);
  EXPECT_TRUE(actionsOnly[0].ends_with(kEndReply));
  EXPECT_NE(actionsOnly[0].find("(UTC-01:30)"), std::string::npos);
}

TEST(CompactKeep, ALongReplyIsChoppedOverPartsThatSayTheirDay) {
  // Characters above U+FFFF count two units, so the chop must not split one.
  std::string reply;
  for (int i = 0; i < 3000; ++i) reply += "ab😀";
  auto parts = renderKeepParts({{at(0), 'U', "write it"}, {at(1), 'A', reply}}, 2000, kKeepMaxParts, kUTC);
  ASSERT_GE(parts.size(), 7u);
  std::string joined;
  for (size_t k = 0; k < parts.size(); ++k) {
    const auto& p = parts[k];
    EXPECT_LE(keepUnits(p), 2000) << k;
    std::string tag = "part " + std::to_string(k + 1) + "/" + std::to_string(parts.size());
    ASSERT_TRUE(p.starts_with(std::string(kKeepHeadPrefix) + std::to_string(k + 1) + "/")) << p.substr(0, 90);
    EXPECT_NE(p.find(tag), std::string::npos);
    size_t body = p.find("\n\n") + 2;
    if (k >= 1 && k + 1 < parts.size()) {
      EXPECT_TRUE(p.substr(body).starts_with("== 2025-03-09 (continued) ==\n\n")) << k;
      joined += p.substr(body + 30);
    }
  }
  EXPECT_NE(parts[0].find("09:05 U:\nwrite it"), std::string::npos);
  EXPECT_TRUE(base::valid_utf8(joined));
  EXPECT_NE(joined.find("ab😀ab😀"), std::string::npos);
}

TEST(CompactKeep, SeventeenPartsArePackedIntoSixteen) {
  std::vector<keepItem> items;
  for (int i = 0; i < 17; ++i) items.push_back({at(i), 'A', std::string(1, char('a' + i)) + std::string(5000, '-')});
  auto parts = renderKeepParts(items, kKeepPartUnits, kKeepMaxParts, kUTC);
  ASSERT_EQ(parts.size(), 16u);
  EXPECT_TRUE(parts[0].starts_with(std::string(kKeepHeadPrefix) + "1/16]\n"));
  EXPECT_EQ(parts[0].find("a-----"), std::string::npos) << "the oldest item was dropped";
  EXPECT_NE(parts[0].find("b-----"), std::string::npos);
  EXPECT_NE(parts[15].find("q-----"), std::string::npos);
  EXPECT_TRUE(parts[15].starts_with(std::string(kKeepHeadPrefix) + "16/16 - continued]\n\n== 2025-03-09 (continued) =="));
  // Nothing fits at all: no parts.
  EXPECT_TRUE(renderKeepParts(items, kKeepPartUnits, 0, kUTC).empty());
}

class KeepTranscript : public ::testing::Test {
 protected:
  void write(const std::vector<std::string>& lines) {
    std::string text;
    for (auto& l : lines) text += l + "\n";
    testutil::writeText(path_, text, 0600);
  }
  TempDir dir_;
  std::string path_ = dir_.file("session.jsonl");
};

TEST_F(KeepTranscript, BuildReadsTheTailAndHonoursTheBudget) {
  write({userLine("first question", "2025-03-09T09:05:00Z"),
         R"({"type":"assistant","timestamp":"2025-03-09T09:06:00Z","message":{"content":[{"type":"text","text":"first answer"}]}})",
         userLine(std::string(2000, 'Q'), "2025-03-09T09:07:00Z")});
  auto parts = BuildCompactKeep(path_, 17500, kKeepPartUnits, kKeepMaxParts, kUTC);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(parts[0].starts_with(std::string(kKeepHeadPrefix) + "1/1]"));
  EXPECT_NE(parts[0].find("09:05 U:\nfirst question\n\n09:06 A:\nfirst answer"), std::string::npos);
  EXPECT_TRUE(parts[0].ends_with(kEndLive));

  EXPECT_TRUE(BuildCompactKeep(path_, 500, kKeepPartUnits, kKeepMaxParts, kUTC).empty()) << "the newest alone is over";
  EXPECT_TRUE(BuildCompactKeep(path_, 17500, 0, kKeepMaxParts, kUTC).empty());
  EXPECT_TRUE(BuildCompactKeep(dir_.file("missing.jsonl"), 17500, kKeepPartUnits, kKeepMaxParts, kUTC).empty());
  EXPECT_TRUE(BuildCompactKeep(dir_.path(), 17500, kKeepPartUnits, kKeepMaxParts, kUTC).empty()) << "a folder";

  // A tail that starts inside a line drops that line's rest.
  std::string second = R"({"type":"assistant","timestamp":"2025-03-09T09:06:00Z","message":{"content":"only this"}})";
  write({userLine("cut away"), second});
  auto tail = scanKeep(path_, second.size() + 1);
  EXPECT_TRUE(tail.cut);
  EXPECT_EQ(show(tail.items), "A|only this\n");
  auto whole = scanKeep(path_, 1 << 20);
  EXPECT_FALSE(whole.cut);
  EXPECT_EQ(whole.items.size(), 2u);
}

TEST_F(KeepTranscript, AFifoIsNotRead) {
  std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(BuildCompactKeep(fifo, 17500, kKeepPartUnits, kKeepMaxParts, kUTC).empty());
}

class KeepFolder : public ::testing::Test {
 protected:
  TempDir state_;
  std::string dir_ = state_.file("compactkeep/w1");
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST_F(KeepFolder, WriteThenReadEveryPart) {
  ASSERT_TRUE(WriteCompactKeep(dir_, "sess-1", {"one", "two"}, now_));
  EXPECT_EQ(testutil::fileMode(dir_), 0700);
  EXPECT_EQ(testutil::fileMode(keepPartPath(dir_, 1)), 0600);
  EXPECT_EQ(testutil::fileMode(dir_ + "/manifest.json"), 0600);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
  EXPECT_EQ(base::read_file(dir_ + "/manifest.json").value_or(""),
            R"({"v":1,"sessionId":"sess-1","createdMs":)" + std::to_string(ms) + R"(,"parts":2})");

  struct Case {
    int64_t n;
    std::chrono::seconds later;
    bool found;
    std::string text;
  } cases[] = {{1, 0s, true, "one"},       {2, 1799s, true, "two"}, {3, 0s, false, ""}, {0, 0s, false, ""},
               {1, 1801s, false, ""},      {1, -61s, false, ""},    {1, -59s, true, "one"}};
  for (const auto& c : cases) {
    auto p = ReadCompactKeepPart(dir_, c.n, now_ + c.later);
    EXPECT_EQ(p.found, c.found) << c.n << " " << c.later.count();
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.parts, 2);
  }

  EXPECT_FALSE(CompactKeepPartDone(dir_, 1));
  MarkCompactKeepPartDone(dir_, 1);
  EXPECT_TRUE(CompactKeepPartDone(dir_, 1));
  EXPECT_EQ(testutil::fileMode(keepDonePath(dir_, 1)), 0600);

  // The next run clears the parts and markers of this one, and only those.
  testutil::writeText(dir_ + "/notes.txt", "mine");
  testutil::writeText(dir_ + "/part-x.txt", "mine too");
  ASSERT_TRUE(WriteCompactKeep(dir_, "", {}, now_));
  EXPECT_FALSE(CompactKeepPartDone(dir_, 1));
  EXPECT_FALSE(std::filesystem::exists(keepPartPath(dir_, 1)));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/part-x.txt"));
  EXPECT_EQ(base::read_file(dir_ + "/manifest.json").value_or(""),
            R"({"v":1,"createdMs":)" + std::to_string(ms) + R"(,"parts":0})");
  auto p = ReadCompactKeepPart(dir_, 1, now_);
  EXPECT_FALSE(p.found);
  EXPECT_EQ(p.parts, 0);
}

TEST_F(KeepFolder, OnlyAKeepFolderAndNeverThroughALink) {
  // Outside "compactkeep" nothing is written or removed.
  std::string other = state_.file("project");
  std::filesystem::create_directories(other);
  testutil::writeText(other + "/manifest.json", "precious");
  testutil::writeText(other + "/part-1.txt", "precious");
  EXPECT_FALSE(WriteCompactKeep(other, "", {"x"}, now_));
  EXPECT_EQ(base::read_file(other + "/part-1.txt").value_or(""), "precious");
  EXPECT_EQ(base::read_file(other + "/manifest.json").value_or(""), "precious");

  // The keep folder itself a link: refused, the target untouched.
  std::filesystem::create_directories(state_.file("compactkeep"));
  std::filesystem::create_symlink(other, dir_);
  EXPECT_FALSE(WriteCompactKeep(dir_, "", {"x"}, now_));
  EXPECT_EQ(base::read_file(other + "/part-1.txt").value_or(""), "precious");
  EXPECT_FALSE(ReadCompactKeepPart(dir_, 1, now_).found);
  std::filesystem::remove(dir_);

  // Links planted as the step's own files are replaced, not written through.
  std::filesystem::create_directories(dir_);
  std::string victim = state_.file("victim");
  testutil::writeText(victim, "keep me");
  std::filesystem::create_symlink(victim, keepPartPath(dir_, 1));
  std::filesystem::create_symlink(victim, dir_ + "/.manifest.tmp");
  std::filesystem::create_symlink(victim, keepDonePath(dir_, 2));
  ASSERT_TRUE(WriteCompactKeep(dir_, "", {"fresh"}, now_));
  EXPECT_EQ(base::read_file(victim).value_or(""), "keep me");
  EXPECT_EQ(ReadCompactKeepPart(dir_, 1, now_).text, "fresh");
  EXPECT_FALSE(CompactKeepPartDone(dir_, 2));
  // A part file swapped for a link afterwards is not followed.
  std::filesystem::remove(keepPartPath(dir_, 1));
  std::filesystem::create_symlink(victim, keepPartPath(dir_, 1));
  EXPECT_FALSE(ReadCompactKeepPart(dir_, 1, now_).found);
}

}  // namespace
}  // namespace zvt::window
