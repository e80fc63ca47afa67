// The cloud rows driven through sessions as the desktop app's page sends them, against the
// vendor's stand-in on 127.0.0.1: the refusal elsewhere, errors in the client's language, the
// save, list and power frames.
#include "server/session/rows_cloud.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "server/protocol/codec.hpp"
#include "server/session/manager_host.hpp"
#include "server/session/session.hpp"
#include "server/window/core/cloud.hpp"
#include "testing/fakeconn/queue_conn.hpp"
#include "testing/tcfake/tc_fake.hpp"

namespace zvt::session {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using protocol::Inbound;
using protocol::Outbound;

constexpr const char* kKeyId = "AKID0123456789ABCDEF";
constexpr const char* kSecret = "stand-in-secret";

protocol::CloudRequest keyPair(std::string id, std::string secret) {
  protocol::CloudRequest r;
  r.secretId = std::move(id);
  r.secretKey = std::move(secret);
  return r;
}

// A connection that came from the desktop app's own page.
class LocalConn final : public testing::QueueConn, public transport::LocalPaged {
 public:
  bool LocalPage() const override { return true; }
};

struct Client {
  std::shared_ptr<testing::QueueConn> conn;
  std::shared_ptr<Session> s;
  std::thread t;

  Client(Host& host, bool local, const std::string& locale) {
    conn = local ? std::make_shared<LocalConn>() : std::make_shared<testing::QueueConn>();
    s = New(conn, host);
    t = std::thread([this] { s->Run(base::Context::Background()); });
    Inbound loc;
    loc.type = "setLocale";
    loc.locale = locale;
    conn->push(loc);
  }
  ~Client() {
    conn->push(base::Failf("client went away"));
    t.join();
  }
  void send(const std::string& type, const std::string& reqId, protocol::CloudRequest req = {}) {
    Inbound in;
    in.type = type;
    in.reqId = reqId;
    in.cloud = std::move(req);
    conn->push(in);
  }
  std::vector<Outbound> frames(const std::string& reqId, size_t n) {
    return conn->waitFor([&](const Outbound& f) { return f.reqId == reqId; }, n);
  }
};

struct CloudRows : ::testing::Test {
  static inline testing::TcFake* fake = nullptr;
  std::string root;
  std::unique_ptr<window::Manager> m;
  std::unique_ptr<ManagerHost> host;

  static void SetUpTestSuite() {
    auto f = testing::TcFake::Start(kKeyId, kSecret);
    ASSERT_TRUE(f) << f.error().message();
    fake = f->release();
  }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/zvt-cloudrows-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root + "/state");
    window::ManagerOptions o;
    o.cloudCredentials = std::make_shared<security::MemoryCredentials>();
    o.cloudFollowEvery = 80ms;
    m = window::NewManager(nullptr, "", root, root + "/state/windows.json", base::Context::Background(), o);
    window::SetCloudEndpoint(*m, fake->url());
    registerCloudRows(m.get());
    host = std::make_unique<ManagerHost>(*m);
    json::array regions{json::object{{"Region", "ap-a"}, {"RegionName", "A"}}};
    auto listing = [](const char* state) {
      json::object inst{{"InstanceId", "ins-{service}"}, {"InstanceState", state}};
      json::object resp{{"TotalCount", 1}, {"InstanceSet", json::array{inst}}};
      return json::object{{"body", json::serialize(json::object{{"Response", resp}})}};
    };
    json::array rules{
        json::object{{"action", "DescribeRegions"},
                     {"replies", json::array{json::object{
                                     {"body", json::serialize(json::object{{"Response", json::object{{"RegionSet", regions}}}})}}}}},
        json::object{{"action", "DescribeInstances"},
                     {"replies", json::array{listing("RUNNING"), listing("RUNNING"), listing("STOPPED")}}},
    };
    ASSERT_TRUE(fake->SetRules(json::serialize(rules)));
  }
  void TearDown() override {
    host.reset();
    m.reset();
    fs::remove_all(root);
  }
};

TEST_F(CloudRows, OnlyTheLocalPageAndErrorsInTheClientsLanguage) {
  struct Case {
    bool local;
    std::string locale, want;
  } cases[] = {
      {false, "zh-CN", "云服务器只能在这台电脑上打开 Orvane 来管理"},
      {false, "en", "Cloud servers can only be managed from Orvane opened on this computer"},
      {true, "en", "No cloud API key has been added yet"},
      {true, "zh-CN", "还没有填云密钥"},
  };
  for (const auto& c : cases) {
    Client cl(*host, c.local, c.locale);
    cl.send("cloudServerList", "q1");
    auto got = cl.frames("q1", 1);
    ASSERT_EQ(got.size(), 1u) << c.locale;
    EXPECT_EQ(got[0].type, "error");
    EXPECT_EQ(got[0].message, c.want);
  }
  // A refused client changes nothing.
  Client outside(*host, false, "en");
  outside.send("cloudAccountSave", "s1", keyPair(kKeyId, kSecret));
  ASSERT_EQ(outside.frames("s1", 1).size(), 1u);
  EXPECT_TRUE(window::CloudAccountsFrame(*m, "").cloudAccounts->empty());
}

TEST_F(CloudRows, SaveListAndStopOnTheLocalPage) {
  Client cl(*host, true, "en");
  cl.send("cloudAccountSave", "s1", keyPair("AKID 1", kSecret));
  auto bad = cl.frames("s1", 1);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].message, "The key has a space or line break in the middle: copy it again");

  cl.send("cloudAccountSave", "s2", keyPair(kKeyId, kSecret));
  auto saved = cl.frames("s2", 1);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].type, "cloudAccounts");
  ASSERT_TRUE(saved[0].cloudAccounts);
  ASSERT_EQ(saved[0].cloudAccounts->size(), 1u);
  EXPECT_EQ((*saved[0].cloudAccounts)[0].keyId, "AKID0123…CDEF");
  EXPECT_EQ(protocol::to_json(saved[0]).find(kSecret), std::string::npos);

  cl.send("cloudServerList", "l1");
  auto listed = cl.conn->waitFor([](const Outbound& f) { return f.reqId == "l1" && f.cloudScan && f.cloudScan->finished; }, 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].type, "cloudServers");
  EXPECT_EQ(listed[0].cloudScan->servers.size(), 2u);

  protocol::CloudRequest stop;
  stop.product = "cvm";
  stop.region = "ap-a";
  stop.instanceId = "ins-cvm";
  stop.op = "stop";
  cl.send("cloudServerPower", "p1", stop);
  auto result = cl.frames("p1", 1);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].type, "cloudResult");
  EXPECT_TRUE(result[0].ok);
  auto pushes = cl.conn->waitFor(
      [](const Outbound& f) {
        if (f.type != "cloudServers" || !f.reqId.empty() || !f.cloudScan) return false;
        for (const auto& s : f.cloudScan->servers)
          if (s.id == "ins-cvm" && s.state == "STOPPED") return true;
        return false;
      },
      1);
  EXPECT_EQ(pushes.size(), 1u) << "a push without reqId once it reads STOPPED";

  cl.send("cloudAccountDelete", "d1");
  auto gone = cl.frames("d1", 1);
  ASSERT_EQ(gone.size(), 1u);
  ASSERT_TRUE(gone[0].cloudAccounts);
  EXPECT_TRUE(gone[0].cloudAccounts->empty());
  EXPECT_NE(protocol::to_json(gone[0]).find("\"cloudAccounts\":[]"), std::string::npos);
}

}  // namespace
}  // namespace zvt::session
