/*
 * Exercises a window's message ledger: a file with one JSON object per line, and the in-memory
 * MsgLog that mirrors it. Messages enter through appendCommandNow and the engine's events through
 * appendToMsgLog, which ties the engine's copy of a waiting message to that message as an alias.
 * The tests then look at the file's lines, at MsgLog fields while holding its mutex, or at what
 * merging, catch-up and annotation return. Where a test calls reload() first, it sees what the
 * file alone can restore. The cursor test at the end fills MsgLog objects by hand instead.
 */
#include "server/window/record/msglog.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/record/forgetresolve.hpp"
#include "server/window/record/historytail.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {
namespace {

using protocol::Event;
using testutil::TempDir;

// The uid is what the ledger knows an event by, so tests pass distinct ones unless they want a
// repeat. A ts of 0 stands for an event without a time.
Event ev(std::string kind, std::string text, std::string uid, int64_t ts = 0) {
  Event e;
  e.kind = std::move(kind);
  e.text = std::move(text);
  e.uid = std::move(uid);
  e.ts = ts;
  return e;
}

// A file that can't be read counts as empty text and gives no lines, so a size check on the result
// also catches a ledger that was not written.
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  auto text = base::read_file(path).value_or("");
  size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// One window's ledger under a Manager of its own.
struct Ledger {
  // Member order matters: store is built from dir, and m from both. Destruction runs in reverse,
  // so the Manager is gone before its directory object.
  TempDir dir;
  std::string store = dir.file("windows.json");
  std::unique_ptr<Manager> m = NewManager(nullptr, "", dir.path(), store, base::Context::Background());
  std::string id;
  explicit Ledger(std::string name) : id(std::move(name)) {}
  std::string path() const { return msgLogPath(store, id); }
  // As after a restart: the next use reads the file again.
  void reload() { forgetMsgLog(*m, id); }
};

TEST(MsgLog, FirstCommandLineHasTheDocumentedShape) {
  Ledger l("first");
  std::string uid = appendCommandNow(*l.m, l.id, "hello", "hello", "c1");
  ASSERT_FALSE(uid.empty());
  // cmd-<ms>-<counter>-<crc32 of the display text>
  std::string ms, counter;
  ASSERT_TRUE(RE2::FullMatch(uid, R"(cmd-(\d+)-(\d+)-3610a686)", &ms, &counter)) << uid;
  auto got = lines(l.path());
  ASSERT_EQ(got.size(), 1u);
  // The ts is the same millisecond value that stands in the uid. No "claim" member appears,
  // because the claim passed in equals the text; the alias test below shows the line when they
  // differ.
  EXPECT_EQ(got[0], R"({"uid":")" + uid + R"(","kind":"command","text":"hello","ts":)" + ms + R"(,"seq":1,"cmdId":"c1"})");
  EXPECT_EQ(testutil::fileMode(l.path()), 0600);
  EXPECT_EQ(testutil::fileMode(base::dir_name(l.path())), 0700) << "transcripts/ is private";
  std::string second = appendCommandNow(*l.m, l.id, "again", "", "");
  // The middle number of the uid is a counter, so two messages written in the same millisecond
  // with the same text would still get different uids.
  uint64_t a = std::stoull(counter), b = 0;
  ASSERT_TRUE(RE2::PartialMatch(second, R"(cmd-\d+-(\d+)-)", &b));
  EXPECT_EQ(b, a + 1);
}

TEST(MsgLog, RefusesBlankRepeatsAndUnsafeIds) {
  Ledger l("refuse");
  EXPECT_EQ(appendCommandNow(*l.m, l.id, "   ", "", ""), "");
  ASSERT_NE(appendCommandNow(*l.m, l.id, "same", "", ""), "");
  EXPECT_EQ(appendCommandNow(*l.m, l.id, "same", "", ""), "") << "repeats one of the last 20";
  // Twenty newer events push "same" to 21st from the end, just outside the range checked for
  // repeats, so the same text is accepted again.
  std::vector<Event> newer;
  for (int i = 0; i < 20; ++i) newer.push_back(ev("output", "o" + std::to_string(i), "e" + std::to_string(i)));
  appendToMsgLog(*l.m, l.id, newer);
  EXPECT_NE(appendCommandNow(*l.m, l.id, "same", "", ""), "");
  // The id becomes part of a file name, so separators, dot names and the empty id give an empty
  // path instead of one outside the ledger's directory.
  for (std::string bad : {"a/b", "..", ".", "a\\b", ""}) EXPECT_EQ(msgLogPath(l.store, bad), "") << bad;
  EXPECT_EQ(msgLogPath("", "w"), "");
}

TEST(MsgLog, ClaimAndAliasOfTheEnginesCopy) {
  Ledger l("alias");
  // The text is what the user sees, and the claim is the longer prompt by which the engine's copy
  // will be recognised. Both must be in the file, or a restart could not match a copy that arrives
  // later.
  std::string uid = appendCommandNow(*l.m, l.id, "hi", "WRAP\n\nhi", "c9");
  ASSERT_NE(uid, "");
  EXPECT_NE(lines(l.path())[0].find(R"("claim":"WRAP\n\nhi")"), std::string::npos);
  // The engine copies the prompt; its claim key is the prompt here.
  appendToMsgLog(*l.m, l.id, {ev("command", "WRAP\n\nhi", "e1", 5), ev("output", "hello", "e2")});
  auto got = lines(l.path());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[1].find(R"("uid":"e2")"), std::string::npos) << "event lines come before alias lines";
  EXPECT_EQ(got[2], R"({"uid":"e1","kind":"","text":"","ts":5,"aliasOf":")" + uid + R"("})");
  // Annotation works both ways: the engine's uid gets the ledger's as its altUid, and the ledger's
  // uid gets the engine's.
  auto ann = annotateAltUids(*l.m, l.id, {ev("command", "WRAP\n\nhi", "e1"), ev("command", "hi", uid)});
  EXPECT_EQ(ann[0].altUid, uid);
  EXPECT_EQ(ann[1].altUid, "e1");

  l.reload();
  auto s = loadMsgLog(*l.m, l.id);
  std::lock_guard g(s->mu);
  EXPECT_TRUE(s->pendingCmd.empty()) << "the alias line binds the message on reload";
  EXPECT_TRUE(s->uids.contains("e1"));
  EXPECT_EQ(s->cmdOf["c9"], uid);
  // Three lines give two events, the message and the output. The alias line adds a lookup but no
  // event, and takes no sequence number, so maxSeq stays 2.
  EXPECT_EQ(s->events.size(), 2u);
  EXPECT_EQ(s->maxSeq, 2);
}

TEST(MsgLog, TwoWaitingMessagesBindInOrderAndStrangersAreEvents) {
  Ledger l("order");
  std::string u1 = appendCommandNow(*l.m, l.id, "same key", "", "");
  // Without these 20 outputs the second "same key" would be refused as a repeat, and there would
  // be only one message waiting.
  std::vector<Event> between;
  for (int i = 0; i < 20; ++i) between.push_back(ev("output", "between", "o" + std::to_string(i)));
  appendToMsgLog(*l.m, l.id, between);
  std::string u2 = appendCommandNow(*l.m, l.id, "same key", "", "");
  ASSERT_NE(u2, "");
  appendToMsgLog(*l.m, l.id, {ev("command", "same key", "e1"), ev("command", "same key", "e2"), ev("command", "typed elsewhere", "e3")});
  auto s = loadMsgLog(*l.m, l.id);
  std::lock_guard g(s->mu);
  // Equal claims are served oldest first: e1 goes to u1 and e2 to u2. A copy is used up by one
  // message, so the second can't bind to u1 again.
  EXPECT_EQ(s->alias["e1"].uid, u1);
  EXPECT_EQ(s->alias["e2"].uid, u2);
  ASSERT_EQ(s->events.back().uid, "e3");
  // The messages and outputs took 1 to 22 (1 + 20 + 1). The two copies became aliases without
  // numbers, so the command typed elsewhere is 23.
  EXPECT_EQ(s->events.back().logSeq, 23);
}

TEST(MsgLog, LoadSkipsBadLinesAndNumbersMissingSeqs) {
  Ledger l("load");
  EXPECT_TRUE(base::make_dirs(base::dir_name(l.path()), 0755));
  testutil::writeText(l.path(),
                      R"({"uid":"a","kind":"output","text":"A","ts":1,"seq":5})" "\n"
                      "not json\n"
                      R"({"uid":"","kind":"output","text":"skip"})" "\n"
                      R"({"uid":"b","kind":"output","text":"B"})" "\n"
                      R"({"uid":"cmd-1-1-00000000","kind":"command","text":"K"})" "\n"
                      R"({"uid":"e","kind":"command","text":"K"})" "\n");
  auto s = loadMsgLog(*l.m, l.id);
  std::lock_guard g(s->mu);
  ASSERT_EQ(s->events.size(), 3u);
  // Line b has no seq and follows one numbered 5, so it gets 6. The broken line and the one with
  // an empty uid leave no event and use up no number.
  EXPECT_EQ(s->events[1].logSeq, 6);
  EXPECT_EQ(s->alias["e"].uid, "cmd-1-1-00000000") << "an engine copy binds in memory";
}

// A ledger damaged by a cut write or a hand edit still takes the next message whole, numbered
// after everything read.
TEST(MsgLog, NextMessageSurvivesACutTailAndWildNumbers) {
  struct Case {
    const char* name;
    std::string file;
    // The new message's number must be greater than this. For the damaged top and negative numbers
    // the bound is just 1, since those values can't be counted on from.
    int64_t seqAbove;
  };
  const Case cases[] = {
      {"cut", R"({"uid":"a","kind":"output","text":"A","seq":3})" "\n" R"({"uid":"b","kind":"out)", 3},
      {"whole line without its break", R"({"uid":"a","kind":"output","text":"A","seq":4})", 4},
      {"top number", R"({"uid":"a","kind":"output","seq":9223372036854775807})" "\n", 1},
      {"negative number", R"({"uid":"a","kind":"output","seq":-7})" "\n", 1},
  };
  for (const auto& c : cases) {
    // The index of the case goes into the id, so each damaged file belongs to a ledger of its own.
    Ledger l(std::string("cut-") + std::to_string(&c - cases));
    ASSERT_TRUE(base::make_dirs(base::dir_name(l.path()), 0755));
    testutil::writeText(l.path(), c.file);
    const std::string uid = appendCommandNow(*l.m, l.id, "next", "");
    ASSERT_FALSE(uid.empty()) << c.name;
    // Reading the file again is the real check: had the new line been joined to the cut tail,
    // memory would still hold the message but the file would not.
    l.reload();
    auto s = loadMsgLog(*l.m, l.id);
    std::lock_guard g(s->mu);
    ASSERT_FALSE(s->events.empty()) << c.name;
    EXPECT_EQ(s->events.back().uid, uid) << c.name;
    EXPECT_EQ(s->events.back().text, "next") << c.name;
    EXPECT_GT(s->events.back().logSeq, c.seqAbove) << c.name;
    // The wild numbers must not survive loading either: -7 has to be replaced by a positive
    // number, and counting past the top of int64_t must not wrap to a negative one.
    for (const auto& e : s->events) EXPECT_GT(e.logSeq, 0) << c.name;
  }
}

TEST(MsgLog, KnownEventsWriteNothing) {
  Ledger l("known");
  // Neither an empty batch nor an event without a uid may create the file. An event without a uid
  // could not be recognised if it came again.
  appendToMsgLog(*l.m, l.id, {});
  EXPECT_FALSE(std::filesystem::exists(l.path()));
  appendToMsgLog(*l.m, l.id, {ev("output", "x", "")});
  EXPECT_FALSE(std::filesystem::exists(l.path()));
}

TEST(MsgLog, ReopenedClaimAbsorbsTheNextCopy) {
  Ledger l("reopen");
  // Reopening a claim makes the ledger expect a copy of this text although no message with it was
  // written. The copy e1 is then swallowed instead of being logged as a new command.
  reopenCmdClaim(*l.m, l.id, "never written");
  appendToMsgLog(*l.m, l.id, {ev("command", "never written", "e1")});
  EXPECT_FALSE(std::filesystem::exists(l.path())) << "absorbed, and no alias line without a uid";
  EXPECT_FALSE(msgLogLastCmdIs(*l.m, l.id, "never written"));
  appendCommandNow(*l.m, l.id, "last", "", "");
  EXPECT_TRUE(msgLogLastCmdIs(*l.m, l.id, "last"));
}

TEST(MsgLog, MergeKeepsTheLedgerOrder) {
  Ledger l("merge");
  // With an empty ledger the merge gives back what it was given.
  EXPECT_EQ(mergeWithMsgLog(*l.m, l.id, {ev("output", "X", "x")}).size(), 1u);
  std::string a = appendCommandNow(*l.m, l.id, "A", "", "");
  appendToMsgLog(*l.m, l.id, {ev("command", "A", "a2"), ev("output", "B", "b")});
  auto texts = [](const std::vector<Event>& evs) {
    std::string s;
    for (const auto& e : evs) s += e.text;
    return s;
  };
  // The given list knows A by its engine uid a2. The merge puts the ledger's row there, hence uid
  // a below, while for b the given text B2 wins over the logged B.
  auto merged = mergeWithMsgLog(*l.m, l.id, {ev("output", "X", "x"), ev("command", "A", "a2"), ev("output", "Y", "y"), ev("output", "B2", "b")});
  EXPECT_EQ(texts(merged), "XAYB2");
  EXPECT_EQ(merged[1].uid, a);
  // Now b is missing from the given list. The ledger has it right after A, so it is put there,
  // ahead of the unknown Y: X, A, B, Y.
  merged = mergeWithMsgLog(*l.m, l.id, {ev("output", "X", "x"), ev("command", "A", "a2"), ev("output", "Y", "y")});
  EXPECT_EQ(texts(merged), "XABY");
}

TEST(MsgLog, CatchUpReturnsWhatTheLedgerLacks) {
  Ledger l("catchup");
  std::vector<Event> evs = {ev("output", "1", "u1"), ev("output", "2", "u2"), ev("output", "3", "u3"),
                            ev("output", "4", "u4")};
  appendToMsgLog(*l.m, l.id, {evs[0], evs[1]});
  // The ledger knows u1 and u2, so the result starts at u3 and holds two events.
  auto got = ledgerCatchUp(*l.m, l.id, "/nonexistent", evs, true);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].uid, "u3");
  Ledger c("catchup-cmds");
  appendCommandNow(*c.m, c.id, "only", "", "");
  // This ledger holds a message but none of the engine's events, so all four come back.
  EXPECT_EQ(ledgerCatchUp(*c.m, c.id, "/nonexistent", evs, true).size(), 4u);
}

TEST(MsgLog, ConcurrentBatchesNeverInterleave) {
  Ledger l("concurrent");
  auto writer = [&](char tag) {
    for (int i = 0; i < 50; ++i) {
      std::vector<Event> batch;
      // Each batch is over 60 KB, far more than a short line, which gives two unlocked writers a
      // real chance to mix. Since k stays below 20, i * 100 + k doesn't repeat within a tag.
      for (int k = 0; k < 20; ++k)
        batch.push_back(ev("output", std::string(3000, tag), std::string(1, tag) + std::to_string(i * 100 + k)));
      appendToMsgLog(*l.m, l.id, batch);
    }
  };
  std::thread t1(writer, 'a'), t2(writer, 'b');
  t1.join();
  t2.join();
  auto got = lines(l.path());
  // Two writers times 50 batches times 20 events make 2000 lines. A torn or mixed line would break
  // this count, the one-tag check or the closing brace check.
  ASSERT_EQ(got.size(), 2000u);
  for (const auto& line : got) {
    bool a = line.find(std::string(3000, 'a')) != std::string::npos;
    bool b = line.find(std::string(3000, 'b')) != std::string::npos;
    ASSERT_TRUE(a != b) << line.substr(0, 80);
    ASSERT_EQ(line.back(), '}');
  }
}

// A ledger far longer than memory keeps: each round a message, its engine copy and nine
// outputs, so every tenth event is a command.
struct LongLedger : Ledger {
  std::vector<std::string> cmds;
  std::vector<Event> transcript;  // the engine's own record of the same rounds
  // Round r uses numbers 10r + 1 for the message and 10r + 2 to 10r + 10 for the outputs; the
  // engine's copy becomes an alias without a number. In round 0 that is 1, then 2 to 10. The
  // transcript also has ten entries a round, but its first is the engine's copy.
  LongLedger(std::string name, int rounds) : Ledger(std::move(name)) {
    for (int r = 0; r < rounds; ++r) {
      std::string n = std::to_string(r);
      cmds.push_back(appendCommandNow(*m, id, "msg " + n, "", "c" + n));
      std::vector<Event> batch{ev("command", "msg " + n, "e" + n, 1000 + r)};
      for (int k = 0; k < 9; ++k) batch.push_back(ev("output", "out " + n + "." + std::to_string(k), "o" + n + "." + std::to_string(k)));
      appendToMsgLog(*m, id, batch);
      transcript.insert(transcript.end(), batch.begin(), batch.end());
    }
  }
};

TEST(MsgLog, MemoryKeepsTheNewestEventsAndEveryLookup) {
  LongLedger l("long", 200);
  // Run once on the state built by writing and once after a reload, so that both ways of filling
  // memory must drop the same events and keep the same lookups.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto s = loadMsgLog(*l.m, l.id);
    std::lock_guard g(s->mu);
    EXPECT_EQ(s->events.size(), kLedgerKept);
    EXPECT_EQ(s->dropped, 2000 - static_cast<int64_t>(kLedgerKept));
    EXPECT_EQ(s->events.back().logSeq, 2000);
    EXPECT_EQ(s->alias["e0"].uid, l.cmds[0]);
    EXPECT_EQ(s->cmdOf["c0"], l.cmds[0]);
  };
  check("as written");
  const size_t lineCount = lines(l.path()).size();
  ASSERT_EQ(lineCount, 2200u) << "2000 event lines and 200 alias lines";
  // Appending the whole transcript again must write nothing. Memory no longer holds the oldest
  // events themselves, so their uids have to be remembered apart from them.
  appendToMsgLog(*l.m, l.id, l.transcript);
  EXPECT_EQ(lines(l.path()).size(), lineCount) << "the oldest uids are still known";
  l.reload();
  check("read again");

  EXPECT_EQ(engineUidFor(*l.m, l.id, l.cmds[0]), "e0");
  auto stamped = stampLogSeq(*l.m, l.id, {l.transcript[1], ev("command", "msg 0", l.cmds[0]), l.transcript[0]});
  EXPECT_EQ(stamped[0].logSeq, 2) << "an event long behind the kept ones keeps its number";
  EXPECT_EQ(stamped[1].logSeq, 1);
  EXPECT_EQ(stamped[2].logSeq, 0) << "an engine copy has none";

  // A message waiting for its copy, then so many outputs that it and the next message fall
  // behind what memory keeps.
  std::string lonely = appendCommandNow(*l.m, l.id, "lonely", "", "");
  std::string next = appendCommandNow(*l.m, l.id, "next", "", "");
  std::vector<Event> outs;
  for (int i = 0; i < 700; ++i) outs.push_back(ev("output", "late", "late" + std::to_string(i)));
  appendToMsgLog(*l.m, l.id, outs);
  EXPECT_TRUE(msgLogLastCmdIs(*l.m, l.id, "next"));
  EXPECT_FALSE(msgLogLastCmdIs(*l.m, l.id, "lonely"));
  {
    auto s = loadMsgLog(*l.m, l.id);
    std::lock_guard g(s->mu);
    auto row = unclaimedRow(*s, lonely);
    ASSERT_TRUE(row.has_value());
    // The row gives the time span in which the copy may have been made: from the message's own
    // time up to that of the message after it.
    EXPECT_EQ(row->from, cmdRowMs(lonely));
    EXPECT_EQ(row->before, cmdRowMs(next)) << "the next message's time, read back from the file";
  }
  // A claim reopened for a message only the file still holds binds to that message.
  reopenCmdClaim(*l.m, l.id, "msg 5");
  appendToMsgLog(*l.m, l.id, {ev("command", "msg 5", "again")});
  EXPECT_EQ(lines(l.path()).back(), R"({"uid":"again","kind":"","text":"","ts":0,"aliasOf":")" + l.cmds[5] + R"("})");
  EXPECT_EQ(annotateAltUids(*l.m, l.id, {ev("command", "msg 5", "again")})[0].altUid, l.cmds[5]);
}

TEST(MsgLog, BoundedMergeShowsWhatTheWholeLedgerWould) {
  LongLedger l("merge-long", 200);
  l.reload();  // both read the file (it has the writing times where events had none)
  // The same file under a second Manager that keeps every event.
  auto whole = NewManager(nullptr, "", l.dir.path(), l.store, base::Context::Background());
  {
    auto s = peekMsgLog(*whole, l.id);
    std::lock_guard g(s->mu);
    // This is set before the second Manager first loads the ledger, so that its read drops nothing
    // and can serve as the reference.
    s->keep = std::numeric_limits<size_t>::max();
  }
  const auto& t = l.transcript;
  auto slice = [&](size_t from, size_t to) { return std::vector<Event>(t.begin() + from, t.begin() + to); };
  int strangers = 0;
  // The counter runs on across all cases, so no stranger's uid is used twice. Neither Manager's
  // ledger knows these uids.
  auto stranger = [&] {
    std::string n = std::to_string(strangers++);
    return ev("output", "new " + n, "n" + n);
  };
  auto join = [](std::initializer_list<std::vector<Event>> parts) {
    std::vector<Event> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Puts a stranger before the events at 0, every, 2 * every and so on: 300 events with every = 7
  // get 43 strangers.
  auto mixed = [&](std::vector<Event> evs, size_t every) {
    std::vector<Event> out;
    for (size_t i = 0; i < evs.size(); ++i) {
      if (i % every == 0) out.push_back(stranger());
      out.push_back(evs[i]);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Event> given;
  } cases[] = {
      {"the newest 600", slice(t.size() - 600, t.size())},
      {"the newest with strangers", mixed(slice(t.size() - 300, t.size()), 7)},
      {"an old stretch, then the newest", join({mixed(slice(100, 160), 5), {stranger()}, slice(t.size() - 50, t.size()), {stranger()}})},
      {"strangers before old matches", join({{stranger(), stranger()}, slice(50, 80), {stranger()}})},
      {"only old events", mixed(slice(0, 100), 3)},
      {"nothing known", {stranger(), stranger()}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bounded = mergeWithMsgLog(*l.m, l.id, c.given);
    auto full = mergeWithMsgLog(*whole, l.id, c.given);
    // The full lists may differ in their old part, so first it is checked that both agree on
    // whether the ledger added anything. After that the tails left by tailUnderBudget are compared
    // event by event.
    EXPECT_EQ(bounded.size() > c.given.size(), full.size() > c.given.size());
    auto b = tailUnderBudget(std::move(bounded)), f = tailUnderBudget(std::move(full));
    EXPECT_EQ(b.cut, f.cut);
    ASSERT_EQ(b.events.size(), f.events.size());
    for (size_t i = 0; i < b.events.size(); ++i) ASSERT_EQ(b.events[i], f.events[i]) << i;
  }
}

TEST(MsgLog, OneLedgersFirstReadHoldsOnlyItsOwnLock) {
  Ledger l("quick");
  const std::string slowPath = msgLogPath(l.store, "slow");
  ASSERT_TRUE(base::make_dirs(base::dir_name(slowPath), 0755));
  // The slow ledger's first read waits until the test has written it.
  std::promise<void> written;
  std::shared_future<void> writtenF = written.get_future().share();
  // The hook holds a copy of the shared future, so the reader thread can wait on it without
  // touching the promise itself.
  msgLogFirstReadHook() = [writtenF](const std::string& id) {
    if (id == "slow") writtenF.wait();
  };
  std::shared_ptr<MsgLog> slow;
  std::thread reader([&] { slow = loadMsgLog(*l.m, "slow"); });
  // Fetching the MsgLog this way doesn't wait for the read in progress, which is what lets the
  // test watch the mutex from outside.
  auto held = peekMsgLog(*l.m, "slow");
  for (;;) {
    if (!held->mu.try_lock()) break;  // the reader holds it, blocked in its read
    held->mu.unlock();
    std::this_thread::yield();
  }
  // The work on the other ledger runs on its own thread, so that if it blocks, the test can still
  // time out, release the slow reader and report it.
  auto others = std::async(std::launch::async, [&] {
    std::string uid = appendCommandNow(*l.m, l.id, "hi", "", "c1");
    appendToMsgLog(*l.m, l.id, {ev("command", "hi", "e1"), ev("output", "yes", "o1")});
    l.m->Ack("client", l.id, 1);
    return std::make_pair(uid, mergeWithMsgLog(*l.m, l.id, {}).size() + catchupSince(*l.m, l.id, "client").size() +
                                   annotateAltUids(*l.m, l.id, {ev("output", "x", "x")}).size());
  });
  // A guard against a hang, not a measure: the other ledger needs no time from the slow one.
  bool done = others.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  // The file is written before the reader is released, so the read is sure to find it. The result
  // in done is checked after the join, when no thread is left waiting.
  ASSERT_TRUE(base::write_file_atomic(slowPath, R"({"uid":"s1","kind":"output","text":"late","ts":1,"seq":1})" "\n"));
  written.set_value();
  reader.join();
  // The hook is shared by later tests in this process, and a reader there must not run into this
  // test's future.
  msgLogFirstReadHook() = nullptr;
  ASSERT_TRUE(done) << "another ledger waited for the slow one";
  auto [uid, count] = others.get();
  EXPECT_FALSE(uid.empty());
  // The merge with an empty list gives the message and its output, 2. The client acknowledged 1,
  // so catch-up gives the output, 1. Annotation returns the one event it was given.
  EXPECT_EQ(count, 2u + 1u + 1u);
  std::lock_guard g(slow->mu);
  ASSERT_EQ(slow->events.size(), 1u);
  EXPECT_EQ(slow->events[0].text, "late");
}

TEST(Cursors, CatchupReturnsAtMostOnePage) {
  TempDir dir;
  auto m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background());
  // Puts events numbered 1 to n straight into memory, with no file behind them, so a case can have
  // any size without writing.
  auto fill = [&m](const std::string& window, int n) {
    auto log = peekMsgLog(*m, window);
    std::lock_guard l(log->mu);
    log->events.clear();
    for (int i = 1; i <= n; ++i) {
      ledgerEvent e;
      e.kind = "assistant";
      e.logSeq = i;
      log->events.push_back(e);
    }
  };
  struct Case {
    const char* name;
    int events;
    int64_t cursor;  // 0: never acknowledged
    size_t want;
  } cases[] = {
      {"never acknowledged", 600, 0, 0},
      {"nothing new", 100, 100, 0},
      {"some new", 100, 40, 60},
      {"exactly 500", 600, 100, 500},
      {"501 is too many", 601, 100, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string window = "cw" + std::to_string(n++);
    fill(window, c.events);
    m->Ack("client", window, c.cursor);
    auto got = catchupSince(*m, window, "client");
    // The limit is on the gap and not on the ledger's size: 600 - 100 is 500 events and all are
    // returned, while 601 - 100 is 501 and gives an empty result, not the first 500.
    ASSERT_EQ(got.size(), c.want);
    if (!got.empty()) {
      EXPECT_EQ(got.front().logSeq, c.cursor + 1);
      EXPECT_EQ(got.back().logSeq, c.events);
    }
  }
  EXPECT_TRUE(catchupSince(*m, "cw0", "").empty());
}

}  // namespace
}  // namespace zvt::window
