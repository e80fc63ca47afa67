// The Manager's cloud servers against the vendor's stand-in on 127.0.0.1: verified saves, the
// one shared scan per vendor and its cache, power actions and their follow-up polls.
#include "server/window/core/cloud.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "server/window/core/manager.hpp"
#include "testing/tcfake/tc_fake.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using protocol::CloudScan;

constexpr const char* kKeyId = "AKID0123456789ABCDEF";
constexpr const char* kSecret = "stand-in-secret";

// Pairs the fields a request must match with the replies for it. The fake hands replies out in
// order and repeats the last one, so a single RUNNING can answer four polls.
json::object rule(json::object match, std::vector<json::object> replies) {
  json::array r;
  for (auto& x : replies) r.push_back(std::move(x));
  match["replies"] = std::move(r);
  return match;
}
// The body is itself JSON text inside the rule, wrapped in the Response object that Tencent
// Cloud's API puts around its answers.
json::object reply(const json::value& response, int delayMs = 0) {
  json::object r{{"body", json::serialize(json::object{{"Response", response}})}};
  if (delayMs > 0) r["delay_ms"] = delayMs;
  return r;
}
// The vendor reports failures inside Response.Error, so an error is scripted as an ordinary reply.
json::object vendorError(std::string_view code) {
  return reply(json::object{{"Error", json::object{{"Code", code}, {"Message", "no"}}}});
}
// The fake fills in the braces from the request, so one rule serves all regions: cvm in ap-b
// yields ins-cvm-ap-b. One server per listing keeps the expected totals easy to count.
json::object instances(const std::string& state, int delayMs = 0) {
  return reply(json::object{{"TotalCount", 1},
                            {"InstanceSet", json::array{json::object{{"InstanceId", "ins-{service}-{region}"},
                                                                     {"InstanceState", state}}}}},
               delayMs);
}
// Both products in three regions; each listing takes `delayMs`.
std::vector<json::object> scanRules(int delayMs) {
  // Three regions for two products make six listings of one server each, which is where the sixes
  // in the tests come from. The region listing has no delay, so key checks stay quick even when
  // scans are slow.
  json::array regions;
  for (const char* r : {"ap-a", "ap-b", "ap-c"}) regions.push_back(json::object{{"Region", r}, {"RegionName", r}});
  return {rule({{"action", "DescribeRegions"}}, {reply(json::object{{"RegionSet", regions}})}),
          rule({{"action", "DescribeInstances"}}, {instances("RUNNING", delayMs)})};
}

// The scans a callback received, in order.
struct Frames {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CloudScan> got;
  std::vector<std::string> errors;

  // The callback holds a plain pointer to this object, so it must outlive the scan or follow that
  // uses it. A failed scan adds to both errors and got.
  CloudScanFn fn() {
    return [this](const CloudScan& s, const cloud::Error* e) {
      std::lock_guard l(mu);
      if (e != nullptr) errors.push_back(e->text());
      got.push_back(s);
      cv.notify_all();
    };
  }
  // The predicate runs with mu held, so it must look at the vector it is given and not call
  // snapshot, which would lock mu again.
  bool waitFor(const std::function<bool(const std::vector<CloudScan>&)>& done, std::chrono::seconds limit = 20s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return done(got); });
  }
  bool waitFinished() {
    return waitFor([](const auto& g) { return !g.empty() && g.back().finished; });
  }
  // A copy, since callbacks may still append from another thread while the test looks at it.
  std::vector<CloudScan> snapshot() {
    std::lock_guard l(mu);
    return got;
  }
};

// An absent id gives an empty string, so a comparison with a state name also proves that the
// server is listed.
std::string stateOf(const CloudScan& s, const std::string& id) {
  for (const auto& srv : s.servers)
    if (srv.id == id) return srv.state;
  return "";
}

// The fake server is shared by the suite, while the folder, the credentials and the Manager are
// new for each test. A test calls start, usually save, and then sets its own rules, because save
// installs rules of its own.
class Cloud : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = testing::TcFake::Start(kKeyId, kSecret);
    ASSERT_TRUE(f) << f.error().message();
    // Ownership passes to the raw static pointer, and TearDownTestSuite deletes it.
    fake_ = f->release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    // A writable array and not a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/zvt-cloudmgr-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ + "/state");
  }
  void TearDown() override {
    // The Manager goes before its folder is removed, so it does not lose its files while still
    // alive.
    m_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Manager& start() {
    ManagerOptions o;
    o.cloudCredentials = creds_;
    // A short period keeps follows quick: four polls fall at about 20, 100, 180 and 260 ms plus
    // the calls themselves.
    o.cloudFollowEvery = 80ms;
    m_ = NewManager(nullptr, "", root_, root_ + "/state/windows.json", base::Context::Background(), o);
    // Set before any cloud call, so that no request leaves the machine.
    SetCloudEndpoint(*m_, fake_->url());
    return *m_;
  }
  // The request log starts afresh with new rules, and the tests rely on this when they count calls
  // after it.
  void rules(std::vector<json::object> rs) {
    json::array a;
    for (auto& r : rs) a.push_back(std::move(r));
    ASSERT_TRUE(fake_->SetRules(json::serialize(a)));
  }
  // An empty action returns the whole log, in the order the requests were made.
  std::vector<json::object> calls(std::string_view action = "") {
    std::vector<json::object> out;
    auto l = fake_->Log();
    EXPECT_TRUE(l);
    if (!l) return out;
    json::value all = json::parse(*l);
    for (auto& r : all.as_object().at("requests").as_array())
      if (action.empty() || r.as_object().at("action").as_string() == action) out.push_back(r.as_object());
    return out;
  }
  void save() {
    rules(scanRules(0));
    auto r = CloudVerifyAndSave(*m_, base::Context::Background(), "tencent", kKeyId, kSecret);
    ASSERT_TRUE(r) << r.error().text();
  }

  static testing::TcFake* fake_;
  std::string root_;
  // Shared with the Manager so that a test can look directly at which secrets were stored.
  std::shared_ptr<security::MemoryCredentials> creds_ = std::make_shared<security::MemoryCredentials>();
  std::unique_ptr<Manager> m_;
};
testing::TcFake* Cloud::fake_ = nullptr;

TEST_F(Cloud, SaveIsCheckedWithTheVendorFirst) {
  Manager& m = start();
  rules(scanRules(0));
  // Spaces and a newline around the pair imitate a careless paste; the stored and signed values
  // must be without them.
  auto r = CloudVerifyAndSave(m, base::Context::Background(), "tencent", std::string("  ") + kKeyId + "  ",
                              std::string(kSecret) + "\n");
  ASSERT_TRUE(r) << r.error().text();
  auto sent = calls();
  // Lighthouse accepted the pair, so the second product is not asked.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("action").as_string(), "DescribeRegions");
  EXPECT_EQ(sent[0].at("service").as_string(), "lighthouse");
  EXPECT_TRUE(sent[0].at("verified").as_bool()) << "signed with the trimmed pair";
  auto f = CloudAccountsFrame(m, "r1");
  EXPECT_EQ(f.type, "cloudAccounts");
  ASSERT_EQ(f.cloudAccounts->size(), 1u);
  EXPECT_EQ((*f.cloudAccounts)[0].keyId, "AKID0123…CDEF");
  auto text = base::read_file(root_ + "/state/cloud.json");
  ASSERT_TRUE(text);
  // The secret must be in the credential store and nowhere in the JSON file.
  EXPECT_EQ(text->find(kSecret), std::string::npos);
  EXPECT_EQ(creds_->get("tencent")->value().password, kSecret);
}

TEST_F(Cloud, SaveRefusals) {
  struct Case {
    std::string name, vendor, keyId;
    std::optional<json::object> lighthouse, cvm;
    // Distinguishes refusals made locally, identified by a message key, from those carrying the
    // vendor's error code. With both empty, the case expects a successful save.
    std::string wantKey;  // empty: saved
    std::string wantCode;
  } cases[] = {
      {"space inside", "tencent", "AKID 123", {}, {}, "密钥中间有空格或换行:重新复制一次", ""},
      {"other vendor", "aws", kKeyId, {}, {}, "还不支持这家云", ""},
      {"wrong secret", "tencent", kKeyId, vendorError("AuthFailure.SignatureFailure"), {}, "", "AuthFailure.SignatureFailure"},
      {"no lighthouse right, cvm fine", "tencent", kKeyId, vendorError("UnauthorizedOperation"), {}, "", ""},
      {"no right for either", "tencent", kKeyId, vendorError("UnauthorizedOperation"),
       vendorError("UnauthorizedOperation.CamNoAuth"), "", "UnauthorizedOperation"},
      {"no right, then the network", "tencent", kKeyId, vendorError("UnauthorizedOperation"),
       vendorError("InternalError"), "", "InternalError"},
  };
  Manager& m = start();
  for (const auto& c : cases) {
    std::vector<json::object> rs;
    if (c.lighthouse) rs.push_back(rule({{"action", "DescribeRegions"}, {"service", "lighthouse"}}, {*c.lighthouse}));
    if (c.cvm) rs.push_back(rule({{"action", "DescribeRegions"}, {"service", "cvm"}}, {*c.cvm}));
    // The fake uses the first rule that matches, so this general one answers whatever the case did
    // not script. In the wrong secret case it would accept cvm, so the refusal shows that the
    // first error was final.
    rs.push_back(rule({{"action", "DescribeRegions"}}, {reply(json::object{{"RegionSet", json::array{}}})}));
    rules(rs);
    auto r = CloudVerifyAndSave(m, base::Context::Background(), c.vendor, c.keyId, kSecret);
    const bool saved = c.wantKey.empty() && c.wantCode.empty();
    EXPECT_EQ(static_cast<bool>(r), saved) << c.name;
    if (!r && !c.wantKey.empty()) {
      ASSERT_NE(r.error().err(), nullptr) << c.name;
      EXPECT_EQ(r.error().err()->Key, c.wantKey) << c.name;
    }
    if (!r && !c.wantCode.empty()) {
      ASSERT_NE(r.error().api(), nullptr) << c.name;
      EXPECT_EQ(r.error().api()->Code, c.wantCode) << c.name;
    }
    if (!c.wantKey.empty()) {
      EXPECT_TRUE(calls().empty()) << c.name << ": refused before any call";
    }
    EXPECT_EQ(CloudAccountsFrame(m, "").cloudAccounts->size(), saved ? 1u : 0u) << c.name;
    // Removes the account a successful case left, so the next case's account count starts from
    // zero.
    CloudDelete(m, "tencent");
  }
}

TEST_F(Cloud, NoAccountAndDelete) {
  Manager& m = start();
  Frames fr;
  // With no account the error is returned directly, before any job is created.
  auto r = CloudServers(m, "tencent", false, fr.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(cloud::Localize("zh", r.error()), "还没有填云密钥");
  EXPECT_EQ(cloud::Localize("en", r.error()), "No cloud API key has been added yet");
  save();
  EXPECT_TRUE(CloudDelete(m, "tencent"));
  EXPECT_TRUE(CloudAccountsFrame(m, "").cloudAccounts->empty());
  EXPECT_EQ(creds_->size(), 0u);
  EXPECT_FALSE(CloudServers(m, "tencent", false, fr.fn()));
  // A second delete finds nothing to remove and says so.
  EXPECT_FALSE(CloudDelete(m, "tencent"));
}

TEST_F(Cloud, OneSharedScanThenTheCache) {
  Manager& m = start();
  save();
  // Slow listings keep the scan running long enough for the second client to join it.
  rules(scanRules(300));
  Frames a, b;
  ASSERT_TRUE(CloudServers(m, "tencent", false, a.fn()));
  // Waiting for a first progress ensures that there is something to replay to b when it joins.
  ASSERT_TRUE(a.waitFor([](const auto& g) { return !g.empty(); }));
  // A second client meanwhile (even asking for a refresh) joins: the latest progress, then the same frames.
  ASSERT_TRUE(CloudServers(m, "tencent", true, b.fn()));
  ASSERT_TRUE(a.waitFinished());
  ASSERT_TRUE(b.waitFinished());
  auto ga = a.snapshot(), gb = b.snapshot();
  ASSERT_FALSE(gb.empty());
  EXPECT_FALSE(gb[0].finished);
  // The mailbox may skip progress, so the number of frames is not fixed. What must hold is that
  // b's frames equal the tail of a's from b's first one on.
  auto firstOfB = std::find(ga.begin(), ga.end(), gb[0]);
  ASSERT_NE(firstOfB, ga.end()) << "b starts with a progress a saw";
  EXPECT_EQ(std::vector<CloudScan>(firstOfB, ga.end()), gb);
  for (size_t i = 1; i < ga.size(); ++i) EXPECT_GE(ga[i].done, ga[i - 1].done);
  const CloudScan& last = ga.back();
  EXPECT_EQ(last.done, 6);
  EXPECT_EQ(last.total, 6);
  EXPECT_GT(last.at, 0);
  EXPECT_EQ(last.servers.size(), 6u);
  auto listed = calls("DescribeInstances");
  EXPECT_EQ(listed.size(), 6u) << "each region asked once";

  // Again: the cached scan at once, no vendor call.
  rules(scanRules(0));
  Frames c;
  ASSERT_TRUE(CloudServers(m, "tencent", false, c.fn()));
  // Read without waiting, because a cached answer is delivered before CloudServers returns.
  ASSERT_EQ(c.snapshot().size(), 1u);
  EXPECT_EQ(c.snapshot()[0], last);
  EXPECT_TRUE(calls().empty());
  // With refresh: a new scan.
  Frames d;
  ASSERT_TRUE(CloudServers(m, "tencent", true, d.fn()));
  ASSERT_TRUE(d.waitFinished());
  EXPECT_EQ(calls("DescribeInstances").size(), 6u);
}

TEST_F(Cloud, AScanUnderAReplacedKeyIsNotKept) {
  Manager& m = start();
  save();
  // Only the server listings are slow. The new key's check uses the region listing, so it finishes
  // while the old scan is still running.
  rules(scanRules(400));
  Frames a;
  ASSERT_TRUE(CloudServers(m, "tencent", false, a.fn()));
  ASSERT_TRUE(a.waitFor([](const auto& g) { return !g.empty(); }));
  // A new key while the old one's scan runs (its own check is answered at once).
  auto r = CloudVerifyAndSave(m, base::Context::Background(), "tencent", "AKIDNEW0123456789ABC", "other");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(a.waitFinished()) << "the old scan's frames still arrive";
  rules(scanRules(0));
  Frames b;
  ASSERT_TRUE(CloudServers(m, "tencent", false, b.fn()));
  ASSERT_TRUE(b.waitFinished());
  // Six new listings show that the old key's result was not cached; a cached answer would have
  // made none.
  EXPECT_EQ(calls("DescribeInstances").size(), 6u) << "the next list scans again";
}

TEST_F(Cloud, StopIsFollowedToStopped) {
  Manager& m = start();
  save();
  Frames scan;
  ASSERT_TRUE(CloudServers(m, "tencent", false, scan.fn()));
  // The follow needs a cached list to put its rows into; with none and no scan running it would
  // end at its first poll.
  ASSERT_TRUE(scan.waitFinished());

  rules({rule({{"action", "StopInstances"}}, {reply(json::object{})}),
         rule({{"action", "DescribeInstances"}},
              {instances("RUNNING"), instances("STOPPING"), instances("STOPPING"), instances("STOPPED")})});
  Frames pushes;
  const std::string id = "ins-cvm-ap-b";
  auto r = CloudPower(m, base::Context::Background(), "tencent", "cvm", "ap-b", id, "stop", pushes.fn());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(pushes.waitFor([&](const auto& g) { return !g.empty() && stateOf(g.back(), id) == "STOPPED"; }));
  std::this_thread::sleep_for(400ms);  // several poll periods: the follow has ended
  auto got = pushes.snapshot();
  std::vector<std::string> states;
  for (const auto& s : got) states.push_back(stateOf(s, id));
  // Four polls give three pushes, because the second STOPPING changes nothing.
  EXPECT_EQ(states, (std::vector<std::string>{"RUNNING", "STOPPING", "STOPPED"}));
  EXPECT_EQ(got.back().servers.size(), 6u) << "the whole list, that region replaced";
  EXPECT_EQ(calls("DescribeInstances").size(), 4u) << "no call after STOPPED";
  EXPECT_EQ(calls("StopInstances").size(), 1u);

  // The cache now holds the follower's listing.
  Frames cached;
  ASSERT_TRUE(CloudServers(m, "tencent", false, cached.fn()));
  // Reading the cache checks that the pushed list was also stored, without another scan.
  EXPECT_EQ(stateOf(cached.snapshot().at(0), id), "STOPPED");
}

TEST_F(Cloud, RebootEndsAfterFourPollsOrAtTheNextRunning) {
  Manager& m = start();
  save();
  Frames scan;
  ASSERT_TRUE(CloudServers(m, "tencent", false, scan.fn()));
  ASSERT_TRUE(scan.waitFinished());
  // The lone RUNNING repeats, so the state never leaves the target: the follow gives up at the
  // fourth poll, having pushed once. In the other case the state changes at each of three polls,
  // giving three pushes.
  struct Case {
    std::vector<std::string> listed;
    size_t wantPolls, wantPushes;
  } cases[] = {
      {{"RUNNING"}, 4, 1},
      {{"RUNNING", "REBOOTING", "RUNNING"}, 3, 3},
  };
  for (const auto& c : cases) {
    std::vector<json::object> listing;
    for (const auto& s : c.listed) listing.push_back(instances(s));
    rules({rule({{"action", "RebootInstances"}}, {reply(json::object{})}),
           rule({{"action", "DescribeInstances"}}, listing)});
    Frames pushes;
    ASSERT_TRUE(CloudPower(m, base::Context::Background(), "tencent", "lighthouse", "ap-a", "ins-lighthouse-ap-a",
                           "reboot", pushes.fn()));
    // Ten poll periods: enough for 25 cycles to be far from done, and the follow to have ended.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(calls("DescribeInstances").size(), c.wantPolls) << c.listed.size();
    EXPECT_EQ(pushes.snapshot().size(), c.wantPushes) << c.listed.size();
  }
}

// A listing error is neither pushed nor treated as the end, so the follow runs through all its
// rounds. With these settings that takes about 20 + 24 × 80 = 1940 ms plus the calls.
TEST_F(Cloud, AFollowWhoseListingsFailEndsAfterItsCyclesSilently) {
  Manager& m = start();
  save();
  Frames scan;
  ASSERT_TRUE(CloudServers(m, "tencent", false, scan.fn()));
  ASSERT_TRUE(scan.waitFinished());
  rules({rule({{"action", "StartInstances"}}, {reply(json::object{})}),
         rule({{"action", "DescribeInstances"}}, {vendorError("InternalError")})});
  Frames pushes;
  ASSERT_TRUE(CloudPower(m, base::Context::Background(), "tencent", "cvm", "ap-a", "ins-cvm-ap-a", "start", pushes.fn()));
  // 25 cycles of 80 ms; then no more calls.
  for (int i = 0; i < 200 && calls("DescribeInstances").size() < 25; ++i) std::this_thread::sleep_for(50ms);
  // Five more periods, so a follow that failed to stop would show up as a 26th call.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(calls("DescribeInstances").size(), 25u);
  EXPECT_TRUE(pushes.snapshot().empty());
}

TEST_F(Cloud, AScanKeepsARegionAFollowerRefreshedMeanwhile) {
  Manager& m = start();
  save();
  Frames first;
  ASSERT_TRUE(CloudServers(m, "tencent", false, first.fn()));
  ASSERT_TRUE(first.waitFinished());

  // The scan's listing of cvm/ap-b is slow and reads RUNNING; the follower's, after it, STOPPED.
  auto rs = scanRules(0);
  // Placed ahead of the general rules so that it matches first. Its replies are used in order: the
  // scan's request must take the slow RUNNING and the follower's the STOPPED.
  rs.insert(rs.begin(), rule({{"action", "DescribeInstances"}, {"service", "cvm"}, {"region", "ap-b"}},
                             {instances("RUNNING", 800), instances("STOPPED")}));
  rs.insert(rs.begin(), rule({{"action", "StopInstances"}}, {reply(json::object{})}));
  rules(rs);
  Frames again;
  ASSERT_TRUE(CloudServers(m, "tencent", true, again.fn()));
  auto slowAsked = [&] {
    for (const auto& c : calls("DescribeInstances"))
      if (c.at("service").as_string() == "cvm" && c.at("region").as_string() == "ap-b") return true;
    return false;
  };
  for (int i = 0; i < 200 && !slowAsked(); ++i) std::this_thread::sleep_for(10ms);
  // The action may start only now. If the follower asked first, it would receive the reply meant
  // for the scan and the two states would be swapped.
  ASSERT_TRUE(slowAsked());
  Frames pushes;
  const std::string id = "ins-cvm-ap-b";
  ASSERT_TRUE(CloudPower(m, base::Context::Background(), "tencent", "cvm", "ap-b", id, "stop", pushes.fn()));
  // The follower's first poll comes after about 20 ms, well inside the 800 ms the scan still
  // waits, so its mark is later than the scan's start.
  ASSERT_TRUE(pushes.waitFor([&](const auto& g) { return !g.empty() && stateOf(g.back(), id) == "STOPPED"; }));
  ASSERT_TRUE(again.waitFinished());
  EXPECT_EQ(stateOf(again.snapshot().back(), id), "STOPPED") << "the follower's listing is newer than the scan's";
  EXPECT_EQ(again.snapshot().back().servers.size(), 6u);
  // The next scan started after the mark: it keeps its own data.
  rules(scanRules(0));
  Frames third;
  ASSERT_TRUE(CloudServers(m, "tencent", true, third.fn()));
  ASSERT_TRUE(third.waitFinished());
  // Proves that the mark does not outlive its purpose: a region refreshed before a scan began is
  // taken from that scan.
  EXPECT_EQ(stateOf(third.snapshot().back(), id), "RUNNING");
}

TEST_F(Cloud, ALegacySecretMovesOutOfTheFileAtStart) {
  // Written before start, because the secret is moved while the Manager is being created. The
  // account is never saved here, so the later scan works only if the move succeeded.
  std::ofstream(root_ + "/state/cloud.json")
      << R"({"accounts":{"tencent":{"secretId":")" << kKeyId << R"(","secretKey":")" << kSecret << R"(","addedAt":9}}})";
  Manager& m = start();
  auto text = base::read_file(root_ + "/state/cloud.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("secretKey"), std::string::npos);
  EXPECT_EQ(creds_->get("tencent")->value().password, kSecret);
  rules(scanRules(0));
  Frames fr;
  ASSERT_TRUE(CloudServers(m, "tencent", false, fr.fn()));
  ASSERT_TRUE(fr.waitFinished());
  // A valid signature on each call shows that the moved secret is still intact.
  for (const auto& c : calls()) EXPECT_TRUE(c.at("verified").as_bool());
}

TEST(CloudSwapRegion, KeepsOtherRegionsAndSortsById) {
  auto srv = [](std::string id, std::string product, std::string region, std::string state = "") {
    protocol::CloudServer s;
    s.vendor = "tencent";
    s.id = std::move(id);
    s.product = std::move(product);
    s.region = std::move(region);
    s.state = std::move(state);
    return s;
  };
  // The old "a" leaves with cvm/r2, while "b" stays because its product differs although its
  // region is the same. The fresh "d" and "a" arrive out of order and are sorted in.
  auto got = cloudSwapRegion({srv("c", "cvm", "r1"), srv("a", "cvm", "r2", "old"), srv("b", "lighthouse", "r2")},
                             "cvm", "r2", {srv("d", "cvm", "r2"), srv("a", "cvm", "r2", "new")});
  std::vector<std::string> order;
  // Joining id and state shows which "a" survived: "anew" is the fresh one, "aold" would be the
  // replaced one.
  for (const auto& s : got) order.push_back(s.id + s.state);
  EXPECT_EQ(order, (std::vector<std::string>{"anew", "b", "c", "d"}));
}

}  // namespace
}  // namespace zvt::window
