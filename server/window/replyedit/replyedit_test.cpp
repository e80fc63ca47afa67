// Reading and editing one reply of a Claude session file.
#include "server/window/replyedit/replyedit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

// The session id the fixture window carries, and with it the name of its session file on disk.
const std::string kSid = "11111111-2222-4333-8444-555555555555";

// Empty pieces are skipped, so the newline that ends a file adds no extra entry and the indexes
// match the order of the records.
std::vector<std::string> linesOf(std::string_view data) {
  std::vector<std::string> out;
  for (auto l : base::split(data, '\n'))
    if (!l.empty()) out.emplace_back(l);
  return out;
}

// A turn with thinking, a reply of blocks, a later turn with thinking, a side chain and a
// line that does not parse.
const std::string kSession =
    R"({"type":"user","uuid":"u1","parentUuid":null,"message":{"role":"user","content":"first"}})"
    "\n"
    R"({"type":"assistant","uuid":"a0","parentUuid":"u1","thinkingDisplay":"updates","message":{"content":[{"type":"thinking","thinking":"  "}]}})"
    "\n"
    R"({ "type": "assistant", "uuid":"a1","parentUuid":"a0","message":{"id":"m1","usage":{"n":1.50},"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"old <b>&","citations":[1]},{"type":"tool_use","id":"t1","input":{"z":1, "a":2.0}},{"type":"text","text":" tail"}]}})"
    "\n"
    "not json at all\n"
    R"({"type":"assistant","uuid":"s1","parentUuid":"a1","isSidechain":true,"message":{"content":[{"type":"thinking","thinking":"side"},{"type":"text","text":"x"}]}})"
    "\n"
    R"({"type":"user","uuid":"u2","parentUuid":"a1","message":{"role":"user","content":"second"}})"
    "\n"
    R"({"type":"assistant","uuid":"a2","parentUuid":"u2","message":{"content":[{"type":"thinking","thinking":"more"},{"type":"text","text":"ok"}]}})"
    "\n";

// Hands each uid back unchanged, so the uids in these tests are the record uuids themselves.
UidResolver same() {
  return [](const std::string& s) { return s; };
}

TEST(ReplyEdit, FindsTheFirstUidThatNamesATextReply) {
  auto lines = parseSession(kSession);
  struct Case {
    std::vector<std::string> uids;
    std::variant<size_t, replyMiss> want;
  } cases[] = {
      {{"nope", "a1"}, size_t{2}},
      {{"u1"}, replyMiss::kNotText},
      {{"a0"}, replyMiss::kNotText},
      {{"s1"}, replyMiss::kNotText},
      {{"nope", ""}, replyMiss::kNotFound},
  };
  for (auto& c : cases) EXPECT_EQ(findReply(lines, c.uids, same()), c.want) << c.uids[0];
  // The resolver decides what is looked for; an empty answer is skipped.
  auto alias = [](const std::string& s) { return s == "cmd-1" ? std::string("a2") : std::string(); };
  // The alias turns "x" into an empty string, which is passed over, and "cmd-1" into a2, which
  // sits at index 6.
  EXPECT_EQ(findReply(lines, {"x", "cmd-1"}, alias), (std::variant<size_t, replyMiss>{size_t{6}}));
}

TEST(ReplyEdit, ReadsTheStoredTextByByteSearchAndByFullParse) {
  // Text blocks are joined with nothing between them: "old <b>&" and " tail" give one string,
  // while the thinking and the tool call beside them add nothing.
  EXPECT_EQ(replyTextIn(kSession, {"a1"}, same()), (std::variant<std::string, replyMiss>{"old <b>& tail"}));
  // A uid whose quoted form appears inside another record's text is not that record.
  std::string tricky = R"({"type":"assistant","uuid":"q","message":{"content":"see \"uuid\":\"a9\" here"}})"
                       "\n"
                       R"({"type":"assistant","uuid":"a9","message":{"content":"real"}})"
                       "\n";
  // The search runs from the end and so meets the real a9 first. The escaped quotes in q's content
  // would not match the search string either, as a backslash stands before each of them.
  EXPECT_EQ(replyTextIn(tricky, {"a9"}, same()), (std::variant<std::string, replyMiss>{"real"}));
  // The byte search does find u2, but it is a prompt, so the full parse runs and names the reason.
  // For zz neither way finds a record.
  EXPECT_EQ(replyTextIn(kSession, {"u2"}, same()), (std::variant<std::string, replyMiss>{replyMiss::kNotText}));
  EXPECT_EQ(replyTextIn(kSession, {"zz"}, same()), (std::variant<std::string, replyMiss>{replyMiss::kNotFound}));

  std::string boundary = R"({"type":"system","subtype":"compact_boundary","uuid":"b1"})"
                         "\n";
  // Without a uuid the same marker does not count as a compaction, and neither does a compact
  // summary alone, so a2 stays readable with both behind it.
  std::string noUuid = R"({"type":"system","subtype":"compact_boundary"})"
                       "\n";
  std::string summary = R"({"type":"user","uuid":"cs","isCompactSummary":true,"message":{"content":"sum"}})"
                        "\n";
  EXPECT_EQ(replyTextIn(kSession + boundary, {"a2"}, same()),
            (std::variant<std::string, replyMiss>{replyMiss::kCompacted}));
  EXPECT_EQ(replyTextIn(kSession + noUuid + summary, {"a2"}, same()), (std::variant<std::string, replyMiss>{"ok"}));
  // A boundary before the reply does not count.
  EXPECT_EQ(replyTextIn(boundary + kSession, {"a2"}, same()), (std::variant<std::string, replyMiss>{"ok"}));
  replyEdit e;
  // An edit is refused on the same terms as a read: the boundary only has to come somewhere after
  // the reply, here a whole turn later.
  EXPECT_EQ(editReplyInSession(kSession + boundary, {"a1"}, same(), "n", e), replyMiss::kCompacted);
}

TEST(ReplyEdit, ARecordWrittenTwiceIsShownAndEditedAsItsLastCopy) {
  // The engine may write a record again under its uuid; the later copy is the one it keeps.
  const std::string twice = R"({"type":"user","uuid":"u1","message":{"content":"q"}})"
                            "\n"
                            R"({"type":"assistant","uuid":"a1","parentUuid":"u1","message":{"content":"early"}})"
                            "\n"
                            R"({"type":"assistant","uuid":"a1","parentUuid":"u1","message":{"content":"late"}})"
                            "\n";
  // Reading starts at the end of the file and so meets "late" before "early".
  EXPECT_EQ(replyTextIn(twice, {"a1"}, same()), (std::variant<std::string, replyMiss>{"late"}));
  replyEdit e;
  ASSERT_EQ(editReplyInSession(twice, {"a1"}, same(), "edited", e), std::nullopt);
  // This read takes the last copy again, so it would answer "late" if the edit had gone to the
  // first one.
  EXPECT_EQ(replyTextIn(e.out, {"a1"}, same()), (std::variant<std::string, replyMiss>{"edited"}));
}

TEST(ReplyEdit, SetsTheTextOfStringAndBlockContent) {
  auto s = setReplyText(R"({"uuid":"x","type":"assistant","message":{"content":"was"}})", "a<b>&\"c\"");
  ASSERT_TRUE(s);
  // String content stays a string. The members come out sorted by name, and only the quotes are
  // escaped, while <, > and & stay as typed.
  EXPECT_EQ(*s, R"({"message":{"content":"a<b>&\"c\""},"type":"assistant","uuid":"x"})"
                "\n");
  auto b = setReplyText(
      R"({"message":{"content":[{"type":"text","text":"one","citations":[]},{"type":"tool_use","id":"t", "n":1.0},{"type":"text","text":"two"}]}})",
      "new");
  ASSERT_TRUE(b);
  // The new text goes into the first text block, which loses its citations, and the second text
  // block disappears. The tool call keeps its member order and its 1.0 and loses only the space
  // between members.
  EXPECT_EQ(*b, R"({"message":{"content":[{"text":"new","type":"text"},{"type":"tool_use","id":"t","n":1.0}]}})"
                "\n");
  bool notText = false;
  // A record without a text block fails with the flag set, which tells it apart from a malformed
  // record such as the bare array below.
  EXPECT_FALSE(setReplyText(R"({"message":{"content":[{"type":"tool_use"}]}})", "n", &notText));
  EXPECT_TRUE(notText);
  EXPECT_FALSE(setReplyText("[1]", "n"));
}

TEST(ReplyEdit, AnEditChangesOnlyTheReplyAndTheThinkingFromItsTurnOn) {
  replyEdit e;
  // a1 belongs to the turn that u1 opens, so thinking is stripped from index 0 on, including a0,
  // which comes before the edited reply.
  ASSERT_EQ(editReplyInSession(kSession, {"a1"}, same(), "new <i>&", e), std::nullopt);
  auto before = linesOf(kSession), after = linesOf(e.out);
  // a0 held only blank thinking and went; a1 was re-linked to u1.
  ASSERT_EQ(after.size(), before.size() - 1);
  EXPECT_EQ(after[0], before[0]);
  // Both text blocks have become one and the thinking is gone. 1.50 and 2.0 are still written as
  // they were, which a round trip through parsed numbers would not promise.
  EXPECT_EQ(after[1],
            R"({"message":{"content":[{"text":"new <i>&","type":"text"},{"type":"tool_use","id":"t1","input":{"z":1,"a":2.0}}],"id":"m1","usage":{"n":1.50}},"parentUuid":"u1","type":"assistant","uuid":"a1"})");
  EXPECT_EQ(after[2], before[3]);  // the line that does not parse
  EXPECT_EQ(after[3], before[4]);  // the side chain keeps its thinking
  EXPECT_EQ(after[4], before[5]);
  // This turn was not edited, yet its thinking goes too, since the stripping runs from the edited
  // turn to the end of the file.
  EXPECT_EQ(after[5], R"({"message":{"content":[{"type":"text","text":"ok"}]},"parentUuid":"u2","type":"assistant","uuid":"a2"})");
  EXPECT_EQ(e.remaining, 5);
  // One block each from a0, a1 and a2; the side chain's block stays and is not counted.
  EXPECT_EQ(e.thinkingGone, 3);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // old key goes on after the first text with a new line that opens with a bullet.
  EXPECT_EQ(e.oldKey.rfind("output|old <b>&\n● ", 0), 0u);
  EXPECT_EQ(e.newKey.rfind("output|new <i>&", 0), 0u);
  // The only later reply outside a side chain is a2, and it shows "ok".
  EXPECT_FALSE(e.laterSame());

  // A thinking-only record of the turn with "updates" becomes its note.
  std::string notes = R"({"type":"user","uuid":"u1","message":{"content":"q"}})"
                      "\n"
                      R"({"type":"assistant","uuid":"t","parentUuid":"u1","thinkingDisplay":"updates","message":{"content":[{"type":"thinking","thinking":"a"},{"type":"thinking","thinking":"b"}]}})"
                      "\n"
                      R"({"type":"assistant","uuid":"r","parentUuid":"t","message":{"content":"x"}})"
                      "\n";
  replyEdit n;
  ASSERT_EQ(editReplyInSession(notes, {"r"}, same(), "y", n), std::nullopt);
  // Unlike a0 above, t has thinking with words in it, so the record stays: its two blocks become
  // one text block, joined by a blank line, and thinkingDisplay is removed. Since t stays, r needs
  // no new parent.
  EXPECT_EQ(linesOf(n.out)[1], R"({"message":{"content":[{"type":"text","text":"a\n\nb"}]},"parentUuid":"u1","type":"assistant","uuid":"t"})");
}

TEST(ReplyEdit, PinsFollowTheEditedReplyUnlessAnotherShowsTheSame) {
  // Only the first pin meets both conditions for a move: it is bound and its anchor equals the old
  // key. The second has another anchor, and the third has the right anchor but is not bound.
  pinnedEvent bound, other, loose;
  bound.bound = true;
  bound.anchor = "output|old";
  other.bound = true;
  other.anchor = "output|else";
  loose.anchor = "output|old";
  std::vector<pinnedEvent> pins{bound, other, loose};
  replyEdit e;
  e.oldKey = "output|old";
  e.newKey = "output|new";
  // Counts how often the later replies are looked through, which should happen at most once per
  // call however many pins match.
  int asked = 0;
  e.laterSame = [&] {
    ++asked;
    return false;
  };
  auto moved = movePinAnchors(pins, e);
  EXPECT_EQ(moved[0].anchor, "output|new");
  EXPECT_EQ(moved[1].anchor, "output|else");
  EXPECT_EQ(moved[2].anchor, "output|old");
  e.laterSame = [&] {
    ++asked;
    return true;
  };
  // Two pins now match the old key, yet the count rises only from 1 to 2, so the first answer
  // served both.
  pins.push_back(bound);
  EXPECT_EQ(movePinAnchors(pins, e), pins);
  EXPECT_EQ(asked, 2);
  // With equal keys there is nothing to move, so the pins come back as they were.
  e.newKey = e.oldKey;
  EXPECT_EQ(movePinAnchors(pins, e), pins);
  EXPECT_TRUE(movePinAnchors({}, e).empty());

  // In a file, a later reply that shows the same text keeps the pin in place.
  std::string twice = R"({"type":"assistant","uuid":"a","message":{"content":"same"}})"
                      "\n"
                      R"({"type":"assistant","uuid":"b","message":{"content":"same"}})"
                      "\n";
  replyEdit f;
  ASSERT_EQ(editReplyInSession(twice, {"a"}, same(), "new", f), std::nullopt);
  // Both replies have the key "output|same", so a pin on it still finds a reply to show after the
  // first one is edited.
  EXPECT_TRUE(f.laterSame());
}

// Collects the frames sent to the asking client. The function from fn() keeps a pointer to this
// object, so the object has to outlive it.
struct Frames {
  std::mutex mu;
  std::vector<protocol::Outbound> all;
  ReplyFn fn() {
    return [this](const protocol::Outbound& f) {
      std::lock_guard l(mu);
      all.push_back(f);
    };
  }
  // With no frame yet this gives a default one, so a test that expected an answer fails on a
  // comparison and does not read from an empty vector.
  protocol::Outbound last() {
    std::lock_guard l(mu);
    return all.empty() ? protocol::Outbound{} : all.back();
  }
};

// A manager with one window whose session file lies under a temporary home. The order of the
// members matters: home must exist before HOME is set to its path, and the directories before the
// paths made from them. On the way out the manager goes before the directories.
struct Edit {
  TempDir home;
  ScopedEnv h{"HOME", home.path()};
  ScopedEnv x{"XDG_DATA_HOME", nullptr};
  TempDir state;
  std::string store = state.file("windows.json");
  std::string dir = home.file("proj");
  std::unique_ptr<Manager> m;
  std::shared_ptr<Window> w;
  Frames mine;
  std::string sessionPath;

  Edit() {
    fs::create_directories(dir);
    m = NewManager(nullptr, "", home.path(), store, base::Context::Background());
    persistedWindow rec;
    rec.id = "w1";
    rec.dir = dir;
    rec.claudeSession = kSid;
    w = m->windowFromPersisted(rec);
    {
      // The two locks are taken one after the other in separate blocks, never nested. The
      // capability is set by hand because reading and editing a reply are refused without it.
      base::MutexLock l(w->mu);
      w->caps = protocol::Capabilities{};
      w->caps->editReply = true;
    }
    {
      base::MutexLock l(m->mu);
      // The window is entered in the map and in the order list under one lock, so the two agree
      // whenever the lock is free.
      m->windows["w1"] = w;
      m->order.push_back("w1");
    }
    // The session file has to lie where it is looked up: under the home's projects folder, in a
    // folder named after the escaped working directory, with the session id as file name.
    std::string proj = home.file(".claude/projects/" + escapeProjectDir(dir));
    fs::create_directories(proj);
    sessionPath = proj + "/" + kSid + ".jsonl";
    testutil::writeText(sessionPath, kSession, 0640);
  }
};

TEST(ReplyEdit, ReplyTextAnswersTheTrimmedTextOrARefusal) {
  Edit t;
  ReplyText(*t.m, t.mine.fn(), "r1", "w1", {"a2"});
  EXPECT_EQ(t.mine.last().type, "replyText");
  EXPECT_EQ(t.mine.last().text, "ok");
  EXPECT_EQ(t.mine.last().reqId, "r1");
  // u1 exists in the file but is a prompt, so the answer is the refusal for something that is not
  // reply text, and it still names the window.
  ReplyText(*t.m, t.mine.fn(), "r2", "w1", {"u1"});
  EXPECT_EQ(t.mine.last().MsgKey, "这一条不是 Claude 写的文字(是工具调用或过程),改不了");
  EXPECT_EQ(t.mine.last().windowId, "w1");
  ReplyText(*t.m, t.mine.fn(), "r3", "nope", {"a2"});
  EXPECT_EQ(t.mine.last().MsgKey, "窗口不存在");
  {
    base::MutexLock l(t.w->mu);
    // The reply a2 was readable in the first request, so this refusal comes from the capability
    // alone.
    t.w->caps->editReply = false;
  }
  ReplyText(*t.m, t.mine.fn(), "r4", "w1", {"a2"});
  EXPECT_EQ(t.mine.last().MsgKey, "这个窗口的引擎不支持编辑回复");
}

TEST(ReplyEdit, EditReplyWritesANewSessionAndReplacesTheWindow) {
  Edit t;
  EditReply(*t.m, t.mine.fn(), "r1", "w1", {"a2"}, " \n\t ", "w2");
  EXPECT_EQ(t.mine.last().MsgKey, "回复不能改成空的(想去掉它就用「删除这一问」)");
  // One byte over the limit is refused; the edit below uses exactly the limit.
  EditReply(*t.m, t.mine.fn(), "r1", "w1", {"a2"}, std::string(kEditReplyMaxBytes + 1, 'x'), "w2");
  EXPECT_EQ(t.mine.last().MsgKey, "改后的内容太长了");
  EditReply(*t.m, t.mine.fn(), "r1", "w1", {"u2"}, "x", "w2");
  EXPECT_EQ(t.mine.last().MsgKey, "这一条不是 Claude 写的文字(是工具调用或过程),改不了");
  // After three refusals the window is still there, so a refused edit replaces nothing.
  EXPECT_TRUE(t.m->get("w1"));

  size_t before = t.mine.all.size();
  // With the spaces and the newline this is three bytes over the limit and still accepted, so the
  // length is measured after trimming.
  EditReply(*t.m, t.mine.fn(), "r1", "w1", {"a2"}, "  " + std::string(kEditReplyMaxBytes, 'y') + "\n", "w2");
  EXPECT_EQ(t.mine.all.size(), before);  // success answers through the broadcast only
  EXPECT_FALSE(t.m->get("w1"));
  auto nw = t.m->get("w2");
  ASSERT_TRUE(nw);
  std::string sid;
  {
    base::MutexLock l(nw->mu);
    // The replacement window runs on its own session, whose file lies in the same folder as the
    // old one.
    sid = nw->claudeSession;
  }
  std::string text = base::read_file(base::dir_name(t.sessionPath) + "/" + sid + ".jsonl").value_or("");
  auto lines = linesOf(text), old = linesOf(kSession);
  ASSERT_EQ(lines.size(), old.size());
  // The edited turn starts at u2, index 5, so everything before it keeps its bytes, even a0's
  // blank thinking. The count stays at 7 because a2 loses a block but not its record.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(lines[i], old[i]) << i;
  // The closing quote follows the last y directly, which shows that the newline at the end was
  // trimmed before the text was stored.
  EXPECT_NE(lines[6].find(std::string(kEditReplyMaxBytes, 'y') + "\",\"type\":\"text\""), std::string::npos);
  EXPECT_FALSE(fs::exists(t.sessionPath));  // in the trash
  EXPECT_TRUE(fs::exists(t.state.file("trash")));
}

}  // namespace
}  // namespace zvt::window
