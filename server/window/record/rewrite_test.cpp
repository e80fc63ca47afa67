/*
 * Checks the session rewrite and the resolving of client ids against transcripts that are built as
 * strings inside each test. Small builders write single records with keys in an unsorted order, so
 * a record that was re-encoded differs in its bytes from one that was copied. The rewrite tests
 * cut turns and compare the result byte for byte, or parse it again to read the links between
 * records. The later tests go through a manager with a message log in a temporary folder and place
 * prompts at times relative to the logged commands, since binding depends on both text and time.
 */
#include "server/window/record/rewrite.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "base/file.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/lifecycle/replace_fixture.hpp"
#include "server/window/record/forgetresolve.hpp"
#include "server/window/record/msglog.hpp"

namespace zvt::window {
namespace {

namespace json = boost::json;
using testutil::TempDir;

// The text goes into the JSON unescaped, so callers must pass text without quotes or backslashes.
// An empty parent becomes null, which makes the record the root of its chain.
std::string user(const std::string& uuid, const std::string& parent, const std::string& text,
                 const std::string& ts = "2026-01-01T10:00:00.000Z") {
  return R"({"type":"user","uuid":")" + uuid + R"(","parentUuid":)" + (parent.empty() ? "null" : "\"" + parent + "\"") +
         R"(,"timestamp":")" + ts + R"(","message":{"role":"user","content":")" + text + "\"}}\n";
}
// Here content is raw JSON, not text, and the parent is put in quotes even when empty. The cost is
// a number whose exact digits have to survive a re-encoding.
std::string assistant(const std::string& uuid, const std::string& parent, const std::string& content) {
  return R"({"type":"assistant","uuid":")" + uuid + R"(","parentUuid":")" + parent +
         R"(","costUSD":0.0123,"message":{"role":"assistant","content":)" + content + "}}\n";
}
// One block that stripping removes and one that must remain; the second holds the characters that
// an HTML-escaping encoder would change.
const std::string kThinkText =
    R"([{"type":"thinking","thinking":"hmm"},{"type":"text","text":"a <b> & c"}])";

// Three turns; a queue operation sits before the third prompt.
struct ThreeTurns {
  std::string t1 = user("u1", "", "one") + assistant("a1", "u1", kThinkText);
  std::string t2 = user("u2", "a1", "two") + assistant("a2", "u2", kThinkText);
  // This line has no uuid, so it appears among the parsed lines but not in the count of kept
  // records.
  std::string qop = "{\"type\":\"queue-operation\",\"operation\":\"enqueue\"}\n";
  std::string t3 = user("u3", "a2", "three") + assistant("a3", "u3", kThinkText);
  std::string all() const { return t1 + t2 + qop + t3; }
};

// For tests whose ids are already transcript uuids, so that resolving adds nothing to the result.
UidResolver same() {
  return [](const std::string& id) { return id; };
}

// Throws on malformed JSON or on a value that is no object, which ends the test as a failure.
json::object parsed(std::string_view line) { return json::parse(line).as_object(); }

TEST(Rewrite, ForgettingTheMiddleTurnKeepsTheFirstAndRelinksTheThird) {
  ThreeTurns f;
  auto r = rewriteSessionCounted(f.all(), {{"u2"}}, same(), false);
  ASSERT_TRUE(r) << r.error().message();
  // Four records with a uuid remain: u1, a1, u3 and a3. Only a3 loses its thinking, because a1
  // stands before the cut and keeps its bytes.
  EXPECT_EQ(r->kept, 4);
  EXPECT_EQ(r->thinkingGone, 1);
  // The comparison covers raw bytes, so it also shows that a1 kept its thinking and its unsorted
  // keys.
  ASSERT_TRUE(r->data.starts_with(f.t1 + f.qop)) << r->data;
  auto lines = parseSession(r->data);
  // The four counted records and the queue operation.
  ASSERT_EQ(lines.size(), 5u);
  // The third prompt hangs under the first turn's last record, re-encoded compactly with
  // sorted keys; its reply lost its thinking and keeps "<" and "&" literal.
  EXPECT_EQ(lines[3].raw,
            R"({"message":{"role":"user","content":"three"},"parentUuid":"a1","timestamp":"2026-01-01T10:00:00.000Z","type":"user","uuid":"u3"})"
            "\n");
  EXPECT_EQ(lines[4].raw,
            R"({"costUSD":0.0123,"message":{"content":[{"type":"text","text":"a <b> & c"}],"role":"assistant"},"parentUuid":"u3","type":"assistant","uuid":"a3"})"
            "\n");
}

// With nothing kept behind the cut there is no record to re-link and no later reply to strip, so
// the first turn comes back unchanged.
TEST(Rewrite, OnwardDropsEverythingFromThePromptAndStripsNothing) {
  ThreeTurns f;
  auto r = rewriteSessionCounted(f.all(), {{"u2"}}, same(), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, f.t1);
  EXPECT_EQ(r->kept, 2);
  EXPECT_EQ(r->thinkingGone, 0);
}

// The inner lists hold alternatives for one turn. An id that names no record is passed over, but
// one that names a reply fails at once, even with a valid prompt behind it: a2 is met before u2.
// One turn that cannot be found fails the whole cut.
TEST(Rewrite, ResolvingTheTurns) {
  ThreeTurns f;
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> turns;
    std::string_view fails;  // empty: succeeds
  } cases[] = {
      {"assistant first, prompt later", {{"a2", "u2"}}, kNotOwnPrompt},
      {"unknown ids only", {{"nope", ""}}, kPromptNotFound},
      {"no turns", {}, kPromptNotFound},
      {"unknown then prompt", {{"nope", "u2"}}, ""},
      {"one good, one bad turn", {{"u1"}, {"zzz"}}, kPromptNotFound},
  };
  for (const auto& c : cases) {
    auto r = rewriteSessionCounted(f.all(), c.turns, same(), false);
    if (c.fails.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      // Has to be fatal, since the next line reads the error, which is there only after a failure.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.fails) << c.name;
    }
  }
  // The resolver maps client ids; an empty answer is skipped.
  auto r = rewriteSessionCounted(f.all(), {{"x", "client-2"}},
                                 [](const std::string& id) { return id == "client-2" ? "u2" : ""; }, true);
  // The id "x" maps to an empty string and is passed over; "client-2" then maps to u2, where the
  // cut starts.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, f.t1);
}

TEST(Rewrite, QueueOperationBeforeTheCutPromptGoesWithIt) {
  std::string qop = "{\"type\":\"queue-operation\",\"operation\":\"enqueue\"}\n";
  std::string data = user("u1", "", "one") + qop + user("u2", "u1", "two") + assistant("a2", "u2", kThinkText) + qop +
                     user("u3", "a2", "three");
  auto r = rewriteSessionCounted(data, {{"u2"}}, same(), false);
  ASSERT_TRUE(r);
  auto lines = parseSession(r->data);
  // Six lines go in. The cut takes u2, a2 and one of the two equal operation lines, which leaves
  // u1, one operation and u3.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].l.uuid, "u1");
  EXPECT_EQ(lines[1].l.type, "queue-operation");
  // The climb runs from a2 to u2 to u1, the first ancestor that is kept.
  EXPECT_EQ(lines[2].l.parentUuid, "u1");
}

TEST(Rewrite, CompactionAfterTheCutGoesAndItsChildrenClimbToWhatIsKept) {
  std::string boundary =
      R"({"type":"system","subtype":"compact_boundary","uuid":"b1","parentUuid":null,"logicalParentUuid":"a1"})"
      "\n";
  std::string summary =
      R"({"type":"user","isCompactSummary":true,"uuid":"s1","parentUuid":"b1","message":{"content":"sum"}})"
      "\n";
  std::string data = user("u1", "", "one") + assistant("a1", "u1", kThinkText) + user("u2", "a1", "two") + boundary +
                     summary + assistant("a2", "s1", R"([{"type":"text","text":"x"}])") + user("u3", "a2", "three");
  auto r = rewriteSessionCounted(data, {{"u2"}}, same(), false);
  ASSERT_TRUE(r) << r.error().message();
  auto lines = parseSession(r->data);
  // Only u1, a1 and u3 stay. The boundary and its summary stood after the cut prompt, so they no
  // longer describe what the file holds.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].l.uuid, "u3");
  // The climb from u3 passes a2, s1 and b1. The boundary's own parent is null, so its logical
  // parent is what leads on to a1.
  EXPECT_EQ(lines[2].l.parentUuid, "a1");  // through the dropped u2..a2 span

  // A boundary with no logical parent leaves the climb at null.
  std::string bare =
      R"({"type":"system","subtype":"compact_boundary","uuid":"b1","parentUuid":null})"
      "\n";
  std::string orphan = bare + summary + assistant("a9", "s1", R"([{"type":"text","text":"x"}])");
  std::vector<rawSessionLine> ls = parseSession(orphan);
  // Called directly with no line marked as dropped. The index 0 alone makes the boundary on the
  // first line go, and its summary with it, leaving a9 without an ancestor.
  auto fin = finishRewrite(ls, std::vector<bool>(ls.size(), false), 0, {});
  ASSERT_TRUE(fin);
  auto kept = parseSession(fin->data);
  ASSERT_EQ(kept.size(), 1u);
  // Read from the raw record, because the parsed line holds the parent as a plain string and could
  // not tell null from an empty one.
  EXPECT_TRUE(parsed(kept[0].raw).at("parentUuid").is_null());
}

TEST(Rewrite, UntouchedBytesStayIncludingAMissingFinalLineBreak) {
  std::string odd = "\n{not json\n";
  std::string data = user("u1", "", "one") + odd + user("u2", "u1", "two") + "{\"type\":\"summary\"}";
  auto r = rewriteSessionCounted(data, {{"u2"}}, same(), false);
  ASSERT_TRUE(r);
  // The blank line and the broken one stand before the cut and stay as they are. The last line has
  // no uuid, yet goes with the final turn, which reaches to the end of the data.
  EXPECT_EQ(r->data, user("u1", "", "one") + odd);
  std::string tail = user("u1", "", "one") + user("u2", "u1", "two") + user("u3", "u2", "three") + "{\"type\":\"x\"}";
  auto t = rewriteSessionCounted(tail, {{"u3"}}, same(), false);
  ASSERT_TRUE(t);
  // The same holds when the last of three turns is cut: the trailing line belongs to it.
  EXPECT_EQ(t->data, user("u1", "", "one") + user("u2", "u1", "two"));
  auto keep = rewriteSessionCounted(tail, {{"u2"}}, same(), false);
  ASSERT_TRUE(keep);
  // Now the cut turn lies in the middle, so the trailing line stays, and no line break may be
  // added to it.
  EXPECT_TRUE(keep->data.ends_with(R"({"type":"x"})")) << keep->data;
}

// The rejected rows each differ from an accepted one in a single respect, such as a flag, the
// origin, the record type or the kind of content, so a failing row names the rule that broke.
TEST(Rewrite, WhatCountsAsTheUsersPrompt) {
  struct Case {
    std::string line;
    bool prompt;
  } cases[] = {
      {user("u", "", "hi"), true},
      {R"({"type":"user","uuid":"u","message":{"content":[{"type":"text","text":"hi"},{"type":"image","source":{}}]}})", true},
      {R"({"type":"user","uuid":"u","message":{"content":[{"type":"tool_result","content":"x"}]}})", false},
      {R"({"type":"user","uuid":"u","message":{"content":"<task-notification>done"}})", false},
      {R"({"type":"user","uuid":"u","message":{"content":[{"type":"text","text":" <task-notification>x"}]}})", false},
      {R"({"type":"user","uuid":"u","isMeta":true,"message":{"content":"hi"}})", false},
      {R"({"type":"user","uuid":"u","isSidechain":true,"message":{"content":"hi"}})", false},
      {R"({"type":"user","uuid":"u","origin":{"kind":"agent"},"message":{"content":"hi"}})", false},
      {R"({"type":"user","uuid":"u","origin":{"kind":"human"},"message":{"content":"hi"}})", true},
      {R"({"type":"user","uuid":"u","message":{"content":[]}})", false},
      {R"({"type":"user","uuid":"u"})", false},
      {R"({"type":"assistant","uuid":"u","message":{"content":"hi"}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseForgetLine(c.line).isHumanPrompt(), c.prompt) << c.line;

  auto folded = parseForgetLine(
      R"({"type":"attachment","uuid":"f","attachment":{"type":"queued_command","prompt":"more","source_uuid":"s9"}})");
  ASSERT_TRUE(folded.foldedPrompt());
  // The id is the source uuid and not the record's own uuid, "f".
  EXPECT_EQ(*folded.foldedPrompt(), "s9");
  // A folded prompt is cut by its source uuid like a prompt of its own.
  std::string data = user("u1", "", "one") +
                     R"({"type":"attachment","uuid":"f","parentUuid":"u1","attachment":{"type":"queued_command","prompt":"more","source_uuid":"s9"}})"
                     "\n" +
                     assistant("a1", "f", R"([{"type":"text","text":"ok"}])");
  auto r = rewriteSessionCounted(data, {{"s9"}}, same(), true);
  ASSERT_TRUE(r);
  // The cut starts at the attachment record, so the reply hanging under it goes too.
  EXPECT_EQ(r->data, user("u1", "", "one"));
}

TEST(Rewrite, ThinkingOnlyReplyBecomesItsNoteOrGoes) {
  std::string only = R"([{"type":"thinking","thinking":"  plan  "}])";
  std::string withNote = R"({"type":"assistant","uuid":"a","thinkingDisplay":"updates","message":{"content":)" + only + "}}";
  auto w = withoutThinking(withNote);
  ASSERT_TRUE(w && w->bytes);
  // The thinking text is trimmed and becomes an ordinary text block, while the display field
  // disappears from the record.
  EXPECT_EQ(*w->bytes, R"({"message":{"content":[{"type":"text","text":"plan"}]},"type":"assistant","uuid":"a"})"
                       "\n");
  auto gone = withoutThinking(R"({"type":"assistant","uuid":"a","message":{"content":)" + only + "}}");
  ASSERT_TRUE(gone);
  // Without the display field there is no note to put in place of the thinking, so the record
  // would be empty and is dropped.
  EXPECT_TRUE(gone->drop);
  auto same = withoutThinking(R"({"type":"assistant","message":{"content":"plain"}})");
  ASSERT_TRUE(same);
  // Content given as a plain string holds no blocks. Neither result is set, which tells the caller
  // to keep the original bytes.
  EXPECT_FALSE(same->bytes || same->drop);
  EXPECT_FALSE(withoutThinking("not json"));
}

TEST(Rewrite, SetParentEncodesSortedCompactAndUnescaped) {
  auto r = setParentUUID(R"(  {"z": 1, "a": "<&>", "parentUuid": "old", "n": {"b": [1, 2], "a": null}}  )", "p");
  ASSERT_TRUE(r);
  // Sorting applies to the top level only: inside "n" the key "b" stays before "a", and just the
  // white space goes.
  EXPECT_EQ(*r, R"({"a":"<&>","n":{"b":[1,2],"a":null},"parentUuid":"p","z":1})"
                "\n");
  auto none = setParentUUID(R"({"parentUuid":"old"})", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "{\"parentUuid\":null}\n");
  EXPECT_FALSE(setParentUUID("[1]", "p"));
}

TEST(Rewrite, FirstPromptSinceAndCounts) {
  std::string data = user("u1", "", "one", "2026-01-01T10:00:00.000Z") + assistant("a1", "u1", kThinkText) +
                     user("u2", "a1", "two", "2026-01-01T10:05:00.000Z");
  int64_t at = 1767261900000;  // 10:05:00
  EXPECT_EQ(firstPromptSince(data, at), "u2");
  // The bound is inclusive, so u2 is found at exactly its own time and no longer one millisecond
  // later.
  EXPECT_EQ(firstPromptSince(data, at + 1), "");
  EXPECT_EQ(firstPromptSince(data, 0), "u1");
  EXPECT_EQ(sessionEntries(data), 3);
  EXPECT_EQ(sessionUUIDs(data), (std::set<std::string>{"u1", "a1", "u2"}));
}

TEST(WriteFileAtomic, ReplacesWithTheModeAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.file("s.jsonl");
  testutil::writeText(path, "old");
  // The mode differs from the 0600 of the temporary file, so the check below shows that it was
  // really set.
  ASSERT_TRUE(writeFileAtomic(path, "new", 0640));
  EXPECT_EQ(base::read_file(path).value_or(""), "new");
  EXPECT_EQ(testutil::fileMode(path), 0640);
  // A missing folder is an error and is not created. The count below then finds the one file that
  // was replaced, with no temporary beside it.
  EXPECT_FALSE(writeFileAtomic(dir.file("missing/x.jsonl"), "x", 0600));
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
  EXPECT_EQ(n, 1u);
}

// --- resolving client ids through the ledger ---

struct LedgerWindow {
  // Declared first because the store path and the manager are built from it; members are destroyed
  // in reverse order, so the manager goes before its folder.
  TempDir dir;
  std::string store = dir.file("windows.json");
  std::unique_ptr<Manager> m = NewManager(nullptr, "", dir.path(), store, base::Context::Background());
  std::string id = "w1";
};

TEST(ForgetResolve, ACommandBindsToItsPromptByTextAndTimeAndIsRecorded) {
  LedgerWindow l;
  std::string uid = appendCommandNow(*l.m, l.id, "hello there", "hello there", "client-1");
  ASSERT_FALSE(uid.empty());
  // The prompts are placed relative to the time inside the uid, so the test does not depend on the
  // clock.
  int64_t ms = cmdRowMs(uid);
  ASSERT_GT(ms, 0);
  // An older prompt with the same text (more than 2 s before) is never bound.
  std::string data = user("old", "", "hello there", testutil::isoMs(ms - 5000)) + user("new", "old", "hello there", testutil::isoMs(ms + 300));
  auto unsent = unsentResolver(*l.m, l.id, data);
  EXPECT_FALSE(unsent("client-1").unsent);
  auto resolve = promptResolver(*l.m, l.id, data);
  // This call makes the binding; the checks after it, down to the last row of the log, rely on it
  // having run first.
  EXPECT_EQ(resolve("client-1"), "new");
  EXPECT_EQ(resolve(uid), "new");  // bound now
  EXPECT_EQ(resolve("new"), "new");
  EXPECT_EQ(engineUidFor(*l.m, l.id, uid), "new");
  auto text = base::read_file(msgLogPath(l.store, l.id)).value_or("");
  // The file ends with a line break, so the search starts one character before it to find the
  // break that precedes the last row.
  auto last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with(R"({"uid":"new","kind":"","text":"","ts":)")) << last;
  EXPECT_TRUE(last.ends_with(R"(,"aliasOf":")" + uid + "\"}\n")) << last;
  // The alias binds again after a restart.
  forgetMsgLog(*l.m, l.id);
  EXPECT_EQ(engineUidFor(*l.m, l.id, uid), "new");
}

TEST(ForgetResolve, AMessageWithNoPromptNeverReachedTheEngine) {
  LedgerWindow l;
  int64_t ms = 1767261900000;
  std::string first = "cmd-" + std::to_string(ms) + "-1-a", second = "cmd-" + std::to_string(ms + 60000) + "-2-b";
  // The log is written by hand here, so its folder has to be made first.
  ASSERT_TRUE(base::make_dirs(base::dir_name(msgLogPath(l.store, l.id))));
  testutil::writeText(msgLogPath(l.store, l.id),
                      R"({"uid":")" + first + R"(","kind":"command","text":"one","ts":1,"seq":1,"cmdId":"c1"})" "\n"
                      R"({"uid":")" + second + R"(","kind":"command","text":"two","ts":2,"seq":2,"cmdId":"c2"})" "\n");
  std::string data = user("u1", "", "one", testutil::isoMs(ms + 10));
  auto unsent = unsentResolver(*l.m, l.id, data);
  EXPECT_FALSE(unsent("c1").unsent);
  auto u = unsent("c2");
  // The only prompt has the text "one", so nothing in the transcript matches the second command.
  EXPECT_TRUE(u.unsent);
  EXPECT_EQ(u.ms, cmdRowMs(second));
  EXPECT_FALSE(unsent("u1").unsent);  // a transcript uuid is no command
  // Only reads: the first row is still unbound.
  EXPECT_EQ(engineUidFor(*l.m, l.id, first), first);
  // A prompt at or after the next command's time is not this command's.
  std::string late = user("u9", "", "one", testutil::isoMs(cmdRowMs(second) + 5000));
  auto resolve = promptResolver(*l.m, l.id, late);
  // The prompt comes 65 seconds after the first command and 5 seconds after the second, so the
  // equal text does not bind it and the id comes back as it went in.
  EXPECT_EQ(resolve("c1"), "c1");
}

// Zero stands for a uid without a usable time: a number of only twelve digits, a letter among the
// digits, or another prefix.
TEST(ForgetResolve, CommandUidTimes) {
  EXPECT_EQ(cmdRowMs("cmd-1767261900000-3-abc"), 1767261900000);
  EXPECT_EQ(cmdRowMs("cmd-999999999999-1"), 0);
  EXPECT_EQ(cmdRowMs("cmd-12x-1"), 0);
  EXPECT_EQ(cmdRowMs("u-1767261900000"), 0);
}

// An empty store path leaves no log to look in, so ids pass through unchanged and no message is
// reported as unsent.
TEST(ForgetResolve, WithoutAStoreEveryIdIsItself) {
  auto m = NewManager(nullptr, "", "/", "", base::Context::Background());
  auto resolve = promptResolver(*m, "w", "");
  EXPECT_EQ(resolve("client-1"), "client-1");
  EXPECT_FALSE(unsentResolver(*m, "w", "")("client-1").unsent);
}

}  // namespace
}  // namespace zvt::window
