/*
 * Exercises Notifier without real timers or a relay: the fixture supplies a settable clock, a
 * scheduler that only stores callbacks, a sender that records requests, and a set of online client
 * ids. A test registers devices, calls Notify, changes the clock or the online set if it needs to,
 * then calls runScheduled to play the end of the delay. What went out is read from sent_, what was
 * reported from logs_. Each test has its own temporary folder, so the registry file on disk can be
 * checked too.
 */
#include "server/push/notifier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/file.hpp"

namespace zvt::push {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kTok(64, 'a');

// A notifier on a fake clock whose scheduled pushes wait until the test runs them.
class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/zvt-push-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The state subfolder is deliberately not created here; the first save has to make it, and the
    // permission check in the registry test relies on that.
    path_ = dir_ + "/state/push-devices.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call opens the same path_, so a second make() in a test acts as a restart that reloads
  // the file. The callbacks capture the fixture by pointer, so a notifier must not be used after
  // the fixture is gone.
  std::unique_ptr<Notifier> make(bool withSender = true) {
    Options o;
    o.now = [this] { return now_; };
    o.after = [this](std::chrono::milliseconds d, std::function<void()> fn) {
      delays_.push_back(d);
      scheduled_.push_back(std::move(fn));
    };
    o.logf = [this](const std::string& line) { logs_.push_back(line); };
    auto n = std::make_unique<Notifier>(path_, o);
    if (withSender)
      n->SetSender([this](const Request& r) -> base::Status {
        // A non-empty sendErr_ turns every send into a failure, and nothing is recorded in sent_.
        // The text is passed as an argument, so braces in it would not be read as format fields.
        if (!sendErr_.empty()) return base::Failf("{}", sendErr_);
        sent_.push_back(r);
        return base::Ok();
      });
    n->SetOnline([this](const std::string& id) { return online_.count(id) > 0; });
    return n;
  }
  void runScheduled() {
    // The list is taken out before anything runs, so a callback that schedules again would add to
    // the emptied member instead of changing the vector being iterated.
    auto list = std::move(scheduled_);
    scheduled_.clear();
    for (auto& fn : list) fn();
  }

  std::string dir_, path_;
  // The fixed start time shows up literally in expectations: 1800000000 as the "at" field in
  // seconds, and with nine more zeros, as nanoseconds, in push ids.
  Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1'800'000'000));
  std::vector<std::function<void()>> scheduled_;
  std::vector<std::chrono::milliseconds> delays_;
  std::vector<std::string> logs_;
  std::vector<Request> sent_;
  std::set<std::string> online_;
  std::string sendErr_;
};

TEST_F(PushTest, RegistryFileIsSortedPrivateAndSurvivesRestart) {
  {
    auto n = make();
    n->Register("zeta-client", kTok, true, "en", "srv1", true, false);
    n->Register("alpha-client", kTok, false, "", "", true, true);
  }
  auto text = base::read_file(path_);
  ASSERT_TRUE(text);
  // The exact text pins the format: ascending client id although zeta registered first, and
  // sandbox, locale and serverId left out when false or empty. done and approval are written even
  // when false, as zeta's approval shows.
  EXPECT_EQ(*text,
            "{\n  \"devices\": [\n    {\n      \"clientId\": \"alpha-client\",\n      \"token\": \"" + kTok +
                "\",\n      \"done\": true,\n      \"approval\": true,\n      \"at\": 1800000000\n    },\n    {\n"
                "      \"clientId\": \"zeta-client\",\n      \"token\": \"" +
                kTok +
                "\",\n      \"sandbox\": true,\n      \"locale\": \"en\",\n      \"serverId\": \"srv1\",\n"
                "      \"done\": true,\n      \"approval\": false,\n      \"at\": 1800000000\n    }\n  ]\n}");
  // The file holds device tokens, so both it and the folder created for it must be accessible to
  // the owner alone.
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = make();
  auto list = again->Devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ClientID, "alpha-client");
  EXPECT_EQ(list[1].Locale, "en");
  EXPECT_TRUE(list[1].Sandbox);

  // The empty token unregisters; so does Unregister; an over-long client id is never stored.
  again->Register("zeta-client", "", false, "", "", true, true);
  // 129 characters is one more than kMaxClientID allows.
  again->Register(std::string(129, 'c'), kTok, false, "", "", true, true);
  again->Unregister("nobody");
  ASSERT_EQ(again->Devices().size(), 1u);
  again->Unregister("alpha-client");
  EXPECT_TRUE(again->Devices().empty());
  // Removing the last device still rewrites the file, with an empty array, so a restart does not
  // bring the device back.
  EXPECT_THAT(*base::read_file(path_), HasSubstr("\"devices\": []"));
}

TEST_F(PushTest, LoadSkipsIncompleteRecordsAndToleratesDamage) {
  struct Case {
    const char* file;
    std::vector<std::string> ids;
  };
  // In the first case the record with an empty id and the one without a token are dropped. Key
  // names match regardless of case, and the later record for "a" replaces the earlier one, hence
  // the token t2. A value of the wrong type, text that is not JSON and a null list each give an
  // empty registry.
  const Case cases[] = {
      {R"({"devices":[{"clientId":"a","token":"t1"},{"clientId":"","token":"t"},{"clientId":"b"},)"
       R"({"CLIENTID":"a","Token":"t2","extra":1}]})",
       {"a"}},
      {"not json", {}},
      {R"({"devices":[{"clientId":"a","token":"t","at":"yesterday"}]})", {}},
      {R"({"devices":null})", {}},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(dir_ + "/state");
    ASSERT_TRUE(base::write_file_atomic(path_, c.file));
    auto n = make();
    std::vector<std::string> ids;
    for (const auto& d : n->Devices()) ids.push_back(d.ClientID);
    EXPECT_EQ(ids, c.ids) << c.file;
    if (!c.ids.empty()) {
      EXPECT_EQ(n->Devices()[0].Token, "t2");
    }
  }
  // Damaged input is tolerated silently; none of the cases may write a log line.
  EXPECT_TRUE(logs_.empty());
}

TEST_F(PushTest, OnlyOfflineDevicesThatWantTheKindGetAPushAfterTheDelay) {
  auto n = make();
  n->Register("doneonly", kTok, false, "ja", "s", true, false);
  n->Register("approvalonly", kTok + "b", true, "", "", false, true);
  n->Register("online", kTok, false, "", "", true, true);
  online_.insert("online");

  n->Notify({"done", "w1", "t-w1", nullptr});
  n->Notify({"approval", "w1", "a-x", nullptr});
  n->Notify({"unknown", "w1", "t-w1", nullptr});
  // Three events give two callbacks: "done" has doneonly as its offline taker, "approval" has
  // approvalonly, and no device wants the kind "unknown".
  ASSERT_EQ(scheduled_.size(), 2u);
  EXPECT_EQ(delays_[0], 5000ms);
  EXPECT_TRUE(sent_.empty());
  runScheduled();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].Kind, "done");
  EXPECT_EQ(sent_[0].Token, kTok);
  EXPECT_EQ(sent_[0].Lang, "ja");
  EXPECT_EQ(sent_[0].Server, "s");
  EXPECT_EQ(sent_[0].Window, "w1");
  EXPECT_EQ(sent_[0].Collapse, "t-w1");
  // The id is "p", the clock in nanoseconds, a dash and a running number. The number keeps ids
  // distinct when the clock has not moved, as with the second push here.
  EXPECT_EQ(sent_[0].ID, "p1800000000000000000-1");
  EXPECT_EQ(sent_[1].Kind, "approval");
  EXPECT_TRUE(sent_[1].Sandbox);
  EXPECT_EQ(sent_[1].ID, "p1800000000000000000-2");

  // Everyone online: nothing is even scheduled.
  online_ = {"doneonly", "approvalonly", "online"};
  n->Notify({"done", "w1", "t-w1", nullptr});
  EXPECT_TRUE(scheduled_.empty());

  // Coming back during the delay, or an answered question, sends nothing.
  online_.clear();
  // Two separate checks at sending time are covered. doneonly is offline when "done" is scheduled
  // but online when it fires. For "plan", approvalonly stays offline, so only StillValid returning
  // false holds the push back.
  n->Notify({"done", "w1", "t-w1", nullptr});
  online_ = {"doneonly", "online"};
  n->Notify({"plan", "w1", "a-p", [] { return false; }});
  runScheduled();
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(PushTest, SeventhPushWithinAMinuteIsDroppedUntilTheOldestAges) {
  auto n = make();
  n->Register("phone-0123456789", kTok, false, "", "", true, true);
  // Sends happen at seconds 1 to 6 and fill the limit of six; the attempt at second 7 is dropped
  // and logged, with the client id cut to eight characters.
  for (int i = 0; i < 7; ++i) {
    now_ += 1s;
    n->Notify({"done", "w", "t-w", nullptr});
    runScheduled();
  }
  EXPECT_EQ(sent_.size(), 6u);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "push: 设备 phone-01 一分钟内已经推了 6 条,这条(done)不发了");
  // The clock goes from second 7 to 63, which makes the send of second 1 62 s old and frees a
  // place.
  now_ += 56s;  // the first send is now more than 60 s old
  n->Notify({"error", "w", "t-w", nullptr});
  runScheduled();
  EXPECT_EQ(sent_.size(), 7u);
}

TEST_F(PushTest, RelayAnswers) {
  auto n = make();
  n->Register("phone-abcdefgh-1", kTok, false, "", "", true, true);
  n->Register("phone-other", kTok, false, "", "", true, true);
  n->Notify({"done", "w", "t-w", nullptr});
  runScheduled();
  // Devices are served in ascending client id, so sent_[0] belongs to phone-abcdefgh-1 and
  // sent_[1] to phone-other.
  ASSERT_EQ(sent_.size(), 2u);

  n->Result(sent_[1].ID, "ok", "");
  n->Result("p-unknown", "gone", "BadDeviceToken");  // not pending: nothing changes
  EXPECT_EQ(n->Devices().size(), 2u);
  // The answer carries only the push id; the notifier has to remember which client it was sent to
  // in order to drop that registration, in memory and in the file.
  n->Result(sent_[0].ID, "gone", "BadDeviceToken");
  ASSERT_EQ(n->Devices().size(), 1u);
  EXPECT_EQ(n->Devices()[0].ClientID, "phone-other");
  EXPECT_THAT(*base::read_file(path_), ::testing::Not(HasSubstr("phone-abcdefgh-1")));
  // Neither of these answers needs a push still waiting for one: sent_[1] was already answered
  // with "ok", and "p-x" was never sent, yet both are logged and "off" takes effect.
  n->Result(sent_[1].ID, "throttled", "429");
  n->Result("p-x", "off", "");
  EXPECT_THAT(logs_, ElementsAre("push: 设备 phone-ab 的令牌失效了(BadDeviceToken),删掉它的登记;手机下次连上来会重新登记",
                                 "push: 没发成(throttled 429)", "push: 中转没启用推送,10m0s 内不再试"));

  // "off" pauses every device for ten minutes.
  n->Notify({"done", "w", "t-w", nullptr});
  runScheduled();
  EXPECT_EQ(sent_.size(), 2u);
  // Exactly ten minutes later the pause is over, so the end of the interval is not part of it. One
  // push goes out because only phone-other is still registered.
  now_ += 10min;
  n->Notify({"done", "w", "t-w", nullptr});
  runScheduled();
  EXPECT_EQ(sent_.size(), 3u);
}

TEST_F(PushTest, StaleDevicesAreRemovedAndSenderFailuresDropThePush) {
  auto n = make();
  n->Register("aged-phone-1", kTok, false, "", "", true, true);
  // 31 days puts the first phone past the 30-day limit, while the second registers at the new
  // time. The removal happens during the push, not on a timer of its own.
  now_ += std::chrono::hours(24 * 31);
  n->Register("fresh-phone-1", kTok, false, "", "", true, true);
  sendErr_ = "中转未连接";
  // Only the fresh phone reaches the failing sender, which gives one failure line; the push is
  // given up, not retried.
  n->Notify({"quota", "w", "q-w", nullptr});
  runScheduled();
  EXPECT_THAT(logs_, ElementsAre("push: 设备 aged-pho 已经 30 天没连上来了,不再给它推,登记清掉",
                                 "push: quota 没交出去(中转未连接),放弃这一条"));
  ASSERT_EQ(n->Devices().size(), 1u);
  EXPECT_EQ(n->Devices()[0].ClientID, "fresh-phone-1");
  // Log lines may name a device by its shortened id but must never contain its token.
  for (const auto& l : logs_) EXPECT_THAT(l, ::testing::Not(HasSubstr(kTok)));
}

TEST_F(PushTest, WithoutSenderPushesAreScheduledButNothingIsSent) {
  auto n = make(false);
  n->Register("phone", kTok, false, "", "", true, true);
  n->Notify({"done", "w", "t-w", nullptr});
  // The missing sender matters only when the callback runs, and then the push ends without a log
  // line.
  ASSERT_EQ(scheduled_.size(), 1u);
  runScheduled();
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(logs_.empty());
}

TEST_F(PushTest, RegistryFileFailuresAreLoggedAndMemoryStaysValid) {
  std::filesystem::create_directories(dir_ + "/state");
  // A folder where the file should be: the rename fails, the registry in memory is kept.
  std::filesystem::create_directories(path_ + "/blocker");
  // Opening a path that is a folder logs nothing; the single line expected below comes from the
  // failed save in Register.
  auto n = make();
  n->Register("phone", kTok, false, "", "", true, true);
  EXPECT_EQ(n->Devices().size(), 1u);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_THAT(logs_[0], HasSubstr("push: 存不了登记:"));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));

  // Without a path nothing is written at all.
  Notifier mem("", Options{.now = {}, .after = {}, .logf = [this](const std::string& l) { logs_.push_back(l); }});
  // The empty clock and scheduler fall back to the defaults, and the log count staying at 1 shows
  // that no save was attempted.
  mem.Register("phone", kTok, false, "", "", true, true);
  EXPECT_EQ(mem.Devices().size(), 1u);
  EXPECT_EQ(logs_.size(), 1u);
}

}  // namespace
}  // namespace zvt::push
