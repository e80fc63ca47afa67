/*
 * Pins the wire text, history signatures, translation and delivery flags of frames, largely
 * against literal strings. Some tests decode the text again with from_json and compare whole
 * records, so a field lost on the way out or back shows up. The window list test depends on state
 * that outlives a single call: the encoder remembers entries by window id, so the order of its
 * encodings matters. The shared frame tests take translate_frame followed by encode_frame on a
 * copy as their reference.
 */
#include "server/protocol/frames.hpp"

#include "server/protocol/shared_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace zvt::protocol {
namespace {

// The defaulted parameters are the ones the signature ignores, so a test can vary them without
// touching kind or text.
Event ev(std::string kind, std::string text, std::string uid = "", int64_t ts = 0, int64_t seq = 0) {
  Event e;
  e.kind = std::move(kind);
  e.text = std::move(text);
  e.uid = std::move(uid);
  e.ts = ts;
  e.seq = seq;
  return e;
}

TEST(HistorySig, FixedValuesAndWhatCounts) {
  // Worked out from the rule: FNV-1a 64 of the bytes, base 36.
  EXPECT_EQ(HistorySig({}), "4hk40ymxlq0d");  // the two count bytes 0, 0
  // Lengths count bytes, not characters: the second text is two characters but six bytes in UTF-8,
  // so its length field is 6, 0.
  const std::vector<Event> small = {ev("user", "hi", "u1", 100), ev("assistant", "你好", "u2", 200)};
  EXPECT_EQ(HistorySig(small), "23yeqx80w36r3");

  // Same kinds and texts, but different uid, ts, seq and logSeq: the signature must not move.
  std::vector<Event> other_meta = {ev("user", "hi", "x9", 5, 7), ev("assistant", "你好", "", 0, 1)};
  other_meta[1].logSeq = 42;
  EXPECT_EQ(HistorySig(other_meta), HistorySig(small));

  // The replacement character also takes three bytes, so the length field stays the same and only
  // the text bytes can change the hash.
  std::vector<Event> one_char = small;
  one_char[1].text = "你们";
  EXPECT_NE(HistorySig(one_char), HistorySig(small));
  // Moving a byte from kind to text keeps the concatenation but not the length field.
  EXPECT_NE(HistorySig(std::vector<Event>{ev("ab", "c")}), HistorySig(std::vector<Event>{ev("a", "bc")}));
}

TEST(HistoryFrame, RenumbersCopiesOnly) {
  // The incoming seq values 9, 3 and 0 are out of order on purpose; the copies must carry 1, 2, 3
  // while the originals keep theirs.
  const std::vector<Event> in = {ev("user", "a", "u1", 0, 9), ev("assistant", "b", "u2", 0, 3), ev("user", "c")};
  const std::vector<Event> before = in;
  Outbound f = History("w1", in);
  EXPECT_EQ(in, before);
  EXPECT_EQ(f.type, "history");
  EXPECT_EQ(f.windowId, "w1");
  ASSERT_EQ(f.events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.events[i].seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(f.events[i].uid, in[i].uid);
  }
  EXPECT_EQ(f.histSig, HistorySig(in));
  // Zero ts and an empty uid are left out of the text, which is why the third event ends after its
  // seq.
  EXPECT_EQ(encode_frame(f),
            R"({"type":"history","windowId":"w1","events":[{"kind":"user","text":"a","seq":1,"uid":"u1"},)"
            R"({"kind":"assistant","text":"b","seq":2,"uid":"u2"},{"kind":"user","text":"c","seq":3}],"histSig":")" +
                f.histSig + "\"}");
}

TEST(FrameEncode, WireRules) {
  struct Case {
    const char* name;
    Outbound f;
    const char* want;
  };
  // Lets each table row build its frame in place: fill sets just the fields the case is about, and
  // the rest keep their defaults.
  auto with = [](auto fill) {
    Outbound o;
    fill(o);
    return o;
  };
  const Case cases[] = {
      {"toast alone", with([](Outbound& o) { o.type = "toast"; }), R"({"type":"toast"})"},
      {"optional false is written", with([](Outbound& o) {
         // A set optional is written even when it holds false or 0. The fields are also assigned
         // in the opposite order to the expected text, so the output follows the record's order,
         // not that of assignment.
         o.type = "config";
         o.keepAwake = false;
         o.compactAtWan = 0;
       }),
       R"({"type":"config","compactAtWan":0,"keepAwake":false})"},
      {"optional empty list is written as []", with([](Outbound& o) {
         // An engaged optional holding an empty list differs from an unset one, which would leave
         // the field out.
         o.type = "cloudAccounts";
         o.cloudAccounts = std::vector<CloudAccount>{};
       }),
       R"({"type":"cloudAccounts","cloudAccounts":[]})"},
      {"message fields stay off the wire", with([](Outbound& o) {
         // The key is set by hand, without a builder, so message stays empty and is left out as
         // well.
         o.type = "error";
         o.MsgKey = "窗口不存在";
         o.MsgArgs = {1};
         o.SkipIfSent = true;
       }),
       R"({"type":"error"})"},
      {"escapes and invalid UTF-8", with([](Outbound& o) {
         // The bytes E2 80 A8 are U+2028, valid but escaped; the single byte FF is not valid UTF-8
         // and becomes U+FFFD.
         o.type = "output";
         o.data = "<a&b>\xE2\x80\xA8\xff";
       }),
       R"({"type":"output","data":"\u003ca\u0026b\u003e\u2028\ufffd"})"},
      {"input compacted in place", with([](Outbound& o) {
         // Spaces between tokens go, the one inside the string stays, and 2.50 keeps its trailing
         // zero because the number's text is copied rather than parsed and printed.
         o.type = "permissionAsk";
         o.tool = "Bash";
         o.input = RawJson(" { \"cmd\" : [ 1 , 2.50 , \"a b<\" ], \"x\":null } ");
       }),
       R"({"type":"permissionAsk","tool":"Bash","input":{"cmd":[1,2.50,"a b\u003c"],"x":null}})"},
      {"input that is not JSON goes out as a string", with([](Outbound& o) {
         // The object is cut off after the colon; embedding it raw would break the whole frame, so
         // it is quoted and escaped.
         o.type = "permissionAsk";
         o.input = RawJson("{\"cmd\":");
       }),
       R"({"type":"permissionAsk","input":"{\"cmd\":"})"},
      {"NaN cost goes out as 0", with([](Outbound& o) {
         // JSON has no NaN. The field is still written, as 0, instead of being dropped.
         o.type = "turnDone";
         o.costUsd = std::numeric_limits<double>::quiet_NaN();
       }),
       R"({"type":"turnDone","costUsd":0})"},
      {"shortest floats", with([](Outbound& o) {
         // 0.1 has no exact binary form; the text must be the short one, not a long run of digits.
         o.type = "turnDone";
         o.costUsd = 0.1;
       }),
       R"({"type":"turnDone","costUsd":0.1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_frame(c.f), c.want);
  }
}

// Valid input is compacted and embedded as a value; input that breaks the JSON grammar anywhere is
// sent whole as one string, with nothing stripped or repaired.
TEST(FrameEncode, RawInputValidation) {
  struct Case {
    const char* in;
    const char* want;  // the value of "input" on the wire
  };
  const Case cases[] = {
      {"\t[ true ,false,null , -0.5e+3 , {} , [ ] ]\n", R"([true,false,null,-0.5e+3,{},[]])"},
      {R"({"s":"tab\t \u00e9 \/ & \"q\""})", R"({"s":"tab\t \u00e9 \/ \u0026 \"q\""})"},
      {"\"\xE2\x80\xA9\xC3\"", R"("\u2029\ufffd")"},
      // Not JSON: sent as a string.
      {"[1,]", R"("[1,]")"},
      {"01", R"("01")"},
      {"{\"a\" 1}", R"("{\"a\" 1}")"},
      {"\"open", R"("\"open")"},
      {"\"a\tb\"", R"("\"a\tb\"")"},  // a raw control character inside a string
      {"1 2", R"("1 2")"},
      {"nul", R"("nul")"},
      {"\"\\x\"", R"("\"\\x\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Outbound f;
    f.type = "permissionAsk";
    f.input = RawJson(c.in);
    // The expected value is set into the full frame text, so a bad value that spilled into its
    // surroundings would fail too.
    EXPECT_EQ(encode_frame(f), std::string(R"({"type":"permissionAsk","input":)") + c.want + "}");
  }
}

TEST(FrameEncode, DecodesBack) {
  Outbound f;
  f.type = "windowState";
  f.windowId = "w";
  // Set to false, not unset: the comparison below also checks that the optional comes back
  // engaged.
  f.hasMore = false;
  // Decoding serializes the parsed value afresh, so the raw text is given in compact form already;
  // spaces here would not survive the round trip.
  f.input = RawJson(R"({"a":[1,{"b":"c"}]})");
  f.sup = SupervisorUpdate{};
  f.sup->items = {SupItem{"x", true, false, "", 0, false, false}};
  // Must come back as an empty list, not as an unset optional.
  f.groups = std::vector<GroupInfo>{};
  auto back = from_json<Outbound>(encode_frame(f));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, f);
}

// Window lists are encoded again and again with most entries unchanged: whatever changed in
// an entry shows in the next list, and an entry that goes back to an earlier state too.
TEST(FrameEncode, WindowListsShowEveryChange) {
  // Directory and title derive from the id, so an entry mixed up with another window's would show
  // in the comparison.
  auto win = [](std::string id) {
    WindowInfo w;
    w.id = std::move(id);
    w.dir = "/p/" + w.id;
    w.title = "T " + w.id;
    w.state = "idle";
    return w;
  };
  Outbound f;
  f.type = "windows";
  f.windows = {win("a"), win("b"), win("c")};
  // A remembered entry that was wrongly reused would decode to old contents and differ from the
  // frame. A failed ASSERT leaves only this lambda, so the steps after it still run.
  auto roundTrip = [&](const Outbound& frame) {
    auto back = from_json<Outbound>(encode_frame(frame));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, frame);
  };
  roundTrip(f);
  // The changes cover plain fields, nested records and lists, because the encoder reuses an entry
  // only if the whole WindowInfo compares equal.
  const struct {
    const char* name;
    std::function<void(WindowInfo&)> change;
  } changes[] = {
      {"title", [](WindowInfo& w) { w.title = "renamed \"x\""; }},
      {"state", [](WindowInfo& w) { w.state = "running", w.running = true; }},
      {"capabilities", [](WindowInfo& w) { w.caps = Capabilities{}, w.caps->mcp = true; }},
      {"pending", [](WindowInfo& w) { w.pending.push_back("next"); }},
      {"follow-up", [](WindowInfo& w) { w.followUps.push_back({"f1", "again", "queued"}); }},
      {"background task", [](WindowInfo& w) { w.bgTaskList.push_back(BgTask{}), w.bgTasks = 1; }},
      {"fallback", [](WindowInfo& w) { w.modelFallback = ModelFallback{}; }},
      {"counter", [](WindowInfo& w) { w.lastFinalSeq++; }},
      {"pinned", [](WindowInfo& w) { w.pinned = !w.pinned; }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // Kept so that the entry can return to exactly this state. The last change of each round is
    // not undone, so later rounds start from a window with the earlier changes in it.
    const WindowInfo before = f.windows[1];
    c.change(f.windows[1]);
    roundTrip(f);
    f.windows[1] = before;
    roundTrip(f);  // back as it was
    c.change(f.windows[1]);
    roundTrip(f);  // and changed again, accumulating
  }
  // The same id in another frame with other contents, and a list in another order.
  Outbound other = f;
  other.windows = {win("c"), win("b")};
  other.windows[1].title = "elsewhere";
  roundTrip(other);
  // The remembered entry for "b" now holds the title "elsewhere", so this frame's own "b" has to
  // be encoded again.
  roundTrip(f);
}

TEST(Builders, PresetAndTranslate) {
  Outbound e = ErrorK("r1", "w1", "窗口不存在");
  EXPECT_EQ(e.type, "error");
  EXPECT_EQ(e.reqId, "r1");
  EXPECT_EQ(e.windowId, "w1");
  EXPECT_EQ(e.message, "窗口不存在");
  translate_frame(e, "en");
  EXPECT_EQ(e.message, "no such window");
  EXPECT_TRUE(e.MsgKey.empty());
  // Neither the key nor its arguments appear in the text.
  EXPECT_EQ(encode_frame(e), R"({"type":"error","reqId":"r1","windowId":"w1","message":"no such window"})");

  // Without arguments the key is the message as it stands; with them printf rules apply.
  EXPECT_EQ(ToastK("", "已用 100%%").message, "已用 100%%");
  Outbound t = ToastK("r", "复制失败:%s", {"磁盘已满"});
  EXPECT_EQ(t.type, "toast");
  EXPECT_EQ(t.message, "复制失败:磁盘已满");
  // Presetting the message does not use up the arguments; translate_frame still needs them.
  EXPECT_EQ(t.MsgArgs, (i18n::Args{"磁盘已满"}));

  Outbound p = EngineInstallProgressK("codex", 40, "正在安装 %s", {"codex"});
  EXPECT_EQ(p.type, "engineInstallProgress");
  EXPECT_EQ(p.engine, "codex");
  EXPECT_EQ(p.pct, 40);
  EXPECT_EQ(p.message, "正在安装 codex");

  // No MsgKey here, only a StopKey: the message must pass through untouched while the stop reason
  // is translated.
  Outbound s;
  s.type = "supervisor";
  s.message = "plain text stays";
  s.sup = SupervisorUpdate{};
  s.sup->StopKey = "窗口不存在";
  translate_frame(s, "de");
  EXPECT_EQ(s.message, "plain text stays");
  EXPECT_EQ(s.sup->stopReason, "Fenster existiert nicht");
  EXPECT_TRUE(s.sup->StopKey.empty());
}

// A shared frame is made into text once per locale, or once in all when nothing in it is
// translated; the texts agree with translating and encoding a copy, and the frame itself
// keeps its key.
TEST(SharedFrame, OneTextPerLocale) {
  Outbound plain;
  plain.type = "output";
  plain.windowId = "w1";
  plain.data = "一行输出";
  // The key sits in the nested update only, which must be enough for the frame to count as
  // localized.
  Outbound sup;
  sup.type = "supervisor";
  sup.sup = SupervisorUpdate{};
  sup.sup->StopKey = "窗口不存在";
  struct Case {
    Outbound f;
    bool localized;
  } cases[] = {{plain, false}, {ErrorK("r1", "w1", "窗口不存在"), true}, {sup, true}};
  for (const auto& c : cases) {
    auto sf = share(c.f);
    EXPECT_EQ(sf->localized(), c.localized) << c.f.type;
    // Includes an empty locale and one with a region, which must behave just as translate_frame
    // does for them.
    for (std::string_view loc : {"en", "ja", "de", "", "zh-TW"}) {
      Outbound want = c.f;
      translate_frame(want, loc);
      auto t = sf->text(loc);
      EXPECT_EQ(t.frame, want) << c.f.type << " " << loc;
      EXPECT_EQ(t.json, encode_frame(want)) << c.f.type << " " << loc;
      // Addresses are compared, not contents: a second, equal text made for the same locale would
      // fail.
      EXPECT_EQ(&sf->text(loc).json, &t.json) << "made once for " << loc;
    }
    // An unlocalized frame gives the same string object for both languages, a localized one gives
    // two.
    EXPECT_EQ(&sf->text("en").json == &sf->text("ja").json, !c.localized) << c.f.type;
    EXPECT_EQ(sf->frame(), c.f) << "the shared frame is not changed";
  }
}

// Writers of many sessions asking at once all get the one text.
TEST(SharedFrame, ConcurrentWritersShareTheText) {
  auto sf = share(ErrorK("", "", "窗口不存在"));
  // One slot per thread, sized beforehand, so the threads write without a lock and no slot moves.
  // Even slots ask for "ja", odd ones for "en".
  std::vector<const std::string*> got(16);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); ++i)
    ts.emplace_back([&, i] { got[i] = &sf->text(i % 2 ? "en" : "ja").json; });
  // The slots may be read only once the threads have finished.
  for (auto& t : ts) t.join();
  // Each pointer is checked against the first of its language, for example slot 5 against slot 1.
  for (size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i], got[i % 2]);
  // Dereferenced on purpose: the two languages must differ in their text, not just in where it is
  // stored.
  EXPECT_NE(*got[0], *got[1]);
}

TEST(FrameTypes, MustDeliverAndFeatures) {
  for (const char* t : {"error", "history", "outputUid", "turnDone", "rtcSignal", "pong", "providers", "ltExit"})
    EXPECT_TRUE(must_deliver(t)) << t;
  // "unknownType" is not in the table, so it checks the fallback for unlisted types.
  for (const char* t : {"output", "toast", "windows", "ltData", "config", "unknownType"})
    EXPECT_FALSE(must_deliver(t)) << t;
  // insert reports false in second for a type seen before. A repeated row would never be reached
  // by must_deliver, so its flag would have no effect.
  std::set<std::string_view> seen;
  for (const auto& t : frame_types()) EXPECT_TRUE(seen.insert(t.type).second) << "duplicate " << t.type;

  auto words = feature_words(false);
  // Adding or removing a feature word means changing this count and the one below, which is one
  // higher for "vm".
  ASSERT_EQ(words.size(), 32u);
  EXPECT_EQ(words.front(), "providers");
  EXPECT_EQ(words.back(), "quickDir");
  auto vm = feature_words(true);
  ASSERT_EQ(vm.size(), 33u);
  EXPECT_EQ(vm.back(), "vm");
}

}  // namespace
}  // namespace zvt::protocol
