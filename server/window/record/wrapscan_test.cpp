// Prompt wraps: what is learnt, from where, and how engine-recorded messages are shown.
#include "server/window/record/wrapscan.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/lifecycle/options.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;
using protocol::Event;
using testutil::ScopedEnv;
using testutil::TempDir;

TEST(Wraps, StrippingTakesOneSuffixAndOnePrefixLongestFirst) {
  const std::vector<std::string> prefixes{"XY", "X"}, suffixes{"S2", "S"};
  struct Case {
    std::string text, prefix, suffix, want;
  } cases[] = {
      {"P\n\nhi\n\nS", "P", "S", "hi"},
      {"XY\n\nhi", "", "", "hi"},                  // the longer learnt prefix first
      {"\n\nS", "", "", "\n\nS"},                  // a candidate must be shorter than the text
      {"hi\n\nS\n\nS", "", "", "hi\n\nS"},         // stacked suffixes: the outer one only
      {"hi\n\nS2", "", "S", "hi"},                 // the window's own misses, the learnt one fits
      {"P\n\nhi", "", "", "P\n\nhi"},              // unknown wraps stay
      {"X\n\nXY\n\nhi", "", "", "XY\n\nhi"},
  };
  for (auto& c : cases) EXPECT_EQ(stripWrapForDisplay(c.text, c.prefix, c.suffix, prefixes, suffixes), c.want) << c.text;
}

TEST(Wraps, OnlyPlausibleWrapsAreLearntAndTheListKeepsTheNewest) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"ab", true},          {"a", false},          {std::string(2001, 'a'), false},
               {std::string(2000, 'a'), true}, {"   \n ", false}, {"use `x`", false},
               {"<group id>", false}, {"【监工模式】 x", false}, {"请用中文", true}};
  for (auto& c : cases) EXPECT_EQ(wrapLearnable(c.text), c.ok) << c.text.substr(0, 20);
  std::vector<std::string> list;
  for (int i = 0; i < 49; ++i) EXPECT_TRUE(addWrapUnique(list, "p" + std::to_string(i)));
  EXPECT_FALSE(addWrapUnique(list, "p48"));
  ASSERT_EQ(list.size(), 48u);
  EXPECT_EQ(list.front(), "p1");
  EXPECT_EQ(list.back(), "p48");
}

TEST(Wraps, ClaimsGiveTheWrapAroundWhatWasTyped) {
  struct Case {
    std::string text, claim, prefix, suffix;
  } cases[] = {
      {"hi", "P\n\nhi", "P", ""},
      {"hi", "hi\n\nS", "", "S"},
      {"hi", "P\n\nhi\n\nS", "P", "S"},
      {"hi", "Phi S", "", ""},
      {"hi", "hi", "", ""},
      {"", "P\n\n", "", ""},
  };
  for (auto& c : cases) EXPECT_EQ(wrapsFromClaim(c.text, c.claim), (WrapPair{c.prefix, c.suffix})) << c.claim;
}

struct State {
  TempDir home;
  ScopedEnv h{"HOME", home.path()};
  ScopedEnv x{"XDG_DATA_HOME", nullptr};
  TempDir state;
  std::string store = state.file("windows.json");
  std::unique_ptr<Manager> m = NewManager(nullptr, "", home.path(), store, base::Context::Background());

  boost::json::value config() {
    return boost::json::parse(base::read_file(state.file("config.json")).value_or("{}"));
  }
};

TEST(Wraps, TheLedgerScanLearnsOnceAndSaysSo) {
  State s;
  fs::create_directories(s.state.file("transcripts"));
  testutil::writeText(s.state.file("transcripts/w1.jsonl"),
                      R"({"uid":"cmd-1","kind":"command","text":"hi","claim":"PRE\n\nhi\n\nPOST"})"
                      "\n"
                      R"({"uid":"o1","kind":"output","text":"\"claim\" inside"})"
                      "\n"
                      "{\"claim\" broken\n"
                      R"({"uid":"cmd-2","kind":"command","text":"yo","claim":"yo\n\nEND"})"
                      "\n");
  testutil::writeText(s.state.file("transcripts/notes.txt"), R"({"kind":"command","text":"a","claim":"Q\n\na"})");
  scanLedgersForWraps(*s.m);
  {
    base::MutexLock l(s.m->mu);
    ASSERT_TRUE(s.m->wrapHist);
    EXPECT_EQ(s.m->wrapHist->prefixes, (std::vector<std::string>{"PRE"}));
    EXPECT_EQ(s.m->wrapHist->suffixes, (std::vector<std::string>{"POST", "END"}));
    EXPECT_TRUE(s.m->wrapHist->scanned);
  }
  auto c = s.config();
  EXPECT_EQ(c.at("wrapHistory").at("prefixes").at(0), "PRE");
  EXPECT_TRUE(c.at("wrapHistory").at("scanned").as_bool());
}

TEST(Wraps, AnOpenedWindowShowsWhatTheUserTyped) {
  State s;
  SetWrapItems(*s.m, {protocol::WrapItem{"", "t", "PFX", "SFX", true}});
  EXPECT_EQ(s.config().at("wrapHistory").at("prefixes").at(0), "PFX");

  std::string dir = s.home.file("proj");
  fs::create_directories(dir);
  const std::string sid = "11111111-2222-4333-8444-555555555555";
  persistedWindow rec;
  rec.id = "w1";
  rec.dir = dir;
  rec.claudeSession = sid;
  auto w = s.m->windowFromPersisted(rec);
  {
    base::MutexLock l(s.m->mu);
    s.m->windows["w1"] = w;
    s.m->order.push_back("w1");
  }
  std::string proj = s.home.file(".claude/projects/" + escapeProjectDir(dir));
  fs::create_directories(proj);
  testutil::writeText(proj + "/" + sid + ".jsonl",
                      R"({"type":"user","uuid":"u1","message":{"role":"user","content":"PFX\n\nhi\n\nSFX"}})"
                      "\n");
  auto t = readWindowTranscript(*s.m, *w);
  ASSERT_FALSE(t.events.empty());
  EXPECT_EQ(t.events[0].text, "hi");

  // Server-made commands keep their text; a command the ledger bound shows its display text.
  std::vector<Event> events{{.kind = "command", .text = "PFX\n\nraw", .uid = "cmd-1"},
                            {.kind = "command", .text = "PFX\n\nbound", .uid = "e2"},
                            {.kind = "output", .text = "PFX\n\nout", .uid = "o"}};
  {
    auto l = loadMsgLog(*s.m, "w1");
    std::lock_guard g(l->mu);
    l->alias["e2"] = cmdIdentity{"cmd-2", "as typed"};
  }
  auto shown = displayCommands(*s.m, w.get(), events);
  EXPECT_EQ(shown[0].text, "PFX\n\nraw");
  EXPECT_EQ(shown[1].text, "as typed");
  EXPECT_EQ(shown[2].text, "PFX\n\nout");
}

}  // namespace
}  // namespace zvt::window
