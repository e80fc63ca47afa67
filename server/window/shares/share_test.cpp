#include "server/window/shares/share.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

// Shares on a fake clock whose timers fire when the test says so.
class ShareTest : public ::testing::Test {
 protected:
  struct FakeTimer {
    Clock::duration d;
    std::function<void()> fn;
    std::shared_ptr<bool> stopped;
  };

  void SetUp() override {
    char tmpl[] = "/tmp/zvt-share-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    store_ = dir_ + "/windows.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Shares> make(bool relay = true) {
    Shares::Options o;
    o.now = [this] { return now_; };
    o.after = [this](Clock::duration d, std::function<void()> fn) -> std::function<void()> {
      auto stopped = std::make_shared<bool>(false);
      timers_.push_back({d, std::move(fn), stopped});
      return [stopped] { *stopped = true; };
    };
    o.logf = [this](const std::string& l) { logs_.push_back(l); };
    auto s = std::make_unique<Shares>([this](const protocol::Outbound& f) { broadcasts_.push_back(f); }, o);
    s->restoreShares(store_);
    if (relay)
      s->SetShareTransport(
          [this](const std::string& id, int64_t ttl) -> base::Status {
            if (relayDown_) return base::Failf("中转未连接");
            sent_.emplace_back(id, ttl);
            return base::Ok();
          },
          [this](const std::string& id) -> base::Status {
            unsent_.push_back(id);
            return base::Ok();
          });
    return s;
  }
  Shares::Reply reply() {
    return [this](const protocol::Outbound& f) { replies_.push_back(f); };
  }
  // Fires every live timer whose delay has passed since the start.
  void fireTimers() {
    auto list = timers_;
    for (auto& t : list)
      if (!*t.stopped) {
        *t.stopped = true;
        t.fn();
      }
  }
  std::string file() {
    auto t = base::read_file(dir_ + "/shares.json");
    return t ? *t : "<none>";
  }

  std::string dir_, store_;
  Clock::time_point now_ = Clock::time_point(1'800'000'000s);
  std::vector<FakeTimer> timers_;
  std::vector<protocol::Outbound> broadcasts_, replies_;
  std::vector<std::pair<std::string, int64_t>> sent_;
  std::vector<std::string> unsent_, logs_;
  bool relayDown_ = false;
};

TEST_F(ShareTest, RequestsThatCannotBeSharedAnswerWithTheirReason) {
  struct Case {
    int64_t port;
    bool relay;
    const char* message;
  };
  const Case cases[] = {
      {0, true, "本机网页界面未启用 —— 用 npm/curl 安装的 zvt up 自带;手动跑 daemon 需加 -web <web/dist 目录>"},
      {70000, true, "端口号不合法(1–65535)"},
      {-1, true, "端口号不合法(1–65535)"},
      {8080, false, "外网访问需要通过中转连接(当前是局域网直连)"},
      {7281, true, "这是 zvt 自己在用的端口,不能分享"},
  };
  for (const auto& c : cases) {
    replies_.clear();
    auto s = make(c.relay);
    s->SetOwnPorts({7281, 7282});
    s->SharePort(reply(), "r1", c.port, 0, "");
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(replies_[0].type, "shareError");
    EXPECT_EQ(replies_[0].reqId, "r1");
    EXPECT_EQ(replies_[0].message, c.message);
    EXPECT_TRUE(replies_[0].MsgKey.empty());
  }
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(broadcasts_.empty());
  EXPECT_EQ(file(), "<none>");

  // The relay refuses: the share is gone again and nobody else hears of it.
  auto s = make();
  relayDown_ = true;
  replies_.clear();
  s->SharePort(reply(), "r2", 8080, 0, "");
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].message, "中转暂时连不上,稍后再试");
  EXPECT_TRUE(s->snapshot().empty());
  EXPECT_TRUE(broadcasts_.empty());
}

TEST_F(ShareTest, TheWebPageIsSharedOnlyThroughItsOwnShare) {
  // The server serves its web page on its own port: that port goes out as the web share,
  // and it alone of the server's ports.
  auto s = make();
  s->SetOwnPorts({7280, 7290});
  s->SetWebSharePort(7280);
  for (int64_t port : {int64_t{0}, int64_t{7280}}) {
    replies_.clear();
    s->SharePort(reply(), "r", port, 60, "");
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(replies_[0].type, "shareState") << port;
  }
  replies_.clear();
  s->SharePort(reply(), "r", 7290, 60, "");
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].type, "shareError");
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(ShareTest, LifetimesAreClampedToADay) {
  auto s = make();
  s->SetWebSharePort(7280);
  const std::pair<int64_t, int64_t> cases[] = {{0, 86400}, {-5, 86400}, {100000, 86400}, {60, 60}, {86400, 86400}};
  for (const auto& [ttl, want] : cases) {
    sent_.clear();
    s->SharePort(reply(), "", 0, ttl, "");
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].second, want) << ttl;
    EXPECT_EQ(timers_.back().d, std::chrono::seconds(want));
  }
  for (const auto& info : s->snapshot()) EXPECT_EQ(info.port, 7280);
  EXPECT_TRUE(replies_.empty());  // no request id: only the broadcasts
  EXPECT_EQ(broadcasts_.size(), 5u);
}

TEST_F(ShareTest, ANewShareIsAnsweredBroadcastStoredAndExpires) {
  auto s = make();
  s->SharePort(reply(), "r1", 3000, 60, "w1");
  ASSERT_EQ(sent_.size(), 1u);
  const std::string id = sent_[0].first;
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].type, "shareState");
  EXPECT_EQ(replies_[0].reqId, "r1");
  ASSERT_EQ(replies_[0].shares.size(), 1u);
  EXPECT_EQ(replies_[0].shares[0], (protocol::ShareInfo{id, 3000, "", 1'800'000'060, "w1"}));
  ASSERT_EQ(broadcasts_.size(), 1u);
  EXPECT_EQ(broadcasts_[0].reqId, "");

  // The same window and port get the same share; without a window each request is new.
  s->SharePort(reply(), "r2", 3000, 600, "w1");
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(replies_.back().shares.size(), 1u);
  EXPECT_EQ(replies_.back().shares[0].expireAt, 1'800'000'060);
  s->SharePort(reply(), "", 3000, 600, "w1");
  EXPECT_EQ(replies_.size(), 2u);  // no request id: no answer at all
  s->SharePort(reply(), "", 3000, 600, "");
  s->SharePort(reply(), "", 3000, 600, "");
  EXPECT_EQ(sent_.size(), 3u);

  EXPECT_EQ(s->ShareLocalPort(id).port, "3000");
  EXPECT_EQ(s->ShareLocalPort(id).scopeWin, "w1");
  EXPECT_FALSE(s->ShareLocalPort("nope").found);

  s->OnShareOpened(id, "https://x.example/s/" + id);
  EXPECT_EQ(broadcasts_.back().shares[0].url, "https://x.example/s/" + id);
  EXPECT_THAT(file(), HasSubstr("\"url\": \"https://x.example/s/" + id + "\""));
  struct stat st{};
  ASSERT_EQ(stat((dir_ + "/shares.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const size_t before = broadcasts_.size();
  s->OnShareOpened("unknown", "https://y");
  EXPECT_EQ(broadcasts_.size(), before);

  // Its timer ends it: withdrawn from the relay and gone from every list and the file.
  timers_[0].fn();
  EXPECT_EQ(unsent_, std::vector<std::string>{id});
  EXPECT_EQ(broadcasts_.back().shares.size(), 2u);
  EXPECT_THAT(file(), ::testing::Not(HasSubstr(id)));
  timers_[0].fn();  // a late timer finds nothing
  EXPECT_EQ(unsent_.size(), 1u);
}

TEST_F(ShareTest, UnshareAndRelayFailures) {
  auto s = make();
  s->SharePort(reply(), "", 3000, 0, "");
  const std::string id = sent_[0].first;
  replies_.clear();
  broadcasts_.clear();
  s->Unshare(reply(), "r9", id);
  EXPECT_EQ(unsent_, std::vector<std::string>{id});
  ASSERT_EQ(broadcasts_.size(), 1u);
  EXPECT_TRUE(broadcasts_[0].shares.empty());
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].reqId, "r9");
  EXPECT_TRUE(*timers_[0].stopped);
  EXPECT_EQ(file(), "[]");

  s->Unshare(reply(), "", "unknown");
  EXPECT_EQ(unsent_.size(), 1u);

  // A failure report drops the share; an unknown id still tells everyone.
  broadcasts_.clear();
  s->OnShareFailed("unknown", "域名未配置");
  ASSERT_EQ(broadcasts_.size(), 2u);
  EXPECT_EQ(broadcasts_[0].type, "shareError");
  EXPECT_EQ(broadcasts_[0].message, "域名未配置");
  EXPECT_EQ(broadcasts_[1].type, "shareState");
}

TEST_F(ShareTest, SharesComeBackAfterARestartAndAreOfferedAgain) {
  ASSERT_TRUE(base::write_file_atomic(dir_ + "/shares.json", R"([
  {"id": "aaaaaaaaaaaaaaaa", "port": 3000, "url": "https://a", "expireAt": 1800000100, "scopeWin": "w1"},
  {"id": "bbbbbbbbbbbbbbbb", "port": 4000, "expireAt": 1799999999},
  {"id": "cccccccccccccccc", "port": 70000, "expireAt": 1800000100},
  {"id": "", "port": 5000, "expireAt": 1800000100},
  {"ID": "dddddddddddddddd", "Port": 5000, "ExpireAt": 1800000001}
])"));
  auto s = make();
  auto list = s->snapshot();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].shareId, "dddddddddddddddd");  // ordered by expiry
  EXPECT_EQ(list[1], (protocol::ShareInfo{"aaaaaaaaaaaaaaaa", 3000, "https://a", 1'800'000'100, "w1"}));
  EXPECT_TRUE(sent_.empty());  // nothing reaches the relay until its control link is up
  ASSERT_EQ(timers_.size(), 2u);

  now_ += 600ms;  // 0.4 s left on the first
  s->RepushShares();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0], (std::pair<std::string, int64_t>{"aaaaaaaaaaaaaaaa", 99}));
  EXPECT_EQ(sent_[1], (std::pair<std::string, int64_t>{"dddddddddddddddd", 1}));
}

TEST_F(ShareTest, ADamagedFileIsKeptUntilThereIsAShareToWrite) {
  ASSERT_TRUE(base::write_file_atomic(dir_ + "/shares.json", "{broken"));
  auto s = make();
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_THAT(logs_[0], HasSubstr("shares.json: cannot parse " + dir_ + "/shares.json ("));
  EXPECT_THAT(logs_[0], HasSubstr(") — keeping the file untouched"));
  s->SharePort(reply(), "", 3000, 0, "w");
  EXPECT_THAT(file(), HasSubstr("\"port\": 3000"));
  s->Unshare(reply(), "", sent_[0].first);
  EXPECT_THAT(file(), HasSubstr("\"port\": 3000"));  // the guard stays up: an empty list is never written

  // Without a store path nothing is written.
  store_.clear();
  auto mem = make();
  mem->SharePort(reply(), "", 3000, 0, "");
  EXPECT_EQ(mem->snapshot().size(), 1u);
}

}  // namespace
}  // namespace zvt::window
