/*
 * Drives a desktop backend with fake components and checks both what a client's input channel
 * receives and what reaches the injector, clipboard, locker, capture and annotator. The usual path
 * is to build a Rig, open channels by peer name, send JSON messages, wait for a reply or flush the
 * channel, and then read what the fakes recorded. Fakes that shape the first hello are set up
 * before the build. Because backend work runs alongside the test, a check that something did not
 * happen first waits for later traffic or for the input to go idle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "server/desktop/backend.hpp"
#include "server/desktop/backend_fixture.hpp"

namespace zvt::desktop {
namespace {

using test::Channel;
using test::eventually;
using test::LogCapture;
using test::Rig;
using namespace std::chrono_literals;

// The exact hello of a refused channel: no screens, no codecs, every capability false and err
// "busy". Tests compare the whole string, so a capability added to EncodeHelloWith must be added
// here at the same place.
const std::string kBusyHello =
    R"({"t":"hello","v":2,"os":"linux","screens":[],"caps":{"codecs":[],"keyframe":false,"bitrate":false,)"
    R"("cursor":false,"multiscreen":false,"input":false,"audio":false,"clipboard":false,"lock":false,)"
    R"("annotate":false,"relmove":false,"pcursor":false,"autokb":false,"privacy":false,"resolution":false},)"
    R"("err":"busy"})";

// The hello is compared as a whole, which pins the order of its members as well as their values.
// One screen goes with "multiscreen":false.
TEST(InputOpen, HelloShowsWhatTheComponentsOffer) {
  LogCapture log;
  Rig r;
  r.build();
  auto& ch = r.open("p1");
  EXPECT_EQ(ch.wait(R"("t":"hello")"),
            R"({"t":"hello","v":2,"os":"linux","screens":[{"i":0,"w":1920,"h":1080,"primary":true}],)"
            R"("caps":{"codecs":["h264","h265"],"keyframe":true,"bitrate":true,"cursor":true,"multiscreen":false,)"
            R"("input":true,"audio":true,"clipboard":true,"lock":true,"annotate":true,"relmove":true,"pcursor":true,)"
            R"("autokb":true,"privacy":true,"resolution":true}})");
  // No capture: the stats are zeros without a size.
  EXPECT_EQ(ch.wait(R"("t":"stats")"), R"({"t":"stats","fps":0,"kbps":0,"loss":0,"codec":"h264"})");
  // Every fifth tick also goes to the log.
  ASSERT_FALSE(ch.wait(R"("t":"stats")", 5).empty());
  // The log is copied only after five stats messages have arrived, so one logged tick is due by
  // then.
  std::string text = log.text();
  EXPECT_NE(text.find("rtc: desktop stats fps=0 kbps=0 loss=0.0% path= codec=h264 0x0 target=0kbps\n"), std::string::npos)
      << text;
  size_t lines = 0;
  for (size_t at = text.find("desktop stats"); at != std::string::npos; at = text.find("desktop stats", at + 1)) ++lines;
  // With 5 to 9 stats messages the bound is 2 lines. A log line on each tick would give about 5
  // and fail.
  EXPECT_LE(lines, ch.count(R"("t":"stats")") / 5 + 1);
}

TEST(InputOpen, OnlyTheOwnersFirstChannelIsServedDuringACapture) {
  Rig r;
  r.build();
  // Makes p1 the owner of a capture before any channel exists, so the refusal below rests on
  // ownership and not on who opened first.
  ASSERT_TRUE(r.start("p1"));
  // A stranger's channel is refused even before the owner's opens.
  auto& stranger = r.open("p2");
  EXPECT_EQ(stranger.wait(R"("t":"hello")"), kBusyHello);
  auto& owner = r.open("p1");
  EXPECT_NE(owner.wait(R"("t":"hello")").find(R"("codecs":["h264","h265"])"), std::string::npos);
  // Channels are handled each on their own: the second opens once the first is served.
  auto& second = r.open("p1");
  EXPECT_EQ(second.wait(R"("t":"hello")"), kBusyHello);
  // Three rounds of stats on the owner's channel give a refused channel time to receive some too,
  // if it were going to.
  ASSERT_FALSE(owner.wait(R"("t":"stats")", 3).empty());
  EXPECT_EQ(stranger.got, std::vector<std::string>{kBusyHello}) << "no stats on a refused channel";
  EXPECT_EQ(second.got, std::vector<std::string>{kBusyHello});
}

// The early channel is served while nobody captures. Once p1 starts a capture, that channel loses
// its say even though p1's own channel is not open yet.
TEST(InputOpen, TheOwnersChannelTakesOverFromAnIdleClientsChannel) {
  Rig r;
  r.build();
  auto& early = r.open("p2");
  ASSERT_FALSE(early.wait(R"("t":"hello")").empty());
  ASSERT_TRUE(r.start("p1"));
  // Sent between p1's start and p1's open, the stretch in which p2's is the only open channel.
  // KeyA must still not reach the injector.
  r.send(early, R"({"t":"kd","c":"KeyA"})");
  auto& owner = r.open("p1");
  ASSERT_NE(owner.wait(R"("t":"hello")").find(R"("input":true)"), std::string::npos);
  r.send(owner, R"({"t":"kd","c":"KeyB"})");
  ASSERT_TRUE(r.flush(owner));
  EXPECT_EQ(r.inj->Events(), std::vector<std::string>{"key KeyB down"})
      << "the idle client's channel cannot act on another client's capture";
}

TEST(InputRights, ARefusedChannelCannotAct) {
  LogCapture log;
  Rig r;
  r.build();
  ASSERT_TRUE(r.start("p1"));
  auto& owner = r.open("p1");
  ASSERT_FALSE(owner.wait(R"("t":"hello")").empty());
  auto& stranger = r.open("p2");
  ASSERT_EQ(stranger.wait(R"("t":"hello")"), kBusyHello);
  // Nine messages, chosen so that nearly each would leave its own trace if it were obeyed: an
  // injector event, a clipboard write, a lock, a restart, a display match, a cover, a clear or a
  // pong.
  for (const char* m : {R"({"t":"kd","c":"KeyA"})", R"({"t":"mm","x":0.5,"y":0.5})", R"({"t":"clip","s":"pwned"})",
                        R"({"t":"lock"})", R"({"t":"cfg","fps":10})", R"({"t":"res","a":1.5})",
                        R"({"t":"priv","on":true})", R"({"t":"draw","op":"clear"})", R"({"t":"ping","ts":7})"})
    r.send(stranger, m);
  ASSERT_TRUE(r.flush(owner));
  // The flush covers the owner's channel. The stranger's messages are handled apart from it, so
  // the test also waits until no input work is left.
  ASSERT_TRUE(eventually([&] { return r.b->InputIdle(); }));
  EXPECT_TRUE(r.inj->Events().empty());
  EXPECT_TRUE(r.clip->writes.empty());
  EXPECT_EQ(r.lock->locks, 0);
  // The one start is the owner's own; obeying the stranger's "fps":10 would have made it two.
  EXPECT_EQ(r.starts().size(), 1u) << "no restart of the owner's stream";
  EXPECT_TRUE(r.cap->matched.empty());
  EXPECT_TRUE(r.annot->privacy.empty());
  EXPECT_EQ(r.annot->clears, 0);
  EXPECT_EQ(owner.count(R"("ts":7)"), 0u);
  // The single message is the busy hello, so the stranger's ping was not answered either.
  EXPECT_EQ(stranger.got.size(), 1u);
  std::string text = log.text();
  const std::string line = R"(rtc: desktop input session="p2": dropped, not the channel being served)";
  size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos);
  // Nine messages were dropped but only the first is logged, so a stranger cannot fill the log.
  EXPECT_EQ(text.find("dropped", at + line.size()), std::string::npos) << "one line per channel";
}

// With no capture running there is no owner, and the newest channel wins. The replaced one gets no
// more replies, and its messages are not answered on the new one.
TEST(InputRights, ALaterChannelReplacesTheEarlierWhileIdle) {
  Rig r;
  r.build();
  auto& first = r.open("s1");
  ASSERT_FALSE(first.wait(R"("t":"hello")").empty());
  auto& second = r.open("s2");
  ASSERT_FALSE(second.wait(R"("t":"hello")").empty());
  r.send(first, R"({"t":"ping","ts":1000})");
  ASSERT_TRUE(r.flush(second));
  ASSERT_TRUE(r.flush(second));
  EXPECT_EQ(first.count("pong"), 0u);
  // The closing brace belongs to the pattern, so a longer number that begins with 1000 does not
  // match.
  EXPECT_EQ(second.count(R"("ts":1000})"), 0u);
  // The first channel's loops have ended.
  size_t stats = first.count(R"("t":"stats")");
  std::this_thread::sleep_for(100ms);
  // One more message is allowed for a tick that was already under way when the count was taken.
  EXPECT_LE(first.count(R"("t":"stats")"), stats + 1);
}

// A fraction must come back unrounded, and a ping without "ts" is answered with 0, the fallback in
// ParsePing.
TEST(Requests, PingEchoesTheNumber) {
  Rig r;
  r.build();
  auto& ch = r.open("p1");
  r.send(ch, R"({"t":"ping","ts":12.5})");
  EXPECT_EQ(ch.wait("pong"), R"({"t":"pong","ts":12.5})");
  r.send(ch, R"({"t":"ping"})");
  // The second argument picks the occurrence: this waits for the second pong, as the first is
  // already among the received messages.
  EXPECT_EQ(ch.wait("pong", 2), R"({"t":"pong","ts":0})");
}

TEST(Requests, SettingsRestartARunningCaptureOnlyWhenTheyChange) {
  Rig r;
  r.build();
  ASSERT_TRUE(r.start("p1"));
  auto& ch = r.open("p1");
  r.send(ch, R"({"t":"cfg","fps":30,"br":8000000})");  // what it already is
  ASSERT_TRUE(r.flush(ch));
  EXPECT_EQ(r.starts().size(), 1u);
  // This message changes rate, size and pointer at once but must cost one restart, not one for
  // each member.
  r.send(ch, R"({"t":"cfg","fps":20,"w":1280,"h":720,"cursor":false})");
  ASSERT_TRUE(r.flush(ch));
  auto starts = r.starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].FPS, 20);
  EXPECT_EQ(starts[1].MaxWidth, 1280);
  // The client says whether the pointer is shown and the config whether it is hidden, so
  // "cursor":false arrives as true.
  EXPECT_TRUE(starts[1].HideCursor);
  // The message has no "br", so this value is not the client's. The restart runs below the
  // 8,000,000 that was set before.
  EXPECT_EQ(starts[1].Bitrate, 2'500'000);
  // Both values exceed what is allowed: 60 frames are started as 30, and 50,000,000 is kept as
  // 8,000,000.
  r.send(ch, R"({"t":"cfg","fps":60,"br":50000000})");
  ASSERT_TRUE(r.flush(ch));
  EXPECT_EQ(r.starts().back().FPS, 30) << "the link clamp holds for clients too";
  EXPECT_EQ(r.b->Config().Bitrate, 8'000'000);
}

TEST(Requests, AFailedRestartEndsTheStreamButKeepsTheOwner) {
  Rig r;
  r.build();
  ASSERT_TRUE(r.start("p1"));
  auto& ch = r.open("p1");
  {
    // Only the next start fails, which lets the start at the end of the test succeed. The fake is
    // changed under its mutex because the backend uses it at the same time.
    std::lock_guard lk(r.cap->mu);
    r.cap->failStarts = 1;
  }
  r.send(ch, R"({"t":"cfg","fps":12})");
  // The expected text contains a parenthesis followed by a quote, which would end a plain raw
  // string, hence the delimiter j.
  EXPECT_EQ(ch.wait(R"("t":"err")"),
            R"j({"t":"err","code":"capture","msg":"desktop: capture failed to start (capture, rc=7)"})j");
  // Streaming and ownership are separate states: the failed restart clears the first and leaves p1
  // as owner.
  EXPECT_FALSE(r.b->Streaming());
  EXPECT_EQ(r.b->Owner(), "p1");
  auto again = r.start("p1");
  EXPECT_TRUE(again) << "the client may ask again";
}

TEST(Requests, ResolutionRestoresOrMatchesThenSaysHello) {
  Rig r;
  r.build();
  auto& ch = r.open("p1");
  ASSERT_FALSE(ch.wait(R"("t":"hello")").empty());
  // An "a" of 0 asks for the original resolution back; any other value asks for a display mode of
  // that shape.
  r.send(ch, R"({"t":"res","a":0})");
  ASSERT_FALSE(ch.wait(R"("t":"hello")", 2).empty());
  {
    std::lock_guard lk(r.cap->mu);
    EXPECT_EQ(r.cap->restores, 1);
    // With an empty result the fake finds no matching mode, which leads to the error checked
    // below.
    r.cap->matchResult.reset();
  }
  // Choosing display 1 first shows that the match is asked for the configured display, as the
  // recorded pair {1, 1.6} confirms.
  r.send(ch, R"({"t":"cfg","d":1})");
  r.send(ch, R"({"t":"res","a":1.6})");
  // The third hello: one at open, one after the restore, one after the failed match. Waiting for
  // it means the error has already been received.
  ASSERT_FALSE(ch.wait(R"("t":"hello")", 3).empty());
  {
    std::lock_guard lk(ch.mu);
    auto err = std::find(ch.got.begin(), ch.got.end(), R"({"t":"err","code":"unsupported","msg":"no matching display mode"})");
    ASSERT_NE(err, ch.got.end());
    // The search begins at the error, so the two older hellos cannot satisfy it and the order is
    // really checked.
    auto hello = std::find_if(err, ch.got.end(), [](const std::string& m) { return m.find("hello") != std::string::npos; });
    EXPECT_NE(hello, ch.got.end()) << "the error, then the hello";
  }
  std::lock_guard lk(r.cap->mu);
  EXPECT_EQ(r.cap->matched, (std::vector<std::pair<int64_t, double>>{{1, 1.6}}));
}

TEST(Requests, ClipboardTextFromTheClientIsNotEchoed) {
  Rig r;
  // Text that is on the clipboard before the channel opens is not sent to the client; the final
  // list holds "xyz" alone.
  r.clip->text = "already there";
  r.build();
  auto& ch = r.open("p1");
  ASSERT_FALSE(ch.wait(R"("t":"hello")").empty());
  r.send(ch, R"({"t":"clip","s":"abc"})");
  ASSERT_TRUE(r.flush(ch));
  ASSERT_TRUE(eventually([&] { return ch.count(R"("t":"stats")") >= 2; }));  // the clipboard loop had its ticks
  // The same text that the client wrote shows up again as a local copy. It must not travel back,
  // while the different "xyz" must.
  r.clip->Copy("abc");
  ASSERT_TRUE(eventually([&] { return ch.count(R"("t":"stats")") >= 4; }));
  r.clip->Copy("xyz");
  EXPECT_EQ(ch.wait(R"("t":"clip")"), R"({"t":"clip","s":"xyz"})");
  // Compares every clip message received, so an echo of "abc" at any earlier moment would fail
  // here.
  EXPECT_EQ(ch.with(R"("t":"clip")"), std::vector<std::string>{R"({"t":"clip","s":"xyz"})"});
  std::lock_guard lk(r.clip->mu);
  EXPECT_EQ(r.clip->writes, std::vector<std::string>{"abc"});
}

TEST(Requests, DrawingLockPrivacyAndPrompts) {
  Rig r;
  // Both rights are missing before the build, so the first hello reports no input and there is
  // something to prompt for.
  r.inj->trusted = false;
  r.cap->screenPermitted = false;
  r.build();
  auto& ch = r.open("p1");
  ASSERT_NE(ch.wait(R"("t":"hello")").find(R"("input":false)"), std::string::npos);
  // Picks display 1, which the strokes and the privacy cover below are expected to carry.
  r.send(ch, R"({"t":"cfg","d":1})");
  // The point [2,2] is outside the unit square and is clamped to [1,1].
  r.send(ch, R"({"t":"draw","op":"stroke","pts":[[0.5,0.5],[2,2]],"color":"red","width":4})");
  r.send(ch, R"({"t":"draw","op":"clear"})");
  // A stroke without points is dropped by ParseDraw, so one stroke is recorded and not two.
  r.send(ch, R"({"t":"draw","op":"stroke","pts":[]})");
  r.send(ch, R"({"t":"lock"})");
  r.send(ch, R"({"t":"priv","on":true,"p":"lock","tip":"brb"})");
  r.send(ch, R"({"t":"perm"})");
  r.send(ch, R"({"t":"perm"})");
  ASSERT_TRUE(r.flush(ch));
  r.b.reset();  // waits for the prompts' tasks
  {
    std::lock_guard lk(r.annot->mu);
    ASSERT_EQ(r.annot->strokes.size(), 1u);
    EXPECT_EQ(r.annot->strokes[0].first, 1);
    EXPECT_EQ(r.annot->strokes[0].second.Pts, (std::vector<std::pair<double, double>>{{0.5, 0.5}, {1, 1}}));
    EXPECT_EQ(r.annot->strokes[0].second.Width, 4);
    EXPECT_EQ(r.annot->clears, 1);
    ASSERT_EQ(r.annot->privacy.size(), 1u);
    EXPECT_EQ(r.annot->privacy[0].display, 1);
    EXPECT_EQ(r.annot->privacy[0].opt, (PrivacyOptions{"lock", "brb"}));
  }
  EXPECT_EQ(r.lock->locks, 1);
  EXPECT_EQ(r.inj->prompts, 3) << "once at open, then each time the client asks";
  // Two, one for each perm message; the prompt at open counts for the injector only.
  EXPECT_EQ(r.cap->screenPrompts, 2);
}

// Buttons, keys, text and scrolling share one queue. Order matters because text or a click means
// something else before or after a ShiftLeft.
TEST(Requests, PointerAndKeysGoToTheInjectorInOrder) {
  Rig r;
  r.build();
  auto& ch = r.open("p1");
  for (const char* m : {R"({"t":"md","b":0})", R"({"t":"mu","b":0})", R"({"t":"kd","c":"ShiftLeft"})",
                        R"({"t":"tx","s":"A"})", R"({"t":"ku","c":"ShiftLeft"})", R"({"t":"sc","y":-120})"})
    r.send(ch, m);
  ASSERT_TRUE(r.flush(ch));
  // The scroll message has no "x", so DispatchInput fills in 0.
  EXPECT_EQ(r.inj->Events(), (std::vector<std::string>{"button 0 down", "button 0 up", "key ShiftLeft down", "text A",
                                                       "key ShiftLeft up", "scroll 0 -120"}));
}

// Every way a session can end lets go of the keys and buttons its channel left down, once.
TEST(InputEnd, WhatTheServedChannelHoldsIsLetGo) {
  // One row for each way to end a session. The function gets the rig, the channel and the stop
  // function, and uses what it needs.
  struct {
    const char* name;
    bool capture;                          // the channel's peer owns a capture
    std::function<void(Rig&, Channel&, rtc::StopFn&)> end;
  } cases[] = {
      {"channel closed", false, [](Rig& r, Channel& c, rtc::StopFn&) { r.b->OnInputClose(c.ch); }},
      {"capture stopped", true, [](Rig&, Channel&, rtc::StopFn& stop) { stop(); }},
      {"late bye", true, [](Rig& r, Channel&, rtc::StopFn&) { EXPECT_TRUE(r.b->ReleaseIfOwner("p1")); }},
      {"another peer's capture", false, [](Rig& r, Channel&, rtc::StopFn&) { ASSERT_TRUE(r.start("p2")); }},
      {"a later channel served", false, [](Rig& r, Channel&, rtc::StopFn&) {
         ASSERT_FALSE(r.open("p2").wait(R"("t":"hello")").empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.build();
    // Filled only in rows with a capture. Of these, "capture stopped" is the one that calls it, so
    // an empty function is not called.
    rtc::StopFn stop;
    if (c.capture) {
      auto s = r.start("p1");
      ASSERT_TRUE(s);
      stop = *s;
    }
    auto& ch = r.open("p1");
    // Leaves ControlLeft and button 0 down. KeyA is pressed and released, so it must not be let go
    // a second time.
    for (const char* m : {R"({"t":"kd","c":"ControlLeft"})", R"({"t":"kd","c":"KeyA"})", R"({"t":"ku","c":"KeyA"})",
                          R"({"t":"md","b":0})"})
      r.send(ch, m);
    ASSERT_TRUE(r.flush(ch));
    c.end(r, ch, stop);
    ASSERT_TRUE(eventually([&] { return r.b->InputIdle(); }));
    auto ev = r.inj->Events();
    // Skips the four events sent above. The min keeps the start inside the list if fewer arrived,
    // so the comparison fails instead of reading past the end.
    std::vector<std::string> tail(ev.begin() + std::min<size_t>(ev.size(), 4), ev.end());
    // The button comes before the key although ControlLeft went down first.
    EXPECT_EQ(tail, (std::vector<std::string>{"let go button 0", "let go key ControlLeft"}));
    // A second word of the same end lets go of nothing more.
    r.b->OnInputClose(ch.ch);
    ASSERT_TRUE(eventually([&] { return r.b->InputIdle(); }));
    EXPECT_EQ(r.inj->Events().size(), ev.size());
  }
}

TEST(InputEnd, ARefusedChannelsEndLeavesTheServedOnesKeysDown) {
  Rig r;
  r.build();
  ASSERT_TRUE(r.start("p1"));
  auto& owner = r.open("p1");
  ASSERT_FALSE(owner.wait(R"("t":"hello")").empty());
  auto& stranger = r.open("p2");
  ASSERT_EQ(stranger.wait(R"("t":"hello")"), kBusyHello);
  r.send(owner, R"({"t":"kd","c":"ShiftLeft"})");
  ASSERT_TRUE(r.flush(owner));
  // Closing the refused channel must not touch state that belongs to the served one. The flush
  // that follows gives a wrong release time to show up.
  r.b->OnInputClose(stranger.ch);
  ASSERT_TRUE(r.flush(owner));
  EXPECT_EQ(r.inj->Events(), std::vector<std::string>{"key ShiftLeft down"});
}

// An annotator that draws but has no cover: a privacy request is answered as unsupported,
// in the client's language, and asking to take a cover off is left unanswered.
TEST(Requests, PrivacyWithoutACoverIsUnsupported) {
  // Implements drawing only. The hello must then say "privacy":false, even though an annotator is
  // present.
  struct strokesOnly : Annotator {
    base::Status Stroke(int64_t, const desktop::Stroke&) override { return base::Ok(); }
    base::Status Clear() override { return base::Ok(); }
    void Close() override {}
  };
  // An empty locale gets the simplified Chinese text, and zh-Hant-TW the traditional one.
  struct {
    std::string locale, msg;
  } cases[] = {
      {"", "这台电脑上还不能用隐私遮挡"},
      {"en-US", "The privacy cover is not available on this computer yet"},
      {"zh-Hant-TW", "這台電腦上還不能用隱私遮擋"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    Rig r;
    // Passes the components explicitly, in the order capture, injector, clipboard, locker,
    // annotator, to swap in the one without a cover.
    r.build({r.cap, r.inj, r.clip, r.lock, std::make_shared<strokesOnly>()});
    auto& ch = r.open("p1", c.locale);
    ASSERT_NE(ch.wait(R"("t":"hello")").find(R"("privacy":false)"), std::string::npos);
    r.send(ch, R"({"t":"priv","on":false})");
    r.send(ch, R"({"t":"priv","on":true,"p":"lock","tip":"away"})");
    ASSERT_TRUE(r.flush(ch));
    // Two requests but one error: the "on":false sent first gets no answer.
    EXPECT_EQ(ch.with(R"("t":"err")"),
              std::vector<std::string>{R"({"t":"err","code":"unsupported","msg":")" + c.msg + R"("})"});
  }
}

// An injector whose first event waits for the test, so that messages pile up behind it.
struct gatedInjector : test::FakeInjector {
  // Reports that it was entered, then blocks the calling thread until open(). Only keys are held
  // back; other events pass straight to the base class. The lock is dropped before the base call,
  // so recording the event does not happen under gmu.
  void Key(const std::string& name, bool down) override {
    std::unique_lock lk(gmu);
    if (!opened) {
      entered = true;
      gcv.notify_all();
      gcv.wait(lk, [this] { return opened; });
    }
    lk.unlock();
    FakeInjector::Key(name, down);
  }
  // Returns once a key is being held. A key message must have been sent before, or this waits for
  // good.
  void waitEntered() {
    std::unique_lock lk(gmu);
    gcv.wait(lk, [this] { return entered; });
  }
  // The flag stays set, so later keys pass without stopping.
  void open() {
    std::lock_guard lk(gmu);
    opened = true;
    gcv.notify_all();
  }
  // Guards both flags. The two waits share one condition variable for different flags, which is
  // why each change wakes all waiters.
  std::mutex gmu;
  std::condition_variable gcv;
  bool entered = false, opened = false;
};

TEST(Queue, MovesInARowKeepOnlyTheNewest) {
  Rig r;
  auto inj = std::make_shared<gatedInjector>();
  r.build({r.cap, inj, {}, {}, {}});
  auto& ch = r.open("p1");
  // KeyA is taken off the queue and held in the injector, so what is sent after waitEntered() has
  // to wait in line.
  r.send(ch, R"({"t":"kd","c":"KeyA"})");
  inj->waitEntered();
  // Sends x from 0.1 to 0.5 in a row; only 0.5 may survive.
  for (int i = 1; i <= 5; ++i) r.send(ch, R"({"t":"mm","x":0.)" + std::to_string(i) + R"(,"y":0})");
  r.send(ch, R"({"t":"kd","c":"KeyB"})");
  r.send(ch, R"({"t":"mm","x":0.7,"y":0})");
  r.send(ch, R"({"t":"mm","x":0.8,"y":0})");
  inj->open();
  ASSERT_TRUE(r.flush(ch));
  // KeyB splits the moves into two runs and each keeps its last, 0.5 and 0.8. Merging across the
  // key would put it at the wrong pointer position.
  EXPECT_EQ(inj->Events(), (std::vector<std::string>{"key KeyA down", "move 0.5 0", "key KeyB down", "move 0.8 0"}));
}

TEST(Queue, AChannelThatFloodsIsClosed) {
  LogCapture log;
  Rig r;
  auto inj = std::make_shared<gatedInjector>();
  r.build({r.cap, inj, {}, {}, {}});
  auto& ch = r.open("p1");
  r.send(ch, R"({"t":"kd","c":"KeyA"})");
  inj->waitEntered();
  // Keys are not merged as moves are, so each takes a place. KeyA is already being handled and
  // does not count towards the 1,024.
  for (int i = 0; i < 1024; ++i) r.send(ch, R"({"t":"kd","c":"KeyB"})");
  EXPECT_FALSE(ch.wasClosed()) << "1,024 waiting messages are still taken";
  r.send(ch, R"({"t":"kd","c":"KeyC"})");
  EXPECT_TRUE(ch.wasClosed());
  inj->open();
  // A message that arrives after the close must be ignored, like those still waiting.
  r.send(ch, R"({"t":"kd","c":"KeyD"})");
  ASSERT_TRUE(eventually([&] { return r.b->InputIdle(); }));
  EXPECT_EQ(inj->Events(), std::vector<std::string>{"key KeyA down"}) << "what waited is dropped with the channel";
  EXPECT_NE(log.text().find(R"(rtc: desktop input session="p1": more than 1024 messages waiting, channel closed)"),
            std::string::npos);
}

TEST(Loops, PointerFramesFollowThePhonesCursor) {
  Rig r;
  // A 1 by 1 image needs 1 * 1 * 4 = 4 bytes. With fewer, EncodeCursorShape would leave the png
  // out.
  r.cap->shape = CursorShape{1, 1, 0, 0, 2, std::string("\x10\x20\x30\xff", 4)};
  r.cap->cursorPos = std::pair<double, double>{2500, 300};  // on a second display
  r.build();
  ASSERT_TRUE(r.start("p1"));
  auto& ch = r.open("p1");
  ASSERT_FALSE(ch.wait(R"("t":"stats")", 2).empty());
  EXPECT_EQ(ch.count(R"("t":"mp")"), 0u) << "inactive until the client draws its pointer";
  r.send(ch, R"({"t":"cfg","pc":true})");
  // The shared screen is 1920 wide, so x 2500 is off it and is reported as -1,-1 rather than as a
  // fraction above 1.
  EXPECT_EQ(ch.wait(R"("t":"mp")"), R"({"t":"mp","x":-1,"y":-1})");
  EXPECT_NE(ch.wait(R"("t":"cur")").find(R"("w":1,"h":1,"hx":0,"hy":0,"s":2,"png":")"), std::string::npos);
  EXPECT_TRUE(r.starts().back().HideCursor) << "the video leaves the pointer out";
  {
    std::lock_guard lk(r.cap->mu);
    r.cap->cursorPos = std::pair<double, double>{960, 270};
  }
  // 960 / 1920 = 0.5 and 270 / 1080 = 0.25.
  EXPECT_EQ(ch.wait(R"("t":"mp")", 2), R"({"t":"mp","x":0.5,"y":0.25})");
  // Waits until the image has been read three times, so that a repeated send would have had its
  // chance.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(r.cap->mu);
    return r.cap->shapeReads >= 3;
  }));
  EXPECT_EQ(ch.count(R"("t":"cur")"), 1u) << "an unchanged image is not sent again";
  EXPECT_EQ(ch.count(R"("t":"mp")"), 2u) << "an unchanged position is not sent again";
}

TEST(Loops, TrustChangesSayHelloAndGateFocusReports) {
  Rig r;
  r.build();
  auto& ch = r.open("p1");
  ASSERT_NE(ch.wait(R"("t":"hello")").find(R"("input":true)"), std::string::npos);
  // The first focus state is sent even though it is false, so the client starts from a known
  // value.
  EXPECT_EQ(ch.wait(R"("t":"kb")"), R"({"t":"kb","on":false})");
  {
    std::lock_guard lk(r.inj->mu);
    r.inj->trusted = false;
  }
  // This hello comes without a request from the client: the backend noticed the lost right by
  // itself.
  ASSERT_NE(ch.wait(R"("t":"hello")", 2).find(R"("input":false)"), std::string::npos);
  size_t kb = ch.count(R"("t":"kb")");
  {
    std::lock_guard lk(r.inj->mu);
    r.inj->focused = true;
  }
  // Five rounds of stats give the focus loop time to send a report if it were still allowed to.
  ASSERT_TRUE(eventually([&] { return ch.count(R"("t":"stats")") >= 5; }));
  EXPECT_EQ(ch.count(R"("t":"kb")"), kb) << "no focus reports while untrusted";
  {
    std::lock_guard lk(r.inj->mu);
    r.inj->trusted = true;
  }
  ASSERT_NE(ch.wait(R"("t":"hello")", 3).find(R"("input":true)"), std::string::npos);
  // The focus changed while reports were held back; once trust returns, the current state is sent.
  EXPECT_EQ(ch.wait(R"({"t":"kb","on":true})"), R"({"t":"kb","on":true})");
}

TEST(Loops, EachLoopEndsOnItsOwnFailedSend) {
  Rig r;
  r.clip->text = "x";
  r.build();
  ASSERT_TRUE(r.start("p1"));
  auto& ch = r.open("p1");
  r.send(ch, R"({"t":"cfg","pc":true})");
  r.cap->cursorPos = std::pair<double, double>{1, 1};
  // Waits until the pointer and keyboard loops have each sent something, so they are known to run
  // before sending starts to fail.
  ASSERT_FALSE(ch.wait(R"("t":"mp")").empty());
  ASSERT_FALSE(ch.wait(R"("t":"kb")").empty());
  ch.setFailSends(true);
  r.clip->Copy("y");  // gives the clipboard loop something to send
  // A loop that went on after its failed send would send again every few milliseconds.
  bool settled = false;
  // Tries for about 5 seconds, 50 times 100 ms. The loops count as ended when a whole interval
  // passes without a new attempt.
  for (int i = 0; i < 50 && !settled; ++i) {
    int before = ch.sendAttempts();
    std::this_thread::sleep_for(100ms);
    settled = ch.sendAttempts() == before;
  }
  EXPECT_TRUE(settled) << "a loop is still sending";
  // Without at least one failed attempt, the quiet found above would prove nothing.
  EXPECT_GE(ch.sendAttempts(), 1);
}

TEST(Loops, AFailedFirstHelloStartsNoLoops) {
  Channel dead("p1", 99);  // outlives the backend
  Rig r;
  r.build();
  dead.setFailSends(true);
  r.b->OnInputOpen(dead.ch);
  ASSERT_TRUE(eventually([&] { return dead.sendAttempts() == 1; }));
  std::this_thread::sleep_for(100ms);
  // The hello was the one attempt. A loop started in spite of its failure would have added more
  // during the pause.
  EXPECT_EQ(dead.sendAttempts(), 1);
  r.b.reset();
}

}  // namespace
}  // namespace zvt::desktop
