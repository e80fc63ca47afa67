/*
 * Runs the push decisions against a real Manager whose notifier has a captured scheduler and a
 * recording sender. The fixture writes a windows.json with one window, and each test registers a
 * phone, triggers a decision and calls run() to fire what was scheduled. The resulting requests
 * show the chosen kind and the cleaned ids. Registration is also checked through the log and the
 * device file.
 */
#include "server/push/window/decisions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;
using ::testing::HasSubstr;

const std::string kTok(64, 'A');

// A Manager whose scheduled pushes wait for the test and whose sender records them.
struct PushFixture {
  TempDir dir;
  std::vector<std::function<void()>> scheduled;
  std::vector<push::Request> sent;
  // Declared last and so destroyed first: the Manager goes away while the vectors its callbacks
  // write to, and the folder it uses, still exist.
  std::unique_ptr<Manager> m;

  PushFixture() {
    // The window file has to exist before NewManager loads it. The id contains a dot and a slash
    // on purpose, so that tests can see it cleaned to "w1x".
    testutil::writeText(dir.file("windows.json"), R"([{"id":"w.1/x","dir":"/tmp","title":"T"}])");
    ManagerOptions o;
    o.pushAfter = [this](std::chrono::milliseconds, std::function<void()> fn) { scheduled.push_back(std::move(fn)); };
    m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background(), o);
    m->pushN->SetSender([this](const push::Request& r) {
      sent.push_back(r);
      return base::Ok();
    });
  }
  void run() {
    // Moving the list out first lets a callback schedule something new without disturbing the
    // loop.
    auto list = std::move(scheduled);
    scheduled.clear();
    for (auto& fn : list) fn();
  }
};

TEST(PushSafeID, KeepsLettersDigitsDashAndUnderscoreUpTo60) {
  // Unwanted characters are removed before the length is counted: in the last case "../" costs
  // nothing, so 59 letters and the dash make up the 60 and "tail" is cut.
  const std::pair<std::string, std::string> cases[] = {
      {"w-1_A", "w-1_A"},
      {"a/b.c d", "abcd"},
      {"é中x", "x"},
      {std::string(70, 'z'), std::string(60, 'z')},
      {"../" + std::string(59, 'q') + "-tail", std::string(59, 'q') + "-"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pushSafeID(in), want) << in;
}

TEST(RegisterPush, MalformedTokensAreLoggedButNeverRecorded) {
  PushFixture f;
  testutil::LogCapture log;
  RegisterPush(*f.m, "client-123456", std::string(63, 'a'), false, "en", "", true, true);
  // 63 digits plus "g" has an accepted length but is not hexadecimal, so this one fails on its
  // characters and the call before it on its length.
  RegisterPush(*f.m, "client-123456", std::string(63, 'a') + "g", false, "en", "", true, true);
  RegisterPush(*f.m, "", kTok, false, "en", "", true, true);
  EXPECT_TRUE(f.m->pushN->Devices().empty());
  EXPECT_THAT(log.text(), HasSubstr("push: device client-1 sent a malformed token (length 63), not recorded"));
  EXPECT_THAT(log.text(), HasSubstr("(length 64), not recorded"));
  // The log may give the token's length but not its text.
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr(std::string(63, 'a'))));

  RegisterPush(*f.m, "client-123456", kTok, true, "ja", "srv", true, false);
  ASSERT_EQ(f.m->pushN->Devices().size(), 1u);
  EXPECT_EQ(f.m->pushN->Devices()[0].Locale, "ja");
  // The registry lands beside windows.json and is readable by its owner only.
  EXPECT_EQ(testutil::fileMode(f.dir.file("push-devices.json")), 0600);
  RegisterPush(*f.m, "client-123456", "", false, "", "", true, true);
  EXPECT_TRUE(f.m->pushN->Devices().empty());
}

TEST(PushAfterTurn, KindFollowsTheTurnsOutcome) {
  struct Case {
    const char* name;
    bool ok, failed;
    int64_t bg;
    bool supervised, supActiveNow, running;
    int64_t outTokens, durationMs;
    const char* kind;  // "" = no push
  };
  const Case cases[] = {
      {"done", true, false, 0, false, false, false, 10, 100, "done"},
      {"background left", true, false, 2, false, false, false, 10, 100, "replied"},
      {"failed", false, true, 0, false, false, false, 0, 0, "error"},
      {"supervisor stopped", true, false, 0, true, false, false, 10, 100, "supervisor"},
      {"supervisor still on", true, false, 0, true, true, false, 10, 100, "done"},
      {"stopped", false, false, 0, false, false, false, 10, 5000, ""},
      {"empty and quick", true, false, 0, false, false, false, 0, 1499, ""},
      {"empty but slow", true, false, 0, false, false, false, 0, 1500, "done"},
      {"next turn running", true, false, 0, false, false, true, 10, 100, ""},
  };
  for (const auto& c : cases) {
    PushFixture f;
    // The phone takes done but not approval, so the table also shows that "replied", "error" and
    // "supervisor" go by the done flag.
    RegisterPush(*f.m, "phone", kTok, false, "", "", true, false);
    auto w = f.m->get("w.1/x");
    ASSERT_TRUE(w);
    {
      // Both locks are confined to their own blocks because pushAfterTurn takes w.mu itself.
      std::lock_guard l(w->mu);
      w->state = c.running ? "running" : "idle";
    }
    {
      std::lock_guard l(w->supMu);
      w->supActive = c.supActiveNow;
    }
    executor::Result res;
    res.IsError = c.failed;
    res.OutputTokens = c.outTokens;
    res.DurationMs = c.durationMs;
    pushAfterTurn(*f.m, *w, c.ok, c.failed, c.bg, c.supervised, res);
    f.run();
    if (std::string(c.kind).empty()) {
      EXPECT_TRUE(f.sent.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(f.sent.size(), 1u) << c.name;
    EXPECT_EQ(f.sent[0].Kind, c.kind) << c.name;
    EXPECT_EQ(f.sent[0].Window, "w1x");
    // The collapse key depends on the window alone, so a later turn's push replaces the earlier
    // one whatever their kinds.
    EXPECT_EQ(f.sent[0].Collapse, "t-w1x");
  }
}

TEST(PushCard, AQuestionNoLongerWaitingSendsNothing) {
  PushFixture f;
  RegisterPush(*f.m, "phone", kTok, false, "", "", false, true);
  for (const auto& [askKind, kind] : std::vector<std::pair<std::string, std::string>>{
           {"plan", "plan"}, {"question", "question"}, {"", "approval"}, {"other", "approval"}}) {
    // No ask was ever opened in this Manager, so PendingAsks does not list "ask-1" and the
    // validity test fails when the push fires.
    pushCard(*f.m, "w.1/x", "ask-1", askKind);
    f.run();
    EXPECT_TRUE(f.sent.empty()) << "not waiting any more: " << askKind;
  }
  // A done-only device never hears of questions; pushAfterTurn never reaches an
  // approval-only one.
  f.m->pushN->Register("phone", kTok, false, "", "", true, false);
  pushCard(*f.m, "w", "a", "plan");
  // run() emptied the list in the loop above, so an empty list here means this call scheduled
  // nothing.
  EXPECT_TRUE(f.scheduled.empty());
}

}  // namespace
}  // namespace zvt::window
