#include "server/window/record/msglog.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

using protocol::Event;
using testutil::TempDir;

Event ev(std::string kind, std::string text, std::string uid, int64_t ts = 0) {
  Event e;
  e.kind = std::move(kind);
  e.text = std::move(text);
  e.uid = std::move(uid);
  e.ts = ts;
  return e;
}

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
  EXPECT_EQ(got[0], R"({"uid":")" + uid + R"(","kind":"command","text":"hello","ts":)" + ms + R"(,"seq":1,"cmdId":"c1"})");
  EXPECT_EQ(testutil::fileMode(l.path()), 0600);
  EXPECT_EQ(testutil::fileMode(base::dir_name(l.path())), 0700) << "transcripts/ is private";
  std::string second = appendCommandNow(*l.m, l.id, "again", "", "");
  uint64_t a = std::stoull(counter), b = 0;
  ASSERT_TRUE(RE2::PartialMatch(second, R"(cmd-\d+-(\d+)-)", &b));
  EXPECT_EQ(b, a + 1);
}

TEST(MsgLog, RefusesBlankRepeatsAndUnsafeIds) {
  Ledger l("refuse");
  EXPECT_EQ(appendCommandNow(*l.m, l.id, "   ", "", ""), "");
  ASSERT_NE(appendCommandNow(*l.m, l.id, "same", "", ""), "");
  EXPECT_EQ(appendCommandNow(*l.m, l.id, "same", "", ""), "") << "repeats one of the last 20";
  std::vector<Event> newer;
  for (int i = 0; i < 20; ++i) newer.push_back(ev("output", "o" + std::to_string(i), "e" + std::to_string(i)));
  appendToMsgLog(*l.m, l.id, newer);
  EXPECT_NE(appendCommandNow(*l.m, l.id, "same", "", ""), "");
  for (std::string bad : {"a/b", "..", ".", "a\\b", ""}) EXPECT_EQ(msgLogPath(l.store, bad), "") << bad;
  EXPECT_EQ(msgLogPath("", "w"), "");
}

TEST(MsgLog, ClaimAndAliasOfTheEnginesCopy) {
  Ledger l("alias");
  std::string uid = appendCommandNow(*l.m, l.id, "hi", "WRAP\n\nhi", "c9");
  ASSERT_NE(uid, "");
  EXPECT_NE(lines(l.path())[0].find(R"("claim":"WRAP\n\nhi")"), std::string::npos);
  // The engine copies the prompt; its claim key is the prompt here.
  appendToMsgLog(*l.m, l.id, {ev("command", "WRAP\n\nhi", "e1", 5), ev("output", "hello", "e2")});
  auto got = lines(l.path());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[1].find(R"("uid":"e2")"), std::string::npos) << "event lines come before alias lines";
  EXPECT_EQ(got[2], R"({"uid":"e1","kind":"","text":"","ts":5,"aliasOf":")" + uid + R"("})");
  auto ann = annotateAltUids(*l.m, l.id, {ev("command", "WRAP\n\nhi", "e1"), ev("command", "hi", uid)});
  EXPECT_EQ(ann[0].altUid, uid);
  EXPECT_EQ(ann[1].altUid, "e1");

  l.reload();
  auto s = loadMsgLog(*l.m, l.id);
  std::lock_guard g(ledgerMu(*l.m));
  EXPECT_TRUE(s->pendingCmd.empty()) << "the alias line binds the message on reload";
  EXPECT_TRUE(s->uids.contains("e1"));
  EXPECT_EQ(s->cmdOf["c9"], uid);
  EXPECT_EQ(s->events.size(), 2u);
  EXPECT_EQ(s->maxSeq, 2);
}

TEST(MsgLog, TwoWaitingMessagesBindInOrderAndStrangersAreEvents) {
  Ledger l("order");
  std::string u1 = appendCommandNow(*l.m, l.id, "same key", "", "");
  std::vector<Event> between;
  for (int i = 0; i < 20; ++i) between.push_back(ev("output", "between", "o" + std::to_string(i)));
  appendToMsgLog(*l.m, l.id, between);
  std::string u2 = appendCommandNow(*l.m, l.id, "same key", "", "");
  ASSERT_NE(u2, "");
  appendToMsgLog(*l.m, l.id, {ev("command", "same key", "e1"), ev("command", "same key", "e2"), ev("command", "typed elsewhere", "e3")});
  auto s = loadMsgLog(*l.m, l.id);
  std::lock_guard g(ledgerMu(*l.m));
  EXPECT_EQ(s->alias["e1"].uid, u1);
  EXPECT_EQ(s->alias["e2"].uid, u2);
  ASSERT_EQ(s->events.back().uid, "e3");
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
  std::lock_guard g(ledgerMu(*l.m));
  ASSERT_EQ(s->events.size(), 3u);
  EXPECT_EQ(s->events[1].logSeq, 6);
  EXPECT_EQ(s->alias["e"].uid, "cmd-1-1-00000000") << "an engine copy binds in memory";
}

TEST(MsgLog, KnownEventsWriteNothing) {
  Ledger l("known");
  appendToMsgLog(*l.m, l.id, {});
  EXPECT_FALSE(std::filesystem::exists(l.path()));
  appendToMsgLog(*l.m, l.id, {ev("output", "x", "")});
  EXPECT_FALSE(std::filesystem::exists(l.path()));
}

TEST(MsgLog, ReopenedClaimAbsorbsTheNextCopy) {
  Ledger l("reopen");
  reopenCmdClaim(*l.m, l.id, "never written");
  appendToMsgLog(*l.m, l.id, {ev("command", "never written", "e1")});
  EXPECT_FALSE(std::filesystem::exists(l.path())) << "absorbed, and no alias line without a uid";
  EXPECT_FALSE(msgLogLastCmdIs(*l.m, l.id, "never written"));
  appendCommandNow(*l.m, l.id, "last", "", "");
  EXPECT_TRUE(msgLogLastCmdIs(*l.m, l.id, "last"));
}

TEST(MsgLog, MergeKeepsTheLedgerOrder) {
  Ledger l("merge");
  EXPECT_EQ(mergeWithMsgLog(*l.m, l.id, {ev("output", "X", "x")}).size(), 1u);
  std::string a = appendCommandNow(*l.m, l.id, "A", "", "");
  appendToMsgLog(*l.m, l.id, {ev("command", "A", "a2"), ev("output", "B", "b")});
  auto texts = [](const std::vector<Event>& evs) {
    std::string s;
    for (const auto& e : evs) s += e.text;
    return s;
  };
  auto merged = mergeWithMsgLog(*l.m, l.id, {ev("output", "X", "x"), ev("command", "A", "a2"), ev("output", "Y", "y"), ev("output", "B2", "b")});
  EXPECT_EQ(texts(merged), "XAYB2");
  EXPECT_EQ(merged[1].uid, a);
  merged = mergeWithMsgLog(*l.m, l.id, {ev("output", "X", "x"), ev("command", "A", "a2"), ev("output", "Y", "y")});
  EXPECT_EQ(texts(merged), "XABY");
}

TEST(MsgLog, CatchUpReturnsWhatTheLedgerLacks) {
  Ledger l("catchup");
  std::vector<Event> evs = {ev("output", "1", "u1"), ev("output", "2", "u2"), ev("output", "3", "u3"),
                            ev("output", "4", "u4")};
  appendToMsgLog(*l.m, l.id, {evs[0], evs[1]});
  auto got = ledgerCatchUp(*l.m, l.id, "/nonexistent", evs, true);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].uid, "u3");
  Ledger c("catchup-cmds");
  appendCommandNow(*c.m, c.id, "only", "", "");
  EXPECT_EQ(ledgerCatchUp(*c.m, c.id, "/nonexistent", evs, true).size(), 4u);
}

TEST(MsgLog, ConcurrentBatchesNeverInterleave) {
  Ledger l("concurrent");
  auto writer = [&](char tag) {
    for (int i = 0; i < 50; ++i) {
      std::vector<Event> batch;
      for (int k = 0; k < 20; ++k)
        batch.push_back(ev("output", std::string(3000, tag), std::string(1, tag) + std::to_string(i * 100 + k)));
      appendToMsgLog(*l.m, l.id, batch);
    }
  };
  std::thread t1(writer, 'a'), t2(writer, 'b');
  t1.join();
  t2.join();
  auto got = lines(l.path());
  ASSERT_EQ(got.size(), 2000u);
  for (const auto& line : got) {
    bool a = line.find(std::string(3000, 'a')) != std::string::npos;
    bool b = line.find(std::string(3000, 'b')) != std::string::npos;
    ASSERT_TRUE(a != b) << line.substr(0, 80);
    ASSERT_EQ(line.back(), '}');
  }
}

TEST(Cursors, CatchupReturnsAtMostOnePage) {
  TempDir dir;
  auto m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background());
  auto fill = [&m](const std::string& window, int n) {
    auto log = peekMsgLog(*m, window);
    std::lock_guard l(ledgerMu(*m));
    log->events.clear();
    for (int i = 1; i <= n; ++i) {
      protocol::Event e;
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
