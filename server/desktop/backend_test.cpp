/*
 * Checks the capture side of the backend: who owns the capture, how it starts, ends and fails, how
 * path, bandwidth and loss reports move its bit rate, and what the session and permission texts
 * say. Backend tests build a Rig on fakes, drive it by direct calls or by messages on an open
 * channel, and compare what the fakes recorded. Backend threads use the fakes too, so once the
 * backend is built their fields are read or set under their mu. The rate control sees a clock that
 * moves only through advance(), while the loops run on short real periods. Two of the session
 * tests need no backend: they feed environment values or bus answers straight to the functions.
 */
#include "server/desktop/backend.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <optional>

#include <boost/json.hpp>

#include "server/desktop/backend_fixture.hpp"
#include "server/desktop/platform.hpp"

namespace zvt::desktop {
namespace {

using test::LogCapture;
using test::Rig;
using namespace std::chrono_literals;

TEST(Capture, OneOwnerAtATime) {
  // Declared before the Rig and so destroyed after it: the backend's tasks have ended before the
  // log capture goes.
  LogCapture log;
  Rig r;
  r.build();
  auto first = r.start("p1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(r.b->Streaming());
  EXPECT_EQ(r.b->Owner(), "p1");

  // The owner is in the list too: a second start from "p1" is refused like one from a stranger,
  // because StartCapture looks at write_ and not at the peer.
  for (const char* peer : {"p2", "p1"}) {
    auto again = r.start(peer);
    ASSERT_FALSE(again) << peer;
    EXPECT_EQ(ErrorKind(&again.error()), "busy");
    EXPECT_EQ(again.error().message(), "desktop: capture failed to start (busy, rc=0)");
  }
  EXPECT_NE(log.text().find(R"(rtc: desktop capture busy — held by session="p1", refused session="p2")"), std::string::npos);
  EXPECT_EQ(r.starts().size(), 1u) << "the owner's stream is untouched";

  (*first)();
  EXPECT_FALSE(r.b->Streaming());
  auto second = r.start("p2");
  ASSERT_TRUE(second);
  EXPECT_EQ(r.b->Owner(), "p2");
  (*first)();  // a stale stop of the earlier owner changes nothing
  // The stale function still carries "p1", which stopIfOwner compares with the present owner "p2".
  EXPECT_TRUE(r.b->Streaming());
}

TEST(Capture, ClientChosenIdsAreQuotedAndCappedInTheLog) {
  LogCapture log;
  Rig r;
  r.build();
  std::string longID(100, 'x');
  // The owner's id is kept whole, newline included, and only its form in the log is cut. That is
  // why ReleaseIfOwner matches below when given the same full string.
  ASSERT_TRUE(r.start(longID + "\n"));
  (void)r.start("evil\nrtc: forged");
  ASSERT_TRUE(r.b->ReleaseIfOwner(longID + "\n"));
  std::string text = log.text();
  // Searches for a real line break, which would let an id start a log line of its own. The escaped
  // form, a backslash and an n, is what the log must hold instead.
  EXPECT_EQ(text.find("\nrtc: forged"), std::string::npos);
  EXPECT_EQ(text.find(longID), std::string::npos) << "ids are cut";
  EXPECT_NE(text.find("refused session=\"evil\\nrtc: forged\""), std::string::npos) << text;
  EXPECT_NE(text.find("released by late bye from session=\"xxxx"), std::string::npos);
}

TEST(Capture, LateByeReleasesOnlyTheOwner) {
  LogCapture log;
  Rig r;
  r.build();
  auto stop = r.start("p1");
  ASSERT_TRUE(stop);
  // With no owner ownerID_ is empty, so an empty id has to be refused by itself and not merely
  // compared.
  EXPECT_FALSE(r.b->ReleaseIfOwner(""));
  EXPECT_FALSE(r.b->ReleaseIfOwner("p2"));
  EXPECT_TRUE(r.b->Streaming());

  EXPECT_TRUE(r.b->ReleaseIfOwner("p1"));
  EXPECT_NE(log.text().find(R"(rtc: desktop capture released by late bye from session="p1")"), std::string::npos);
  EXPECT_FALSE(r.b->Streaming());
  EXPECT_EQ(r.b->Owner(), "");
  EXPECT_FALSE(r.b->ReleaseIfOwner("p1")) << "nothing runs any more";
  (*stop)();
  std::lock_guard lk(r.cap->mu);
  // The one stop came from ReleaseIfOwner. It emptied the owner, so the stop function for "p1" no
  // longer matches and does not reach the capturer.
  EXPECT_EQ(r.cap->stops, 1) << "the owner's stop after the late bye does nothing";
}

TEST(Capture, ACaptureThatEndsByItselfIsOverAndTheClientHearsWhy) {
  LogCapture log;
  Rig r;
  r.build();
  auto stop = r.start("p1");
  ASSERT_TRUE(stop);
  auto& ch = r.open("p1");
  // The hello shows that the channel has been opened. Ending the capture earlier could find no
  // send function to report through.
  ASSERT_FALSE(ch.wait(R"("t":"hello")").empty());
  r.cap->end();
  std::string err = ch.wait(R"("t":"err")");
  EXPECT_NE(err.find(R"("code":"capture")"), std::string::npos) << err;
  // The end is handled on a task of its own, so the test polls instead of reading the state once.
  EXPECT_TRUE(test::eventually([&] { return !r.b->Streaming(); }));
  EXPECT_EQ(r.b->Owner(), "p1") << "the owner stays until its stop or a late bye";
  EXPECT_TRUE(r.flush(ch)) << "the channel still answers";
  EXPECT_NE(log.text().find(R"(rtc: desktop capture ended by itself (session="p1"))"), std::string::npos);

  // An end with nothing running (a late report) changes nothing, and a new start works.
  r.cap->end();
  // The second end finds no running capture and must not produce another error frame; the count
  // below stays at one.
  EXPECT_TRUE(r.flush(ch));
  EXPECT_EQ(ch.count(R"("t":"err")"), 1u);
  (*stop)();
  // The stop function has cleared "p1" even though its capture was already over, and another peer
  // can start.
  EXPECT_TRUE(r.start("p2"));
  EXPECT_TRUE(r.b->Streaming());
}

TEST(Capture, TheFirstStartKeepsToTheLinkLimits) {
  Rig r;
  r.build();
  ASSERT_TRUE(r.start("p1"));
  auto starts = r.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].FPS, 30);
  // Two limits act here: the clamp brings cfg_ down to 30 frames and 8,000,000, then the copy
  // handed to the capturer is cut to 2,500,000. Config() shows the first and CurrentBitrate() the
  // second.
  EXPECT_EQ(starts[0].Bitrate, 2'500'000);
  EXPECT_EQ(r.b->Config().FPS, 30);
  EXPECT_EQ(r.b->Config().Bitrate, 8'000'000);
  EXPECT_EQ(r.b->CurrentBitrate(), 2'500'000);
}

TEST(Capture, StopUndoesWhatTheCaptureSetUp) {
  Rig r;
  r.build();
  auto stop = r.start("p1");
  ASSERT_TRUE(stop);
  auto& ch = r.open("p1");
  // A first stats message proves that the loops are running, so the stop below has something to
  // end.
  ASSERT_FALSE(ch.wait(R"("t":"stats")").empty());
  r.send(ch, R"({"t":"priv","on":true,"p":"stripes"})");
  // Messages of one channel are handled in order, so the answered ping means the privacy request
  // has been carried out.
  ASSERT_TRUE(r.flush(ch));
  (*stop)();
  {
    std::lock_guard lk(r.cap->mu);
    EXPECT_EQ(r.cap->stops, 1);
    EXPECT_EQ(r.cap->audioSinks, std::vector<bool>{false}) << "the audio sink is taken away";
    EXPECT_EQ(r.cap->restores, 1);
  }
  {
    std::lock_guard lk(r.annot->mu);
    // One call from the client's request and one from stopLocked, which takes the cover off only
    // if it is on.
    ASSERT_EQ(r.annot->privacy.size(), 2u);
    EXPECT_FALSE(r.annot->privacy[1].on) << "the cover comes off";
    EXPECT_EQ(r.annot->closes, 1);
  }
  // The channel's loops end; requests are still answered on it.
  size_t stats = ch.count(R"("t":"stats")");
  std::this_thread::sleep_for(100ms);
  // One message more is allowed for a tick already under way when the count was taken. The 100 ms
  // pause spans five periods of 20 ms, so a loop still running would go past that.
  EXPECT_LE(ch.count(R"("t":"stats")"), stats + 1);
  EXPECT_TRUE(r.flush(ch));
}

TEST(Capture, FramesAreCountedAndPassedOn) {
  Rig r;
  r.build();
  std::mutex mu;
  std::string got;
  ASSERT_TRUE(r.b->StartCapture("p1", [&](std::string_view d, std::chrono::nanoseconds n) {
    std::lock_guard lk(mu);
    got += d;
    EXPECT_EQ(n, 33ms);
  }));
  auto& ch = r.open("p1");
  ASSERT_FALSE(ch.wait(R"("t":"hello")").empty());
  // Counters are swapped each tick: the frames land in one or two stats.
  for (int i = 0; i < 3; ++i) r.cap->Emit(std::string(250, 'f'));
  // Sums over all stats messages, since the frames may be split between ticks. Three frames of 250
  // bytes are 6,000 bits; asking for 5 kbit instead of 6 leaves room for rounding when they are
  // split.
  ASSERT_TRUE(test::eventually([&] {
    int64_t fps = 0, kbps = 0;
    for (const auto& s : ch.with(R"("t":"stats")")) {
      auto m = boost::json::parse(s).as_object();
      fps += m.at("fps").as_int64();
      kbps += m.at("kbps").as_int64();
    }
    return fps == 3 && kbps >= 5;
  }));
  // The sink writes got under the same mutex.
  std::lock_guard lk(mu);
  EXPECT_EQ(got.size(), 750u);
}

TEST(Capture, PrepareLeavesAnotherClientsCaptureAlone) {
  Rig r;
  r.build();
  r.b->Prepare("h265", true);
  EXPECT_EQ(r.b->Config().Codec, "h265");
  EXPECT_TRUE(r.b->Config().Audio);
  r.b->Prepare("", false);
  EXPECT_EQ(r.b->Config().Codec, "h265") << "an empty codec keeps the last";
  EXPECT_FALSE(r.b->Config().Audio);
  ASSERT_TRUE(r.start("p1"));
  // With a capture running Prepare returns before it touches anything, so neither the codec nor
  // the audio choice changes.
  r.b->Prepare("h264", true);
  EXPECT_EQ(r.b->Config().Codec, "h265");
  EXPECT_FALSE(r.b->Config().Audio);
}

TEST(Capture, APermissionFailurePromptsOnceAndShowsInTheHello) {
  Rig r;
  r.build();
  {
    std::lock_guard lk(r.cap->mu);
    // Covers exactly the failing starts of this test: two for the permission and one as busy. The
    // fourth start works.
    r.cap->failStarts = 3;
    r.cap->startError = StartError{"permission", 4}.error();
  }
  for (int i = 0; i < 2; ++i) {
    auto st = r.start("p1");
    ASSERT_FALSE(st);
    EXPECT_EQ(ErrorKind(&st.error()), "permission");
  }
  EXPECT_EQ(r.b->Owner(), "") << "a failed start owns nothing";
  // Each check opens a new channel, because the hello with the kept error is sent when a channel
  // opens.
  auto& ch = r.open("p2");
  EXPECT_NE(ch.wait(R"("t":"hello")").find(R"("err":"permission")"), std::string::npos);
  {
    std::lock_guard lk(r.cap->mu);
    r.cap->startError = StartError{"busy", 0}.error();
  }
  (void)r.start("p1");
  auto& ch2 = r.open("p3");
  EXPECT_NE(ch2.wait(R"("t":"hello")").find(R"("err":"permission")"), std::string::npos) << "busy is never kept";
  // startLocked empties lastErr_ on success, so the next hello has no error field.
  ASSERT_TRUE(r.start("p1"));
  auto& ch3 = r.open("p1");
  EXPECT_EQ(ch3.wait(R"("t":"hello")").find(R"("err")"), std::string::npos) << "a start that works clears it";
  r.b.reset();  // waits for the prompt's task
  std::lock_guard lk(r.cap->mu);
  // Both permission failures reached startLocked, but the first had already set promptedScreen_.
  EXPECT_EQ(r.cap->screenPrompts, 1);
}

TEST(Capture, StartPointsTheInjectorAtTheCapturedScreen) {
  Rig r;
  r.build();
  {
    std::lock_guard lk(r.cap->mu);
    // The origin is not zero, so a target that lost the screen's offset would show up.
    r.cap->rect = Rect{1920, 0, 1280, 800};
  }
  ASSERT_TRUE(r.start("p1"));
  std::lock_guard lk(r.inj->mu);
  EXPECT_EQ(r.inj->targets, std::vector<Rect>{(Rect{1920, 0, 1280, 800})});
}

// The session comes from the environment; a Wayland one is never taken for X11, even with
// an Xwayland DISPLAY beside it.
TEST(Session, KindFromTheEnvironment) {
  struct {
    const char *display, *wayland, *type, *want;
  } cases[] = {
      {":0", "", "", "x11"},
      {":0", "", "x11", "x11"},
      {":0", "wayland-0", "", "wayland"},
      {":0", "", "wayland", "wayland"},
      {"", "wayland-0", "wayland", "wayland"},
      {"", "", "tty", ""},
  };
  const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"};
  // The environment belongs to the whole process, so it is put back for later tests. An absent
  // value is kept apart from an empty one, and such a variable is removed again at the end.
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) saved.push_back(std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt);
  for (const auto& c : cases) {
    const char* vals[] = {c.display, c.wayland, c.type};
    // Variables a case does not want are set to an empty string, not removed, so the cases also
    // require that empty counts as absent.
    for (int i = 0; i < 3; i++) ::setenv(names[i], vals[i], 1);
    // EXPECT lets the loop go on after a mismatch; an ASSERT would return before the environment
    // is restored.
    EXPECT_EQ(SessionKind(), c.want) << c.display << "|" << c.wayland << "|" << c.type;
  }
  for (int i = 0; i < 3; i++) saved[i] ? (void)::setenv(names[i], saved[i]->c_str(), 1) : (void)::unsetenv(names[i]);
}

TEST(Session, ThePortalNoteSaysWhetherTheShareAnswerIsKept) {
  struct {
    // The first part is the printed answer, the second the error text when there is none. Without
    // an answer the error text decides: "No such interface" means the interface is absent, a
    // timeout leaves the question open.
    PortalAnswer version;  // as gdbus prints the property
    std::string want;
  } cases[] = {
      {{"(<uint32 1>,)\n", ""},
       "desktop: the desktop portal's org.freedesktop.portal.RemoteDesktop is version 1, which cannot keep the user's "
       "answer: the share dialog is shown at every start of a capture"},
      {{"(<uint32 2>,)\n", ""},
       "desktop: the desktop portal's org.freedesktop.portal.RemoteDesktop is version 2: the user's answer to the "
       "share dialog is kept"},
      {{std::nullopt, "Error: GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: No such interface"},
       "desktop: the desktop portal has no org.freedesktop.portal.RemoteDesktop: the screen is shown, no input is "
       "taken, and the user's answer to the share dialog is kept"},
      // A portal that did not answer is not one without the interface.
      {{std::nullopt, "no answer within 10 s"},
       "desktop: the desktop portal did not say whether it has org.freedesktop.portal.RemoteDesktop (no answer "
       "within 10 s): the screen may be shown without input"},
  };
  for (const auto& c : cases) EXPECT_EQ(PortalVersionNote(c.version), c.want);
}

TEST(Session, TheWaylandNoteNamesWhatTheBusOffersOrLacks) {
  struct {
    // The text holds one or two printed name lists; no value means that the bus could not be
    // asked, which has a note of its own.
    std::optional<std::string> names;
    std::string tail;
    bool compositor;  // the Wayland module is loaded for the compositor's own interfaces
    bool portal = false;  // the desktop portal is there
  } cases[] = {
      {"(['org.freedesktop.DBus', 'org.gnome.Mutter.ScreenCast', 'org.gnome.Mutter.RemoteDesktop'],)",
       "the desktop offers org.gnome.Mutter.ScreenCast and org.gnome.Mutter.RemoteDesktop, but the Wayland desktop "
       "module did not load",
       true},
      // An activatable portal counts: asking it starts it.
      {"(['org.freedesktop.DBus'],)\n(['org.freedesktop.portal.Desktop'],)",
       "the desktop offers org.freedesktop.portal.ScreenCast, but the Wayland desktop module did not load", false,
       true},
      // Both: the compositor's own comes first.
      {"(['org.gnome.Mutter.ScreenCast', 'org.gnome.Mutter.RemoteDesktop', 'org.freedesktop.portal.Desktop'],)",
       "the desktop offers org.gnome.Mutter.ScreenCast and org.gnome.Mutter.RemoteDesktop, but the Wayland desktop "
       "module did not load",
       true, true},
      // One of the pair is not enough, nor a name that only starts like one.
      {"(['org.gnome.Mutter.ScreenCast', 'org.freedesktop.portal.DesktopX'],)",
       "the session bus has neither org.gnome.Mutter.ScreenCast with org.gnome.Mutter.RemoteDesktop nor "
       "org.freedesktop.portal.ScreenCast",
       false},
      {"(['org.gnome.Mutter.ScreenCastX', 'org.gnome.Mutter.RemoteDesktop'],)",
       "the session bus has neither org.gnome.Mutter.ScreenCast with org.gnome.Mutter.RemoteDesktop nor "
       "org.freedesktop.portal.ScreenCast",
       false},
      {std::nullopt, "the session bus could not be asked which screen-cast interfaces it offers", false},
  };
  for (const auto& c : cases) {
    // The note and the two offer checks get the same text, so what the user reads and which
    // interfaces count as present are tested together. With both kinds there, both checks are true
    // while the note names only the compositor's pair.
    EXPECT_EQ(WaylandNote(c.names), "session=wayland — " + c.tail);
    EXPECT_EQ(WaylandCompositorOffered(c.names), c.compositor) << c.names.value_or("(none)");
    EXPECT_EQ(WaylandPortalOffered(c.names), c.portal) << c.names.value_or("(none)");
  }
  // The note is the start-up line of a platform that cannot capture; none without a note.
  Rig r;
  struct noted : test::FakeCapturer, SessionNoter {
    // An empty codec list sends PermissionSummary down its short branch, where the session note is
    // the whole text.
    std::vector<std::string> Codecs() override { return {}; }
    std::string SessionNote() override { return "session=wayland — why"; }
  };
  r.build({std::make_shared<noted>(), r.inj, {}, {}, {}});
  EXPECT_EQ(r.b->PermissionSummary(), "remote desktop: session=wayland — why");
  // A capturer that can start names its session ahead of the codecs.
  Rig w;
  struct wayland : test::FakeCapturer, SessionNoter {
    std::vector<std::string> Codecs() override { return {"h264"}; }
    std::string SessionNote() override { return "session=wayland"; }
  };
  w.build({std::make_shared<wayland>(), w.inj, {}, {}, {}});
  // The 47 characters end at the first letter of "screen-recording", so the order of session and
  // codecs is tested but not the permission words.
  EXPECT_EQ(w.b->PermissionSummary().substr(0, 47), "remote desktop: session=wayland codecs=[h264] s");
}

TEST(Path, RelayLowersTheCeilingAndRestartsOnce) {
  LogCapture log;
  Rig r;
  r.build();
  ASSERT_TRUE(r.start("p1"));
  r.b->OnPath("relay");
  EXPECT_EQ(r.b->Config().Bitrate, 3'000'000);
  // The first start and one restart. The restart is needed because cfg_ held 8,000,000, above the
  // relay ceiling of 3,000,000.
  EXPECT_EQ(r.starts().size(), 2u);
  {
    std::lock_guard lk(r.cap->mu);
    EXPECT_EQ(r.cap->stops, 1);
  }
  EXPECT_NE(log.text().find("rtc: desktop clamped to the link limits (path=relay): fps→30 bitrate→3000kbps"),
            std::string::npos);
  // Leaving the relay lifts the ceiling to 8,000,000, but clamping only lowers, so nothing changes
  // and nothing restarts. The repeated call returns at once because the path is the same.
  r.b->OnPath("direct");
  r.b->OnPath("direct");
  EXPECT_EQ(r.b->Config().Bitrate, 3'000'000);
  EXPECT_EQ(r.starts().size(), 2u);
}

TEST(Path, WhileIdleOnlyTheSettingsAreClamped) {
  Rig r;
  r.build();
  // The frame rate comes down here as well, without any start, because OnPath clamps before it
  // asks whether a capture runs.
  r.b->OnPath("relay");
  EXPECT_EQ(r.b->Config().Bitrate, 3'000'000);
  EXPECT_EQ(r.b->Config().FPS, 30);
  EXPECT_TRUE(r.starts().empty());
}

TEST(Bitrate, EstimatesSetTheEncoderWithinBounds) {
  // The set field lists the rates handed to the encoder. Around the starting 2,500,000 the 5 %
  // band is 125,000 wide on each side: 2,380,000 is 120,000 away and ignored, 2,370,000 is 130,000
  // away and set.
  struct tc {
    int64_t estimate;
    std::vector<int64_t> set;
  };
  // The capture starts at 2.5 Mbit/s with cfg at 8 Mbit/s.
  const tc cases[] = {
      {1'000'000, {1'500'000}},
      {20'000'000, {8'000'000}},
      {2'600'000, {}},  // within 5 %
      {2'380'000, {}},
      {2'370'000, {2'370'000}},
      {0, {}},
      {-5, {}},
  };
  for (const auto& c : cases) {
    // Every case gets a new backend, as an estimate is judged against the current rate and an
    // earlier case would shift it.
    Rig r;
    r.build();
    ASSERT_TRUE(r.start("p1"));
    r.b->OnBandwidth(c.estimate);
    EXPECT_EQ(r.bitrates(), c.set) << c.estimate;
  }
}

TEST(Bitrate, NothingIsSetWithoutACaptureOrASetter) {
  Rig r;
  r.build();
  r.b->OnBandwidth(4'000'000);
  r.b->OnLoss(0.5);
  EXPECT_TRUE(r.bitrates().empty());

  // A capturer that cannot change its bit rate.
  struct plain : Capturer {
    base::Status Start(const CaptureConfig&, FrameSink) override { return base::Ok(); }
    void Stop() override {}
  };
  Rig p;
  p.build({std::make_shared<plain>(), p.inj, {}, {}, {}});
  ASSERT_TRUE(p.start("p1"));
  p.b->OnBandwidth(4'000'000);
  // Moves past the 5 s hold of the estimate, so a recent estimate cannot be the reason why the
  // loss report changes nothing.
  p.advance(6s);
  p.b->OnLoss(0.5);
  EXPECT_EQ(p.b->CurrentBitrate(), 2'500'000);
}

TEST(Bitrate, LossStepsDownAndCleanReportsStepUp) {
  struct tc {
    const char* name;
    int64_t from;
    std::vector<double> losses;
    std::vector<int64_t> set;
  };
  // Heavy loss multiplies by 0.75: 4,000,000, 3,000,000, 2,250,000, 1,687,500, and then 1,265,625
  // is lifted to the floor of 1,500,000. The fifth report ends at the floor again and sets
  // nothing. In the last case 7,800,000 times 1.1 is 8,580,000, cut to 8,000,000, and three more
  // clean reports change nothing.
  const tc cases[] = {
      {"heavy loss", 4'000'000, {0.1, 0.1, 0.1, 0.1, 0.1}, {3'000'000, 2'250'000, 1'687'500, 1'500'000}},
      {"three clean", 2'000'000, {0.0, 0.0, 0.0}, {2'200'000}},
      {"5 % is clean", 2'000'000, {0.05, 0.05, 0.05}, {2'200'000}},
      {"a loss resets the count", 2'000'000, {0.0, 0.0, 0.2, 0.0, 0.0}, {1'500'000}},
      {"raised up to the ceiling", 7'800'000, {0, 0, 0, 0, 0, 0}, {8'000'000}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.build();
    ASSERT_TRUE(r.start("p1"));
    // Brings the encoder to the case's starting rate. Each of these rates lies more than 5 % from
    // 2,500,000, so none is skipped.
    r.b->OnBandwidth(c.from);
    auto before = r.bitrates();
    r.advance(5001ms);  // the estimate no longer takes precedence
    for (double l : c.losses) r.b->OnLoss(l);
    auto all = r.bitrates();
    // Drops the call that set the starting rate, leaving only what the loss reports caused.
    std::vector<int64_t> got(all.begin() + static_cast<long>(before.size()), all.end());
    EXPECT_EQ(got, c.set) << c.name;
  }
}

TEST(Bitrate, ARecentEstimateOverrulesLossReports) {
  Rig r;
  r.build();
  ASSERT_TRUE(r.start("p1"));
  r.b->OnBandwidth(4'000'000);
  // Still inside the 5 s hold, so four reports of 30 % loss, each enough for a cut, must leave the
  // rate alone.
  r.advance(4s);
  for (int i = 0; i < 4; ++i) r.b->OnLoss(0.3);
  EXPECT_EQ(r.bitrates(), std::vector<int64_t>{4'000'000});
  EXPECT_EQ(r.b->CurrentBitrate(), 4'000'000);
  // The reported loss itself is kept and shown in the stats.
  auto& ch = r.open("p1");
  EXPECT_NE(ch.wait(R"("t":"stats")").find(R"("loss":0.3)"), std::string::npos);
}

TEST(Summary, NamesCodecsAndPermissions) {
  struct tc {
    const char* name;
    bool screen, input;
    std::string advisory, want;
    // The same state has two wordings: where the summary says "denied", the status record says
    // "missing".
    std::string screenRead, inputRead;  // the status record's words
  };
  const std::string head = "remote desktop: codecs=[h264 h265] ";
  const std::string hint =
      " — start zvt inside the graphical session (DISPLAY and XAUTHORITY of an X11 session), then run zvt restart";
  const tc cases[] = {
      {"granted", true, true, "", head + "screen-recording=granted accessibility=granted", "granted", "granted"},
      {"vpn", true, true, "default route via tun0",
       head + "screen-recording=granted accessibility=granted\n⚠️ default route via tun0", "granted", "granted"},
      {"screen denied", false, true, "", head + "screen-recording=denied accessibility=granted" + hint, "missing",
       "granted"},
      {"input denied", true, false, "", head + "screen-recording=granted accessibility=denied" + hint, "granted",
       "missing"},
  };
  for (const auto& c : cases) {
    Rig r;
    // Set before build(), when no backend thread exists yet, so no lock is taken.
    r.cap->screenPermitted = c.screen;
    r.inj->trusted = c.input;
    r.advisory = c.advisory;
    r.build();
    EXPECT_EQ(r.b->PermissionSummary(), c.want) << c.name;
    auto read = r.b->ReadPermissions();
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->screenRecording, c.screenRead) << c.name;
    EXPECT_EQ(read->accessibility, c.inputRead) << c.name;
  }

  // Without the checks the permissions are unknown; without capture there is no line.
  struct lister : Capturer, ScreenLister {
    base::Status Start(const CaptureConfig&, FrameSink) override { return base::Ok(); }
    void Stop() override {}
    std::vector<ScreenInfo> Screens() override { return {}; }
  };
  struct plainInj : Injector {
    void MouseMove(double, double) override {}
    void MouseButton(int64_t, bool) override {}
    void Scroll(int64_t, int64_t) override {}
    void Key(const std::string&, bool) override {}
    void Text(const std::string&) override {}
    void Close() override {}
  };
  Rig r;
  r.build({std::make_shared<lister>(), std::make_shared<plainInj>(), {}, {}, {}});
  EXPECT_EQ(r.b->PermissionSummary(), "remote desktop: codecs=[h264] screen-recording=n/a accessibility=n/a");
  ASSERT_TRUE(r.b->ReadPermissions());
  EXPECT_EQ(r.b->ReadPermissions()->screenRecording, "n/a");
  EXPECT_EQ(r.b->ReadPermissions()->accessibility, "n/a");
  Rig none;
  none.build(PlatformComponents());
  // Empty because there are neither codecs nor a session note.
  EXPECT_EQ(none.b->PermissionSummary(), "");
  EXPECT_FALSE(none.b->ReadPermissions());
  EXPECT_TRUE(none.b->Codecs().empty());
}

TEST(Platform, CaptureIsNotSupportedYet) {
  LogCapture log;
  Rig r;
  r.build(PlatformComponents());
  auto st = r.start("p1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "desktop: not supported on this platform yet");
  // This kind is kept as the last error and comes back in the hello's "err" field below.
  EXPECT_EQ(ErrorKind(&st.error()), "unsupported");
  EXPECT_FALSE(r.b->Streaming());
  // Neither ability is there, so the casts give null and both calls must pass without effect.
  r.b->ForceKeyframe();
  r.b->StartAudio([](std::string_view, std::chrono::nanoseconds) {});
  auto& ch = r.open("p1");
  EXPECT_EQ(ch.wait(R"("t":"hello")"),
            R"({"t":"hello","v":2,"os":"linux","screens":[],"caps":{"codecs":[],"keyframe":false,"bitrate":false,)"
            R"("cursor":false,"multiscreen":false,"input":false,"audio":false,"clipboard":false,"lock":false,)"
            R"("annotate":false,"relmove":false,"pcursor":false,"autokb":false,"privacy":false,"resolution":false},)"
            R"("err":"unsupported"})");
  // The stats loop runs without a capture too: its counters stay at zero, and the codec is the one
  // in the default settings.
  EXPECT_EQ(ch.wait(R"("t":"stats")"), R"({"t":"stats","fps":0,"kbps":0,"loss":0,"codec":"h264"})");
  EXPECT_EQ(log.text().find("remote desktop:"), std::string::npos);
}

}  // namespace
}  // namespace zvt::desktop
